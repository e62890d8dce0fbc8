// Bytes messages (kind 1): the body is a wire stream of big-endian primitives. While writable the
// stream holds what was written, position at its end; while read-only it holds the received (or
// reset) bytes and the position is the read position. On the wire the body is the bytes form
// (var-long count, then the bytes) or one compressed block over the raw bytes. A received body is
// a parser stream over the kept body bytes (bodyRefWireCount 1) or, without wire references, an
// owned copy.
#include "bmsg.hpp"

#include <algorithm>
#include <new>

#include "bufutil.hpp"
#include "mem.hpp"
#include "mmsg.hpp"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenstrm.hpp"
#include "zarnid.hpp"

namespace qen {

namespace {

// Implements the bytes-message body: one stream per message, appended to while writable and read
// from its position while read-only, plus its wire encoding and the public C accessors. Public
// calls run inside publicCall, check the message kind and mode in prepareRead or prepareWrite,
// then call syncMode, which reconciles the body's `reading` flag with the message's readState by
// copying into a fresh writable stream or switching the stream to reading. Typed reads and writes
// then hand the stream to one stream primitive each. readBody turns received wire bytes into a
// read-only parser stream, and writeBody emits the body from bodyBytes. State shared across calls
// is body(m).stream, body(m).reading, m->readState and m->bodyRefWireCount.
constexpr const char* kCorrupted = "Corrupted zarnBytesMsg body";
// Capacity of every fresh stream; newWritableStream grows it to fit its data, so 10 bytes get 128
// and 300 bytes get 300.
constexpr zarn_int kInitialSize = 128;

// Every function here reaches the body through this union member, so the message must be of the
// bytes kind; the public entries check that with checkBodyMsg first.
BytesBodyRec& body(Msg* m) { return m->body.bytes; }

// Destroys the body stream; a stream over the kept wire bytes also drops its reference (the wire
// cache is re-checked only when asked, see the text body).
void dropStream(Msg* m, bool checkCache) {
    BytesBodyRec& b = body(m);
    if (b.stream != nullptr) {
        // Decided before the stream is destroyed, because only a parser stream on a message with a
        // wire reference held that reference.
        const bool wire = b.stream->parser && m->bodyRefWireCount > 0;
        _zarnStream_destroy(b.stream);
        b.stream = nullptr;
        if (wire) {
            // readBody sets the count to at most 1 for this body, so clearing it releases the
            // body's whole claim on the wire bytes.
            m->bodyRefWireCount = 0;
            if (checkCache) _zarnMsg_checkCache(m);
        }
    }
    // Cleared even when there was no stream, so the next stream this body gets is treated as
    // writable.
    b.reading = false;
}

// Start and length of the body's bytes in either mode.
void bodyBytes(Msg* m, const zarn_ubyte** data, zarn_int* len) {
    *data = nullptr;
    *len = 0;
    const BytesBodyRec& b = body(m);
    // With no stream or no buffer the caller sees a null pointer and length 0, which getLength,
    // writeBody and GetBytes all treat as an empty body.
    if (b.stream == nullptr) return;
    zarn_ubyte* start = nullptr;
    // Read-only: the length is the whole buffer, whatever the read position. Writable: it is the
    // position, i.e. the bytes written so far. For example, 10 bytes written, then Reset and 4
    // read, still give 10.
    if (_zarnStream_getBuffer(b.stream, &start) != ZARN_OK) return;
    *data = start;
    *len = b.reading ? b.stream->buflen : _zarnStream_getPosition(b.stream);
}

// A fresh writable stream holding `len` bytes of `data`, positioned after them.
zarn_status newWritableStream(const void* data, zarn_int len, Stream** out) {
    Stream* s = nullptr;
    // The capacity is never below kInitialSize, so later writes can append without growing at
    // once.
    zarn_status st = _zarnStream_create(&s, std::max(len, kInitialSize));
    if (st != ZARN_OK) return st;
    // No write for len 0, so a null data pointer with length 0 is accepted, as SetBytes relies on.
    if (len > 0) st = _zarnStream_write(s, data, len);
    // On failure the half-built stream is destroyed and `out` is left untouched.
    if (st != ZARN_OK) {
        _zarnStream_destroy(s);
        return st;
    }
    *out = s;
    return ZARN_OK;
}

// Brings the body stream in line with the message's readState: the message record may have made
// the body writable (or read-only) without the body knowing.
zarn_status syncMode(Msg* m) {
    BytesBodyRec& b = body(m);
    if (m->readState) {
        if (b.reading) return ZARN_OK;
        // A read-only message with no stream gets an empty one, so reads see no bytes and
        // GetBodyLength reports 0.
        if (b.stream == nullptr) {
            const zarn_status s = _zarnStream_create(&b.stream, kInitialSize);
            if (s != ZARN_OK) return s;
        }
        // `reading` is set only after startReading succeeds, so a failure leaves the body in write
        // mode to be retried next call.
        const zarn_status s = _zarnStream_startReading(b.stream);
        if (s != ZARN_OK) return s;
        b.reading = true;
        return ZARN_OK;
    }
    // The message record made the body writable: its bytes are copied into an appending stream
    // positioned after them.
    if (b.reading) return _zarnBytesMsg_makeWriteable(m);
    if (b.stream == nullptr) return _zarnStream_create(&b.stream, kInitialSize);
    return ZARN_OK;
}

// The checks every read makes, in order: kind, out-pointer, read-only mode.
zarn_status prepareRead(zarnBytesMsg message, const void* value, Msg** out) {
    // Kind first, then the out-pointer, then mode, so a wrong handle reports its own status even
    // when `value` is null.
    zarn_status s = checkBodyMsg(message, typeCode(MsgType::kBytesMsg), out);
    if (s != ZARN_OK) return s;
    if (value == nullptr) return ZARN_INVALID_ARG;
    // Recorded without an operation name; publicCall is the one passed the operation's name.
    if (!(*out)->readState) {
        _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_MSG_NOT_READABLE));
        return ZARN_MSG_NOT_READABLE;
    }
    // Run even though readState is set, because the body may still be in write mode after the
    // record marked the message read-only.
    return syncMode(*out);
}

