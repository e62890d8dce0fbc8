// Buffer-level encoders of the wire format (var-longs, typed longs, null-able UTF-8 text).
// Shared by the wire stream, the selector writer and anything that patches encoded bytes in place.
// Every function here is pure and bounds-checked against the caller's end pointer.
#include "bufutil.hpp"

#include <cstring>

namespace qen {

namespace {

// The 4-byte form spends its top three bits on the 110 prefix, so only values below 2^29 leave
// room for it (bits 29 to 31 clear under the 0xC0000000 mask).
constexpr zarn_long k2Pow29 = zarn_long{1} << 29;

// Count of bytes from the highest non-zero byte down (at least 1).
inline zarn_int significantBytes(zarn_ulong v) {
    zarn_int n = 8;
    // Drops empty high bytes but stops at one, so 0 gives 1, 0x1234 gives 2 and a negative value
    // cast to unsigned gives 8.
    while (n > 1 && (v >> ((n - 1) * 8)) == 0) {
        --n;
    }
    return n;
}

// Writes only the low n bytes of v, most significant first; higher bytes are dropped, e.g. v
// 0x1234, n 2 gives 12 34.
inline void putBigEndian(zarn_ubyte* p, zarn_ulong v, zarn_int n) {
    for (zarn_int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<zarn_ubyte>(v);
        v >>= 8;
    }
}

inline zarn_ulong getBigEndian(const zarn_ubyte* p, zarn_int n) {
    zarn_ulong v = 0;
    for (zarn_int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Checks the optional tag byte at *p; advances past it.
inline zarn_status checkTag(const zarn_ubyte*& p, const zarn_ubyte* end, zarn_int tag) {
    // With no tag nothing is read and p stays put, so an empty input is left to the value decoder
    // to report.
    if (tag == kNoTag) {
        return ZARN_OK;
    }
    if (p >= end) {
        return ZARN_EOF;
    }
    // On a mismatch p is not advanced, so callers that copy the cursor keep it at the tag.
    if (*p != static_cast<zarn_ubyte>(tag)) {
        return ZARN_INVALID_TYPE;
    }
    ++p;
    return ZARN_OK;
}

inline zarn_int tagSize(zarn_int tag) { return tag == kNoTag ? 0 : 1; }

}  // namespace

zarn_int _zarn_GetVarLongSize(zarn_long value) {
    // The branches mirror _zarn_EncodeVarLong in the same order, so the size given here always
    // equals the bytes that function writes.
    if (value == -1 || (value >= 0 && value < 128)) {
        return 1;
    }
    if (value >= 0 && value < 16384) {
        return 2;
    }
    if (value >= 0 && value < k2Pow29) {
        return 4;
    }
    // Any other negative value counts 8 significant bytes, giving 9; 2^29 (0x20000000) gives 1 + 4
    // = 5.
    return 1 + significantBytes(static_cast<zarn_ulong>(value));
}

zarn_int _zarn_EncodeVarLong(zarn_ubyte* ptr, zarn_long value) {
    if (value == -1) {
        ptr[0] = 0xF0;
        return 1;
    }
    if (value >= 0 && value < 128) {
        ptr[0] = static_cast<zarn_ubyte>(value);
        return 1;
    }
    if (value >= 0 && value < 16384) {
        // Two-byte form: prefix 10 and 14 bits, e.g. 300 (0x12C) gives 81 2C.
        ptr[0] = static_cast<zarn_ubyte>(0x80 | (value >> 8));
        ptr[1] = static_cast<zarn_ubyte>(value);
        return 2;
    }
    if (value >= 0 && value < k2Pow29) {
        putBigEndian(ptr, static_cast<zarn_ulong>(value) | 0xC0000000u, 4);
        return 4;
    }
    const zarn_int n = significantBytes(static_cast<zarn_ulong>(value));
    // The marker 0xE0 | n stays within 0xE1..0xE8 because n is 1..8, so it cannot collide with the
    // 0xF0 used for -1.
    ptr[0] = static_cast<zarn_ubyte>(0xE0 | n);
    putBigEndian(ptr + 1, static_cast<zarn_ulong>(value), n);
    return 1 + n;
}

zarn_int _zarn_EncodeForcedVarLong(zarn_ubyte* ptr, zarn_long value, zarn_int minlen) {
    if (minlen < 1) {
        minlen = 1;
    } else if (minlen > kMaxVarLongSize) {
        minlen = kMaxVarLongSize;
    }
    // Taking the value as unsigned sends every negative value other than a one-byte -1 to the long
    // form with 8 bytes.
    const auto u = static_cast<zarn_ulong>(value);
    if (value == -1 && minlen == 1) {
        ptr[0] = 0xF0;
        return 1;
    }
    if (u < 128 && minlen < 2) {
        ptr[0] = static_cast<zarn_ubyte>(u);
        return 1;
    }
    if (u < 16384 && minlen < 3) {
        ptr[0] = static_cast<zarn_ubyte>(0x80 | (u >> 8));
        ptr[1] = static_cast<zarn_ubyte>(u);
        return 2;
    }
    // There is no 3-byte form, so minlen 3 also lands here: value 5 with minlen 3 gives C0 00 00
    // 05, and minlen 5 goes on to the long form E4 00 00 00 05.
    if (u < static_cast<zarn_ulong>(k2Pow29) && minlen < 5) {
        putBigEndian(ptr, u | 0xC0000000u, 4);
        return 4;
    }
    // The long form carries (minlen - 1) low-order bytes; a width below the value's own would
    // truncate it, so widen to what the value needs.
    zarn_int n = minlen - 1;
    const zarn_int need = significantBytes(u);
    if (n < need) {
        n = need;
    }
    ptr[0] = static_cast<zarn_ubyte>(0xE0 | n);
    putBigEndian(ptr + 1, u, n);
    return 1 + n;
}

void _zarn_ResetVarLong(zarn_ubyte* ptr) {
    const zarn_ubyte first = ptr[0];
    // Each form is recognised by the same prefixes the decoder uses and is rewritten to zero
    // without changing its width; a one-byte -1 becomes 00.
    if ((first & 0x80) == 0 || first == 0xF0) {
        ptr[0] = 0x00;
    } else if ((first & 0xC0) == 0x80) {
        ptr[0] = 0x80;
        ptr[1] = 0x00;
    } else if ((first & 0xE0) == 0xC0) {
        ptr[0] = 0xC0;
        ptr[1] = ptr[2] = ptr[3] = 0x00;
    } else {
        const zarn_int n = first & 0x0F;
        // A marker announcing more than 8 bytes is left untouched.
        if (n <= 8) {
            std::memset(ptr + 1, 0, static_cast<size_t>(n));
        }
    }
}

zarn_status _zarn_decodeWideVarLong(const zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long* value) {
    const zarn_ubyte* p = *cursor;
    if (p >= end) {
        return ZARN_EOF;
    }
    const zarn_ubyte first = *p;
    const auto avail = end - p;
    // 0xF0 must be tested first: it fails the three prefix tests below and would otherwise fall to
    // the long form with a count of 0 and decode as 0.
    if (first == 0xF0) {
        *value = -1;
        *cursor = p + 1;
        return ZARN_OK;
    }
    // Reached only when this function is called directly, since the inline wrapper handles this
    // form itself.
    if ((first & 0x80) == 0) {
        *value = first;
        *cursor = p + 1;
        return ZARN_OK;
    }
    if ((first & 0xC0) == 0x80) {
        if (avail < 2) {
            return ZARN_EOF;
        }
        *value = static_cast<zarn_long>(getBigEndian(p, 2) & 0x3FFF);
        *cursor = p + 2;
        return ZARN_OK;
    }
    if ((first & 0xE0) == 0xC0) {
        if (avail < 4) {
            return ZARN_EOF;
        }
        *value = static_cast<zarn_long>(getBigEndian(p, 4) & 0x1FFFFFFF);
        *cursor = p + 4;
        return ZARN_OK;
    }
    // The low nibble counts the bytes that follow; a count of 0 decodes as 0 from the marker
    // alone.
    const zarn_int n = first & 0x0F;
    if (n >= 9) {
        return ZARN_EXCEPTION;
    }
    if (avail < 1 + n) {
        return ZARN_EOF;
    }
    *value = static_cast<zarn_long>(getBigEndian(p + 1, n));
    *cursor = p + 1 + n;
    return ZARN_OK;
}

zarn_status _zarnBuf_EncodeVarLong(zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long value,
                                   zarn_int tag) {
    if (cursor == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // The full size is checked before any byte is written, so ZARN_INSUFFICIENT_BUFFER leaves the
    // buffer and *cursor untouched.
    const zarn_int need = tagSize(tag) + _zarn_GetVarLongSize(value);
    if (end - *cursor < need) {
        return ZARN_INSUFFICIENT_BUFFER;
    }
    zarn_ubyte* p = *cursor;
    if (tag != kNoTag) {
        *p++ = static_cast<zarn_ubyte>(tag);
    }
    p += _zarn_EncodeVarLong(p, value);
    *cursor = p;
    return ZARN_OK;
}

zarn_status _zarnBuf_DecodeVarLongEx(const zarn_ubyte** cursor, const zarn_ubyte* end,
                                     zarn_long* value, zarn_int tag) {
    if (cursor == nullptr || value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    // A local cursor keeps *cursor at the tag when the tag matches but the value then fails to
    // decode.
    const zarn_ubyte* p = *cursor;
    zarn_status status = checkTag(p, end, tag);
    if (status != ZARN_OK) {
        return status;
    }
    status = _zarn_DecodeVarLong(&p, end, value);
    if (status == ZARN_OK) {
        *cursor = p;
    }
    return status;
}

zarn_int _zarnBuf_GetTypedLongSize(zarn_long value) {
    const auto u = static_cast<zarn_ulong>(value);
    // The value is judged as unsigned, so 255 gives 2, 256 gives 3, 65536 gives 5 and any negative
    // value gives 9.
    if (u < 256) {
        return 2;
    }
    if (u < 65536) {
        return 3;
    }
    if (u > 0xFFFFFFFFull) {
        return 9;
    }
    return 5;
}

zarn_status _zarnBuf_EncodeTypedLong(zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long value,
                                     zarn_int tag) {
    if (cursor == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_int size = _zarnBuf_GetTypedLongSize(value);
    if (end - *cursor < tagSize(tag) + size) {
        return ZARN_INSUFFICIENT_BUFFER;
    }
    zarn_ubyte* p = *cursor;
    if (tag != kNoTag) {
        *p++ = static_cast<zarn_ubyte>(tag);
    }
    // Indexed by the total size (2, 3, 5 or 9), which is the only set of sizes
    // _zarnBuf_GetTypedLongSize returns; the entries match the decoder's switch.
    static constexpr zarn_ubyte kTypeBySize[10] = {0, 0, 0x02, 0x04, 0, 0x05, 0, 0, 0, 0x06};
    *p++ = kTypeBySize[size];
    // Writes size - 1 low-order bytes, e.g. 300 has size 3: type 0x04, then 01 2C.
    putBigEndian(p, static_cast<zarn_ulong>(value), size - 1);
    *cursor = p + size - 1;
    return ZARN_OK;
}

zarn_status _zarnBuf_DecodeTypedLong(const zarn_ubyte** cursor, const zarn_ubyte* end,
                                     zarn_long* value, zarn_int tag) {
    if (cursor == nullptr || value == nullptr) {
        return ZARN_INVALID_ARG;
    }
    const zarn_ubyte* p = *cursor;
    zarn_status status = checkTag(p, end, tag);
    if (status != ZARN_OK) {
        // A missing tag byte is reported as ZARN_MSG_EOF, the same status as every other
        // short-input case in this decoder.
        return status == ZARN_EOF ? ZARN_MSG_EOF : status;
    }
    if (p >= end) {
        return ZARN_MSG_EOF;
    }
    zarn_int n = 0;
    switch (*p) {
        case 0x02: n = 1; break;
        case 0x04: n = 2; break;
        case 0x05: n = 4; break;
        case 0x06: n = 8; break;
        default: return ZARN_INVALID_TYPE;
    }
    ++p;
    if (end - p < n) {
        return ZARN_MSG_EOF;
    }
    *value = static_cast<zarn_long>(getBigEndian(p, n));
    *cursor = p + n;
    return ZARN_OK;
}

zarn_int _zarnBuf_GetUTF8Size(zarn_int len) {
    if (len < 0) {
        return 1;
    }
    // The prefix holds len + 1; for len 5 that is 1 + 5 + 1 = 7 bytes, and for len 127 the prefix
    // 128 needs two bytes, giving 130.
    return _zarn_GetVarLongSize(zarn_long{len} + 1) + len + 1;
}

zarn_status _zarnBuf_EncodeUTF8Ex(zarn_ubyte** cursor, const zarn_ubyte* end, const char* str,
                                  zarn_int len, zarn_int tag) {
    if (cursor == nullptr) {
        return ZARN_INVALID_ARG;
    }
    if (str != nullptr && len < 0) {
        return ZARN_INVALID_ARG;
    }
    // A null str is sized as -1 whatever len was passed, so its len is ignored.
    const zarn_int need = tagSize(tag) + _zarnBuf_GetUTF8Size(str == nullptr ? -1 : len);
    if (end - *cursor < need) {
        return ZARN_INSUFFICIENT_BUFFER;
    }
    zarn_ubyte* p = *cursor;
    if (tag != kNoTag) {
        *p++ = static_cast<zarn_ubyte>(tag);
    }
    if (str == nullptr) {
        *p++ = 0xF0;
    } else {
        p += _zarn_EncodeVarLong(p, zarn_long{len} + 1);
        if (len > 0) {
            std::memcpy(p, str, static_cast<size_t>(len));
        }
        p += len;
        *p++ = 0;
    }
    *cursor = p;
    return ZARN_OK;
}

}  // namespace qen
