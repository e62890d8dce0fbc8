// The wire stream: bounds-checked big-endian primitives, strings, destinations, typed values,
// nested messages, compressed blocks and the frame header, over a counted buffer that grows on
// demand. Writers own their buffer; parser streams borrow a received frame (no copy) and make a
// private copy at their first write. Used by the message layout code, the body kinds and the
// control requests. One user per stream; the record pool locks itself.
//
// Every length read from the wire is checked against what remains before it is used, so a broken
// or hostile peer can only make a read fail with a status, never read out of bounds or allocate
// more than the frame could hold.
#include "qenstrm.hpp"

#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "buf.hpp"
#include "bufutil.hpp"
#include "dest.hpp"
#include "mem.hpp"
#include "msg.hpp"
#include "pool.hpp"
#include "qenerr.hpp"

namespace qen {

// Pool chunks are sized for this record.
static_assert(sizeof(Stream) == 48, "stream records are 48 bytes");

namespace {

// Process-wide switch read by wireRefs and _zarnStream_readFully: while it is true, parser streams
// hand out pointers into the bytes they borrow instead of private copies. It is read and stored
// with relaxed ordering, so it only orders itself.
std::atomic<bool> gWireRefAllowed{true};
// Set once by _zarnStream_createPool through a compare-exchange and cleared by
// _zarnStream_destroyPool; while it is null, allocRecord takes every record from memAlloc.
std::atomic<Pool*> gStreamPool{nullptr};

// Stands in for the data of an empty parser stream so that the buffer never owns memory.
zarn_ubyte gEmptyData[1] = {0};

// Grows below this size double; larger requests get a fixed margin instead.
constexpr zarn_int kDoublingLimit = 100001;

// Start of the stream's bytes, or null when the stream has no buffer. Every position in this file
// is an offset from here, so a pointer can be rebuilt after the buffer moves.
inline zarn_ubyte* base(const Stream* s) { return s->buffer != nullptr ? s->buffer->data : nullptr; }
// Offset of the cursor from the start of the bytes.
inline zarn_int posOf(const Stream* s) { return static_cast<zarn_int>(s->curptr - base(s)); }
// Bytes between the cursor and buflen. For a writer this is the room left before a grow; for a
// parser it is what is still unread.
inline zarn_int remainingOf(const Stream* s) { return s->buflen - posOf(s); }
inline const zarn_ubyte* endOf(const Stream* s) { return base(s) + s->buflen; }

// A parser never writes in place, so any write to a parser falls through to _zarnStream_ensure,
// which copies the borrowed bytes first.
inline bool canWrite(const Stream* s, zarn_int n) { return !s->parser && remainingOf(s) >= n; }

// Fast path when the space is already there. Example: a writer with buflen 16 and cursor 14 asking
// for 4 bytes has 2 left, so ensure grows it; asking for 2 returns at once.
inline zarn_status room(Stream* s, zarn_int n) {
    return canWrite(s, n) ? ZARN_OK : _zarnStream_ensure(s, n);
}

// The N low bytes of v, big-endian, at p (N of 1, 2, 4 or 8).
template <int N>
inline void putFixed(zarn_ubyte* p, zarn_ulong v) {
    if constexpr (N == 1) {
        *p = static_cast<zarn_ubyte>(v);
    } else if constexpr (N == 2) {
        writeBE16(p, static_cast<zarn_ushort>(v));
    } else if constexpr (N == 4) {
        writeBE32(p, static_cast<zarn_uint>(v));
    } else {
        static_assert(N == 8);
        writeBE64(p, v);
    }
}

// N bytes big-endian at p, zero-extended (N of 1, 2, 4 or 8).
template <int N>
inline zarn_ulong getFixed(const zarn_ubyte* p) {
    if constexpr (N == 1) {
        return *p;
    } else if constexpr (N == 2) {
        return readBE16(p);
    } else if constexpr (N == 4) {
        return readBE32(p);
    } else {
        static_assert(N == 8);
        return readBE64(p);
    }
}

// Writes the N low bytes of v big-endian at the position.
template <int N>
inline zarn_status writeFixed(Stream* s, zarn_ulong v) {
    // Writing through room first means the store after it never runs past buflen, whether the
    // stream was a writer with space, a writer that had to grow, or a parser that had to copy.
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_status status = room(s, N);
    if (status != ZARN_OK) {
        return status;
    }
    putFixed<N>(s->curptr, v);
    s->curptr += N;
    return ZARN_OK;
}

// Reads N bytes big-endian; too few left is ZARN_MSG_EOF.
template <int N>
inline zarn_status readFixed(Stream* s, zarn_ulong* v) {
    // A short read returns ZARN_MSG_EOF before anything moves: neither the cursor nor *v changes.
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (remainingOf(s) < N) {
        return ZARN_MSG_EOF;
    }
    *v = getFixed<N>(s->curptr);
    s->curptr += N;
    return ZARN_OK;
}

// Only parser streams lend pointers to their bytes. A writer's bytes can be moved by a grow, so a
// writer's readers always copy.
inline bool wireRefs(const Stream* s) {
    return s->parser && gWireRefAllowed.load(std::memory_order_relaxed);
}

// Takes a record from the pool when one is installed and falls back to the heap. Every field is
// reset because a pooled record still holds whatever its last user left in it.
Stream* allocRecord() {
    Pool* pool = gStreamPool.load(std::memory_order_acquire);
    Stream* s = nullptr;
    void* block = nullptr;
    if (pool != nullptr) {
        s = static_cast<Stream*>(_zarnPool_Get(pool));
        if (s != nullptr) {
            // The block value comes from the pool's own record and is kept through the reset
            // below. A heap record keeps a null block, which tells freeRecord to use memFree.
            block = s->block;
        }
    }
    if (s == nullptr) {
        s = static_cast<Stream*>(memAlloc(sizeof(Stream)));
        if (s == nullptr) {
            return nullptr;
        }
    }
    s->buffer = nullptr;
    s->curptr = nullptr;
    s->buflen = 0;
    s->_mark = nullptr;
    s->parser = false;
    s->block = block;
    return s;
}

// Sends the record back to where allocRecord got it: the pool for a record with a block, memFree
// otherwise.
void freeRecord(Stream* s) {
    if (s->block != nullptr) {
        _zarnPool_Return(gStreamPool.load(std::memory_order_acquire), s);
    } else {
        memFree(s);
    }
}

// Releases the stream's buffer; borrowed data is detached first so that it is never freed here.
void dropBuffer(Stream* s) {
    if (s->buffer == nullptr) {
        return;
    }
    // For a parser, the buffer record is emptied of the borrowed pointer before it is released, so
    // the release never frees memory the caller still owns.
    if (s->parser) {
        _zarnBuf_detachData(s->buffer, nullptr);
    }
    _zarnBuf_Release(s->buffer);
    s->buffer = nullptr;
}

// Makes a parser stream over borrowed bytes.
zarn_status borrow(Stream* s, const void* data, zarn_int len) {
    // With no data, the empty placeholder is used so the buffer record never holds a null data
    // pointer, even for a zero-length parser.
    void* d = data != nullptr ? const_cast<void*>(data) : static_cast<void*>(gEmptyData);
    Buf* buf = _zarnBuf_CreateWithData(d, static_cast<zarn_uint>(len), ZARN_FALSE);
    if (buf == nullptr) {
        return ZARN_NO_MEMORY;
    }
    // Creation rounds small sizes up; the borrowed region is exactly len bytes.
    _zarnBuf_attachData(buf, d, static_cast<zarn_uint>(len));
    // The stream is now a parser over exactly len bytes, with cursor and mark at the first of
    // them.
    s->buffer = buf;
    s->parser = true;
    s->buflen = len;
    s->curptr = buf->data;
    s->_mark = buf->data;
    return ZARN_OK;
}

// Stores the status text under the failing function's name in the local error string; the status
// itself is still returned by the caller.
inline void recordFailure(const char* func, zarn_status status) {
    _zarnLocalErrorString_Write(func, "%s", zarnStatus_GetText(status));
}

// Only out-of-memory and short-buffer codes keep a meaning of their own. Every other zlib result,
// including bad data, is reported as a corrupt message.
zarn_status zlibStatus(int rc) {
    switch (rc) {
        case Z_MEM_ERROR: return ZARN_NO_MEMORY;
        case Z_BUF_ERROR: return ZARN_INSUFFICIENT_BUFFER;
        default: return ZARN_CORRUPT_MSG;
    }
}

// Reads a counted string or subject element; *length receives the byte count with the zero.
zarn_status readStringImpl(Stream* s, char** value, bool subject, zarn_bool* wireReferenced,
                           zarn_int* length) {
    // Kept so that every failure after the length is read puts the cursor back where the element
    // started.
    zarn_ubyte* start = s->curptr;
    zarn_long len = 0;
    if (subject) {
        if (remainingOf(s) < 1) {
            return ZARN_MSG_EOF;
        }
        const zarn_int b = *s->curptr;
        // A subject element's length byte counts itself and the zero. Example: "abc" travels as 5,
        // 'a', 'b', 'c', 0, so b is 5 and len becomes 4. Below 2 there would be no room even for
        // the zero.
        if (b < 2) {
            return ZARN_EXCEPTION;
        }
        ++s->curptr;
        len = b - 1;  // the element's bytes and its zero
    } else {
        const zarn_ubyte* p = s->curptr;
        // A counted string's var-long includes the terminating zero. Example: "hi" travels as the
        // count 3, then 'h', 'i', 0.
        zarn_status status = _zarn_DecodeVarLong(&p, endOf(s), &len);
        if (status != ZARN_OK) {
            return status;
        }
        s->curptr = const_cast<zarn_ubyte*>(p);
        // -1 is how a null text was written. It reads back as null, with a length of 0 and no wire
        // reference.
        if (len == -1) {
            *value = nullptr;
            *wireReferenced = ZARN_FALSE;
            *length = 0;
            return ZARN_OK;
        }
        // A count of 0, or a negative count other than -1, cannot hold even the zero byte.
        if (len < 1) {
            s->curptr = start;
            return ZARN_EXCEPTION;
        }
    }
    // The length is checked against what is left before anything is copied or referenced, so a
    // lying count ends in ZARN_EOF with the cursor rewound.
    if (len > remainingOf(s)) {
        s->curptr = start;
        return ZARN_EOF;
    }
    // Without its zero the text would be read past its end by every consumer.
    if (s->curptr[len - 1] != 0) {
        s->curptr = start;
        return ZARN_EXCEPTION;
    }
    // The string points into the parser's borrowed bytes and is flagged as such, so it must not be
    // freed and lives only as long as those bytes.
    if (wireRefs(s)) {
        *value = reinterpret_cast<char*>(s->curptr);
        *wireReferenced = ZARN_TRUE;
    } else {
        // The private copy includes the zero, so it needs exactly len bytes.
        char* copy = static_cast<char*>(memAlloc(static_cast<size_t>(len)));
        if (copy == nullptr) {
            s->curptr = start;
            return ZARN_NO_MEMORY;
        }
        std::memcpy(copy, s->curptr, static_cast<size_t>(len));
        *value = copy;
        *wireReferenced = ZARN_FALSE;
    }
    *length = static_cast<zarn_int>(len);
    s->curptr += len;
    return ZARN_OK;
}

// Writes a primitive array as a var-long byte count followed by each element big-endian. Example:
// an int array of 3 writes the count 12, then 12 bytes. A null array is written as a count of 0.
zarn_status writeArray(Stream* s, const MsgPOF* pof) {
    const zarn_int esize = _zarnStream_getArrayElementSize(pof->type);
    const zarn_int count = pof->data.arrayValue != nullptr ? pof->dataSize : 0;
    if (count < 0) {
        return ZARN_INVALID_ARG;
    }
    const zarn_long bytes = zarn_long{count} * esize;
    // Keeps the count plus the element bytes within int range, so the room request below cannot
    // overflow.
    if (bytes > INT_MAX - kMaxVarLongSize) {
        return ZARN_INVALID_SIZE;
    }
    zarn_status status = _zarnStream_writeVarLong(s, bytes);
    // An empty array is only its count of 0; nothing follows it.
    if (status != ZARN_OK || bytes == 0) {
        return status;
    }
    status = room(s, static_cast<zarn_int>(bytes));
    if (status != ZARN_OK) {
        return status;
    }
    const auto* src = static_cast<const zarn_ubyte*>(pof->data.arrayValue);
    zarn_ubyte* dst = s->curptr;
    // Elements are copied through a local so the source need not be aligned. Float and double
    // arrays go through the 4- and 8-byte cases as bit patterns.
    for (zarn_int i = 0; i < count; ++i) {
        switch (esize) {
            case 2: { zarn_ushort x; std::memcpy(&x, src, 2); writeBE16(dst, x); break; }
            case 4: { zarn_uint x; std::memcpy(&x, src, 4); writeBE32(dst, x); break; }
            default: { zarn_ulong x; std::memcpy(&x, src, 8); writeBE64(dst, x); break; }
        }
        src += esize;
        dst += esize;
    }
    s->curptr = dst;
    return ZARN_OK;
}

// Reads what writeArray wrote. The element count is the byte count divided by the element size,
// and the cursor moves past all announced bytes. Example: 10 bytes of ints gives 2 elements, and
// the last 2 bytes are passed over.
zarn_status readArray(Stream* s, MsgPOF* pof) {
    const zarn_int esize = _zarnStream_getArrayElementSize(pof->type);
    zarn_long bytes = 0;
    zarn_status status = _zarnStream_readVarLong(s, &bytes);
    if (status != ZARN_OK) {
        return status;
    }
    // The byte count is checked against what is left before anything is allocated, so the
    // allocation can never exceed the frame.
    if (bytes < 0 || bytes > remainingOf(s)) {
        return ZARN_EXCEPTION;
    }
    const zarn_int count = static_cast<zarn_int>(bytes / esize);
    // With no elements nothing is allocated and arrayValue is left as it was; only dataSize is set
    // to 0.
    if (count > 0) {
        auto* out = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(count) * esize));
        if (out == nullptr) {
            return ZARN_NO_MEMORY;
        }
        const zarn_ubyte* src = s->curptr;
        zarn_ubyte* dst = out;
        for (zarn_int i = 0; i < count; ++i) {
            switch (esize) {
                case 2: { const zarn_ushort x = readBE16(src); std::memcpy(dst, &x, 2); break; }
                case 4: { const zarn_uint x = readBE32(src); std::memcpy(dst, &x, 4); break; }
                default: { const zarn_ulong x = readBE64(src); std::memcpy(dst, &x, 8); break; }
            }
            src += esize;
            dst += esize;
        }
        pof->data.arrayValue = out;
    }
    pof->dataSize = count;
    s->curptr += bytes;
    return ZARN_OK;
}

