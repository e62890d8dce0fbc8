// Stream messages (kind 2): the body is an array of unnamed typed value records and a read
// position. Writes append records while writable; reads convert the record at the position by the
// property conversion rules and advance only on success. On the wire the body is the records as
// typed values, one after another, or one compressed block over them. Stream bodies also nest
// inside map and stream bodies (typed value 18).
#include "smsg.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "dpa.hpp"
#include "mem.hpp"
#include "mmsg.hpp"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenstrm.hpp"
#include "zarnid.hpp"

namespace qen {

namespace {

// Text recorded by _zarnStreamMsg_readBody for every read failure except ZARN_NO_MEMORY; the
// status returned with it is always ZARN_EXCEPTION.
constexpr const char* kCorrupted = "Corrupted zarnStreamMsg body";
// Starting capacity of the element array, which ensureElements creates only on the first append or
// body read.
constexpr zarn_int kInitialSlots = 10;

// Only valid for stream messages: public entry points check the kind through checkBodyMsg first,
// while the internal kind-2 operations are called only for stream messages.
StreamBodyRec& body(Msg* m) { return m->body.stream; }

// A message whose array was never created counts as empty, so readers and the wire size need no
// allocation.
zarn_int elementCount(Msg* m) {
    const Dpa* e = body(m).elements;
    return e != nullptr ? e->nU : 0;
}

// Destroys every element; the array stays. Wire references go with them (the caller decides
// about the wire cache).
void clearElements(Msg* m) {
    Dpa* e = body(m).elements;
    if (e == nullptr) return;
    for (zarn_int i = 0; i < e->nU; ++i) _zarnMsgPOF_destroyEx(static_cast<MsgPOF*>(e->a[i]));
    e->nU = 0;
    // After clearing, position 0 is both the first read position and the append position of an
    // empty array, so the body is consistent in either mode.
    body(m).position = 0;
}

// Creates the array once and keeps an existing one with its elements; a null result from
// _zarnDpa_Create is reported as ZARN_NO_MEMORY.
zarn_status ensureElements(Msg* m) {
    if (body(m).elements != nullptr) return ZARN_OK;
    body(m).elements = _zarnDpa_Create(kInitialSlots);
    return body(m).elements != nullptr ? ZARN_OK : ZARN_NO_MEMORY;
}

// Lines the read position up with the message's readState (see the bytes body).
void syncMode(Msg* m) {
    StreamBodyRec& b = body(m);
    // Acts only on a change of mode. Entering read mode rewinds to the first element, and leaving
    // it puts the position after the last one so writes append. For example, with 3 elements and 1
    // already read (position 1), making the message writable moves the position to 3, and the next
    // write becomes element 4.
    if (m->readState && !b.reading) {
        b.position = 0;
        b.reading = true;
    } else if (!m->readState && b.reading) {
        b.position = elementCount(m);
        b.reading = false;
    }
}

// The record at the read position, after the read checks: readable, not past the end, present.
zarn_status currentElement(zarnStreamMsg message, const void* value, Msg** out, MsgPOF** pof) {
    zarn_status s = checkBodyMsg(message, typeCode(MsgType::kStreamMsg), out);
    if (s != ZARN_OK) return s;
    // The null check comes after the kind check, so a message of the wrong kind is reported before
    // a missing output pointer.
    if (value == nullptr) return ZARN_INVALID_ARG;
    Msg* m = *out;
    // A message still being written cannot be read. The error text is recorded before returning
    // ZARN_MSG_NOT_READABLE.
    if (!m->readState) {
        _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_MSG_NOT_READABLE));
        return ZARN_MSG_NOT_READABLE;
    }
    syncMode(m);
    const zarn_int pos = body(m).position;
    // Past the last element the result is ZARN_MSG_EOF with no error text and the position
    // unchanged. Repeated reads keep returning it until a reset.
    if (pos >= elementCount(m)) return ZARN_MSG_EOF;
    *pof = static_cast<MsgPOF*>(body(m).elements->a[pos]);
    // An empty slot means the array is inconsistent. It is reported as ZARN_EXCEPTION with the
    // position in the text.
    if (*pof == nullptr) {
        _zarnLocalErrorString_Write(nullptr, "Element not found at position: %d", pos);
        return ZARN_EXCEPTION;
    }
    return ZARN_OK;
}

