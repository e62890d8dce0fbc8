// Text message bodies: one string, or none. Body-kind operations for kind 3, called by the
// message record (msg); the public zarnTextMsg_* accessors are declared in zarn/msgbody.h.
#pragma once

#include "zarn/msgbody.h"

namespace qen {

struct Msg;
struct Stream;
struct Session;

// The `text` member of the message's body union. Points into the kept wire body while the
// message's bodyRefWireCount is above 0, else owned by the message.
struct TextBodyRec {
    char* text;
};

zarn_status _zarnTextMsg_init(Msg* message);
zarn_status _zarnTextMsg_hasBody(Msg* message, bool* hasBody);
zarn_status _zarnTextMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
zarn_status _zarnTextMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnTextMsg_clearBody(Msg* message);
zarn_int _zarnTextMsg_getBodyWireSize(Msg* message);
void _zarnTextMsg_destroy(Msg* message);
zarn_status _zarnTextMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnTextMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                         Stream* headersParser);

}  // namespace qen
