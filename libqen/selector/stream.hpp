// The selector writer: a small growable big-endian byte stream that holds the compiled form of a
// message selector sent with a consumer's creation request. Used by the selector compiler only.
// One user at a time; no locks.
#pragma once

#include <vector>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct ZarnxStream {
    std::vector<zarn_ubyte> buffer;  // starts with 256 bytes; grows before a write would reach the end
    zarn_int position = 0;
};

// New stream over a 256-byte buffer. ZARN_INVALID_ARG for a null out-pointer.
zarn_status ZarnxStream_create(ZarnxStream** s);
// Releases buffer and record. Null: nothing.
void ZarnxStream_destroy(ZarnxStream* s);

zarn_status ZarnxStream_writeByte(ZarnxStream* s, zarn_byte value);
zarn_status ZarnxStream_writeShort(ZarnxStream* s, zarn_short value);
zarn_status ZarnxStream_writeInt(ZarnxStream* s, zarn_int value);
zarn_status ZarnxStream_writeLong(ZarnxStream* s, zarn_long value);
zarn_status ZarnxStream_writeDouble(ZarnxStream* s, zarn_double value);
zarn_status ZarnxStream_writeVarLong(ZarnxStream* s, zarn_long value);
// `len` bytes of `value` as null-able UTF-8 text: var-long (len + 1), the bytes, a zero byte.
// A null `value` writes the var-long -1.
zarn_status ZarnxStream_writeString(ZarnxStream* s, const char* value, zarn_int len);
zarn_status ZarnxStream_writeConvertedString(ZarnxStream* s, const char* value, zarn_int len);

zarn_int ZarnxStream_getPosition(const ZarnxStream* s);  // 0 for null
// 0 <= pos <= buffer size, else ZARN_INVALID_ARG.
zarn_status ZarnxStream_setPosition(ZarnxStream* s, zarn_int pos);
// Start of the data (owned by the stream), or null.
zarn_ubyte* ZarnxStream_getData(ZarnxStream* s);
// Heap copy (malloc-compatible, caller frees) of the bytes up to the position, or null.
zarn_ubyte* ZarnxStream_getCopyData(const ZarnxStream* s);

}  // namespace qen
