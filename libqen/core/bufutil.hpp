// Buffer-level encoders of the wire format: var-longs (normal and forced width), typed longs and
// the null-able UTF-8 text form, working on a raw cursor inside a caller's buffer.
// Used by the wire stream (qenstrm), the selector writer (stream) and the message layout code.
// Pure: no allocation, no locks. Each encoder takes an optional tag byte (kNoTag for none) that
// is written before the value; each decoder compares it and answers ZARN_INVALID_TYPE on mismatch.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Passed as `tag` when no tag byte precedes the value.
inline constexpr zarn_int kNoTag = -1;

// Largest encoded var-long: the 0xE8 marker and eight bytes.
inline constexpr zarn_int kMaxVarLongSize = 9;

// Encoded width of `value` as a var-long: 1, 2, 4 or 5..9.
zarn_int _zarn_GetVarLongSize(zarn_long value);

// Writes `value` at `ptr` (which must have room for kMaxVarLongSize bytes); returns the width.
zarn_int _zarn_EncodeVarLong(zarn_ubyte* ptr, zarn_long value);

// Writes `value` at `ptr` in a form at least `minlen` bytes wide (1..9; values outside are
// clamped), so that a slot reserved earlier can be rewritten in the same width. Returns the width.
zarn_int _zarn_EncodeForcedVarLong(zarn_ubyte* ptr, zarn_long value, zarn_int minlen);

// Sets the var-long encoded at `ptr` to zero in place, keeping its width.
void _zarn_ResetVarLong(zarn_ubyte* ptr);

// _zarn_DecodeVarLong for every form but the one-byte 0..127.
zarn_status _zarn_decodeWideVarLong(const zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long* value);

// Decodes one var-long from [*cursor, end): ZARN_EOF when it runs past `end`, ZARN_EXCEPTION for
// a marker byte announcing more than 8 bytes. On success *cursor moves past it. Inline for the
// one-byte form, which every short name, text and length on the wire uses.
inline zarn_status _zarn_DecodeVarLong(const zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long* value) {
    if (*cursor < end && (**cursor & 0x80) == 0) {
        *value = **cursor;
        ++*cursor;
        return ZARN_OK;
    }
    return _zarn_decodeWideVarLong(cursor, end, value);
}

// Encodes an optional tag and a var-long at *cursor; ZARN_INSUFFICIENT_BUFFER when the bytes do
// not fit before `end` (nothing written then). *cursor moves past what was written.
zarn_status _zarnBuf_EncodeVarLong(zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long value,
                                   zarn_int tag);

// Decodes an optional tag (mismatch: ZARN_INVALID_TYPE) and a var-long. *cursor is moved only on
// success.
zarn_status _zarnBuf_DecodeVarLongEx(const zarn_ubyte** cursor, const zarn_ubyte* end,
                                     zarn_long* value, zarn_int tag);

// Size of the typed-long form of `value` (type byte included): 2, 3, 5 or 9.
zarn_int _zarnBuf_GetTypedLongSize(zarn_long value);

// Typed long: type byte 2/4/5/6 then 1/2/4/8 big-endian bytes, chosen by the value as unsigned.
zarn_status _zarnBuf_EncodeTypedLong(zarn_ubyte** cursor, const zarn_ubyte* end, zarn_long value,
                                     zarn_int tag);

// Reads a typed long; a type byte other than 2, 4, 5, 6 is ZARN_INVALID_TYPE, too few bytes
// ZARN_MSG_EOF. Short forms read back zero-extended. *cursor is moved only on success.
zarn_status _zarnBuf_DecodeTypedLong(const zarn_ubyte** cursor, const zarn_ubyte* end,
                                     zarn_long* value, zarn_int tag);

// Null-able UTF-8 text: var-long (len + 1), the `len` bytes of `str`, a zero byte. A null `str`
// is the var-long -1 alone. ZARN_INVALID_ARG for a negative len with a non-null str.
zarn_status _zarnBuf_EncodeUTF8Ex(zarn_ubyte** cursor, const zarn_ubyte* end, const char* str,
                                  zarn_int len, zarn_int tag);

// Bytes needed by _zarnBuf_EncodeUTF8Ex for `len` bytes of text (tag excluded); -1 len = null.
zarn_int _zarnBuf_GetUTF8Size(zarn_int len);

}  // namespace qen
