// Stream message bodies: an array of unnamed typed value records and a read position.
// Body-kind operations for kind 2, called by the message record (msg); the public
// zarnStreamMsg_* accessors are declared in zarn/msgbody.h.
#pragma once

#include "zarn/msgbody.h"

namespace qen {

struct Msg;
struct Stream;
struct Session;
struct Dpa;
struct MsgPOF;

// The `stream` member of the message's body union. `elements` (null until first use) holds
// MsgPOF records; `reading` tells whether `position` is a read position (see BytesBodyRec).
struct StreamBodyRec {
    Dpa* elements;
    zarn_int position;
    bool reading;
};

zarn_status _zarnStreamMsg_init(Msg* message);
zarn_status _zarnStreamMsg_hasBody(Msg* message, bool* hasBody);
zarn_status _zarnStreamMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
zarn_status _zarnStreamMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnStreamMsg_clearBody(Msg* message);
zarn_int _zarnStreamMsg_getBodyWireSize(Msg* message);
void _zarnStreamMsg_destroy(Msg* message);
zarn_status _zarnStreamMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnStreamMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                           Stream* headersParser);
// Puts the position at the end so that writes append (used when the message is made writable).
zarn_status _zarnStreamMsg_makeWriteable(Msg* message);

// Calls fn on each element in order (for rendering); stops at the first non-OK status.
zarn_status _zarnStreamMsg_forEach(Msg* message, zarn_status (*fn)(MsgPOF* pof, void* closure),
                                   void* closure);

}  // namespace qen
