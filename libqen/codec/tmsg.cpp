// Text messages (kind 3): the body is one string, or none. On the wire the body content is that
// string as a counted string, or one compressed block over it. A received text points into the
// kept body bytes while the message's bodyRefWireCount says so, and is owned otherwise.
#include "tmsg.hpp"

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

// The error text written for each failed body read in _zarnTextMsg_readBody.
constexpr const char* kCorrupted = "Corrupted zarnTextMsg body";

// Accessor for the text arm of the message's body union. It is used only on messages of kind 3.
TextBodyRec& body(Msg* m) { return m->body.text; }

// Frees an owned text and forgets a referenced one. The wire cache is re-checked only when asked:
// while a body is being read its bytes are in use by the reader.
void dropText(Msg* m, bool checkCache) {
    // With no text there is nothing to free or forget, and bodyRefWireCount is left unchanged.
    if (body(m).text == nullptr) return;
    // A positive count means the text points into the kept wire bytes. The pointer is forgotten
    // rather than freed, the count returns to 0, and when asked, _zarnMsg_checkCache is told the
    // wire body is no longer referenced.
    if (m->bodyRefWireCount > 0) {
        m->bodyRefWireCount = 0;
        body(m).text = nullptr;
        if (checkCache) _zarnMsg_checkCache(m);
    } else {
        memFree(body(m).text);
        body(m).text = nullptr;
    }
}

}  // namespace

zarn_status _zarnTextMsg_init(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    body(message).text = nullptr;
    return ZARN_OK;
}

zarn_status _zarnTextMsg_hasBody(Msg* message, bool* hasBody) {
    if (message == nullptr || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    // The body is lifted before the text is looked at. If lifting fails, its status is returned
    // and hasBody stays false.
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    *hasBody = body(message).text != nullptr;
    return ZARN_OK;
}

zarn_status _zarnTextMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed) {
    if (message == nullptr || stream == nullptr || isCompressed == nullptr) return ZARN_INVALID_ARG;
    *isCompressed = false;
    zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    const char* text = body(message).text;
    // A null text writes nothing: the body content is empty and isCompressed stays false.
    if (text == nullptr) return ZARN_OK;
    // An empty string is never compressed. It, and any call without compress, goes out as a plain
    // counted string.
    if (compress && text[0] != '\0') {
        return writeBodyMaybeCompressed(stream, isCompressed, [text](Stream* out) {
            return _zarnStream_writeString(out, text);
        });
    }
    return _zarnStream_writeString(stream, text);
}

zarn_status _zarnTextMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (message == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    zarn_int length = 0;
    zarn_status s = readBodyLength(stream, &length);
    if (s != ZARN_OK) return s;
    // The old text is dropped without the cache check, because the reader is using the body bytes.
    dropText(message, false);
    // A length of 0 or less means no body. The text stays null, and readState is set so that
    // SetText refuses changes.
    if (length < 1) {
        message->readState = true;
        return ZARN_OK;
    }
    if (compressed) {
        // After inflating, the same stream is read again as an uncompressed body, starting from
        // its own length.
        s = inflateBody(message, stream, false);
        if (s != ZARN_OK) return s;
        return _zarnTextMsg_readBody(message, stream, false);
    }
    // Never past the bytes there are (the length is refused below), so the sum cannot overflow.
    const zarn_int end = _zarnStream_getPosition(stream) + std::min(length, _zarnStream_getRemaining(stream));
    // A declared length larger than the bytes left is refused. For example, length 10 with 6 bytes
    // remaining fails here.
    if (length > _zarnStream_getRemaining(stream)) {
        _zarnLocalErrorString_Write("_zarnTextMsg_readBody", "%s", kCorrupted);
        return ZARN_EXCEPTION;
    }
    char* text = nullptr;
    zarn_bool wireRef = ZARN_FALSE;
    s = _zarnStream_readString(stream, &text, ZARN_FALSE, &wireRef);
    // The string must end exactly at the declared length. For example, length 10 read from
    // position 4 must leave the position at 14, otherwise the body is corrupt. A string that came
    // back owned is freed first.
    if (s == ZARN_OK && _zarnStream_getPosition(stream) != end) {
        if (!wireRef) memFree(text);
        s = ZARN_EXCEPTION;
    }
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write("_zarnTextMsg_readBody", "%s", kCorrupted);
        // An allocation failure keeps its own status; every other failure becomes ZARN_EXCEPTION.
        return s == ZARN_NO_MEMORY ? s : ZARN_EXCEPTION;
    }
    body(message).text = text;
    // A count of 1 records that `text` points into the wire bytes. dropText and
    // _zarnTextMsg_destroy both check the count before freeing.
    if (wireRef && text != nullptr) message->bodyRefWireCount = 1;
    message->readState = true;
    return ZARN_OK;
}

zarn_status _zarnTextMsg_clearBody(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    dropText(message, false);
    // Both the text and the kept wire body are cleared, and readState goes back to false so that
    // SetText works again.
    _zarnMsg_clearWireBody(message);
    message->readState = false;
    return ZARN_OK;
}

zarn_int _zarnTextMsg_getBodyWireSize(Msg* message) {
    if (message == nullptr || _zarnMsg_liftBody(message) != ZARN_OK) return 0;
    const char* text = body(message).text;
    if (text == nullptr) return 0;
    // The size of the counted-string form: the var-long prefix for the length plus the bytes
    // including the terminator. For "abc", len is 4.
    const zarn_long len = static_cast<zarn_long>(std::strlen(text)) + 1;
    return static_cast<zarn_int>(_zarn_GetVarLongSize(len) + len);
}

void _zarnTextMsg_destroy(Msg* message) {
    if (message == nullptr) return;
    // A referenced text belongs to the wire body and is only forgotten, not freed.
    if (message->bodyRefWireCount <= 0) memFree(body(message).text);
    body(message).text = nullptr;
}

zarn_status _zarnTextMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kTextMsg));
}

zarn_status _zarnTextMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                         Stream* headersParser) {
    return createBodyMsgWithBytes(msgP, typeCode(MsgType::kTextMsg), bytes, wireParser, headersParser);
}

}  // namespace qen

using namespace qen;

extern "C" {

ZARN_API zarn_status zarnTextMsg_Create(zarnTextMsg* msgP) {
    return publicCall("zarnTextMsg_Create", [&]() -> zarn_status {
        return createPublicBodyMsg(msgP, typeCode(MsgType::kTextMsg));
    });
}

ZARN_API zarn_status zarnTextMsg_GetText(zarnTextMsg message, const char** text) {
    return publicCall("zarnTextMsg_GetText", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kTextMsg), &m);
        if (s != ZARN_OK) return s;
        if (text == nullptr) return ZARN_INVALID_ARG;
        *text = body(m).text;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnTextMsg_SetText(zarnTextMsg message, const char* text) {
    return publicCall("zarnTextMsg_SetText", [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kTextMsg), &m);
        if (s != ZARN_OK) return s;
        // A body that was read from the wire stays read-only until it is cleared.
        if (m->readState) return notWriteable();
        char* copy = nullptr;
        if (text != nullptr) {
            copy = memStrdup(text);
            // The copy is made before anything is dropped. An allocation failure is thrown for
            // publicCall to handle and leaves the old text in place.
            if (copy == nullptr) throw std::bad_alloc();
        }
        dropText(m, false);
        // The kept wire body no longer matches the new text, so it is cleared along with the old
        // text.
        _zarnMsg_clearWireBody(m);
        body(m).text = copy;
        return ZARN_OK;
    });
}

}  // extern "C"
