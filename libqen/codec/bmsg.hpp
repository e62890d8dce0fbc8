// Bytes message bodies: a wire stream of big-endian primitives, appended while writable and
// consumed from the start while read-only. Body-kind operations for kind 1, called by the
// message record (msg); the public zarnBytesMsg_* accessors are declared in zarn/msgbody.h.
#pragma once

#include "zarn/msgbody.h"

namespace qen {

struct Msg;
struct Stream;
struct Session;

// The `bytes` member of the message's body union. `stream` holds the written bytes while the
// body is writable and the received (or reset) bytes while it is read-only; `reading` records
// which of the two the stream currently is, so that a body made writable again by the message
// record is turned back into an appending stream on its next use.
struct BytesBodyRec {
    Stream* stream;
    bool reading;
};

zarn_status _zarnBytesMsg_init(Msg* message);
zarn_status _zarnBytesMsg_hasBody(Msg* message, bool* hasBody);
zarn_status _zarnBytesMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
zarn_status _zarnBytesMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnBytesMsg_clearBody(Msg* message);
zarn_int _zarnBytesMsg_getBodyWireSize(Msg* message);
void _zarnBytesMsg_destroy(Msg* message);
zarn_status _zarnBytesMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnBytesMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                          Stream* headersParser);
// Turns a read-only body back into a writable one positioned after its bytes (used when the
// message is made writable; also done lazily by the next write).
zarn_status _zarnBytesMsg_makeWriteable(Msg* message);
// Body length for rendering: bytes written while writable, full length while read-only.
zarn_int _zarnBytesMsg_getLength(Msg* message);

}  // namespace qen
