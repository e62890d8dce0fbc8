// Map message bodies: named typed fields kept in a property map. The body-kind operations
// below are called by the message record (msg) for kind 5; the public zarnMapMsg_* accessors
// are declared in zarn/msgbody.h.
#pragma once

#include <utility>

#include "zarn/msgbody.h"

namespace qen {

struct Msg;
struct MsgPOF;
struct Stream;
struct MsgPOFMap;
struct Session;

// The `map` member of the message's body union. `fields` is null until first use.
struct MapBodyRec {
    MsgPOFMap* fields;
};

zarn_status _zarnMapMsg_init(Msg* message);
// Lifts a received body first; true when the map holds at least one field.
zarn_status _zarnMapMsg_hasBody(Msg* message, bool* hasBody);
// Writes the pairs (or one compressed block of them) at the stream's position.
zarn_status _zarnMapMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
// The stream is positioned at the body's 4-byte length; on failure the map is emptied.
zarn_status _zarnMapMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnMapMsg_clearBody(Msg* message);
// Plain content size, only to size a write buffer.
zarn_int _zarnMapMsg_getBodyWireSize(Msg* message);
void _zarnMapMsg_destroy(Msg* message);
zarn_status _zarnMapMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnMapMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                        Stream* headersParser);

// ---- Shared by the body kinds (mmsg, tmsg, bmsg, smsg, omsg, msgprint) ------------------------

// Resolves a public message to a live record of `kind` and lifts its body. A dead message or
// another kind is ZARN_INVALID_MSG with "Incorrect message type"; a failed lift its status.
zarn_status checkBodyMsg(zarnMsg message, zarn_int kind, Msg** out);

// Records ZARN_MSG_NOT_WRITEABLE with its text and returns it.
zarn_status notWriteable();

// New writable message of `kind` handed out as a public handle. Null msgP: ZARN_INVALID_ARG.
zarn_status createPublicBodyMsg(zarnMsg* msgP, zarn_int kind);

// A record of `kind` filled from a complete received frame; destroyed again on failure.
zarn_status createBodyMsgWithBytes(Msg** msgP, zarn_int kind, const void* bytes, Stream* wireParser,
                                   Stream* headersParser);

// Reads the 4-byte body section length at the stream's position: ZARN_MSG_EOF with fewer than 4
// bytes left.
zarn_status readBodyLength(Stream* stream, zarn_int* length);

// Decompresses the block at the stream's position and installs the result as the message's body
// bytes on the same stream, positioned at the new 4-byte length. `keepUncompLengthField` restores
// the var-long count in front of the bytes (bytes form).
zarn_status inflateBody(Msg* message, Stream* stream, bool keepUncompLengthField);

// Offers `len` bytes to the compressor; when it declines, runs `writePlain` on the stream.
template <class WritePlain>
zarn_status writeCompressedOr(Stream* stream, const void* data, zarn_int len, bool* isCompressed,
                              WritePlain&& writePlain);

// Writes content produced by `writer(Stream*)` either compressed (through a scratch stream sized to
// the room left) or, when compression does not pay, plainly.
template <class Writer>
zarn_status writeBodyMaybeCompressed(Stream* stream, bool* isCompressed, Writer&& writer);

// True when `stream` reads the message's own kept body bytes; values read from any other stream
// (a nested body inside another message's bytes) must not keep references into it.
bool bodyIsOwnWire(const Msg* message, const Stream* stream);

// Replaces the record's wire references (name and value) by heap copies.
zarn_status ownWireRefs(MsgPOF* pof);

// Wire size of a typed value record: its name as a counted string when `named`, the type byte and
// the payload.
zarn_int pofWireSize(const MsgPOF* pof, bool named);

// Value setters of a fresh record. A null string or null bytes make the record null-typed.
zarn_status fillString(MsgPOF* pof, const char* value);
zarn_status fillBytes(MsgPOF* pof, const void* value, zarn_uint size);
// Copies `count` elements of `elemSize` bytes; a null array needs count 0 and a negative count is
// refused (ZARN_INVALID_ARG with the reason); count 0 stores no array.
zarn_status fillArrayRaw(MsgPOF* pof, const void* value, zarn_int count, zarn_int elemSize);
template <class T>
zarn_status fillArray(MsgPOF* pof, const T* value, zarn_int count) {
    return fillArrayRaw(pof, value, count, static_cast<zarn_int>(sizeof(T)));
}

// A message to nest as a map (kind 5) or stream (kind 2) value: ZARN_INVALID_MSG when dead,
// ZARN_INVALID_ARG with `wrongKindText` when of another kind.
zarn_status checkNested(Msg* nested, zarn_int kind, const char* wrongKindText);

// Nested map and stream bodies are read recursively; a frame that nests deeper than this is refused
// as corrupted rather than allowed to exhaust the stack. One guard per body being read.
inline constexpr int kMaxBodyNesting = 64;
class BodyNesting {
public:
    BodyNesting();
    ~BodyNesting();
    BodyNesting(const BodyNesting&) = delete;
    BodyNesting& operator=(const BodyNesting&) = delete;
    bool tooDeep() const;
};

// Implementation details of the two templates above.
zarn_status offerCompressed(Stream* stream, const void* data, zarn_int len, bool* isCompressed);
zarn_status createScratchStream(Stream* stream, Stream** scratch);
zarn_status scratchData(Stream* scratch, const void** data, zarn_int* len);
void destroyScratchStream(Stream* scratch);
zarn_status writeRaw(Stream* stream, const void* data, zarn_int len);

template <class WritePlain>
zarn_status writeCompressedOr(Stream* stream, const void* data, zarn_int len, bool* isCompressed,
                              WritePlain&& writePlain) {
    zarn_status s = offerCompressed(stream, data, len, isCompressed);
    if (s != ZARN_OK || *isCompressed) return s;
    return std::forward<WritePlain>(writePlain)();
}

template <class Writer>
zarn_status writeBodyMaybeCompressed(Stream* stream, bool* isCompressed, Writer&& writer) {
    *isCompressed = false;
    Stream* scratch = nullptr;
    zarn_status s = createScratchStream(stream, &scratch);
    if (s != ZARN_OK) return s;
    s = std::forward<Writer>(writer)(scratch);
    const void* data = nullptr;
    zarn_int len = 0;
    if (s == ZARN_OK) s = scratchData(scratch, &data, &len);
    if (s == ZARN_OK) {
        s = writeCompressedOr(stream, data, len, isCompressed,
                              [&]() { return writeRaw(stream, data, len); });
    }
    destroyScratchStream(scratch);
    return s;
}

}  // namespace qen
