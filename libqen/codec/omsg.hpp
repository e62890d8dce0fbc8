// Object message bodies: one opaque serialized object as a byte array. Body-kind operations
// for kind 4, called by the message record (msg); the public zarnObjectMsg_* accessors are
// declared in zarn/msgbody.h.
#pragma once

#include "zarn/msgbody.h"

namespace qen {

struct Msg;
struct Stream;
struct Session;

// The `object` member of the message's body union. `bytes` points into the kept wire body
// while the message's bodyRefWireCount is above 0, else owned by the message.
struct ObjectBodyRec {
    zarn_ubyte* bytes;
    zarn_int bytesLength;
};

zarn_status _zarnObjectMsg_init(Msg* message);
zarn_status _zarnObjectMsg_hasBody(Msg* message, bool* hasBody);
zarn_status _zarnObjectMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
zarn_status _zarnObjectMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnObjectMsg_clearBody(Msg* message);
zarn_int _zarnObjectMsg_getBodyWireSize(Msg* message);
void _zarnObjectMsg_destroy(Msg* message);
zarn_status _zarnObjectMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnObjectMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                           Stream* headersParser);

}  // namespace qen