zarn_status prepareWrite(zarnBytesMsg message, Msg** out) {
    zarn_status s = checkBodyMsg(message, typeCode(MsgType::kBytesMsg), out);
    if (s != ZARN_OK) return s;
    // A read-only message is rejected before syncMode, so a write never converts or copies the
    // body.
    if ((*out)->readState) return notWriteable();
    return syncMode(*out);
}

// A short read leaves the position where it was.
zarn_status eofAsMsgEof(zarn_status s) { return s == ZARN_EOF ? ZARN_MSG_EOF : s; }

// Shared by every typed read: `value` must be non-null (checked in prepareRead), and a read past
// the end is reported as ZARN_MSG_EOF.
template <class T, class Reader>
zarn_status readValue(const char* name, zarnBytesMsg message, T* value, Reader reader) {
    return publicCall(name, [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = prepareRead(message, value, &m);
        if (s != ZARN_OK) return s;
        return eofAsMsgEof(reader(body(m).stream, value));
    });
}

// Shared by every typed write; the value is passed straight to the stream writer, which appends at
// the stream's end.
template <class T, class Writer>
zarn_status writeValue(const char* name, zarnBytesMsg message, T value, Writer writer) {
    return publicCall(name, [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = prepareWrite(message, &m);
        if (s != ZARN_OK) return s;
        return writer(body(m).stream, value);
    });
}

}  // namespace

// A new body has no stream; one is made by zarnBytesMsg_Create, clearBody, or the first syncMode.
zarn_status _zarnBytesMsg_init(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    body(message).stream = nullptr;
    body(message).reading = false;
    return ZARN_OK;
}

