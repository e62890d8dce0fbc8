// Rendering of messages and single fields as one line of text, to a stream or into a caller's
// buffer, and the opening that names a message's protocol kind. Used by zarnMsg_Print*
// (zarn/msgbody.h), the tool's event printer and the message trace.
#pragma once

#include <cstdio>

#include "zarn/msgbody.h"

namespace qen {

struct Msg;

// Same as zarnMsg_PrintToBuffer.
zarn_status _zarnMsg_ConvertToString(Msg* message, char* buffer, zarn_int size);

// With `outfile` set, prints to it in one write (the message form then flushes it); otherwise
// appends at *outbuf, advancing it and lowering *maxlen by what was written.
// ZARN_INSUFFICIENT_BUFFER stops at the first piece that does not fit; what was written stays.
zarn_status _zarnMsg_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen, Msg* msg);
zarn_status _zarnMsgField_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen,
                                  const zarnMsgField* field);

// The opening of a message of protocol kind `type` ("TextMessage={", "_RESPONSE_OK_={", ...),
// through _qenTrace_MsgPrint. A kind without a name prints "_UNKNOWN_[%d]={" and gives
// ZARN_NOT_FOUND (ZARN_INSUFFICIENT_BUFFER instead when that does not fit). Buffer form:
// ZARN_INSUFFICIENT_BUFFER as _qenTrace_MsgPrint.
zarn_status _qenTrace_PrintMsgType(FILE* outfile, char** outbuf, zarn_int* maxlen, zarn_int type);
// The opening of a data kind 1 to 6 ("BytesMessage={" ... "Message={"), or null for other kinds.
const char* _qenTrace_DataKindOpening(zarn_int type);

}  // namespace qen
