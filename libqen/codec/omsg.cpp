// Object messages (kind 4): the body is one serialized object, opaque here, kept as a byte array.
// On the wire it is the bytes form (var-long count, then the bytes) or one compressed block over
// the raw bytes. Received bytes point into the kept body bytes while the message's
// bodyRefWireCount says so, and are owned otherwise.
#include "omsg.hpp"

#include <algorithm>
#include <cstring>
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

// The error text that _zarnObjectMsg_readBody records for any read fault other than running out of
// memory.
constexpr const char* kCorrupted = "Corrupted zarnObjectMsg body";

// Names the object member of the message's body union; every access to the body bytes in this file
// goes through it.
ObjectBodyRec& body(Msg* m) { return m->body.object; }

// Frees owned bytes and forgets referenced ones (see the text body for `checkCache`).
void dropBytes(Msg* m, bool checkCache) {
    ObjectBodyRec& b = body(m);
    if (b.bytes != nullptr) {
        // A positive count means the bytes point into the kept wire body, so they are not freed
        // here; setting the count to 0 ends that reference.
        if (m->bodyRefWireCount > 0) {
            m->bodyRefWireCount = 0;
            if (checkCache) _zarnMsg_checkCache(m);
        } else {
            memFree(b.bytes);
        }
    }
    // Both cases end with no bytes and length 0, so a later drop, destroy or set never sees stale
    // bytes.
    b.bytes = nullptr;
    b.bytesLength = 0;
}

}  // namespace

zarn_status _zarnObjectMsg_init(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    // Sets an empty body without freeing anything, so it only suits a record whose body holds no
    // bytes yet.
    body(message).bytes = nullptr;
    body(message).bytesLength = 0;
    return ZARN_OK;
}

zarn_status _zarnObjectMsg_hasBody(Msg* message, bool* hasBody) {
    if (message == nullptr || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    // Any failure of _zarnMsg_liftBody is returned as is, with *hasBody left false.
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    *hasBody = body(message).bytes != nullptr && body(message).bytesLength > 0;
    return ZARN_OK;
}

zarn_status _zarnObjectMsg_writeBody(Msg* message, Stream* stream, bool compress,
                                     bool* isCompressed) {
    if (message == nullptr || stream == nullptr || isCompressed == nullptr) return ZARN_INVALID_ARG;
    *isCompressed = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    const ObjectBodyRec& b = body(message);
    // An empty body writes nothing to the stream and reports the body as not compressed.
    if (b.bytes == nullptr || b.bytesLength <= 0) return ZARN_OK;
    if (compress) {
        // The lambda writes the plain bytes form and is handed to writeCompressedOr as the other
        // way out; *isCompressed tells the caller which form was written.
        return writeCompressedOr(stream, b.bytes, b.bytesLength, isCompressed, [&]() {
            return _zarnStream_writeBytes(stream, b.bytes, b.bytesLength);
        });
    }
    return _zarnStream_writeBytes(stream, b.bytes, b.bytesLength);
}

zarn_status _zarnObjectMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (message == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    zarn_int length = 0;
    // The length is read before the old bytes are dropped, so a failed read of the length leaves
    // the body as it was.
    zarn_status s = readBodyLength(stream, &length);
    if (s != ZARN_OK) return s;
    dropBytes(message, false);
    // A count of 0 or less is an empty body, and the message is still marked as read.
    if (length < 1) {
        message->readState = true;
        return ZARN_OK;
    }
    if (compressed) {
        // After inflating, the call below reads with compressed false, so this recursion goes only
        // one level deep.
        s = inflateBody(message, stream, true);
        if (s != ZARN_OK) return s;
        return _zarnObjectMsg_readBody(message, stream, false);
    }
    // Never past the bytes there are (the length is refused below), so the sum cannot overflow.
    const zarn_int end = _zarnStream_getPosition(stream) + std::min(length, _zarnStream_getRemaining(stream));
    zarn_ubyte* bytes = nullptr;
    zarn_int size = 0;
    zarn_bool wireRef = ZARN_FALSE;
    // A count larger than the bytes left is refused before any read, as corruption.
    if (length > _zarnStream_getRemaining(stream)) {
        s = ZARN_EXCEPTION;
    } else {
        // wireRef comes back true when the bytes point into the stream instead of a new
        // allocation; only bytes that are not referenced are freed on failure.
        s = _zarnStream_readBytes(stream, &bytes, &size, &wireRef);
        if (s == ZARN_OK && _zarnStream_getPosition(stream) != end) {
            if (!wireRef) memFree(bytes);
            s = ZARN_EXCEPTION;
        }
    }
    if (s != ZARN_OK) {
        // Out of memory is passed up unchanged; every other fault records the corrupted text and
        // becomes ZARN_EXCEPTION.
        if (s == ZARN_NO_MEMORY) return s;
        _zarnLocalErrorString_Write("_zarnObjectMsg_readBody", "%s", kCorrupted);
        return ZARN_EXCEPTION;
    }
    // An empty result is not kept; if it is owned, it is freed.
    if (bytes != nullptr && size > 0) {
        body(message).bytes = bytes;
        body(message).bytesLength = size;
        // A count of 1 marks the bytes as pointing into the wire body, so dropBytes and
        // _zarnObjectMsg_destroy leave them unfreed.
        if (wireRef) message->bodyRefWireCount = 1;
    } else if (!wireRef) {
        memFree(bytes);
    }
    // readState makes the body read-only: zarnObjectMsg_SetObjectBytes refuses writes until the
    // body is cleared.
    message->readState = true;
    return ZARN_OK;
}

zarn_status _zarnObjectMsg_clearBody(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    dropBytes(message, false);
    // Dropping the wire body and resetting readState makes the message writable again.
    _zarnMsg_clearWireBody(message);
    message->readState = false;
    return ZARN_OK;
}

zarn_int _zarnObjectMsg_getBodyWireSize(Msg* message) {
    if (message == nullptr || _zarnMsg_liftBody(message) != ZARN_OK) return 0;
    const zarn_int len = body(message).bytesLength;
    if (body(message).bytes == nullptr || len <= 0) return 0;
    // This is the size of the bytes form: the var-long length count followed by the bytes
    // themselves.
    return _zarn_GetVarLongSize(len) + len;
}

void _zarnObjectMsg_destroy(Msg* message) {
    if (message == nullptr) return;
    // Referenced bytes belong to the wire body, so they are left to it.
    if (message->bodyRefWireCount <= 0) memFree(body(message).bytes);
    body(message).bytes = nullptr;
    body(message).bytesLength = 0;
}

zarn_status _zarnObjectMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kObjectMsg));
}

