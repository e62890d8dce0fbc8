// Reference-counted byte buffers and their record pool, the dotted IPv4 text and the Base64
// encoder. Threads: retain and release from any thread (atomic counts); the rest by the buffer's
// single user. Locks: gBufferSizeLock guards the accounting totals; the pool locks itself.
#include "buf.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <new>

#include "mem.hpp"
#include "pool.hpp"
#include "sd_mutex.hpp"

namespace qen {

namespace {

constexpr const char* kFile = "libqen/buf";
constexpr zarn_int kDefaultPoolSize = 100;

std::atomic<Pool*> gBufferPool{nullptr};

// Accounting of buffer memory; the library switches it off before the first buffer exists.
std::atomic<bool> gTrackBufSize{true};
RankedMutex gBufferSizeLock(LockRank::kBufferSize);
zarn_long gBufferSize = 0;      // record and data bytes of tracked buffers
zarn_long gBufferWireSize = 0;  // data bytes of tracked buffers

void track(zarn_long recordBytes, zarn_long dataBytes) {
    if (!gTrackBufSize.load(std::memory_order_relaxed)) return;
    std::scoped_lock lock(gBufferSizeLock);
    gBufferSize += recordBytes + dataBytes;
    gBufferWireSize += dataBytes;
}

// A record with data null, size 0 and one reference: from the pool when there is one, else (or
// when it is exhausted) allocated singly with block null.
Buf* newRecord(const char* file, int line) {
    void* raw = nullptr;
    void* block = nullptr;
    if (Pool* pool = gBufferPool.load(std::memory_order_acquire); pool != nullptr) {
        raw = _zarnPool_GetReal(pool, file, line);
        if (raw != nullptr) std::memcpy(&block, static_cast<char*>(raw) + offsetof(Buf, block), sizeof block);
    }
    if (raw == nullptr) raw = _zarnMem_Calloc_traced(1, sizeof(Buf), ZARN_TRUE, file, line);
    if (raw == nullptr) return nullptr;
    // The pool wrote the chunk's block into the trailing field: keep it across construction.
    auto* buf = new (raw) Buf{nullptr, 0, 1, block};
    return buf;
}

void freeRecord(Buf* buf) {
    void* block = buf->block;
    buf->~Buf();
    if (block != nullptr) {
        // The block knows its pool, also when the buffer pool was destroyed meanwhile.
        _zarnPool_Return(_zarnPool_blockPool(block), buf);
    } else {
        _zarnMem_Free_traced(buf, kFile, __LINE__);
    }
}

}  // namespace

Buf* _zarnBuf_CreateWithDataReal(void* data, zarn_uint size, zarn_bool trackSize, const char* file,
                                 int line) {
    Buf* buf = newRecord(file, line);
    if (buf == nullptr) return nullptr;
    if (data != nullptr) {
        // The caller's bytes are exactly `size` long: rounding up would claim bytes it never had.
        buf->data = static_cast<zarn_ubyte*>(data);
    } else {
        if (size > 0 && size < kBufMinSize) size = kBufMinSize;
        // A size of 0 still gets a block (the allocator's 32 bytes) and keeps size 0.
        buf->data = static_cast<zarn_ubyte*>(_zarnMem_Malloc_traced(size, ZARN_TRUE, file, line));
        if (buf->data == nullptr) {
            freeRecord(buf);
            return nullptr;
        }
    }
    buf->size = size;
    if (trackSize) track(static_cast<zarn_long>(sizeof(Buf)), size);
    return buf;
}

Buf* _zarnBuf_CreateReal(zarn_uint size, const char* file, int line) {
    return _zarnBuf_CreateWithDataReal(nullptr, size, ZARN_TRUE, file, line);
}

Buf* _zarnBuf_CopyReal(const Buf* buf, zarn_uint offset, zarn_uint mem_size, zarn_uint copy_size,
                       const char* file, int line) {
    if (buf == nullptr || copy_size > mem_size || offset > buf->size || copy_size > buf->size - offset) {
        return nullptr;
    }
    Buf* copy = _zarnBuf_CreateReal(mem_size, file, line);
    if (copy == nullptr) return nullptr;
    if (copy_size > 0) std::memcpy(copy->data, buf->data + offset, copy_size);
    return copy;
}

void _zarnBuf_Retain(Buf* buf) {
    if (buf != nullptr) buf->refs.fetch_add(1, std::memory_order_relaxed);
}

void _zarnBuf_Release(Buf* buf) {
    if (buf == nullptr) return;
    if (buf->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    track(-static_cast<zarn_long>(sizeof(Buf)), -static_cast<zarn_long>(buf->size));
    _zarnMem_Free_traced(buf->data, kFile, __LINE__);
    freeRecord(buf);
}

zarn_status _zarnBuf_Expand(Buf* buf, zarn_uint additional_memory) {
    if (buf == nullptr) return ZARN_INVALID_ARG;
    zarn_uint newSize = 0;
    if (__builtin_add_overflow(buf->size, additional_memory, &newSize)) return ZARN_NO_MEMORY;
    void* data = _zarnMem_Realloc_traced(buf->data, newSize, ZARN_TRUE, kFile, __LINE__);
    if (data == nullptr) return ZARN_NO_MEMORY;
    buf->data = static_cast<zarn_ubyte*>(data);
    buf->size = newSize;
    track(0, additional_memory);
    return ZARN_OK;
}

zarn_status _zarnBuf_attachData(Buf* buf, void* data, zarn_uint size) {
    if (buf == nullptr) return ZARN_INVALID_ARG;
    buf->data = static_cast<zarn_ubyte*>(data);
    buf->size = size;
    return ZARN_OK;
}

zarn_status _zarnBuf_detachData(Buf* buf, void** data) {
    if (buf == nullptr) return ZARN_INVALID_ARG;
    if (data != nullptr) *data = buf->data;
    buf->data = nullptr;
    buf->size = 0;
    return ZARN_OK;
}

zarn_status _zarnBuf_CreatePool(zarn_int poolSize, zarn_int maxBlocks) {
    if (poolSize < 0 || maxBlocks < 0) return ZARN_INVALID_ARG;
    if (gBufferPool.load(std::memory_order_acquire) != nullptr) return ZARN_OK;
    Pool* pool = _zarnPool_Create(static_cast<zarn_uint>(poolSize == 0 ? kDefaultPoolSize : poolSize),
                                  static_cast<zarn_uint>(maxBlocks), sizeof(Buf), offsetof(Buf, block),
                                  nullptr, nullptr, ZARN_TRUE, ZARN_FALSE);
    if (pool == nullptr) return ZARN_NO_MEMORY;
    Pool* expected = nullptr;
    if (!gBufferPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel)) {
        _zarnPool_Destroy(pool);
    }
    return ZARN_OK;
}

void _zarnBuf_DestroyPool() {
    _zarnPool_Destroy(gBufferPool.exchange(nullptr, std::memory_order_acq_rel));
}

void _zarnBuf_setTrackBufSize(zarn_bool track) {
    gTrackBufSize.store(track != ZARN_FALSE, std::memory_order_relaxed);
}

void _zarnBuf_getTrackedSizes(zarn_long* bufferSize, zarn_long* wireSize) {
    std::scoped_lock lock(gBufferSizeLock);
    if (bufferSize != nullptr) *bufferSize = gBufferSize;
    if (wireSize != nullptr) *wireSize = gBufferWireSize;
}

char* _zarn_ipaddr32_ntoa(zarn_uint addr, char* buffer, size_t bufsize) {
    if (buffer == nullptr || bufsize == 0) return buffer;
    zarn_ubyte b[4];
    std::memcpy(b, &addr, sizeof b);
    std::snprintf(buffer, bufsize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

zarn_status _zarn_BytesToPaddedBase64String(const void* bytes, zarn_uint len, char* outbuf, zarn_uint maxlen,
                                            zarn_uint* outlen, zarn_int set) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (bytes == nullptr || len == 0 || outbuf == nullptr || outlen == nullptr || set != 1) {
        return ZARN_INVALID_ARG;
    }
    if (static_cast<zarn_ulong>(maxlen) <= static_cast<zarn_ulong>(len) * 4 / 3 + 4) {
        return ZARN_INSUFFICIENT_BUFFER;
    }
    const auto* in = static_cast<const zarn_ubyte*>(bytes);
    char* out = outbuf;
    zarn_uint i = 0;
    for (; len - i >= 3; i += 3) {
        zarn_uint v = (zarn_uint{in[i]} << 16) | (zarn_uint{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = kAlphabet[v & 0x3F];
    }
    if (len - i == 1) {
        zarn_uint v = zarn_uint{in[i]} << 16;
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (len - i == 2) {
        zarn_uint v = (zarn_uint{in[i]} << 16) | (zarn_uint{in[i + 1]} << 8);
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = '=';
    }
    *out = '\0';
    *outlen = static_cast<zarn_uint>(out - outbuf);
    return ZARN_OK;
}

}  // namespace qen