// Lifts the body first so its length is known; an empty stream counts as no body, and hasBody
// stays false on any failure.
zarn_status _zarnBytesMsg_hasBody(Msg* message, bool* hasBody) {
    if (message == nullptr || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    *hasBody = _zarnBytesMsg_getLength(message) > 0;
    return ZARN_OK;
}

// A null message, like a missing stream, gives 0.
zarn_int _zarnBytesMsg_getLength(Msg* message) {
    if (message == nullptr) return 0;
    const zarn_ubyte* data = nullptr;
    zarn_int len = 0;
    bodyBytes(message, &data, &len);
    return len;
}

// An empty body writes nothing and leaves isCompressed false. With compression the plain bytes
// form is passed to writeCompressedOr as the alternative writer.
zarn_status _zarnBytesMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed) {
    if (message == nullptr || stream == nullptr || isCompressed == nullptr) return ZARN_INVALID_ARG;
    *isCompressed = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    const zarn_ubyte* data = nullptr;
    zarn_int len = 0;
    bodyBytes(message, &data, &len);
    if (data == nullptr || len <= 0) return ZARN_OK;
    if (compress) {
        return writeCompressedOr(stream, data, len, isCompressed,
                                 [&]() { return _zarnStream_writeBytes(stream, data, len); });
    }
    return _zarnStream_writeBytes(stream, data, len);
}

zarn_status _zarnBytesMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (message == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    zarn_int length = 0;
    // The outer body length bounds everything parsed below.
    zarn_status s = readBodyLength(stream, &length);
    if (s != ZARN_OK) return s;
    // The old stream goes without a cache check, since a new body is about to replace it.
    dropStream(message, false);
    // A body length of 0 gives an empty read-only parser, without reading a count.
    if (length < 1) {
        body(message).reading = true;
        message->readState = true;
        return _zarnStream_createParser(&body(message).stream, nullptr, 0);
    }
    // After inflating, the body is parsed again as uncompressed, reading a new body length from
    // the same stream.
    if (compressed) {
        s = inflateBody(message, stream, true);
        if (s != ZARN_OK) return s;
        return _zarnBytesMsg_readBody(message, stream, false);
    }
    const zarn_int start = _zarnStream_getPosition(stream);
    // Worked case: body length 6 holding a one-byte count of 5 and then 5 bytes ends exactly at
    // start + 6; any other ending is corrupt.
    const zarn_int end = start + length;
    Stream* content = nullptr;
    zarn_bool wireRef = ZARN_FALSE;
    // A body longer than the input is rejected before anything is read.
    if (length > _zarnStream_getRemaining(stream)) {
        s = ZARN_EXCEPTION;
    } else {
        zarn_long count = 0;
        s = _zarnStream_readVarLong(stream, &count);
        // -1 is the null byte array; any other negative count is malformed.
        if (s == ZARN_OK && (count < -1 || count > end - _zarnStream_getPosition(stream))) {
            s = ZARN_EXCEPTION;
        }
        // A count of 0 or -1 reads no bytes and leaves content null; an empty parser is made
        // below.
        if (s == ZARN_OK && count > 0) {
            // readFully may hand back a stream over the input's own bytes, signalled through
            // wireRef.
            s = _zarnStream_readFully(stream, &content, static_cast<zarn_int>(count), &wireRef);
        }
        // Bytes left inside the body length after the array make the body corrupt.
        if (s == ZARN_OK && _zarnStream_getPosition(stream) != end) s = ZARN_EXCEPTION;
    }
    // Every failure except running out of memory is reported as a corrupted body with
    // ZARN_EXCEPTION.
    if (s != ZARN_OK) {
        _zarnStream_destroy(content);
        if (s == ZARN_NO_MEMORY) return s;
        _zarnLocalErrorString_Write("_zarnBytesMsg_readBody", "%s", kCorrupted);
        return ZARN_EXCEPTION;
    }
    if (content == nullptr) {
        s = _zarnStream_createParser(&content, nullptr, 0);
        if (s != ZARN_OK) return s;
    }
    body(message).stream = content;
    body(message).reading = true;
    // Only a stream over wire bytes counts a reference; dropStream clears it again.
    if (wireRef) message->bodyRefWireCount = 1;
    message->readState = true;
    return ZARN_OK;
}

// The body ends up writable and empty: old stream and wire body gone, readState cleared, and a
// fresh stream in place.
zarn_status _zarnBytesMsg_clearBody(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    dropStream(message, false);
    _zarnMsg_clearWireBody(message);
    message->readState = false;
    return _zarnStream_create(&body(message).stream, kInitialSize);
}

// The size of the uncompressed bytes form: a var-long count plus the bytes themselves. An empty
// body counts 0, as writeBody writes nothing for it.
zarn_int _zarnBytesMsg_getBodyWireSize(Msg* message) {
    if (message == nullptr || _zarnMsg_liftBody(message) != ZARN_OK) return 0;
    const zarn_int len = _zarnBytesMsg_getLength(message);
    return len > 0 ? _zarn_GetVarLongSize(len) + len : 0;
}