zarn_status _zarnObjectMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                           Stream* headersParser) {
    return createBodyMsgWithBytes(msgP, typeCode(MsgType::kObjectMsg), bytes, wireParser, headersParser);
}

}  // namespace qen

using namespace qen;

extern "C" {

ZARN_API zarn_status zarnObjectMsg_Create(zarnObjectMsg* msgP) {
    return publicCall("zarnObjectMsg_Create", [&]() -> zarn_status {
        return createPublicBodyMsg(msgP, typeCode(MsgType::kObjectMsg));
    });
}

ZARN_API zarn_status zarnObjectMsg_GetObjectBytes(zarnObjectMsg message, void** bytes,
                                                  zarn_uint* byteSize) {
    return publicCall("zarnObjectMsg_GetObjectBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = checkBodyMsg(message, typeCode(MsgType::kObjectMsg), &m);
        if (s != ZARN_OK) return s;
        // The pointer handed out is the message's own storage, not a copy; it is valid only until
        // the body is set, cleared or destroyed.
        if (bytes == nullptr || byteSize == nullptr) return ZARN_INVALID_ARG;
        *bytes = body(m).bytes;
        *byteSize = static_cast<zarn_uint>(body(m).bytesLength);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnObjectMsg_SetObjectBytes(zarnObjectMsg message, const void* bytes,
                                                  zarn_uint byteSize) {
    return publicCall("zarnObjectMsg_SetObjectBytes", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = checkBodyMsg(message, typeCode(MsgType::kObjectMsg), &m);
        if (s != ZARN_OK) return s;
        if (m->readState) return notWriteable();
        // The wire length is a signed 32-bit count.
        if (byteSize > 0x7fffffffu) return ZARN_INVALID_ARG;
        zarn_ubyte* copy = nullptr;
        if (bytes != nullptr && byteSize > 0) {
            // The copy is made before the old bytes are dropped, so a failed allocation leaves the
            // body as it was.
            copy = static_cast<zarn_ubyte*>(memAlloc(byteSize));
            if (copy == nullptr) throw std::bad_alloc();
            std::memcpy(copy, bytes, byteSize);
        }
        dropBytes(m, false);
        _zarnMsg_clearWireBody(m);
        body(m).bytes = copy;
        // A null pointer or a size of 0 leaves an empty body with length 0.
        body(m).bytesLength = copy != nullptr ? static_cast<zarn_int>(byteSize) : 0;
        return ZARN_OK;
    });
}

}  // extern "C"