// A nested body is parsed from a bounded view of the outer bytes, never from a copy of them (a
// copy per level would multiply a deeply nested frame's size by its depth). The nested message is
// not the owner of those bytes, so its readers copy every string and byte array they keep: it
// never points into the outer message's wire bytes, whose lifetime that message controls.
zarn_status readNested(Stream* s, MsgPOF* pof) {
    // A nested body starts with a 4-byte big-endian length. A negative length is treated as an
    // empty body.
    if (remainingOf(s) < 4) {
        return ZARN_MSG_EOF;
    }
    const auto len = static_cast<zarn_int>(readBE32(s->curptr));
    const zarn_int content = len > 0 ? len : 0;
    if (content > remainingOf(s) - 4) {
        return ZARN_EXCEPTION;
    }
    Stream* view = nullptr;
    // The view spans the length word as well as the content, so the body reader sees the same
    // prefix that writeNested produced.
    zarn_status status = _zarnStream_createParser(&view, s->curptr, 4 + content);
    if (status != ZARN_OK) {
        return status;
    }
    Msg* nested = nullptr;
    // The numbers match the MsgType codes kMapMsg and kStreamMsg in the protocol header: a map
    // body for kPofMapMsg and a stream body for every other nested type.
    status = _zarnMsg_createWithType(&nested, pof->type == kPofMapMsg ? 5 : 2);
    if (status == ZARN_OK) {
        status = _zarnMsg_readBody(nested, view, false);
        // The body has to fill exactly the announced span. A body that stops short, or one that
        // reads beyond it, fails the whole value.
        if (status == ZARN_OK && _zarnStream_getPosition(view) != 4 + content) {
            status = ZARN_EXCEPTION;
        }
        if (status != ZARN_OK) {
            _zarnMsg_destroy(nested);
            nested = nullptr;
        }
    }
    // The view is destroyed on every path. The outer cursor moves only once the nested message has
    // been read in full.
    _zarnStream_destroy(view);
    if (status != ZARN_OK) {
        return status;
    }
    pof->data.msgValue = nested;
    s->curptr += 4 + content;
    return ZARN_OK;
}

// Writes a nested body behind a 4-byte length filled in afterwards. Example: the slot at offset 10
// and a body ending at offset 50 give a length of 50 - 10 - 4 = 36.
zarn_status writeNested(Stream* s, const MsgPOF* pof) {
    Msg* nested = pof->data.msgValue;
    if (!_zarnMsg_isValid(nested)) {
        return ZARN_INVALID_MSG;
    }
    // The slot is kept as an offset, not a pointer, because writing the body may grow and move the
    // buffer.
    const zarn_int lenPos = posOf(s);
    zarn_status status = _zarnStream_skipWrite(s, 4);
    if (status != ZARN_OK) {
        return status;
    }
    bool isCompressed = false;
    // Whether the nested body was compressed does not change the framing here: the length word
    // covers whatever was written.
    status = _zarnMsg_writeBody(nested, s, false, &isCompressed);
    if (status != ZARN_OK) {
        return status;
    }
    return _zarnStream_writeIntAt(s, lenPos, posOf(s) - lenPos - 4);
}

}  // namespace

// ---- creation and life cycle -------------------------------------------------------------------

