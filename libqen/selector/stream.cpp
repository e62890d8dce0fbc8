// The selector writer: holds the compiled form of a selector while the selector compiler writes
// it, big-endian, growing its buffer before a write would reach the end. Used by selparse only;
// one user per stream.
#include "stream.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "bufutil.hpp"
#include "mem.hpp"
#include "protocol.hpp"

namespace qen {

namespace {

// Every stream starts with this many bytes; all later growth is decided by reserve.
constexpr size_t kInitialSize = 256;

// Grows the buffer by `extra` bytes when `need` more bytes at the position would reach its end.
zarn_status reserve(ZarnxStream* s, zarn_long need, zarn_long extra) {
    // The test is strict, so a write that would end exactly at the buffer's end still grows it. At
    // position 252 of 256, a 4-byte write gives 256, which is not below 256.
    if (zarn_long{s->position} + need < static_cast<zarn_long>(s->buffer.size())) {
        return ZARN_OK;
    }
    // The new size adds extra to the current size, not to the position.
    const zarn_long newSize = static_cast<zarn_long>(s->buffer.size()) + extra;
    // Fails without touching the buffer when the new size would pass INT_MAX, the largest value
    // position (a zarn_int) can hold, or when extra still leaves too little room.
    if (newSize > INT_MAX || zarn_long{s->position} + need > newSize) {
        return ZARN_NO_MEMORY;
    }
    // resize can throw; the failure becomes ZARN_NO_MEMORY, and the old size and contents stay.
    try {
        s->buffer.resize(static_cast<size_t>(newSize));
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

// Writes the K low bytes of v big-endian (K of 1, 2, 4 or 8).
template <int K>
zarn_status writeFixed(ZarnxStream* s, zarn_ulong v) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // extra is position + 2K, so near the end the buffer about doubles: a 4-byte write at 254 of
    // 256 grows it by 262, to 518.
    zarn_status status = reserve(s, K, zarn_long{s->position} + 2 * K);
    if (status != ZARN_OK) {
        return status;
    }
    // The pointer is taken only after reserve because resize may move the data.
    zarn_ubyte* p = s->buffer.data() + s->position;
    if constexpr (K == 1) {
        *p = static_cast<zarn_ubyte>(v);
    } else if constexpr (K == 2) {
        writeBE16(p, static_cast<zarn_ushort>(v));
    } else if constexpr (K == 4) {
        writeBE32(p, static_cast<zarn_uint>(v));
    } else {
        static_assert(K == 8);
        writeBE64(p, v);
    }
    // The position advances only after a successful write.
    s->position += K;
    return ZARN_OK;
}

}  // namespace

zarn_status ZarnxStream_create(ZarnxStream** s) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Both the nothrow new and the caught resize turn failure into ZARN_NO_MEMORY; the half-built
    // record is deleted and *s is left as it was.
    auto* rec = new (std::nothrow) ZarnxStream();
    if (rec == nullptr) {
        return ZARN_NO_MEMORY;
    }
    try {
        rec->buffer.resize(kInitialSize);
    } catch (const std::bad_alloc&) {
        delete rec;
        return ZARN_NO_MEMORY;
    }
    *s = rec;
    return ZARN_OK;
}

// Deleting a null pointer does nothing.
void ZarnxStream_destroy(ZarnxStream* s) { delete s; }

zarn_status ZarnxStream_writeByte(ZarnxStream* s, zarn_byte value) {
    return writeFixed<1>(s, static_cast<zarn_ubyte>(value));
}

zarn_status ZarnxStream_writeShort(ZarnxStream* s, zarn_short value) {
    return writeFixed<2>(s, static_cast<zarn_ushort>(value));
}

zarn_status ZarnxStream_writeInt(ZarnxStream* s, zarn_int value) {
    return writeFixed<4>(s, static_cast<zarn_uint>(value));
}

zarn_status ZarnxStream_writeLong(ZarnxStream* s, zarn_long value) {
    return writeFixed<8>(s, static_cast<zarn_ulong>(value));
}

zarn_status ZarnxStream_writeDouble(ZarnxStream* s, zarn_double value) {
    zarn_ulong bits;
    // memcpy copies the bit pattern of the double, so the value goes out as its 8 raw bytes,
    // big-endian.
    std::memcpy(&bits, &value, sizeof bits);
    return writeFixed<8>(s, bits);
}

zarn_status ZarnxStream_writeVarLong(ZarnxStream* s, zarn_long value) {
    if (s == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // Room for the longest encoding is reserved; the position then moves by the byte count
    // _zarn_EncodeVarLong returns.
    zarn_status status = reserve(s, kMaxVarLongSize, zarn_long{s->position} + 2 * kMaxVarLongSize);
    if (status != ZARN_OK) {
        return status;
    }
    s->position += _zarn_EncodeVarLong(s->buffer.data() + s->position, value);
    return ZARN_OK;
}

zarn_status ZarnxStream_writeConvertedString(ZarnxStream* s, const char* value, zarn_int len) {
    if (s == nullptr || (value != nullptr && len < 0)) {
        return ZARN_INVALID_ARG;
    }
    // Encoding is bounded by end, and the position changes only when the encoder reports ZARN_OK.
    zarn_ubyte* cursor = s->buffer.data() + s->position;
    const zarn_ubyte* end = s->buffer.data() + s->buffer.size();
    zarn_status status = _zarnBuf_EncodeUTF8Ex(&cursor, end, value, len, kNoTag);
    if (status == ZARN_OK) {
        s->position = static_cast<zarn_int>(cursor - s->buffer.data());
    }
    return status;
}

zarn_status ZarnxStream_writeString(ZarnxStream* s, const char* value, zarn_int len) {
    if (s == nullptr || (value != nullptr && len < 0)) {
        return ZARN_INVALID_ARG;
    }
    if (value == nullptr) {
        // A null value counts as length 0, so only room for the var-long prefix is reserved.
        len = 0;
    }
    const zarn_long need = zarn_long{len} + kMaxVarLongSize;
    // Below 100001 bytes of need, the buffer grows by position plus twice the need. A larger
    // string grows it by just len + 2057, so a 200000-byte string adds 202057 bytes rather than
    // over 400000.
    const zarn_long extra = need < 100001 ? zarn_long{s->position} + 2 * need : zarn_long{len} + 2057;
    zarn_status status = reserve(s, need, extra);
    if (status != ZARN_OK) {
        return status;
    }
    return ZarnxStream_writeConvertedString(s, value, len);
}

zarn_int ZarnxStream_getPosition(const ZarnxStream* s) { return s != nullptr ? s->position : 0; }

zarn_status ZarnxStream_setPosition(ZarnxStream* s, zarn_int pos) {
    // pos may equal the buffer size; the next write then grows the buffer first.
    if (s == nullptr || pos < 0 || static_cast<size_t>(pos) > s->buffer.size()) {
        return ZARN_INVALID_ARG;
    }
    s->position = pos;
    return ZARN_OK;
}

zarn_ubyte* ZarnxStream_getData(ZarnxStream* s) {
    return s != nullptr ? s->buffer.data() : nullptr;
}

// Copies the first position bytes. With position 0 nothing is copied, and memAlloc(0)'s result is
// returned as is.
zarn_ubyte* ZarnxStream_getCopyData(const ZarnxStream* s) {
    if (s == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(s->position)));
    if (copy != nullptr && s->position > 0) {
        std::memcpy(copy, s->buffer.data(), static_cast<size_t>(s->position));
    }
    return copy;
}

}  // namespace qen