// No wire-reference bookkeeping is done here, unlike dropStream.
void _zarnBytesMsg_destroy(Msg* message) {
    if (message == nullptr) return;
    _zarnStream_destroy(body(message).stream);
    body(message).stream = nullptr;
    body(message).reading = false;
}

// The copy is made before the old stream is dropped, so a failed allocation leaves the body
// readable and unchanged. dropStream then checks the wire cache because the wire reference may be
// released.
zarn_status _zarnBytesMsg_makeWriteable(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    BytesBodyRec& b = body(message);
    if (!b.reading) return ZARN_OK;
    const zarn_ubyte* data = nullptr;
    zarn_int len = 0;
    bodyBytes(message, &data, &len);
    Stream* fresh = nullptr;
    const zarn_status s = newWritableStream(data, len, &fresh);
    if (s != ZARN_OK) return s;
    dropStream(message, true);
    b.stream = fresh;
    b.reading = false;
    return ZARN_OK;
}

// A message of the bytes kind on a session; the body starts with no stream.
zarn_status _zarnBytesMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kBytesMsg));
}

zarn_status _zarnBytesMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                          Stream* headersParser) {
    return createBodyMsgWithBytes(msgP, typeCode(MsgType::kBytesMsg), bytes, wireParser, headersParser);
}

}  // namespace qen

using namespace qen;

extern "C" {

// A new public message starts writable with an empty stream. If the stream cannot be made, the
// message is destroyed and the handle set to null.
ZARN_API zarn_status zarnBytesMsg_Create(zarnBytesMsg* msgP) {
    return publicCall("zarnBytesMsg_Create", [&]() -> zarn_status {
        zarn_status s = createPublicBodyMsg(msgP, typeCode(MsgType::kBytesMsg));
        if (s != ZARN_OK) return s;
        Msg* m = toMsg(*msgP);
        s = _zarnStream_create(&body(m).stream, kInitialSize);
        if (s != ZARN_OK) {
            _zarnMsg_destroy(m);
            *msgP = nullptr;
        }
        return s;
    });
}

// Only on a read-only message, where the length is the whole body, not what is left to read.
ZARN_API zarn_status zarnBytesMsg_GetBodyLength(zarnBytesMsg message, zarn_int* value) {
    return publicCall("zarnBytesMsg_GetBodyLength", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = prepareRead(message, value, &m);
        if (s != ZARN_OK) return s;
        *value = _zarnBytesMsg_getLength(m);
        return ZARN_OK;
    });
}

// The typed reads differ only in the stream reader; each advances the read position by the size of
// its type.
ZARN_API zarn_status zarnBytesMsg_ReadBoolean(zarnBytesMsg message, zarn_bool* value) {
    return readValue("zarnBytesMsg_ReadBoolean", message, value, _zarnStream_readBoolean);
}
ZARN_API zarn_status zarnBytesMsg_ReadByte(zarnBytesMsg message, zarn_byte* value) {
    return readValue("zarnBytesMsg_ReadByte", message, value, _zarnStream_readByte);
}
ZARN_API zarn_status zarnBytesMsg_ReadUnsignedByte(zarnBytesMsg message, zarn_ubyte* value) {
    return readValue("zarnBytesMsg_ReadUnsignedByte", message, value, _zarnStream_readUnsignedByte);
}
ZARN_API zarn_status zarnBytesMsg_ReadShort(zarnBytesMsg message, zarn_short* value) {
    return readValue("zarnBytesMsg_ReadShort", message, value, _zarnStream_readShort);
}
ZARN_API zarn_status zarnBytesMsg_ReadUnsignedShort(zarnBytesMsg message, zarn_ushort* value) {
    return readValue("zarnBytesMsg_ReadUnsignedShort", message, value,
                     _zarnStream_readUnsignedShort);
}
ZARN_API zarn_status zarnBytesMsg_ReadChar(zarnBytesMsg message, zarn_wchar* value) {
    return readValue("zarnBytesMsg_ReadChar", message, value, _zarnStream_readChar);
}
ZARN_API zarn_status zarnBytesMsg_ReadInt(zarnBytesMsg message, zarn_int* value) {
    return readValue("zarnBytesMsg_ReadInt", message, value, _zarnStream_readInt);
}
ZARN_API zarn_status zarnBytesMsg_ReadLong(zarnBytesMsg message, zarn_long* value) {
    return readValue("zarnBytesMsg_ReadLong", message, value, _zarnStream_readLong);
}
ZARN_API zarn_status zarnBytesMsg_ReadFloat(zarnBytesMsg message, zarn_float* value) {
    return readValue("zarnBytesMsg_ReadFloat", message, value, _zarnStream_readFloat);
}
ZARN_API zarn_status zarnBytesMsg_ReadDouble(zarnBytesMsg message, zarn_double* value) {
    return readValue("zarnBytesMsg_ReadDouble", message, value, _zarnStream_readDouble);
}