zarn_status _zarnStream_create(Stream** s, zarn_int size) {
    // A writer starts with at least one byte of capacity, and buflen is that capacity, so room's
    // fast path works at once.
    if (s == nullptr || size < 1) {
        return ZARN_INVALID_ARG;
    }
    Stream* rec = allocRecord();
    if (rec == nullptr) {
        return ZARN_NO_MEMORY;
    }
    rec->buffer = _zarnBuf_Create(static_cast<zarn_uint>(size));
    if (rec->buffer == nullptr) {
        freeRecord(rec);
        return ZARN_NO_MEMORY;
    }
    rec->buflen = size;
    rec->curptr = rec->buffer->data;
    rec->_mark = rec->curptr;
    *s = rec;
    return ZARN_OK;
}

// Zero length with null data is allowed and gives an empty parser over the placeholder byte.
zarn_status _zarnStream_createParser(Stream** s, const void* data, zarn_int len) {
    if (s == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return ZARN_INVALID_ARG;
    }
    Stream* rec = allocRecord();
    if (rec == nullptr) {
        return ZARN_NO_MEMORY;
    }
    zarn_status status = borrow(rec, data, len);
    if (status != ZARN_OK) {
        freeRecord(rec);
        return status;
    }
    *s = rec;
    return ZARN_OK;
}

// Makes a writer holding a private copy. buflen is set to len rather than to the capacity, so
// reads see exactly the copied bytes. A zero-length copy still gets a one-byte buffer, but buflen
// 0.
zarn_status _zarnStream_createFromBytes(Stream** s, const void* bytes, zarn_int len) {
    if (s == nullptr || len < 0 || (bytes == nullptr && len > 0)) {
        return ZARN_INVALID_ARG;
    }
    Stream* rec = nullptr;
    zarn_status status = _zarnStream_create(&rec, len > 0 ? len : 1);
    if (status != ZARN_OK) {
        return status;
    }
    if (len > 0) {
        std::memcpy(rec->buffer->data, bytes, static_cast<size_t>(len));
    }
    rec->buflen = len;
    *s = rec;
    return ZARN_OK;
}

// Makes a scratch writer sized to what is left in the given stream and reports that size through
// *size. A negative remainder counts as 0.
zarn_status _zarnStream_smartCreateEx(Stream** destStream, const Stream* stream, zarn_int* size) {
    if (destStream == nullptr || stream == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_int left = remainingOf(stream) > 0 ? remainingOf(stream) : 0;
    if (size != nullptr) {
        *size = left;
    }
    // A writer that is exactly full still gets a scratch stream; it grows as it is written.
    return _zarnStream_create(destStream, left > 0 ? left : 1);
}

zarn_status _zarnStream_smartCreate(Stream** destStream, const Stream* stream) {
    return _zarnStream_smartCreateEx(destStream, stream, nullptr);
}

// A null stream is ignored. The buffer is dropped before the record is freed, so borrowed bytes
// are detached and never released.
void _zarnStream_destroy(Stream* s) {
    if (s == nullptr) {
        return;
    }
    dropBuffer(s);
    freeRecord(s);
}

// Points an existing parser at new borrowed bytes, reusing its buffer record. Writers are refused
// because their data is owned and would be lost.
zarn_status _zarnStream_setParserData(Stream* s, const void* data, zarn_int len) {
    if (s == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return ZARN_INVALID_ARG;
    }
    if (!s->parser) {
        return ZARN_ILLEGAL_STATE;
    }
    void* d = data != nullptr ? const_cast<void*>(data) : static_cast<void*>(gEmptyData);
    _zarnBuf_attachData(s->buffer, d, static_cast<zarn_uint>(len));
    s->buflen = len;
    s->curptr = s->buffer->data;
    s->_mark = s->curptr;
    return ZARN_OK;
}

// A writer takes ownership of the given data: its old data is freed with memFree, and the stream
// then reads and writes over exactly len bytes.
zarn_status _zarnStream_attachData(Stream* s, void* data, zarn_int len) {
    if (s == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return ZARN_INVALID_ARG;
    }
    if (s->parser) {
        // A parser keeps borrowing: the caller still owns what it hands in.
        return _zarnStream_setParserData(s, data, len);
    }
    if (s->buffer == nullptr) {
        return ZARN_ILLEGAL_STATE;
    }
    void* old = nullptr;
    _zarnBuf_detachData(s->buffer, &old);
    memFree(old);
    _zarnBuf_attachData(s->buffer, data, static_cast<zarn_uint>(len));
    s->buflen = len;
    s->curptr = s->buffer->data;
    s->_mark = s->curptr;
    return ZARN_OK;
}

// Hands the writer's bytes, and the duty to free them, to the caller. The stream is left with no
// region and null cursor and mark, so it must be given data again before further use.
zarn_status _zarnStream_detachData(Stream* s, zarn_ubyte** data) {
    if (s == nullptr || data == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (s->parser || s->buffer == nullptr) {
        return ZARN_ILLEGAL_STATE;
    }
    void* d = nullptr;
    _zarnBuf_detachData(s->buffer, &d);
    *data = static_cast<zarn_ubyte*>(d);
    s->curptr = nullptr;
    s->_mark = nullptr;
    s->buflen = 0;
    return ZARN_OK;
}

// Returns the start of the bytes, which for a parser are still the borrowed ones.
zarn_status _zarnStream_getBuffer(const Stream* s, zarn_ubyte** data) {
    if (s == nullptr || data == nullptr) {
        return ZARN_INVALID_ARG;
    }
    *data = base(s);
    return ZARN_OK;
}

// Copies only the bytes before the cursor, that is, what a writer has written so far. The copy
// comes from memAlloc.
zarn_ubyte* _zarnStream_getCopyData(const Stream* s) {
    if (s == nullptr || base(s) == nullptr) {
        return nullptr;
    }
    const zarn_int n = posOf(s);
    auto* copy = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(n)));
    if (copy != nullptr && n > 0) {
        std::memcpy(copy, base(s), static_cast<size_t>(n));
    }
    return copy;
}

// ---- position ----------------------------------------------------------------------------------


zarn_int _zarnStream_skip(Stream* s, zarn_int n) {
    // Moves at most what is left and returns how far it moved. Example: with 5 bytes left,
    // skipping 8 moves 5 and returns 5. A negative n moves nothing.
    if (s == nullptr || n < 0) {
        return 0;
    }
    const zarn_int left = remainingOf(s);
    const zarn_int k = n < left ? n : (left > 0 ? left : 0);
    s->curptr += k;
    return k;
}

// Returns ZARN_OK even when fewer than the 8 header bytes were left; *bytesSkipped tells how many
// were passed.
zarn_status _zarnStream_skipHeader(Stream* s, zarn_int* bytesSkipped) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_int k = _zarnStream_skip(s, kFrameHeaderSize);
    if (bytesSkipped != nullptr) {
        *bytesSkipped = k;
    }
    return ZARN_OK;
}

// Reads a 2- or 4-byte big-endian section length and skips that many bytes. Any other width is
// refused.
zarn_status _zarnStream_skipLength(Stream* s, zarn_int lengthSize, zarn_int* result) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ulong v = 0;
    zarn_long len = 0;
    if (lengthSize == 2) {
        zarn_status status = readFixed<2>(s, &v);
        if (status != ZARN_OK) {
            return status;
        }
        // Section lengths of two bytes run up to 65535: never negative.
        len = static_cast<zarn_long>(v);
    } else if (lengthSize == 4) {
        zarn_status status = readFixed<4>(s, &v);
        if (status != ZARN_OK) {
            return status;
        }
        // A 4-byte length with its top bit set turns negative here and is refused below. The skip
        // itself stops at the end, so *result can come out shorter than the length.
        len = static_cast<zarn_int>(v);
    } else {
        return ZARN_EXCEPTION;
    }
    if (len < 0) {
        return ZARN_EXCEPTION;
    }
    const zarn_int k = _zarnStream_skip(s, static_cast<zarn_int>(len));
    if (result != nullptr) {
        *result = k;
    }
    return ZARN_OK;
}

// Reserves n bytes without writing them. writeNested and _writeKelSubject use such a slot for
// values they fill in afterwards.
zarn_status _zarnStream_skipWrite(Stream* s, zarn_int n) {
    if (s == nullptr || n < 0) {
        return ZARN_INVALID_ARG;
    }
    zarn_status status = room(s, n);
    if (status == ZARN_OK) {
        s->curptr += n;
    }
    return status;
}

zarn_status _zarnStream_reset(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Returns to the last mark. Mark and cursor both start at the first byte, so a stream that was
    // never marked resets to its start.
    s->curptr = s->_mark;
    return ZARN_OK;
}

zarn_status _zarnStream_mark(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    s->_mark = s->curptr;
    return ZARN_OK;
}

// Turns what was written into the readable region. Example: 20 bytes written into a 64-byte buffer
// give buflen 20 with the cursor back at 0. The stream stays a writer, so a later write still
// grows it in place.
zarn_status _zarnStream_startReading(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    s->buflen = posOf(s);
    s->curptr = base(s);
    s->_mark = s->curptr;
    return ZARN_OK;
}