// Shared body of the typed readers, run inside publicCall under the API name. The position
// advances only when `convert` succeeds, so an element that fails one conversion stays current and
// can be read again with another type.
template <class T, class Convert>
zarn_status readElement(const char* name, zarnStreamMsg message, T* value, Convert convert) {
    return publicCall(name, [&]() -> zarn_status {
        Msg* m = nullptr;
        MsgPOF* pof = nullptr;
        zarn_status s = currentElement(message, value, &m, &pof);
        if (s != ZARN_OK) return s;
        s = convert(pof, value);
        if (s == ZARN_OK) ++body(m).position;
        return s;
    });
}

// Appends a new unnamed record of `type`; `fill` sets its value and may fail, in which case the
// record is dropped.
template <class Fill>
zarn_status appendElement(const char* name, zarnStreamMsg message, zarn_byte type, Fill fill) {
    return publicCall(name, [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kStreamMsg), &m);
        if (s != ZARN_OK) return s;
        // Appending requires write mode: a message in read mode (after a body read or Reset) is
        // refused through notWriteable().
        if (m->readState) return notWriteable();
        // If the body was last read, this moves the position to the end before the new element is
        // added.
        syncMode(m);
        s = ensureElements(m);
        if (s != ZARN_OK) return s;
        MsgPOF* pof = nullptr;
        // Elements of a stream body are unnamed, so the record gets a null name that is not a wire
        // reference.
        s = _zarnMsgPOF_createEx(&pof, nullptr, type, ZARN_FALSE);
        if (s != ZARN_OK) return s;
        s = fill(pof);
        if (s == ZARN_OK) s = _zarnDpa_Add(body(m).elements, pof);
        // If `fill` or the array add fails, the new record is destroyed, so the body never holds a
        // half-filled element.
        if (s != ZARN_OK) {
            _zarnMsgPOF_destroyEx(pof);
            return s;
        }
        // Keeps the position equal to the count while writing. For example, appending to 2
        // elements leaves 3 elements and position 3.
        body(m).position = elementCount(m);
        return ZARN_OK;
    });
}

// Array writers: fillArray sets the record from `value` and `count`, and any failure it returns
// drops the record as in appendElement.
template <class T>
zarn_status appendArray(const char* name, zarnStreamMsg message, zarn_byte type, const T* value,
                        zarn_int count) {
    return appendElement(name, message, type, [&](MsgPOF* pof) -> zarn_status {
        return fillArray(pof, value, count);
    });
}

// A nested map (11) or stream (18) message; the element holds its own reference.
zarn_status appendNested(const char* name, zarnStreamMsg message, zarn_byte type, zarnMsg nested,
                         zarn_int kind) {
    return appendElement(name, message, type, [&](MsgPOF* pof) -> zarn_status {
        Msg* n = toMsg(nested);
        // checkNested refuses a message of another kind, using the text matching the expected
        // kind.
        zarn_status s = checkNested(n, kind,
                                    kind == typeCode(MsgType::kMapMsg) ? "The nested message is not a zarnMapMsg"
                                                        : "The nested message is not a zarnStreamMsg");
        if (s != ZARN_OK) return s;
        // A message inside itself would never end when written or rendered.
        if (n == toMsg(message)) {
            _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        // The reference is taken before the pointer is stored. If retaining fails, appendElement
        // drops the record and the nested message is left as it was, with the caller keeping its
        // own reference.
        s = _zarnMsg_retain(n);
        if (s != ZARN_OK) return s;
        pof->data.msgValue = n;
        return ZARN_OK;
    });
}

}  // namespace

// A new body has no array, position 0 and write mode; the array appears at the first append or
// body read.
zarn_status _zarnStreamMsg_init(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    body(message).elements = nullptr;
    body(message).position = 0;
    body(message).reading = false;
    return ZARN_OK;
}