ZARN_API zarn_status zarnBytesMsg_ReadUTF(zarnBytesMsg message, const char** value,
                                          zarn_int* length) {
    return publicCall("zarnBytesMsg_ReadUTF", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = prepareRead(message, value, &m);
        if (s != ZARN_OK) return s;
        // `value` was checked in prepareRead; `length` is checked only after the mode checks.
        if (length == nullptr) return ZARN_INVALID_ARG;
        Stream* st = body(m).stream;
        // Saved so any failed read, including one cut short after its length field, leaves the
        // position where it was.
        const zarn_int before = _zarnStream_getPosition(st);
        s = _zarnStream_readUTF(st, value, length);
        // A text cut short must not consume its length field.
        if (s != ZARN_OK) _zarnStream_setPosition(st, before);
        return eofAsMsgEof(s);
    });
}

ZARN_API zarn_status zarnBytesMsg_ReadBytes(zarnBytesMsg message, const void** value,
                                            zarn_int requested_length, zarn_int* return_length) {
    return publicCall("zarnBytesMsg_ReadBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = prepareRead(message, value, &m);
        if (s != ZARN_OK) return s;
        if (return_length == nullptr) return ZARN_INVALID_ARG;
        // A zero or negative request is rejected even when bytes remain.
        if (requested_length < 1) {
            _zarnLocalErrorString_Write(nullptr, "The requested length must be a positive value");
            return ZARN_INVALID_ARG;
        }
        Stream* st = body(m).stream;
        const zarn_int left = _zarnStream_getRemaining(st);
        // The end of the body is not an error here: the result is a null pointer, length -1 and
        // ZARN_OK.
        if (left <= 0) {
            *value = nullptr;
            *return_length = -1;
            return ZARN_OK;
        }
        // Reads at most what is left: with 10 bytes remaining, requests of 4 return 4, then 4,
        // then 2, then -1.
        const zarn_int n = std::min(requested_length, left);
        const zarn_ubyte* raw = nullptr;
        s = _zarnStream_readRaw(st, &raw, n);
        if (s != ZARN_OK) return eofAsMsgEof(s);
        *value = raw;
        *return_length = n;
        return ZARN_OK;
    });
}

// The typed writes differ only in the stream writer; each appends after the bytes already written.
ZARN_API zarn_status zarnBytesMsg_WriteBoolean(zarnBytesMsg message, zarn_bool value) {
    return writeValue("zarnBytesMsg_WriteBoolean", message, value, _zarnStream_writeBoolean);
}
ZARN_API zarn_status zarnBytesMsg_WriteByte(zarnBytesMsg message, zarn_byte value) {
    return writeValue("zarnBytesMsg_WriteByte", message, value, _zarnStream_writeByte);
}
ZARN_API zarn_status zarnBytesMsg_WriteShort(zarnBytesMsg message, zarn_short value) {
    return writeValue("zarnBytesMsg_WriteShort", message, value, _zarnStream_writeShort);
}
ZARN_API zarn_status zarnBytesMsg_WriteChar(zarnBytesMsg message, zarn_wchar value) {
    return writeValue("zarnBytesMsg_WriteChar", message, value, _zarnStream_writeChar);
}
ZARN_API zarn_status zarnBytesMsg_WriteInt(zarnBytesMsg message, zarn_int value) {
    return writeValue("zarnBytesMsg_WriteInt", message, value, _zarnStream_writeInt);
}
ZARN_API zarn_status zarnBytesMsg_WriteLong(zarnBytesMsg message, zarn_long value) {
    return writeValue("zarnBytesMsg_WriteLong", message, value, _zarnStream_writeLong);
}
ZARN_API zarn_status zarnBytesMsg_WriteFloat(zarnBytesMsg message, zarn_float value) {
    return writeValue("zarnBytesMsg_WriteFloat", message, value, _zarnStream_writeFloat);
}
ZARN_API zarn_status zarnBytesMsg_WriteDouble(zarnBytesMsg message, zarn_double value) {
    return writeValue("zarnBytesMsg_WriteDouble", message, value, _zarnStream_writeDouble);
}
ZARN_API zarn_status zarnBytesMsg_WriteUTF(zarnBytesMsg message, const char* value) {
    return writeValue("zarnBytesMsg_WriteUTF", message, value, _zarnStream_writeUTF);
}