zarn_status _zarnStream_startWriting(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // A parser's region is what it borrowed, whatever the buffer record says.
    if (!s->parser && s->buffer != nullptr) {
        // A writer's region goes back to its full capacity, undoing startReading.
        s->buflen = static_cast<zarn_int>(s->buffer->size);
    }
    s->curptr = base(s);
    s->_mark = s->curptr;
    return ZARN_OK;
}

zarn_status _zarnStream_setPosition(Stream* s, zarn_int pos) {
    if (s == nullptr || pos < 0) {
        return ZARN_INVALID_ARG;
    }
    // A writer may be placed anywhere within its capacity, even past buflen; a parser only within
    // what it borrowed. pos equal to the limit is allowed and leaves nothing to read.
    const zarn_long limit = s->parser || s->buffer == nullptr
                                ? zarn_long{s->buflen}
                                : zarn_long{s->buffer->size};
    if (pos > limit) {
        return ZARN_EOF;
    }
    s->curptr = base(s) + pos;
    return ZARN_OK;
}

zarn_status _zarnStream_setBuflen(Stream* s, zarn_int n) {
    if (s == nullptr || s->buffer == nullptr || n < 0) {
        return ZARN_INVALID_ARG;
    }
    // buflen can shrink freely but never grow past the capacity or the borrowed length.
    const zarn_long limit = s->parser ? zarn_long{s->buflen} : zarn_long{s->buffer->size};
    if (n > limit) {
        return ZARN_INVALID_ARG;
    }
    s->buflen = n;
    return ZARN_OK;
}

// Makes room for n more bytes at the cursor, in two steps: a parser first becomes a writer over a
// private copy, then the region grows if the cursor plus n passes buflen. Called with n of 0, it
// only makes the copy.
zarn_status _zarnStream_ensure(Stream* s, zarn_int n) {
    if (s == nullptr || n < 0) {
        return ZARN_INVALID_ARG;
    }
    const zarn_int pos = posOf(s);
    // Cursor and mark are saved as offsets because both steps can move the bytes.
    const zarn_int markPos = s->_mark != nullptr ? static_cast<zarn_int>(s->_mark - base(s)) : 0;
    if (s->parser) {
        // Copy on first write: the borrowed bytes stay as they were.
        const zarn_int len = s->buflen;
        // The copy covers the whole borrowed region, not just what was read, so later reads still
        // see every byte.
        Buf* own = _zarnBuf_Create(static_cast<zarn_uint>(len > 0 ? len : 1));
        if (own == nullptr) {
            return ZARN_NO_MEMORY;
        }
        if (len > 0) {
            std::memcpy(own->data, s->buffer->data, static_cast<size_t>(len));
        }
        // Detaches the borrowed bytes before the old buffer record is released, then makes the
        // stream a writer over its own copy.
        dropBuffer(s);
        s->buffer = own;
        s->parser = false;
        s->curptr = own->data + pos;
        s->_mark = own->data + markPos;
    }
    const zarn_long need = zarn_long{pos} + n;
    if (need > s->buflen) {
        // Below kDoublingLimit the region doubles the space needed; above it only a 2048-byte
        // margin is added. Example: cursor 100 and n 10 give need 110 and grow 220; cursor 0 and n
        // 200000 give 202048.
        const zarn_long grow = n < kDoublingLimit ? 2 * need : need + 2048;
        // Refuses any growth that would push a size past int range, which the cursor arithmetic
        // here depends on.
        if (grow > INT_MAX || zarn_long{s->buffer->size} + grow > INT_MAX) {
            return ZARN_NO_MEMORY;
        }
        zarn_status status = _zarnBuf_Expand(s->buffer, static_cast<zarn_uint>(grow));
        if (status != ZARN_OK) {
            return status;
        }
        s->buflen = static_cast<zarn_int>(grow);
        // Cursor and mark are rebuilt from the saved offsets because Expand may have moved the
        // data.
        s->curptr = s->buffer->data + pos;
        s->_mark = s->buffer->data + markPos;
    }
    return ZARN_OK;
}

// ---- writing -----------------------------------------------------------------------------------

zarn_status _zarnStream_writeByte(Stream* s, zarn_byte value) {
    return writeFixed<1>(s, static_cast<zarn_ubyte>(value));
}

zarn_status _zarnStream_writeBoolean(Stream* s, zarn_bool value) {
    return writeFixed<1>(s, value != ZARN_FALSE ? 1 : 0);
}

// A char and a short each go as two big-endian bytes; the signed short is cast to unsigned first
// so its bits pass through unchanged.
zarn_status _zarnStream_writeChar(Stream* s, zarn_wchar value) { return writeFixed<2>(s, value); }

zarn_status _zarnStream_writeShort(Stream* s, zarn_short value) {
    return writeFixed<2>(s, static_cast<zarn_ushort>(value));
}

zarn_status _zarnStream_writeInt(Stream* s, zarn_int value) {
    return writeFixed<4>(s, static_cast<zarn_uint>(value));
}

zarn_status _zarnStream_writeLong(Stream* s, zarn_long value) {
    return writeFixed<8>(s, static_cast<zarn_ulong>(value));
}

// The float's bit pattern goes as a 4-byte big-endian word; readFloat copies the same bits back.
zarn_status _zarnStream_writeFloat(Stream* s, zarn_float value) {
    zarn_uint bits;
    std::memcpy(&bits, &value, sizeof bits);
    return writeFixed<4>(s, bits);
}

zarn_status _zarnStream_writeDouble(Stream* s, zarn_double value) {
    zarn_ulong bits;
    std::memcpy(&bits, &value, sizeof bits);
    return writeFixed<8>(s, bits);
}

zarn_status _zarnStream_writeVarLong(Stream* s, zarn_long value) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // The encoded size is worked out first, so room reserves exactly what the encoder will write.
    const zarn_int n = _zarn_GetVarLongSize(value);
    zarn_status status = room(s, n);
    if (status == ZARN_OK) {
        s->curptr += _zarn_EncodeVarLong(s->curptr, value);
    }
    return status;
}

zarn_status _zarnStream_writeTypedLong(Stream* s, zarn_long value) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Room is reserved for the typed encoding, and the encoder is also given the region's end.
    zarn_status status = room(s, _zarnBuf_GetTypedLongSize(value));
    if (status == ZARN_OK) {
        status = _zarnBuf_EncodeTypedLong(&s->curptr, endOf(s), value, kNoTag);
    }
    return status;
}

zarn_status _zarnStream_writeIntAt(Stream* s, zarn_int pos, zarn_int value) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // All four bytes must lie inside the region. Example: with buflen 8, pos 4 is accepted (4 + 3
    // = 7) and pos 5 is refused. The cursor does not move.
    if (pos < 0 || zarn_long{pos} + 3 >= s->buflen) {
        return ZARN_EXCEPTION;
    }
    // A parser copies its bytes first, so the borrowed ones are never changed.
    if (s->parser) {
        zarn_status status = _zarnStream_ensure(s, 0);
        if (status != ZARN_OK) {
            return status;
        }
    }
    writeBE32(base(s) + pos, static_cast<zarn_uint>(value));
    return ZARN_OK;
}

// Raw bytes with no length in front; the reader must already know how many there are.
zarn_status _zarnStream_write(Stream* s, const void* bytes, zarn_int n) {
    if (s == nullptr || n < 0 || (bytes == nullptr && n > 0)) {
        return ZARN_INVALID_ARG;
    }
    zarn_status status = room(s, n);
    if (status == ZARN_OK && n > 0) {
        std::memcpy(s->curptr, bytes, static_cast<size_t>(n));
        s->curptr += n;
    }
    return status;
}

// A var-long count, then the bytes. A null pointer is written as -1, which _zarnStream_readBytes
// reads back as null; a non-null empty array is written as a count of 0.
zarn_status _zarnStream_writeBytes(Stream* s, const void* bytes, zarn_int n) {
    if (s == nullptr || n < 0) {
        return ZARN_INVALID_ARG;
    }
    if (bytes == nullptr) {
        return _zarnStream_writeVarLong(s, -1);
    }
    // One room request covers both the count and the bytes, so neither write below can fall short.
    zarn_status status = room(s, _zarn_GetVarLongSize(n) + n);
    if (status != ZARN_OK) {
        return status;
    }
    s->curptr += _zarn_EncodeVarLong(s->curptr, n);
    if (n > 0) {
        std::memcpy(s->curptr, bytes, static_cast<size_t>(n));
        s->curptr += n;
    }
    return ZARN_OK;
}

