// Reference-counted byte buffers that carry wire data, the buffer record pool, the network
// byte-order helpers of the wire format and the Base64 encoder of the proxy handshake.
// Threads: reference counts are atomic and any thread may retain or release; everything else in a
// buffer is used by one thread at a time (its stream's owner). Locks: gBufferSizeLock guards the
// accounting totals; the buffer pool locks itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

#include "zarn/status.h"
#include "mem.hpp"
#include "zarn/types.h"

namespace qen {

struct Buf {
    zarn_ubyte* data;            // owned by the buffer (freed with the last reference)
    zarn_uint size;              // usable bytes at data
    std::atomic<zarn_int> refs;  // the buffer dies when the last reference is released
    void* block;                 // buffer pool block, or null for a record allocated singly
};
using BufRec = Buf;

// Buffers asked for 1..31 bytes get 32.
inline constexpr zarn_uint kBufMinSize = 32;

// New buffer of `size` bytes (1..31 -> 32; 0 allocates 32 bytes and keeps size 0), refs 1; null
// on failure.
Buf* _zarnBuf_CreateReal(zarn_uint size, const char* file, int line);
// New buffer that takes over `data` (heap memory from the traced or C allocator) with `size`
// bytes, or allocates like _zarnBuf_CreateReal when data is null. trackSize counts it in the
// accounting totals when that switch is on. On failure data stays the caller's.
Buf* _zarnBuf_CreateWithDataReal(void* data, zarn_uint size, zarn_bool trackSize, const char* file, int line);
// New buffer of mem_size bytes holding copy_size bytes of buf from offset. Null when buf is null,
// copy_size > mem_size or the range passes buf->size.
Buf* _zarnBuf_CopyReal(const Buf* buf, zarn_uint offset, zarn_uint mem_size, zarn_uint copy_size,
                       const char* file, int line);

inline Buf* _zarnBuf_Create(zarn_uint size, SourceLoc loc = SourceLoc::current()) {
    return _zarnBuf_CreateReal(size, loc.file_name(), static_cast<int>(loc.line()));
}
inline Buf* _zarnBuf_CreateWithData(void* data, zarn_uint size, zarn_bool trackSize,
                                    SourceLoc loc = SourceLoc::current()) {
    return _zarnBuf_CreateWithDataReal(data, size, trackSize, loc.file_name(), static_cast<int>(loc.line()));
}
inline Buf* _zarnBuf_Copy(const Buf* buf, zarn_uint offset, zarn_uint mem_size, zarn_uint copy_size,
                          SourceLoc loc = SourceLoc::current()) {
    return _zarnBuf_CopyReal(buf, offset, mem_size, copy_size, loc.file_name(), static_cast<int>(loc.line()));
}

// Add / drop one reference (null: nothing). The last release frees data and the record.
void _zarnBuf_Retain(Buf* buf);
void _zarnBuf_Release(Buf* buf);

// Grows data by additional_memory bytes, keeping its contents. ZARN_INVALID_ARG for null buf,
// ZARN_NO_MEMORY (buffer unchanged) when memory fails or the size would pass 32 bits.
zarn_status _zarnBuf_Expand(Buf* buf, zarn_uint additional_memory);
// The buffer takes data and size as they are; the data it held before is neither freed nor
// kept (detach it first). ZARN_INVALID_ARG for null buf.
zarn_status _zarnBuf_attachData(Buf* buf, void* data, zarn_uint size);
// Hands the data to *data when data is given (never frees it) and leaves the buffer empty with
// size 0. ZARN_INVALID_ARG for null buf.
zarn_status _zarnBuf_detachData(Buf* buf, void** data);

// The buffer record pool (locked): poolSize 0 means 100 records per block, maxBlocks 0 no bound.
// Creating an existing pool is ZARN_OK and keeps it; ZARN_NO_MEMORY.
zarn_status _zarnBuf_CreatePool(zarn_int poolSize, zarn_int maxBlocks);
// Destroys the pool; buffers still alive return their records to it as they die.
void _zarnBuf_DestroyPool();

// Accounting switch (on until the library turns it off at start-up) and its totals.
void _zarnBuf_setTrackBufSize(zarn_bool track);
// Record and data bytes of all tracked buffers, and their data bytes alone.
void _zarnBuf_getTrackedSizes(zarn_long* bufferSize, zarn_long* wireSize);

// ---- network byte order: big-endian on the wire, values at any byte position -------------------

// Reverse in place the 8 bytes of the 64-bit value / 4 bytes of the float / 8 of the double at p.
inline void _zarn_ntohll(void* p) {
    auto* b = static_cast<zarn_ubyte*>(p);
    for (int i = 0; i < 4; ++i) {
        zarn_ubyte t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
}
inline void _zarn_ntohf(void* p) {
    auto* b = static_cast<zarn_ubyte*>(p);
    zarn_ubyte t = b[0];
    b[0] = b[3];
    b[3] = t;
    t = b[1];
    b[1] = b[2];
    b[2] = t;
}
inline void _zarn_htonf(void* p) {
    _zarn_ntohf(p);
}
inline void _zarn_ntohd(void* p) {
    _zarn_ntohll(p);
}
inline void _zarn_htond(void* p) {
    _zarn_ntohll(p);
}

inline zarn_long _zarn_get_long(const void* addr) {
    const auto* b = static_cast<const zarn_ubyte*>(addr);
    zarn_ulong v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return static_cast<zarn_long>(v);
}
inline void _zarn_set_long(void* addr, zarn_long val) {
    auto* b = static_cast<zarn_ubyte*>(addr);
    auto v = static_cast<zarn_ulong>(val);
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<zarn_ubyte>(v & 0xFF);
        v >>= 8;
    }
}
inline zarn_float _zarn_get_float(const void* buf) {
    const auto* b = static_cast<const zarn_ubyte*>(buf);
    zarn_uint bits =
        (zarn_uint{b[0]} << 24) | (zarn_uint{b[1]} << 16) | (zarn_uint{b[2]} << 8) | zarn_uint{b[3]};
    zarn_float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void _zarn_set_float(void* addr, zarn_float val) {
    zarn_uint bits;
    std::memcpy(&bits, &val, sizeof bits);
    auto* b = static_cast<zarn_ubyte*>(addr);
    b[0] = static_cast<zarn_ubyte>(bits >> 24);
    b[1] = static_cast<zarn_ubyte>(bits >> 16);
    b[2] = static_cast<zarn_ubyte>(bits >> 8);
    b[3] = static_cast<zarn_ubyte>(bits);
}
inline zarn_double _zarn_get_double(const void* buf) {
    auto bits = static_cast<zarn_ulong>(_zarn_get_long(buf));
    zarn_double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline void _zarn_set_double(void* addr, zarn_double val) {
    zarn_ulong bits;
    std::memcpy(&bits, &val, sizeof bits);
    _zarn_set_long(addr, static_cast<zarn_long>(bits));
}
// Ports and IPv4 addresses are already in network order: copied unchanged.
inline zarn_ushort _zarn_get_ipport16(const void* addr) {
    zarn_ushort v;
    std::memcpy(&v, addr, sizeof v);
    return v;
}
inline void _zarn_set_ipport16(void* addr, zarn_ushort val) {
    std::memcpy(addr, &val, sizeof val);
}
inline zarn_uint _zarn_get_ipaddr32(const void* addr) {
    zarn_uint v;
    std::memcpy(&v, addr, sizeof v);
    return v;
}
inline void _zarn_set_ipaddr32(void* addr, zarn_uint val) {
    std::memcpy(addr, &val, sizeof val);
}
// Writes the network-order address addr as "%d.%d.%d.%d" (its bytes in memory order) into buffer
// of bufsize bytes (cut, always terminated when bufsize > 0) and returns buffer.
char* _zarn_ipaddr32_ntoa(zarn_uint addr, char* buffer, size_t bufsize);

// ---- Base64 ------------------------------------------------------------------------------------

// Encodes len bytes into outbuf (maxlen bytes of room) as NUL-terminated padded Base64 and stores
// the character count in *outlen. set 1 is the RFC 2045 alphabet (the only one). Missing input,
// len 0, missing outbuf or outlen, or another set: ZARN_INVALID_ARG; maxlen not above
// len * 4 / 3 + 4: ZARN_INSUFFICIENT_BUFFER.
zarn_status _zarn_BytesToPaddedBase64String(const void* bytes, zarn_uint len, char* outbuf, zarn_uint maxlen,
                                            zarn_uint* outlen, zarn_int set);

}  // namespace qen