ZARN_API zarn_status zarnBytesMsg_WriteBytes(zarnBytesMsg message, const void* value,
                                             zarn_int size) {
    return publicCall("zarnBytesMsg_WriteBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = prepareWrite(message, &m);
        if (s != ZARN_OK) return s;
        // Arguments are checked only after the mode check; size 0 succeeds even with a null value.
        if (size < 0 || (value == nullptr && size > 0)) return ZARN_INVALID_ARG;
        if (size == 0) return ZARN_OK;
        return _zarnStream_write(body(m).stream, value, size);
    });
}

// syncMode runs first, so a body the record made writable is copied before being switched to
// reading. A readable body is rewound to 0; a writable one becomes readable from its start, and
// readState is set.
ZARN_API zarn_status zarnBytesMsg_Reset(zarnBytesMsg message) {
    return publicCall("zarnBytesMsg_Reset", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kBytesMsg), &m);
        if (s != ZARN_OK) return s;
        s = syncMode(m);
        if (s != ZARN_OK) return s;
        BytesBodyRec& b = body(m);
        if (b.reading) return _zarnStream_setPosition(b.stream, 0);
        s = _zarnStream_startReading(b.stream);
        if (s != ZARN_OK) return s;
        b.reading = true;
        m->readState = true;
        return ZARN_OK;
    });
}

// No mode check: writable gives the bytes written so far, read-only the whole body. The pointer is
// the stream's own buffer, and an empty body gives null with size 0.
ZARN_API zarn_status zarnBytesMsg_GetBytes(zarnBytesMsg message, void** bytes, zarn_uint* byteSize) {
    return publicCall("zarnBytesMsg_GetBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = checkBodyMsg(message, typeCode(MsgType::kBytesMsg), &m);
        if (s != ZARN_OK) return s;
        if (bytes == nullptr || byteSize == nullptr) return ZARN_INVALID_ARG;
        const zarn_ubyte* data = nullptr;
        zarn_int len = 0;
        bodyBytes(m, &data, &len);
        *bytes = len > 0 ? const_cast<zarn_ubyte*>(data) : nullptr;
        *byteSize = static_cast<zarn_uint>(len);
        return ZARN_OK;
    });
}

// Only on a writable message. The replacement stream is built before the old one is dropped, so a
// failure keeps the old body.
ZARN_API zarn_status zarnBytesMsg_SetBytes(zarnBytesMsg message, const void* bytes,
                                           zarn_uint byteSize) {
    return publicCall("zarnBytesMsg_SetBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kBytesMsg), &m);
        if (s != ZARN_OK) return s;
        if (m->readState) return notWriteable();
        // The upper bound keeps byteSize within zarn_int for the cast below.
        if (byteSize > 0x7fffffffu || (bytes == nullptr && byteSize > 0)) return ZARN_INVALID_ARG;
        Stream* fresh = nullptr;
        s = newWritableStream(bytes, static_cast<zarn_int>(byteSize), &fresh);
        if (s != ZARN_OK) return s;
        dropStream(m, false);
        // The wire form is cleared so the message is later encoded from the new bytes.
        _zarnMsg_clearWireBody(m);
        body(m).stream = fresh;
        return ZARN_OK;
    });
}

}  // extern "C"