// Writes text in one of two forms: a subject element (a length byte, the text, a zero) or a
// counted string (a var-long count including the zero, the text, a zero).
zarn_status _zarnStream_encodeBytes(Stream* s, const char* value, zarn_int length, zarn_bool subject) {
    if (s == nullptr || length < 0 || (value == nullptr && length > 0)) {
        return ZARN_INVALID_ARG;
    }
    if (subject) {
        // Keeps the element's length byte, length + 2, within what readDestination accepts per
        // element.
        if (length >= 128) {
            return ZARN_INVALID_DESTINATION;
        }
        zarn_status status = room(s, length + 2);
        if (status != ZARN_OK) {
            return status;
        }
        *s->curptr++ = static_cast<zarn_ubyte>(length + 2);
    } else {
        // A null text is written as -1 so that it reads back as null: a count of 0 is not a
        // valid counted string.
        if (value == nullptr) {
            return _zarnStream_writeVarLong(s, -1);
        }
        // The count includes the zero, so it and its var-long must still fit in int range.
        if (length > INT_MAX - 1 - kMaxVarLongSize) {
            return ZARN_INVALID_SIZE;
        }
        const zarn_long l = zarn_long{length} + 1;
        zarn_status status = room(s, _zarn_GetVarLongSize(l) + length + 1);
        if (status != ZARN_OK) {
            return status;
        }
        s->curptr += _zarn_EncodeVarLong(s->curptr, l);
    }
    if (length > 0) {
        std::memcpy(s->curptr, value, static_cast<size_t>(length));
        s->curptr += length;
    }
    *s->curptr++ = 0;
    return ZARN_OK;
}

zarn_status _zarnStream_writeString(Stream* s, const char* str) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (str == nullptr) {
        return _zarnStream_encodeBytes(s, nullptr, 0, ZARN_FALSE);
    }
    const size_t len = std::strlen(str);
    // Longer text could not be counted in a zarn_int together with its zero and length field.
    if (len > static_cast<size_t>(INT_MAX - 16)) {
        return ZARN_INVALID_SIZE;
    }
    return _zarnStream_encodeBytes(s, str, static_cast<zarn_int>(len), ZARN_FALSE);
}

// A 2-byte big-endian length, then the bytes with no zero. Null and empty text are both written as
// a length of 0. Example: "abc" travels as 0, 3, 'a', 'b', 'c'.
zarn_status _zarnStream_writeUTF(Stream* s, const char* str) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const size_t len = str != nullptr ? std::strlen(str) : 0;
    if (len > 65535) {
        return ZARN_INVALID_SIZE;
    }
    const auto n = static_cast<zarn_int>(len);
    zarn_status status = room(s, 2 + n);
    if (status != ZARN_OK) {
        return status;
    }
    writeBE16(s->curptr, static_cast<zarn_ushort>(len));
    s->curptr += 2;
    if (n > 0) {
        std::memcpy(s->curptr, str, len);
        s->curptr += n;
    }
    return ZARN_OK;
}

// Writes a dotted name as a subject: a 2-byte total that counts these 3 header bytes, a 1-byte
// element count, then one element per dot-separated part. Example: "a.bc" gives the elements [3
// 'a' 0] and [4 'b' 'c' 0], a total of 10 and a count of 2. A null name is just a total of 0.
zarn_status _writeKelSubject(Stream* s, const char* name) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (name == nullptr) {
        return writeFixed<2>(s, 0);
    }
    const zarn_int start = posOf(s);
    // The 3 header bytes are reserved now and filled in once the total and count are known.
    zarn_status status = _zarnStream_skipWrite(s, 3);
    zarn_int count = 0;
    const char* part = name;
    while (status == ZARN_OK) {
        const char* dot = std::strchr(part, '.');
        const size_t len = dot != nullptr ? static_cast<size_t>(dot - part) : std::strlen(part);
        // A part too long for one length byte ends the subject as an invalid destination.
        if (len >= 128) {
            status = ZARN_INVALID_DESTINATION;
            break;
        }
        status = _zarnStream_encodeBytes(s, part, static_cast<zarn_int>(len), ZARN_TRUE);
        ++count;
        if (status != ZARN_OK || dot == nullptr) {
            break;
        }
        // Stops as soon as the subject passes 255 bytes instead of encoding the rest of a long
        // name.
        if (posOf(s) - start > 255) {
            status = ZARN_INVALID_DESTINATION;  // stop early on very long names
            break;
        }
        part = dot + 1;
    }
    const zarn_int total = posOf(s) - start;
    // The total must fit in 255 even though its field is 16 bits wide.
    if (status == ZARN_OK && total > 255) {
        status = ZARN_INVALID_DESTINATION;
    }
    // On any failure the cursor goes back to before the reserved header, so nothing of the subject
    // stays written.
    if (status != ZARN_OK) {
        s->curptr = base(s) + start;
        return status;
    }
    zarn_ubyte* p = base(s) + start;
    writeBE16(p, static_cast<zarn_ushort>(total));
    // An empty name still makes one element of length byte 2 and a zero: total 5 and count 1,
    // which readDestination reads back as an empty name.
    p[2] = static_cast<zarn_ubyte>(count);
    return ZARN_OK;
}

// A type byte, then the subject. A null destination is a single 0 byte, which readDestination
// reads back as no destination.
zarn_status _zarnStream_writeDestination(Stream* s, const Destination* dest) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (dest == nullptr) {
        return writeFixed<1>(s, 0);
    }
    const zarn_int start = posOf(s);
    zarn_status status = writeFixed<1>(s, static_cast<zarn_ubyte>(dest->type));
    if (status == ZARN_OK) {
        status = _writeKelSubject(s, dest->address);
    }
    // The type byte is undone too, so a failed destination leaves nothing behind. Only an invalid
    // name is also logged.
    if (status != ZARN_OK) {
        s->curptr = base(s) + start;
        if (status == ZARN_INVALID_DESTINATION) {
            recordFailure("_zarnStream_writeDestination", status);
        }
    }
    return status;
}