// The body is lifted before counting, so a body still held as wire bytes is counted after
// _zarnMsg_liftBody. A failure returns its status with *hasBody false.
zarn_status _zarnStreamMsg_hasBody(Msg* message, bool* hasBody) {
    if (message == nullptr || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    *hasBody = elementCount(message) > 0;
    return ZARN_OK;
}

// An empty body writes nothing and leaves *isCompressed false. Otherwise each element is written
// as a typed value in array order. With `compress`, writeBodyMaybeCompressed receives writeAll to
// produce those same records, and it sets *isCompressed.
zarn_status _zarnStreamMsg_writeBody(Msg* message, Stream* stream, bool compress,
                                     bool* isCompressed) {
    if (message == nullptr || stream == nullptr || isCompressed == nullptr) return ZARN_INVALID_ARG;
    *isCompressed = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    if (elementCount(message) == 0) return ZARN_OK;
    const Dpa* e = body(message).elements;
    auto writeAll = [e](Stream* out) -> zarn_status {
        for (zarn_int i = 0; i < e->nU; ++i) {
            const zarn_status st = _zarnStream_writeObject(out, static_cast<const MsgPOF*>(e->a[i]));
            if (st != ZARN_OK) return st;
        }
        return ZARN_OK;
    };
    if (compress) return writeBodyMaybeCompressed(stream, isCompressed, writeAll);
    return writeAll(stream);
}

// The length is read first. Then old elements and the wire-reference count are dropped, so any
// later failure leaves an empty body. A length below 1 gives an empty body in read mode.
zarn_status _zarnStreamMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (message == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    zarn_int length = 0;
    zarn_status s = readBodyLength(stream, &length);
    if (s != ZARN_OK) return s;
    clearElements(message);
    message->bodyRefWireCount = 0;
    s = ensureElements(message);
    if (s != ZARN_OK) return s;
    if (length < 1) {
        body(message).reading = true;
        message->readState = true;
        return ZARN_OK;
    }
    // After inflateBody the call recurses with `compressed` false, so the length and the records
    // are read again from `stream`.
    if (compressed) {
        s = inflateBody(message, stream, false);
        if (s != ZARN_OK) return s;
        return _zarnStreamMsg_readBody(message, stream, false);
    }
    // `nesting` stays alive across the whole record loop, and tooDeep refuses the body before any
    // record is read.
    const BodyNesting nesting;
    // When the records may point into bytes the message does not own, each record's wire
    // references are made its own before it is stored. When they do, only their count is kept.
    const bool ownWire = bodyIsOwnWire(message, stream);
    // Never past the bytes there are (the length is refused below), so the sum cannot overflow.
    const zarn_int end = _zarnStream_getPosition(stream) + std::min(length, _zarnStream_getRemaining(stream));
    // A length beyond the bytes left is refused. Otherwise `end` is where the body stops. For
    // example, at position 20 with length 30 and 40 bytes left, end is 50.
    if (length > _zarnStream_getRemaining(stream) || nesting.tooDeep()) s = ZARN_EXCEPTION;
    zarn_int refs = 0;
    // A record read but not stored (wire copy or add failed) is destroyed here. The non-OK status
    // then ends the loop.
    while (s == ZARN_OK && _zarnStream_getPosition(stream) < end) {
        MsgPOF* pof = nullptr;
        s = _zarnStream_readObject(stream, &pof, nullptr, ZARN_FALSE, &refs);
        if (s != ZARN_OK) break;
        if (!ownWire) s = ownWireRefs(pof);
        if (s == ZARN_OK) s = _zarnDpa_Add(body(message).elements, pof);
        if (s != ZARN_OK) _zarnMsgPOF_destroyEx(pof);
    }
    // A last record that runs past `end` is corruption. For example, with end 50 and the last
    // record finishing at 52, the result is ZARN_EXCEPTION.
    if (s == ZARN_OK && _zarnStream_getPosition(stream) != end) s = ZARN_EXCEPTION;
    // Partial elements are removed. ZARN_NO_MEMORY is passed through, and every other failure
    // becomes ZARN_EXCEPTION with kCorrupted.
    if (s != ZARN_OK) {
        clearElements(message);
        if (s == ZARN_NO_MEMORY) return s;
        _zarnLocalErrorString_Write("_zarnStreamMsg_readBody", "%s", kCorrupted);
        return ZARN_EXCEPTION;
    }
    // The count is recorded only when the records still point into the message's own wire bytes.
    if (ownWire) message->bodyRefWireCount = refs;
    body(message).position = 0;
    body(message).reading = true;
    message->readState = true;
    return ZARN_OK;
}

// Besides the elements, this also drops the wire body and returns the message to write mode. The
// empty array is kept for reuse.
zarn_status _zarnStreamMsg_clearBody(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    clearElements(message);
    message->bodyRefWireCount = 0;
    _zarnMsg_clearWireBody(message);
    body(message).position = 0;
    body(message).reading = false;
    message->readState = false;
    return ZARN_OK;
}

// Sum of each element's typed-value size without compression. It is 0 for a null message, a failed
// lift or an empty body.
zarn_int _zarnStreamMsg_getBodyWireSize(Msg* message) {
    if (message == nullptr || _zarnMsg_liftBody(message) != ZARN_OK) return 0;
    zarn_int total = 0;
    const Dpa* e = body(message).elements;
    for (zarn_int i = 0; e != nullptr && i < e->nU; ++i) {
        total += pofWireSize(static_cast<const MsgPOF*>(e->a[i]), false);
    }
    return total;
}

// Elements go first, then the array. The field is nulled so the message holds no dangling array.
void _zarnStreamMsg_destroy(Msg* message) {
    if (message == nullptr) return;
    clearElements(message);
    _zarnDpa_Destroy(body(message).elements);
    body(message).elements = nullptr;
}

// Only the body side changes; readState is left to the caller. Because `reading` is now false,
// syncMode will not move the position again.
zarn_status _zarnStreamMsg_makeWriteable(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    body(message).position = elementCount(message);
    body(message).reading = false;
    return ZARN_OK;
}

// Both creators pass the stream kind to the shared message builders.
zarn_status _zarnStreamMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kStreamMsg));
}