// Every value starts with its type byte, which readObjectFrom reads back to choose how to decode
// the rest.
zarn_status _zarnStream_writeObject(Stream* s, const MsgPOF* pof) {
    if (s == nullptr || pof == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_status status = _zarnStream_writeByte(s, pof->type);
    if (status != ZARN_OK) {
        return status;
    }
    const zarn_data& d = pof->data;
    switch (pof->type) {
        case kPofNull: return ZARN_OK;
        case kPofBoolean: return _zarnStream_writeBoolean(s, d.boolValue);
        case kPofByte: return _zarnStream_writeByte(s, d.byteValue);
        case kPofWchar: return _zarnStream_writeChar(s, d.wcharValue);
        case kPofShort: return _zarnStream_writeShort(s, d.shortValue);
        case kPofInt: return _zarnStream_writeInt(s, d.intValue);
        case kPofLong: return _zarnStream_writeLong(s, d.longValue);
        case kPofFloat: return _zarnStream_writeFloat(s, d.floatValue);
        case kPofDouble: return _zarnStream_writeDouble(s, d.doubleValue);
        case kPofString: return _zarnStream_writeString(s, d.utf8Value);
        case kPofBytes:
            // A null byte array goes to writeBytes as null, which writes -1.
            return _zarnStream_writeBytes(s, d.bytesValue, d.bytesValue != nullptr ? pof->dataSize : 0);
        case kPofMapMsg:
        case kPofStreamMsg: return writeNested(s, pof);
        case kPofShortArray:
        case kPofIntArray:
        case kPofLongArray:
        case kPofFloatArray:
        case kPofDoubleArray: return writeArray(s, pof);
        default: return ZARN_EXCEPTION;  // 17 is read-only; the rest are unknown
    }
}

// Fills in the 8-byte frame header at the start once the frame is written: the whole length,
// header included, then the magic. Example: a cursor at 100 writes 100 as the first word.
zarn_status _zarnStream_writeKelHeader(Stream* s, zarn_int* size) {
    if (s == nullptr || size == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // The header bytes must already have been reserved, by writing or skipping at least 8 bytes
    // before the body.
    if (s->buflen < kFrameHeaderSize || posOf(s) < kFrameHeaderSize) {
        return ZARN_INSUFFICIENT_BUFFER;
    }
    if (s->parser) {
        zarn_status status = _zarnStream_ensure(s, 0);
        if (status != ZARN_OK) {
            return status;
        }
    }
    const zarn_int len = posOf(s);
    writeBE32(base(s), static_cast<zarn_uint>(len));
    writeBE32(base(s) + 4, kFrameMagic);
    *size = len;
    return ZARN_OK;
}

// Writes a var-long of the original length, the compressed length in a fixed-width var-long, then
// the zlib data. If compressing does not pay, nothing is written and *isCompressed stays false, so
// the caller writes the bytes plain.
zarn_status _zarnStream_writeCompressed(Stream* s, const void* bytes, zarn_int length,
                                        zarn_bool* isCompressed) {
    if (s == nullptr || isCompressed == nullptr || length < 0) {
        return ZARN_INVALID_ARG;
    }
    *isCompressed = ZARN_FALSE;
    if (bytes == nullptr || length == 0) {
        return ZARN_OK;
    }
    const zarn_int start = posOf(s);
    zarn_status status = _zarnStream_writeVarLong(s, length);
    if (status != ZARN_OK) {
        return status;
    }
    // The slot takes the width of the original length, so any compressed length smaller than that
    // fits in it.
    const zarn_int width = _zarn_GetVarLongSize(length);
    status = room(s, width);
    if (status != ZARN_OK) {
        s->curptr = base(s) + start;
        return status;
    }
    const zarn_int slot = posOf(s);
    // A placeholder of the right width is written now and overwritten once the compressed size is
    // known.
    s->curptr += _zarn_EncodeForcedVarLong(s->curptr, 0, width);
    // Worst-case room for the zlib output. Example: 10000 input bytes reserve 10010 + 268 = 10278.
    const zarn_long bound = static_cast<zarn_long>(length * 1.001) + 268;
    if (bound > INT_MAX - posOf(s)) {
        s->curptr = base(s) + start;
        return ZARN_INVALID_SIZE;
    }
    status = room(s, static_cast<zarn_int>(bound));
    if (status != ZARN_OK) {
        s->curptr = base(s) + start;
        return status;
    }
    uLongf z = static_cast<uLongf>(bound);
    const int rc = compress(s->curptr, &z, static_cast<const Bytef*>(bytes), static_cast<uLong>(length));
    if (rc != Z_OK) {
        s->curptr = base(s) + start;
        status = zlibStatus(rc);
        recordFailure("_zarnStream_writeCompressed", status);
        return status;
    }
    // The compressed form is kept only if it is smaller than the input by more than the two length
    // fields. Example: with fields of width w, z must be below length - 2w.
    if (z > 0 && static_cast<zarn_long>(z) + 2 * width < length) {
        _zarn_EncodeForcedVarLong(base(s) + slot, static_cast<zarn_long>(z), width);
        s->curptr += z;
        *isCompressed = ZARN_TRUE;
    } else {
        s->curptr = base(s) + start;
    }
    return ZARN_OK;
}

// ---- reading -----------------------------------------------------------------------------------


namespace {

// Reads a big-endian word of sizeof(T) bytes into *value: integers take its value, floating
// types its bit pattern. A short read leaves *value unchanged.
template <typename T>
zarn_status readWordAs(Stream* s, T* value) {
    // The word's width follows from sizeof(T), so each reader below states only its target type.
    if (value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ulong v = 0;
    const zarn_status status = readFixed<static_cast<int>(sizeof(T))>(s, &v);
    if (status != ZARN_OK) {
        return status;
    }
    if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 4, zarn_uint, zarn_ulong>;
        const auto bits = static_cast<Bits>(v);
        std::memcpy(value, &bits, sizeof bits);
    } else {
        *value = static_cast<T>(v);
    }
    return ZARN_OK;
}

}  // namespace

// Any byte other than 0 reads as true.
zarn_status _zarnStream_readBoolean(Stream* s, zarn_bool* value) {
    if (value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ubyte b = 0;
    const zarn_status status = readWordAs(s, &b);
    if (status == ZARN_OK) {
        *value = b != 0 ? ZARN_TRUE : ZARN_FALSE;
    }
    return status;
}

zarn_status _zarnStream_readByte(Stream* s, zarn_byte* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readChar(Stream* s, zarn_wchar* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readShort(Stream* s, zarn_short* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readUnsignedShort(Stream* s, zarn_ushort* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readInt(Stream* s, zarn_int* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readLong(Stream* s, zarn_long* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readFloat(Stream* s, zarn_float* value) { return readWordAs(s, value); }
zarn_status _zarnStream_readDouble(Stream* s, zarn_double* value) { return readWordAs(s, value); }

// The decoder is bounded by the region's end; the cursor moves only if the decode succeeds.
zarn_status _zarnStream_readVarLong(Stream* s, zarn_long* value) {
    if (s == nullptr || value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_ubyte* p = s->curptr;
    zarn_status status = _zarn_DecodeVarLong(&p, endOf(s), value);
    if (status == ZARN_OK) {
        s->curptr = const_cast<zarn_ubyte*>(p);
    }
    return status;
}

zarn_status _zarnStream_readTypedLong(Stream* s, zarn_long* value) {
    if (s == nullptr || value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_ubyte* p = s->curptr;
    zarn_status status = _zarnBuf_DecodeTypedLong(&p, endOf(s), value, kNoTag);
    if (status == ZARN_OK) {
        s->curptr = const_cast<zarn_ubyte*>(p);
    }
    return status;
}

// Returns a pointer into the stream's current bytes, with no copy, on any stream; it lives as long
// as those bytes do.
zarn_status _zarnStream_readRaw(Stream* s, const zarn_ubyte** value, zarn_int n) {
    if (s == nullptr || value == nullptr || n < 0) {
        return ZARN_INVALID_ARG;
    }
    if (n > remainingOf(s)) {
        return ZARN_EOF;
    }
    *value = s->curptr;
    s->curptr += n;
    return ZARN_OK;
}

// Reads what writeBytes wrote: -1 gives null and size 0; a smaller negative count is refused;
// otherwise the bytes are either referenced or copied, as readStringImpl does for text.
zarn_status _zarnStream_readBytes(Stream* s, zarn_ubyte** value, zarn_int* size,
                                  zarn_bool* wireReferenced) {
    if (s == nullptr || value == nullptr || size == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ubyte* start = s->curptr;
    zarn_long count = 0;
    zarn_status status = _zarnStream_readVarLong(s, &count);
    if (status != ZARN_OK) {
        return status;
    }
    zarn_bool ref = ZARN_FALSE;
    if (count == -1) {
        *value = nullptr;
        *size = 0;
    } else if (count < -1) {
        s->curptr = start;
        return ZARN_EXCEPTION;
    } else if (count > remainingOf(s)) {
        s->curptr = start;
        return ZARN_EOF;
    } else if (wireRefs(s)) {
        *value = s->curptr;
        *size = static_cast<zarn_int>(count);
        ref = ZARN_TRUE;
    } else {
        auto* copy = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(count)));
        if (copy == nullptr) {
            s->curptr = start;
            return ZARN_NO_MEMORY;
        }
        if (count > 0) {
            std::memcpy(copy, s->curptr, static_cast<size_t>(count));
        }
        *value = copy;
        *size = static_cast<zarn_int>(count);
    }
    // Only a count above 0 moves the cursor; null and empty arrays take up only their count.
    if (count > 0) {
        s->curptr += count;
    }
    if (wireReferenced != nullptr) {
        *wireReferenced = ref;
    }
    return ZARN_OK;
}

// On failure *wireReferenced is left untouched; only success reports whether *value points into
// the wire bytes.
zarn_status _zarnStream_readString(Stream* s, char** value, zarn_bool subject,
                                   zarn_bool* wireReferenced) {
    if (s == nullptr || value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_bool ref = ZARN_FALSE;
    zarn_int len = 0;
    zarn_status status = readStringImpl(s, value, subject != ZARN_FALSE, &ref, &len);
    if (status == ZARN_OK && wireReferenced != nullptr) {
        *wireReferenced = ref;
    }
    return status;
}

// Returns a pointer into the stream, not a copy, and the text has no zero: *size gives its length.
zarn_status _zarnStream_readUTF(Stream* s, const char** value, zarn_int* size) {
    if (s == nullptr || value == nullptr || size == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Too short for the 2-byte length gives ZARN_MSG_EOF; a length longer than the rest gives
    // ZARN_EOF.
    if (remainingOf(s) < 2) {
        return ZARN_MSG_EOF;
    }
    const auto len = static_cast<zarn_int>(readBE16(s->curptr));
    if (len > remainingOf(s) - 2) {
        return ZARN_EOF;
    }
    *value = reinterpret_cast<const char*>(s->curptr + 2);
    *size = len;
    s->curptr += 2 + len;
    return ZARN_OK;
}

// Hands the next readlen bytes to *destStream, creating it when it is null. While wire references
// are allowed and the target is null or a parser, the target borrows these bytes and must not
// outlive them; otherwise it gets a copy. A readlen below 1 does nothing, not even a change to
// *destStream.
zarn_status _zarnStream_readFully(Stream* s, Stream** destStream, zarn_int readlen,
                                  zarn_bool* wireReferenced) {
    if (s == nullptr || destStream == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (wireReferenced != nullptr) {
        *wireReferenced = ZARN_FALSE;
    }
    if (readlen < 1) {
        return ZARN_OK;
    }
    if (readlen > remainingOf(s)) {
        return ZARN_EOF;
    }
    zarn_status status = ZARN_OK;
    Stream* dest = *destStream;
    if (gWireRefAllowed.load(std::memory_order_relaxed) && (dest == nullptr || dest->parser)) {
        if (dest == nullptr) {
            status = _zarnStream_createParser(&dest, s->curptr, readlen);
        } else {
            status = _zarnStream_setParserData(dest, s->curptr, readlen);
        }
        if (status == ZARN_OK && wireReferenced != nullptr) {
            *wireReferenced = ZARN_TRUE;
        }
    } else if (dest == nullptr) {
        status = _zarnStream_createFromBytes(&dest, s->curptr, readlen);
    } else {
        // The existing writer is rewound first, so room is measured from its start and the copy
        // overwrites what it held.
        dest->curptr = base(dest);
        status = room(dest, readlen);
        if (status == ZARN_OK) {
            std::memcpy(dest->curptr, s->curptr, static_cast<size_t>(readlen));
            // buflen is cut to the copied bytes, so the target reads exactly these, whatever its
            // capacity.
            dest->buflen = readlen;
            dest->curptr = base(dest);
            dest->_mark = dest->curptr;
        }
    }
    if (status != ZARN_OK) {
        return status;
    }
    *destStream = dest;
    s->curptr += readlen;
    return ZARN_OK;
}

// Reads what _zarnStream_writeDestination wrote: a type byte, then the subject it joins back into
// a dotted name. Type 0, or an empty subject when allowNullDest is set, gives ZARN_OK with *pDest
// null.
zarn_status _zarnStream_readDestination(Stream* s, Destination** pDest, zarn_bool allowNullDest) {
    if (s == nullptr || pDest == nullptr) {
        return ZARN_INVALID_ARG;
    }
    *pDest = nullptr;
    zarn_ubyte* start = s->curptr;
    zarn_ubyte type = 0;
    zarn_status status = _zarnStream_readUnsignedByte(s, &type);
    if (status != ZARN_OK) {
        return status;
    }
    if (type == 0) {
        return ZARN_OK;
    }
    // Every failure from here on puts the cursor back before the type byte.
    auto fail = [&](zarn_status st) {
        s->curptr = start;
        return st;
    };
    if (type != ZARN_QUEUE && type != ZARN_TOPIC) {
        return fail(ZARN_EXCEPTION);
    }
    zarn_ushort total = 0;
    status = _zarnStream_readUnsignedShort(s, &total);
    if (status != ZARN_OK) {
        return fail(status);
    }
    // A total of 0 is how a null name was written.
    if (total == 0) {
        return allowNullDest ? ZARN_OK : fail(ZARN_INVALID_ARG);
    }
    // A total below 3 cannot hold even the count byte.
    if (total < 3) {
        return fail(ZARN_EXCEPTION);
    }
    // The total counts its own 2 bytes, so total - 2 bytes must follow.
    if (total - 2 > remainingOf(s)) {
        return fail(ZARN_EOF);
    }
    const zarn_ubyte* end = s->curptr + (total - 2);
    const zarn_int count = *s->curptr++;
    // The joined name never needs more than the subject's own size.
    char* name = static_cast<char*>(memAlloc(total));
    if (name == nullptr) {
        return fail(ZARN_NO_MEMORY);
    }
    size_t used = 0;
    for (zarn_int i = 0; i < count; ++i) {
        // Each element must start before the end, have a length byte of at least 2 and fit
        // entirely before the end, so neither the text nor its zero can be read past the subject.
        if (s->curptr >= end || *s->curptr < 2 || end - s->curptr < *s->curptr) {
            memFree(name);
            return fail(ZARN_EXCEPTION);
        }
        // The length byte counts itself and the zero. Example: 5 means 3 bytes of text.
        const zarn_int len = *s->curptr - 2;
        const zarn_ubyte* text = s->curptr + 1;
        // Each element must end in its zero.
        if (text[len] != 0) {
            memFree(name);
            return fail(ZARN_EXCEPTION);
        }
        if (i > 0) {
            name[used++] = '.';
        }
        std::memcpy(name + used, text, static_cast<size_t>(len));
        used += static_cast<size_t>(len);
        s->curptr += len + 2;
    }
    name[used] = 0;
    // The elements must use exactly the bytes the total announced.
    if (s->curptr != end) {
        memFree(name);
        return fail(ZARN_EXCEPTION);
    }
    // A name that joins to nothing, such as a single empty element, is treated like a null name.
    if (used == 0) {
        memFree(name);
        return allowNullDest ? ZARN_OK : fail(ZARN_INVALID_ARG);
    }
    status = _zarnDestination_create(pDest, static_cast<zarnDestinationType>(type), name, ZARN_FALSE);
    if (status != ZARN_OK) {
        *pDest = nullptr;
        return fail(status);
    }
    return ZARN_OK;
}

// Same as _zarnStream_readObjectFrom with no name length and no record source.
zarn_status _zarnStream_readObject(Stream* s, MsgPOF** pof, char* name, zarn_bool nameIsWireRef,
                                   zarn_int* wireRefCount) {
    return _zarnStream_readObjectFrom(s, pof, name, 0, nameIsWireRef, wireRefCount, nullptr);
}

// Reads a type byte and a value into a record. The record comes from source when one is given and
// it succeeds, and from _zarnMsgPOF_createEx otherwise. On failure *pof is null and the cursor has
// moved past at least the type byte.
zarn_status _zarnStream_readObjectFrom(Stream* s, MsgPOF** pof, char* name, zarn_int nameLen,
                                       zarn_bool nameIsWireRef, zarn_int* wireRefCount,
                                       PofRecordSource* source) {
    if (s == nullptr || pof == nullptr) {
        return ZARN_INVALID_ARG;
    }
    *pof = nullptr;
    if (remainingOf(s) < 1) {
        return ZARN_MSG_EOF;
    }
    const auto type = static_cast<zarn_byte>(*s->curptr++);
    // Type bytes outside 0 to kPofLastType are refused before a record is made.
    if (type < 0 || type > kPofLastType) {
        return ZARN_EXCEPTION;
    }
    zarn_status status = ZARN_OK;
    MsgPOF* rec = nullptr;
    if (source == nullptr || source->create(&rec, name, nameLen, type) != ZARN_OK) {
        status = _zarnMsgPOF_createEx(&rec, name, type, ZARN_FALSE);
        if (status != ZARN_OK) {
            return status;
        }
    }
    // The record is marked as holding a name that points into wire bytes.
    if (nameIsWireRef) {
        rec->wireFlags |= kPofWireName;
    }
    zarn_data& d = rec->data;
    zarn_bool ref = ZARN_FALSE;
    switch (type) {
        case kPofNull: break;
        case kPofBoolean: status = _zarnStream_readBoolean(s, &d.boolValue); break;
        case kPofByte: status = _zarnStream_readByte(s, &d.byteValue); break;
        case kPofWchar: status = _zarnStream_readChar(s, &d.wcharValue); break;
        case kPofShort: status = _zarnStream_readShort(s, &d.shortValue); break;
        case kPofInt: status = _zarnStream_readInt(s, &d.intValue); break;
        case kPofLong: status = _zarnStream_readLong(s, &d.longValue); break;
        case kPofFloat: status = _zarnStream_readFloat(s, &d.floatValue); break;
        case kPofDouble: status = _zarnStream_readDouble(s, &d.doubleValue); break;
        // The string's size is its byte count including the zero.
        case kPofString:
            status = readStringImpl(s, &d.utf8Value, false, &ref, &rec->dataSize);
            break;
        case kPofBytes: status = _zarnStream_readBytes(s, &d.bytesValue, &rec->dataSize, &ref); break;
        case kPofMapMsg:
        case kPofStreamMsg: status = readNested(s, rec); break;
        // writeObject has no case for kPofVarLong, so this type is met only when reading.
        case kPofVarLong: status = _zarnStream_readVarLong(s, &d.longValue); break;
        // Every other type in range is read as a primitive array.
        default: status = readArray(s, rec); break;
    }
    if (status != ZARN_OK) {
        // The caller keeps the name after a failure.
        rec->name = nullptr;
        rec->wireFlags = 0;
        rec->type = kPofNull;
        _zarnMsgPOF_destroyEx(rec);
        return status;
    }
    // Marked when the string or byte array points into the parser's bytes.
    if (ref) {
        rec->wireFlags |= kPofWireValue;
    }
    // The count is added to what the caller already holds, so it can tally across a whole message.
    if (wireRefCount != nullptr) {
        *wireRefCount += _zarnMsgPOF_wireRefCount(rec);
    }
    *pof = rec;
    return ZARN_OK;
}

// Moves past a var-long byte count and its bytes without copying. -1 and 0 carry no bytes.
zarn_status _zarnStream_skipBytes(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ubyte* start = s->curptr;
    zarn_long count = 0;
    zarn_status status = _zarnStream_readVarLong(s, &count);
    if (status != ZARN_OK) {
        return status;
    }
    if (count == -1 || count == 0) {
        return ZARN_OK;
    }
    if (count < -1) {
        s->curptr = start;
        return ZARN_EXCEPTION;
    }
    if (count > remainingOf(s)) {
        s->curptr = start;
        return ZARN_EOF;
    }
    s->curptr += count;
    return ZARN_OK;
}

// Moves past one typed value. Fixed-size values are skipped directly, strings and byte arrays by
// their counts, and other types by parsing and dropping them.
zarn_status _zarnStream_skipObject(Stream* s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_byte type = 0;
    zarn_status status = _zarnStream_readByte(s, &type);
    if (status != ZARN_OK) {
        return status;
    }
    switch (type) {
        case kPofNull: return ZARN_OK;
        case kPofBoolean:
        case kPofByte: _zarnStream_skip(s, 1); return ZARN_OK;
        case kPofWchar:
        case kPofShort: _zarnStream_skip(s, 2); return ZARN_OK;
        case kPofInt:
        case kPofFloat: _zarnStream_skip(s, 4); return ZARN_OK;
        case kPofLong:
        case kPofDouble: _zarnStream_skip(s, 8); return ZARN_OK;
        // Checks the same count rules as readStringImpl, but not the trailing zero.
        case kPofString: {
            zarn_ubyte* start = s->curptr;
            zarn_long len = 0;
            status = _zarnStream_readVarLong(s, &len);
            if (status != ZARN_OK || len == -1) {
                return status;
            }
            if (len < 1) {
                s->curptr = start;
                return ZARN_EXCEPTION;
            }
            if (len > remainingOf(s)) {
                s->curptr = start;
                return ZARN_EOF;
            }
            s->curptr += len;
            return ZARN_OK;
        }
        case kPofBytes: return _zarnStream_skipBytes(s);
        case kPofVarLong: {
            zarn_long v = 0;
            return _zarnStream_readVarLong(s, &v);
        }
        default: break;
    }
    // Only types in range that have no fast path reach the full parse.
    if (type < 0 || type > kPofLastType) {
        return ZARN_EXCEPTION;
    }
    // Nested messages and arrays: parse and drop, so that a malformed one fails here too.
    --s->curptr;
    MsgPOF* scratch = nullptr;
    status = _zarnStream_readObject(s, &scratch, nullptr, ZARN_FALSE, nullptr);
    _zarnMsgPOF_destroyEx(scratch);
    return status;
}

// Reads the 8-byte frame header and returns its length word, which counts the whole frame
// including the header. The length is not compared with what follows; only the magic is checked.
zarn_status _zarnStream_readKelHeader(Stream* s, zarn_int* size) {
    if (s == nullptr || size == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (remainingOf(s) < 4) {
        return ZARN_MSG_EOF;
    }
    const auto len = static_cast<zarn_int>(readBE32(s->curptr));
    if (remainingOf(s) < 8) {
        return ZARN_MSG_EOF;
    }
    if (readBE32(s->curptr + 4) != kFrameMagic) {
        return ZARN_EXCEPTION;
    }
    s->curptr += 8;
    *size = len;
    return ZARN_OK;
}

// Reverses writeCompressed into a new memAlloc buffer: a 4-byte big-endian count of what follows,
// the original length var-long when keepUncompLengthField is set, then the expanded bytes.
// Example: 500 bytes with no kept field make 504, beginning with the word 500. On success the
// cursor stays just past the two length fields.
zarn_status _zarnStream_readCompressedEx(Stream* s, zarn_ubyte** uncompressedBuffer,
                                         zarn_int* overallBufferSize,
                                         zarn_bool keepUncompLengthField) {
    if (s == nullptr || uncompressedBuffer == nullptr || overallBufferSize == nullptr) {
        return ZARN_INVALID_ARG;
    }
    zarn_ubyte* start = s->curptr;
    zarn_long u = 0;
    zarn_long z = 0;
    zarn_status status = _zarnStream_readVarLong(s, &u);
    // Points at the original length field as it stands on the wire, so it can be copied unchanged.
    const zarn_ubyte* uField = start;
    const auto uWidth = static_cast<zarn_int>(s->curptr - start);
    if (status == ZARN_OK) {
        status = _zarnStream_readVarLong(s, &z);
    }
    if (status != ZARN_OK) {
        s->curptr = start;
        return status;
    }
    if (u < 0 || z < 0) {
        s->curptr = start;
        return ZARN_EXCEPTION;
    }
    if (z > remainingOf(s)) {
        s->curptr = start;
        return ZARN_EOF;
    }
    // zlib data cannot expand more than about 1032 times: a larger announced size is a lie and
    // must not be allocated.
    const zarn_long prefix = 4 + (keepUncompLengthField ? uWidth : 0);
    // Example: 10 compressed bytes may announce at most 10 * 1032 + 64 = 10384. The second test
    // keeps the prefix and the data within int range.
    if (u > z * 1032 + 64 || u > INT_MAX - prefix) {
        s->curptr = start;
        recordFailure("_zarnStream_readCompressedEx", ZARN_CORRUPT_MSG);
        return ZARN_CORRUPT_MSG;
    }
    const zarn_long total = prefix + u;
    auto* out = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(total)));
    if (out == nullptr) {
        s->curptr = start;
        return ZARN_NO_MEMORY;
    }
    uLongf produced = static_cast<uLongf>(u);
    const int rc = uncompress(out + prefix, &produced, s->curptr, static_cast<uLong>(z));
    // zlib must succeed and produce exactly the announced number of bytes; anything else frees the
    // buffer and rewinds.
    if (rc != Z_OK || produced != static_cast<uLongf>(u)) {
        memFree(out);
        s->curptr = start;
        status = rc != Z_OK ? zlibStatus(rc) : ZARN_CORRUPT_MSG;
        recordFailure("_zarnStream_readCompressedEx", status);
        return status;
    }
    // The word counts the bytes after itself: the kept field, if any, and the data.
    writeBE32(out, static_cast<zarn_uint>(total - 4));
    if (keepUncompLengthField) {
        std::memcpy(out + 4, uField, static_cast<size_t>(uWidth));
    }
    *uncompressedBuffer = out;
    *overallBufferSize = static_cast<zarn_int>(total);
    return ZARN_OK;
}

zarn_status _zarnStream_readCompressed(Stream* s, zarn_ubyte** uncompressedBuffer,
                                       zarn_int* overallBufferSize) {
    return _zarnStream_readCompressedEx(s, uncompressedBuffer, overallBufferSize, ZARN_FALSE);
}

// ---- sizes and switches ------------------------------------------------------------------------

zarn_int _zarnStream_getArrayElementSize(zarn_int type) {
    // 0 for any type that is not a primitive array.
    switch (type) {
        case kPofShortArray: return 2;
        case kPofIntArray: return 4;
        case kPofLongArray: return 8;
        case kPofFloatArray: return 4;
        case kPofDoubleArray: return 8;
        default: return 0;
    }
}

// Counts the bytes _zarnStream_writeDestination writes for a name: a type byte, the 2-byte total,
// the count byte, and each part's length plus 2. Example: "a.bc" gives 3 + 3 + 5 = 11, one more
// than that subject's total of 10. A null name gives 3.
zarn_int _zarnStream_getDestinationWireSize(const char* name) {
    if (name == nullptr) {
        return 3;
    }
    zarn_long size = 3;
    const char* part = name;
    for (const char* dot = std::strchr(part, '.'); dot != nullptr; dot = std::strchr(part, '.')) {
        size += (dot - part) + 2;
        part = dot + 1;
    }
    size += static_cast<zarn_long>(std::strlen(part)) + 3;
    // Very long names are reported as INT_MAX rather than overflowing.
    return size > INT_MAX ? INT_MAX : static_cast<zarn_int>(size);
}

void _zarnStream_setWireRefAllowed(zarn_bool flag) {
    gWireRefAllowed.store(flag != ZARN_FALSE, std::memory_order_relaxed);
}

zarn_bool _zarnStream_getWireRefAllowed() {
    return gWireRefAllowed.load(std::memory_order_relaxed) ? ZARN_TRUE : ZARN_FALSE;
}

// Installs the record pool once, with 100 records when count is not positive. Chunks are sized for
// a Stream and keep their block pointer at its offset. If another thread installs one first, this
// one is destroyed and the call still returns ZARN_OK.
zarn_status _zarnStream_createPool(zarn_int count, zarn_int maxBlocks) {
    if (gStreamPool.load(std::memory_order_acquire) != nullptr) {
        return ZARN_OK;
    }
    Pool* pool = _zarnPool_Create(static_cast<zarn_uint>(count > 0 ? count : 100),
                                  static_cast<zarn_uint>(maxBlocks > 0 ? maxBlocks : 0),
                                  sizeof(Stream), offsetof(Stream, block), nullptr, nullptr,
                                  ZARN_TRUE, ZARN_FALSE);
    if (pool == nullptr) {
        return ZARN_NO_MEMORY;
    }
    Pool* expected = nullptr;
    if (!gStreamPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel)) {
        _zarnPool_Destroy(pool);
    }
    return ZARN_OK;
}

// Taking the pool out first sends every later allocation to the heap.
void _zarnStream_destroyPool() {
    _zarnPool_Destroy(gStreamPool.exchange(nullptr, std::memory_order_acq_rel));
}

// A parser whose buffer record sits inside this object, so parsing a frame needs no allocation
// until a write forces a private copy.
LocalParser::LocalParser() noexcept
    : buf_{gEmptyData, 0, 2, nullptr},
      stream_{&buf_, gEmptyData, 0, gEmptyData, true, nullptr} {}

// Only a copy made by a write is released. The embedded record is never released, and its borrowed
// bytes were never owned.
LocalParser::~LocalParser() {
    // A write made the stream own a copy in a buffer of its own.
    if (stream_.buffer != &buf_) {
        dropBuffer(&stream_);
    }
}

// Drops any copy a write produced, puts back the embedded record with its count at 2, as
// construction set it, and makes the stream a parser again before pointing it at the new bytes.
zarn_status LocalParser::reset(const void* data, zarn_int len) noexcept {
    if (stream_.buffer != &buf_) {
        dropBuffer(&stream_);
        buf_.refs.store(2, std::memory_order_relaxed);
        stream_.buffer = &buf_;
        stream_.parser = true;
    }
    return _zarnStream_setParserData(&stream_, data, len);
}

}  // namespace qen