zarn_status _zarnStreamMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                           Stream* headersParser) {
    return createBodyMsgWithBytes(msgP, typeCode(MsgType::kStreamMsg), bytes, wireParser, headersParser);
}

// Unlike hasBody and writeBody, this does not lift the body: with no array it returns ZARN_OK
// without calling `fn`.
zarn_status _zarnStreamMsg_forEach(Msg* message, MsgPOFVisitor fn, void* closure) {
    if (message == nullptr || fn == nullptr) return ZARN_INVALID_ARG;
    const Dpa* e = body(message).elements;
    for (zarn_int i = 0; e != nullptr && i < e->nU; ++i) {
        const zarn_status s = fn(static_cast<MsgPOF*>(e->a[i]), closure);
        if (s != ZARN_OK) return s;
    }
    return ZARN_OK;
}

}  // namespace qen

using namespace qen;

extern "C" {

// Creates an empty stream message, in write mode with no array.
ZARN_API zarn_status zarnStreamMsg_Create(zarnStreamMsg* msgP) {
    return publicCall("zarnStreamMsg_Create", [&]() -> zarn_status {
        return createPublicBodyMsg(msgP, typeCode(MsgType::kStreamMsg));
    });
}

// Typed readers: each converts the current element through the matching _zarnMsg_as* rule and
// advances only on success.
ZARN_API zarn_status zarnStreamMsg_ReadBoolean(zarnStreamMsg message, zarn_bool* value) {
    return readElement("zarnStreamMsg_ReadBoolean", message, value, _zarnMsg_asBoolean);
}
ZARN_API zarn_status zarnStreamMsg_ReadByte(zarnStreamMsg message, zarn_byte* value) {
    return readElement("zarnStreamMsg_ReadByte", message, value, _zarnMsg_asByte);
}
ZARN_API zarn_status zarnStreamMsg_ReadShort(zarnStreamMsg message, zarn_short* value) {
    return readElement("zarnStreamMsg_ReadShort", message, value, _zarnMsg_asShort);
}
ZARN_API zarn_status zarnStreamMsg_ReadChar(zarnStreamMsg message, zarn_wchar* value) {
    return readElement("zarnStreamMsg_ReadChar", message, value, _zarnMsg_asChar);
}
ZARN_API zarn_status zarnStreamMsg_ReadInt(zarnStreamMsg message, zarn_int* value) {
    return readElement("zarnStreamMsg_ReadInt", message, value, _zarnMsg_asInt);
}
ZARN_API zarn_status zarnStreamMsg_ReadLong(zarnStreamMsg message, zarn_long* value) {
    return readElement("zarnStreamMsg_ReadLong", message, value, _zarnMsg_asLong);
}
ZARN_API zarn_status zarnStreamMsg_ReadFloat(zarnStreamMsg message, zarn_float* value) {
    return readElement("zarnStreamMsg_ReadFloat", message, value, _zarnMsg_asFloat);
}
ZARN_API zarn_status zarnStreamMsg_ReadDouble(zarnStreamMsg message, zarn_double* value) {
    return readElement("zarnStreamMsg_ReadDouble", message, value, _zarnMsg_asDouble);
}
ZARN_API zarn_status zarnStreamMsg_ReadString(zarnStreamMsg message, const char** value) {
    return readElement("zarnStreamMsg_ReadString", message, value, _zarnMsg_asString);
}

// `length` is checked inside the conversion, so not-readable and end-of-stream are reported before
// a null `length`.
ZARN_API zarn_status zarnStreamMsg_ReadBytes(zarnStreamMsg message, void** value, zarn_uint* length) {
    return readElement("zarnStreamMsg_ReadBytes", message, value,
                       [length](MsgPOF* pof, void** out) -> zarn_status {
                           if (length == nullptr) return ZARN_INVALID_ARG;
                           const void* data = nullptr;
                           zarn_int size = 0;
                           const zarn_status s = _zarnMsg_asBytes(pof, &data, &size);
                           if (s != ZARN_OK) return s;
                           *out = const_cast<void*>(data);
                           *length = static_cast<zarn_uint>(size);
                           return ZARN_OK;
                       });
}

// The element is turned into a field by _zarnMsg_toField, and the position advances only if that
// succeeds.
ZARN_API zarn_status zarnStreamMsg_ReadField(zarnStreamMsg message, zarnMsgField* field) {
    return readElement("zarnStreamMsg_ReadField", message, field, _zarnMsg_toField);
}

// Typed writers: each appends one record of a fixed type, and its fill step cannot fail.
ZARN_API zarn_status zarnStreamMsg_WriteBoolean(zarnStreamMsg message, zarn_bool value) {
    return appendElement("zarnStreamMsg_WriteBoolean", message, kPofBoolean, [&](MsgPOF* p) {
        // Any nonzero input is stored as ZARN_TRUE.
        p->data.boolValue = value ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteByte(zarnStreamMsg message, zarn_byte value) {
    return appendElement("zarnStreamMsg_WriteByte", message, kPofByte, [&](MsgPOF* p) {
        p->data.byteValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteShort(zarnStreamMsg message, zarn_short value) {
    return appendElement("zarnStreamMsg_WriteShort", message, kPofShort, [&](MsgPOF* p) {
        p->data.shortValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteChar(zarnStreamMsg message, zarn_wchar value) {
    return appendElement("zarnStreamMsg_WriteChar", message, kPofWchar, [&](MsgPOF* p) {
        p->data.wcharValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteInt(zarnStreamMsg message, zarn_int value) {
    return appendElement("zarnStreamMsg_WriteInt", message, kPofInt, [&](MsgPOF* p) {
        p->data.intValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteLong(zarnStreamMsg message, zarn_long value) {
    return appendElement("zarnStreamMsg_WriteLong", message, kPofLong, [&](MsgPOF* p) {
        p->data.longValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteFloat(zarnStreamMsg message, zarn_float value) {
    return appendElement("zarnStreamMsg_WriteFloat", message, kPofFloat, [&](MsgPOF* p) {
        p->data.floatValue = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnStreamMsg_WriteDouble(zarnStreamMsg message, zarn_double value) {
    return appendElement("zarnStreamMsg_WriteDouble", message, kPofDouble, [&](MsgPOF* p) {
        p->data.doubleValue = value;
        return ZARN_OK;
    });
}
// A null string is appended as a null-typed record; fillString is still called with the null.
ZARN_API zarn_status zarnStreamMsg_WriteString(zarnStreamMsg message, const char* value) {
    return appendElement("zarnStreamMsg_WriteString", message,
                         value != nullptr ? kPofString : kPofNull,
                         [&](MsgPOF* p) { return fillString(p, value); });
}
// The bytes record is set through fillBytes; if that fails, nothing is appended.
ZARN_API zarn_status zarnStreamMsg_WriteBytes(zarnStreamMsg message, const void* value,
                                              zarn_uint size) {
    return appendElement("zarnStreamMsg_WriteBytes", message, kPofBytes,
                         [&](MsgPOF* p) { return fillBytes(p, value, size); });
}
ZARN_API zarn_status zarnStreamMsg_WriteShortArray(zarnStreamMsg message, const zarn_short* value,
                                                   zarn_int count) {
    return appendArray("zarnStreamMsg_WriteShortArray", message, kPofShortArray, value, count);
}
ZARN_API zarn_status zarnStreamMsg_WriteIntArray(zarnStreamMsg message, const zarn_int* value,
                                                 zarn_int count) {
    return appendArray("zarnStreamMsg_WriteIntArray", message, kPofIntArray, value, count);
}
ZARN_API zarn_status zarnStreamMsg_WriteLongArray(zarnStreamMsg message, const zarn_long* value,
                                                  zarn_int count) {
    return appendArray("zarnStreamMsg_WriteLongArray", message, kPofLongArray, value, count);
}
ZARN_API zarn_status zarnStreamMsg_WriteFloatArray(zarnStreamMsg message, const zarn_float* value,
                                                   zarn_int count) {
    return appendArray("zarnStreamMsg_WriteFloatArray", message, kPofFloatArray, value, count);
}
ZARN_API zarn_status zarnStreamMsg_WriteDoubleArray(zarnStreamMsg message, const zarn_double* value,
                                                    zarn_int count) {
    return appendArray("zarnStreamMsg_WriteDoubleArray", message, kPofDoubleArray, value, count);
}
// Nested writers: the element keeps its own reference to `value`.
ZARN_API zarn_status zarnStreamMsg_WriteMapMsg(zarnStreamMsg message, zarnMapMsg value) {
    return appendNested("zarnStreamMsg_WriteMapMsg", message, kPofMapMsg, value, typeCode(MsgType::kMapMsg));
}
ZARN_API zarn_status zarnStreamMsg_WriteStreamMsg(zarnStreamMsg message, zarnStreamMsg value) {
    return appendNested("zarnStreamMsg_WriteStreamMsg", message, kPofStreamMsg, value,
                        typeCode(MsgType::kStreamMsg));
}

// This switches straight to read mode at the first element, without syncMode. It also ends write
// mode, so further writes are refused.
ZARN_API zarn_status zarnStreamMsg_Reset(zarnStreamMsg message) {
    return publicCall("zarnStreamMsg_Reset", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = checkBodyMsg(message, typeCode(MsgType::kStreamMsg), &m);
        if (s != ZARN_OK) return s;
        body(m).position = 0;
        body(m).reading = true;
        m->readState = true;
        return ZARN_OK;
    });
}

// Nothing is released and the result is always ZARN_OK.
ZARN_API zarn_status zarnStreamMsg_FreeField(zarnMsgField* field) {
    (void)field;
    return ZARN_OK;
}

}  // extern "C"
