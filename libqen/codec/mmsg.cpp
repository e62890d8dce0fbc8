// Map messages (kind 5): the body is a property map from field name to typed value record. On the
// wire the body is the name/value pairs in the map's iteration order, or one compressed block over
// them; a nested map (typed value 11) is the same plain pairs inside another body. Received names
// and values point into the kept body bytes, counted in the message's bodyRefWireCount.
//
// Also holds the helpers shared by every body kind (message checks, body length, compression,
// wire references of records, record value setters).
#include "mmsg.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bufutil.hpp"
#include "mem.hpp"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenstrm.hpp"
#include "smsg.hpp"
#include "zarnid.hpp"

namespace qen {

// ---- shared helpers ------------------------------------------------------------------------------

zarn_status checkBodyMsg(zarnMsg message, zarn_int kind, Msg** out) {
    // Turns the handle into its record and refuses a null, invalid or other-kind message with one
    // shared error text. Only then is the body lifted, so the caller never gets a record whose
    // body could not be made readable.
    Msg* m = toMsg(message);
    if (m == nullptr || !_zarnMsg_isValid(m) || m->type != kind) {
        _zarnLocalErrorString_Write("_check", "Incorrect message type");
        return ZARN_INVALID_MSG;
    }
    // `*out` is written only after a successful lift, so on any failure the caller's pointer keeps
    // its old value.
    const zarn_status s = _zarnMsg_liftBody(m);
    if (s != ZARN_OK) return s;
    *out = m;
    return ZARN_OK;
}

// Writes the standard text of ZARN_MSG_NOT_WRITEABLE as the local error and returns that status;
// setters call it while a message is in read state.
zarn_status notWriteable() {
    _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_MSG_NOT_WRITEABLE));
    return ZARN_MSG_NOT_WRITEABLE;
}

// A null out-pointer is refused before any message exists; on a failed create `*msgP` is left as
// it was.
zarn_status createPublicBodyMsg(zarnMsg* msgP, zarn_int kind) {
    if (msgP == nullptr) return ZARN_INVALID_ARG;
    Msg* m = nullptr;
    const zarn_status s = _zarnMsg_createWithType(&m, kind);
    if (s != ZARN_OK) return s;
    *msgP = toHandle(m);
    return ZARN_OK;
}

// Makes an empty message of `kind`, then lets `_zarnMsg_read` fill it from `bytes` with the two
// parsers. If the read fails, the half-built message is destroyed here, so the caller has nothing
// to free.
zarn_status createBodyMsgWithBytes(Msg** msgP, zarn_int kind, const void* bytes, Stream* wireParser,
                                   Stream* headersParser) {
    if (msgP == nullptr || bytes == nullptr) return ZARN_INVALID_ARG;
    Msg* m = nullptr;
    zarn_status s = _zarnMsg_createWithType(&m, kind);
    if (s != ZARN_OK) return s;
    s = _zarnMsg_read(m, bytes, wireParser, headersParser);
    if (s != ZARN_OK) {
        _zarnMsg_destroy(m);
        return s;
    }
    *msgP = m;
    return ZARN_OK;
}

// The body length is a 4-byte int. With fewer than 4 bytes left, this reports ZARN_MSG_EOF instead
// of attempting the read.
zarn_status readBodyLength(Stream* stream, zarn_int* length) {
    if (_zarnStream_getRemaining(stream) < 4) return ZARN_MSG_EOF;
    return _zarnStream_readInt(stream, length);
}

// Reads one compressed block from `stream` into a new buffer. It then gives that buffer and its
// size to the message, together with `stream`, as its new wire body. The map reader passes false
// for the length-field flag.
zarn_status inflateBody(Msg* message, Stream* stream, bool keepUncompLengthField) {
    zarn_ubyte* buffer = nullptr;
    zarn_int size = 0;
    const zarn_status s = _zarnStream_readCompressedEx(stream, &buffer, &size,
                                                       keepUncompLengthField ? ZARN_TRUE : ZARN_FALSE);
    if (s != ZARN_OK) return s;
    return _zarnMsg_setNewWireBody(message, stream, buffer, size);
}

// `*isCompressed` is true only when the write succeeded and the stream says it compressed; any
// failure reports false.
zarn_status offerCompressed(Stream* stream, const void* data, zarn_int len, bool* isCompressed) {
    zarn_bool compressed = ZARN_FALSE;
    const zarn_status s = _zarnStream_writeCompressed(stream, data, len, &compressed);
    *isCompressed = s == ZARN_OK && compressed;
    return s;
}

// In either case the scratch stream belongs to the caller, who gives it back with
// destroyScratchStream.
zarn_status createScratchStream(Stream* stream, Stream** scratch) {
    if (_zarnStream_smartCreate(scratch, stream) == ZARN_OK) return ZARN_OK;
    // No room left in the message stream: it grows anyway, so start the scratch small.
    return _zarnStream_create(scratch, 256);
}

// The length is the scratch stream's current position, so it counts the bytes written, not the
// buffer's capacity. For example, 40 bytes written into a 256-byte scratch give `len` 40.
zarn_status scratchData(Stream* scratch, const void** data, zarn_int* len) {
    zarn_ubyte* start = nullptr;
    const zarn_status s = _zarnStream_getBuffer(scratch, &start);
    if (s != ZARN_OK) return s;
    *data = start;
    *len = _zarnStream_getPosition(scratch);
    return ZARN_OK;
}

void destroyScratchStream(Stream* scratch) { _zarnStream_destroy(scratch); }

// A zero or negative length writes nothing and succeeds, so empty payloads never reach
// `_zarnStream_write`.
zarn_status writeRaw(Stream* stream, const void* data, zarn_int len) {
    if (len <= 0) return ZARN_OK;
    return _zarnStream_write(stream, data, len);
}

// True only when the stream is a parser whose buffer starts at the message's kept wire body.
// Records read from such a stream may keep pointing into those bytes; from any other stream they
// must be copied.
bool bodyIsOwnWire(const Msg* message, const Stream* stream) {
    if (message->wireBody == nullptr || !stream->parser) return false;
    zarn_ubyte* start = nullptr;
    return _zarnStream_getBuffer(stream, &start) == ZARN_OK && start == message->wireBody;
}

// Replaces the name and value pointers that still point into wire bytes with private copies, and
// clears each flag once its copy is made. If the name copy succeeds and the value copy then fails,
// the name stays copied with its flag cleared, so the flags still match the pointers.
zarn_status ownWireRefs(MsgPOF* pof) {
    if ((pof->wireFlags & kPofWireName) != 0 && pof->name != nullptr) {
        char* copy = memStrdup(pof->name);
        if (copy == nullptr) return ZARN_NO_MEMORY;
        pof->name = copy;
        pof->wireFlags &= static_cast<zarn_ubyte>(~kPofWireName);
    }
    if ((pof->wireFlags & kPofWireValue) != 0) {
        // String values are read from `utf8Value`; every other flagged type is read from
        // `bytesValue`.
        void* src = pof->type == kPofString ? static_cast<void*>(pof->data.utf8Value)
                                            : static_cast<void*>(pof->data.bytesValue);
        if (src != nullptr) {
            // A negative `dataSize` is copied as zero bytes.
            const size_t n = pof->dataSize > 0 ? static_cast<size_t>(pof->dataSize) : 0;
            void* copy = memAlloc(n);
            if (copy == nullptr) return ZARN_NO_MEMORY;
            if (n > 0) std::memcpy(copy, src, n);
            if (pof->type == kPofString) {
                pof->data.utf8Value = static_cast<char*>(copy);
            } else {
                pof->data.bytesValue = static_cast<zarn_ubyte*>(copy);
            }
        }
        // The value flag is cleared even when there was no data, since nothing then points into
        // the wire.
        pof->wireFlags &= static_cast<zarn_ubyte>(~kPofWireValue);
    }
    return ZARN_OK;
}

// Counts the bytes one record takes when written. That is one type byte, then the name (when
// `named`) as a var-long length that includes the terminator followed by the name bytes, then the
// value. For example, a named int field "ab" costs 1 + GetVarLongSize(3) + 3 + 4.
zarn_int pofWireSize(const MsgPOF* pof, bool named) {
    if (pof == nullptr) return 0;
    zarn_int size = 1;
    if (named && pof->name != nullptr) {
        const zarn_int n = static_cast<zarn_int>(std::strlen(pof->name)) + 1;
        size += _zarn_GetVarLongSize(n) + n;
    } else if (named) {
        size += 1;
    }
    switch (pof->type) {
        case kPofNull: break;
        case kPofBoolean:
        case kPofByte: size += 1; break;
        case kPofWchar:
        case kPofShort: size += 2; break;
        case kPofInt:
        case kPofFloat: size += 4; break;
        case kPofLong:
        case kPofDouble: size += 8; break;
        case kPofString:
        case kPofBytes: {
            // A missing string or byte value is counted as length -1 with no data. For strings,
            // `dataSize` already includes the terminator, because fillString stores strlen + 1.
            const bool none = pof->type == kPofString ? pof->data.utf8Value == nullptr
                                                      : pof->data.bytesValue == nullptr;
            const zarn_int n = none ? 0 : pof->dataSize;
            size += _zarn_GetVarLongSize(none ? -1 : n) + n;
            break;
        }
        // A nested message costs a 4-byte prefix plus its own body size, found by the same kind of
        // sum; a null nested message costs only the prefix.
        case kPofMapMsg:
            size += 4 + (pof->data.msgValue != nullptr ? _zarnMapMsg_getBodyWireSize(pof->data.msgValue)
                                                       : 0);
            break;
        case kPofStreamMsg:
            size += 4 + (pof->data.msgValue != nullptr
                             ? _zarnStreamMsg_getBodyWireSize(pof->data.msgValue)
                             : 0);
            break;
        case kPofShortArray:
        case kPofIntArray:
        case kPofLongArray:
        case kPofFloatArray:
        case kPofDoubleArray: {
            // For arrays, `dataSize` is an element count. Three ints, for example, give n = 12 and
            // add GetVarLongSize(12) + 12.
            const zarn_int n = pof->dataSize * _zarnStream_getArrayElementSize(pof->type);
            size += _zarn_GetVarLongSize(n) + n;
            break;
        }
        default: size += 9; break;
    }
    return size;
}

// A null value stores a null-type field, not an empty string. Otherwise the record gets its own
// copy, and the size counts the terminator, so "abc" gives `dataSize` 4.
zarn_status fillString(MsgPOF* pof, const char* value) {
    if (value == nullptr) {
        pof->type = kPofNull;
        return ZARN_OK;
    }
    char* copy = memStrdup(value);
    if (copy == nullptr) return ZARN_NO_MEMORY;
    pof->type = kPofString;
    pof->data.utf8Value = copy;
    pof->dataSize = static_cast<zarn_int>(std::strlen(value)) + 1;
    return ZARN_OK;
}

// A null value stores a null-type field. Otherwise the bytes are copied, so the caller keeps and
// may reuse its buffer.
zarn_status fillBytes(MsgPOF* pof, const void* value, zarn_uint size) {
    if (value == nullptr) {
        pof->type = kPofNull;
        return ZARN_OK;
    }
    // The wire count is a signed 32-bit value.
    if (size > 0x7fffffffu) return ZARN_INVALID_ARG;
    auto* copy = static_cast<zarn_ubyte*>(memAlloc(size));
    if (copy == nullptr) return ZARN_NO_MEMORY;
    if (size > 0) std::memcpy(copy, value, size);
    pof->type = kPofBytes;
    pof->data.bytesValue = copy;
    pof->dataSize = static_cast<zarn_int>(size);
    return ZARN_OK;
}

// The null check runs first, so a null array with a negative count gets the null-array message. A
// count of 0 leaves `arrayValue` null and `dataSize` 0 and does not change the record's type.
zarn_status fillArrayRaw(MsgPOF* pof, const void* value, zarn_int count, zarn_int elemSize) {
    if (value == nullptr && count != 0) {
        _zarnLocalErrorString_Write(nullptr,
                                    "For a NULL array, the 'count' parameter must be equal to zero");
        return ZARN_INVALID_ARG;
    }
    if (count < 0) {
        _zarnLocalErrorString_Write(nullptr,
                                    "For an array, the 'count' parameter must be a positive value");
        return ZARN_INVALID_ARG;
    }
    pof->data.arrayValue = nullptr;
    pof->dataSize = 0;
    if (count == 0) return ZARN_OK;
    // The wire length (count x element size) is a signed 32-bit value.
    if (count > 0x7fffffff / elemSize) return ZARN_INVALID_ARG;
    // Example: with `elemSize` 4 the largest count allowed is 0x7fffffff / 4 = 536870911, and
    // 536870912 is refused.
    const size_t n = static_cast<size_t>(count) * static_cast<size_t>(elemSize);
    void* copy = memAlloc(n);
    if (copy == nullptr) return ZARN_NO_MEMORY;
    std::memcpy(copy, value, n);
    pof->data.arrayValue = copy;
    pof->dataSize = count;
    return ZARN_OK;
}

// An unusable nested message yields ZARN_INVALID_MSG with the standard text. A valid message of
// the wrong kind yields ZARN_INVALID_ARG with the caller's own text.
zarn_status checkNested(Msg* nested, zarn_int kind, const char* wrongKindText) {
    if (nested == nullptr || !_zarnMsg_isValid(nested)) {
        _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_INVALID_MSG));
        return ZARN_INVALID_MSG;
    }
    if (nested->type != kind) {
        _zarnLocalErrorString_Write(nullptr, "%s", wrongKindText);
        return ZARN_INVALID_ARG;
    }
    return ZARN_OK;
}

namespace {
// The depth of nested body reads in progress on this thread; it is thread_local, so readers on
// other threads do not add to it.
thread_local int tBodyNesting = 0;
}  // namespace

// The constructor counts a level and the destructor removes it, so every return path of a reader
// puts the depth back. tooDeep compares after the object's own increment, so with kMaxBodyNesting
// at N the reader at depth N+1 is refused.
BodyNesting::BodyNesting() { ++tBodyNesting; }
BodyNesting::~BodyNesting() { --tBodyNesting; }
bool BodyNesting::tooDeep() const { return tBodyNesting > kMaxBodyNesting; }

// ---- map body ------------------------------------------------------------------------------------

namespace {

// The error text for every map body read failure other than lack of memory.
constexpr const char* kCorrupted = "Corrupted zarnMapMsg body";

// The map part of the message's body. Its `fields` stays null until something needs the map.
MapBodyRec& body(Msg* m) { return m->body.map; }

// Creates the field map on first need, so getters and setters on a message that never had fields
// work on an empty map instead of null.
zarn_status ensureMap(Msg* m) {
    if (body(m).fields != nullptr) return ZARN_OK;
    return _zarnMsgPOFMap_create(&body(m).fields);
}

// Callback for `_zarnMsgPOFMap_forEach`, with the output stream as closure: writes one pair as the
// name string followed by the typed value.
zarn_status writePair(MsgPOF* pof, void* closure) {
    auto* out = static_cast<Stream*>(closure);
    const zarn_status s = _zarnStream_writeString(out, pof->name);
    if (s != ZARN_OK) return s;
    return _zarnStream_writeObject(out, pof);
}

// Callback that adds one named record's wire size to the zarn_int passed as closure.
zarn_status addSize(MsgPOF* pof, void* closure) {
    *static_cast<zarn_int*>(closure) += pofWireSize(pof, true);
    return ZARN_OK;
}

// The field named `name` of a readable map message, after the read checks.
zarn_status findField(zarnMapMsg message, const char* name, const void* value, MsgPOF** pof) {
    // The message check runs before the argument checks, so a wrong message is reported ahead of a
    // null name or out-pointer. `value` is checked only for null here, which lets every getter
    // fail before the lookup. A missing name gives whatever status `_zarnMsgPOFMap_get` returns,
    // and zarnMapMsg_ItemExists reads ZARN_NOT_FOUND as absence.
    Msg* m = nullptr;
    zarn_status s = checkBodyMsg(message, typeCode(MsgType::kMapMsg), &m);
    if (s != ZARN_OK) return s;
    if (name == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    s = ensureMap(m);
    if (s != ZARN_OK) return s;
    return _zarnMsgPOFMap_get(body(m).fields, name, pof);
}

// Runs inside publicCall under the public name `op`. `convert` receives the found record and
// writes the result through `value`, applying its own type rules.
template <class T, class Convert>
zarn_status getField(const char* op, zarnMapMsg message, const char* name, T* value,
                     Convert convert) {
    return publicCall(op, [&]() -> zarn_status {
        MsgPOF* pof = nullptr;
        const zarn_status s = findField(message, name, value, &pof);
        if (s != ZARN_OK) return s;
        return convert(pof, value);
    });
}

// Puts a new field named `name` whose value `fill` sets. On failure nothing changes.
template <class Fill>
zarn_status setField(const char* op, zarnMapMsg message, const char* name, zarn_byte type,
                     Fill fill) {
    // Checks run in this order: message, non-empty name, writable state, map. Only then is a
    // record made with `type` and filled. Setters whose `fill` chooses the type itself pass
    // kPofNull here.
    return publicCall(op, [&]() -> zarn_status {
        Msg* m = nullptr;
        zarn_status s = checkBodyMsg(message, typeCode(MsgType::kMapMsg), &m);
        if (s != ZARN_OK) return s;
        if (name == nullptr || name[0] == '\0') {
            _zarnLocalErrorString_Write(nullptr, "Name can not be null or an empty string");
            return ZARN_INVALID_ARG;
        }
        // A received or read-back message stays read-only until clearBody resets `readState`.
        if (m->readState) return notWriteable();
        s = ensureMap(m);
        if (s != ZARN_OK) return s;
        MsgPOF* pof = nullptr;
        s = _zarnMsgPOF_createEx(&pof, name, type, ZARN_TRUE);
        if (s != ZARN_OK) return s;
        s = fill(m, pof);
        // The fresh record is destroyed, so the map is untouched. Only lack of memory adds the
        // copy text; other failures keep the error the fill wrote.
        if (s != ZARN_OK) {
            _zarnMsgPOF_destroyEx(pof);
            if (s == ZARN_NO_MEMORY) {
                _zarnLocalErrorString_Write(nullptr, "Unable to copy the value for the field %s, reason: %s",
                                            name, zarnStatus_GetText(s));
            }
            return s;
        }
        // The map receives the message and its `bodyRefWireCount` along with the new record.
        s = _zarnMsgPOFMap_putEx(body(m).fields, pof, m, &m->bodyRefWireCount);
        if (s != ZARN_OK) {
            _zarnLocalErrorString_Write(nullptr, "Unable to add the property or field to the map: %s",
                                        zarnStatus_GetText(s));
            _zarnMsgPOF_destroyEx(pof);
        }
        return s;
    });
}

// Stores `value` through a pointer to a member of the zarn_data union, for example
// `&zarn_data::intValue`. The record's type comes from `type`, so the two must agree.
template <class T>
zarn_status setScalar(const char* op, zarnMapMsg message, const char* name, zarn_byte type, T value,
                      T zarn_data::*member) {
    return setField(op, message, name, type, [&](Msg*, MsgPOF* pof) -> zarn_status {
        pof->data.*member = value;
        return ZARN_OK;
    });
}

// Copies `count` typed elements through fillArray. The array type code passed as `type` tells the
// element kind.
template <class T>
zarn_status setArray(const char* op, zarnMapMsg message, const char* name, zarn_byte type,
                     const T* value, zarn_int count) {
    return setField(op, message, name, type, [&](Msg*, MsgPOF* pof) -> zarn_status {
        return fillArray(pof, value, count);
    });
}

// The nested message is checked inside `fill`, after the name and writable checks, so a rejected
// nested message only destroys the fresh record.
zarn_status setNested(const char* op, zarnMapMsg message, const char* name, zarn_byte type,
                      zarnMsg nested, zarn_int kind, const char* wrongKindText, bool takeOwnership) {
    return setField(op, message, name, type, [&](Msg* m, MsgPOF* pof) -> zarn_status {
        Msg* n = toMsg(nested);
        zarn_status s = checkNested(n, kind, wrongKindText);
        if (s != ZARN_OK) return s;
        // A message inside itself would never end when written or rendered.
        if (n == m) {
            _zarnLocalErrorString_Write(nullptr, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        // Without ownership the field takes its own use of the nested message; with ownership it
        // takes over the caller's use.
        if (!takeOwnership) {
            s = _zarnMsg_retain(n);
            if (s != ZARN_OK) return s;
        }
        pof->data.msgValue = n;
        return ZARN_OK;
    });
}

}  // namespace

// Starts with no map; ensureMap makes one when needed.
zarn_status _zarnMapMsg_init(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    body(message).fields = nullptr;
    return ZARN_OK;
}

// The body is lifted first, so a body kept only as wire bytes is decoded before counting. On any
// failure `*hasBody` stays false.
zarn_status _zarnMapMsg_hasBody(Msg* message, bool* hasBody) {
    if (message == nullptr || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    *hasBody = _zarnMsgPOFMap_count(body(message).fields) > 0;
    return ZARN_OK;
}

// An empty map writes nothing at all, and `*isCompressed` stays false. Otherwise the pairs are
// written in the map's iteration order, directly or through writeBodyMaybeCompressed when
// `compress` is set.
zarn_status _zarnMapMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed) {
    if (message == nullptr || stream == nullptr || isCompressed == nullptr) return ZARN_INVALID_ARG;
    *isCompressed = false;
    const zarn_status s = _zarnMsg_liftBody(message);
    if (s != ZARN_OK) return s;
    MsgPOFMap* fields = body(message).fields;
    if (_zarnMsgPOFMap_count(fields) == 0) return ZARN_OK;
    auto writeAll = [fields](Stream* out) { return _zarnMsgPOFMap_forEach(fields, writePair, out); };
    if (compress) return writeBodyMaybeCompressed(stream, isCompressed, writeAll);
    return writeAll(stream);
}

// The old map and its wire-reference count are dropped right after the length is read. A read that
// fails later therefore leaves the message with no fields, not with stale ones.
zarn_status _zarnMapMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (message == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    zarn_int length = 0;
    zarn_status s = readBodyLength(stream, &length);
    if (s != ZARN_OK) return s;
    // The map is made again below, sized for the pairs, so that a received map iterates (and
    // so renders and writes) in wire order.
    _zarnMsgPOFMap_destroy(body(message).fields);
    body(message).fields = nullptr;
    message->bodyRefWireCount = 0;
    // A length of zero or less is an empty body, which still makes the message read-only.
    if (length < 1) {
        message->readState = true;
        return ZARN_OK;
    }
    if (compressed) {
        // After inflateBody has given the message its new body with `stream`, the plain reader
        // runs once more on `stream` and reads a length again.
        s = inflateBody(message, stream, false);
        if (s != ZARN_OK) return s;
        return _zarnMapMsg_readBody(message, stream, false);
    }
    // The nesting level is counted only for the plain read, so a compressed body does not count
    // twice.
    const BodyNesting nesting;
    const bool ownWire = bodyIsOwnWire(message, stream);
    // Never past the bytes there are (the length is refused below), so the sum cannot overflow.
    const zarn_int end = _zarnStream_getPosition(stream) + std::min(length, _zarnStream_getRemaining(stream));
    // An oversize length or too deep a nesting only sets the failure here. The loop then does not
    // run, and the cleanup below reports a corrupted body. Example: length 100 with 60 bytes left
    // gives end = position + 60 and ZARN_EXCEPTION.
    if (length > _zarnStream_getRemaining(stream) || nesting.tooDeep()) s = ZARN_EXCEPTION;
    std::vector<MsgPOF*> records;
    zarn_int refs = 0;
    while (s == ZARN_OK && _zarnStream_getPosition(stream) < end) {
        char* name = nullptr;
        zarn_bool nameWire = ZARN_FALSE;
        s = _zarnStream_readString(stream, &name, ZARN_FALSE, &nameWire);
        if (s != ZARN_OK) break;
        // A field needs a name: the null string has no place in the map.
        if (name == nullptr) {
            s = ZARN_EXCEPTION;
            break;
        }
        // When the stream is not the message's own wire body, a name pointing into the stream's
        // bytes is copied at once, so the record points only into buffers the message keeps.
        if (nameWire && !ownWire) {
            name = memStrdup(name);
            nameWire = ZARN_FALSE;
            if (name == nullptr) {
                s = ZARN_NO_MEMORY;
                break;
            }
        }
        MsgPOF* pof = nullptr;
        s = _zarnStream_readObject(stream, &pof, name, nameWire, nullptr);
        if (s != ZARN_OK) {
            // A name still pointing into the wire belongs to the buffer, so only an owned copy is
            // freed when the value read fails.
            if (!nameWire) memFree(name);
            break;
        }
        if (!ownWire) s = ownWireRefs(pof);
        if (s == ZARN_OK) {
            // push_back reports lack of memory by throwing, which is turned into a status here.
            // The record is then not in `records`, so it is destroyed just below.
            try {
                records.push_back(pof);
            } catch (const std::bad_alloc&) {
                s = ZARN_NO_MEMORY;
            }
        }
        if (s != ZARN_OK) {
            _zarnMsgPOF_destroyEx(pof);
            break;
        }
        // Counts references into the kept body only when the records really point into it.
        refs += ownWire ? _zarnMsgPOF_wireRefCount(pof) : 0;
    }
    // A pair that runs past the declared length ends the loop beyond `end`. Example: length 10 but
    // the last value ends at offset 12 leaves the position at 12, which counts as corruption.
    if (s == ZARN_OK && _zarnStream_getPosition(stream) != end) s = ZARN_EXCEPTION;
    if (s == ZARN_OK) {
        // No message given: the wire cache must not be checked while its bytes are being read.
        s = _zarnMsgPOFMap_putInWireOrder(&body(message).fields, records.data(),
                                          static_cast<zarn_int>(records.size()), nullptr, &refs);
        // The list is emptied after the hand-over, so the cleanup below cannot destroy records the
        // map received.
        records.clear();
    }
    // On failure, loose records and any partial map are freed. Lack of memory is returned as it
    // is; every other failure becomes ZARN_EXCEPTION with the corrupted-body text. `readState` is
    // not set then, and `bodyRefWireCount` stays 0.
    if (s != ZARN_OK) {
        for (MsgPOF* pof : records) _zarnMsgPOF_destroyEx(pof);
        _zarnMsgPOFMap_destroy(body(message).fields);
        body(message).fields = nullptr;
        if (s == ZARN_NO_MEMORY) return s;
        _zarnLocalErrorString_Write("_zarnMapMsg_readBody", "%s", kCorrupted);
        return ZARN_EXCEPTION;
    }
    message->bodyRefWireCount = refs;
    message->readState = true;
    return ZARN_OK;
}

// The map is emptied but kept for later setters. References, the wire body and read-only state are
// all reset, so the message can be written again.
zarn_status _zarnMapMsg_clearBody(Msg* message) {
    if (message == nullptr) return ZARN_INVALID_ARG;
    _zarnMsgPOFMap_clear(body(message).fields);
    message->bodyRefWireCount = 0;
    _zarnMsg_clearWireBody(message);
    message->readState = false;
    return ZARN_OK;
}

// Sums the named pairs only, without the 4-byte length prefix that pofWireSize adds for a nested
// body. A null message or failed lift gives 0, the same as an empty body.
zarn_int _zarnMapMsg_getBodyWireSize(Msg* message) {
    if (message == nullptr || _zarnMsg_liftBody(message) != ZARN_OK) return 0;
    zarn_int total = 0;
    _zarnMsgPOFMap_forEach(body(message).fields, addSize, &total);
    return total;
}

// Nulling `fields` keeps a later destroy from touching the freed map; `_zarnMsgPOFMap_destroy`
// already takes a null map, as readBody relies on.
void _zarnMapMsg_destroy(Msg* message) {
    if (message == nullptr) return;
    _zarnMsgPOFMap_destroy(body(message).fields);
    body(message).fields = nullptr;
}

zarn_status _zarnMapMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kMapMsg));
}

zarn_status _zarnMapMsg_createWithBytes(Msg** msgP, const void* bytes, Stream* wireParser,
                                        Stream* headersParser) {
    return createBodyMsgWithBytes(msgP, typeCode(MsgType::kMapMsg), bytes, wireParser, headersParser);
}

}  // namespace qen

using namespace qen;

extern "C" {

// Every public entry goes through publicCall under its own name.
ZARN_API zarn_status zarnMapMsg_Create(zarnMapMsg* msgP) {
    return publicCall("zarnMapMsg_Create",
                      [&]() -> zarn_status { return createPublicBodyMsg(msgP, typeCode(MsgType::kMapMsg)); });
}

// Each getter hands the stored record to a `_zarnMsg_as*` converter, which applies the conversion
// rules between stored and requested types.
ZARN_API zarn_status zarnMapMsg_GetBoolean(zarnMapMsg message, const char* name, zarn_bool* value) {
    return getField("zarnMapMsg_GetBoolean", message, name, value, _zarnMsg_asBoolean);
}
ZARN_API zarn_status zarnMapMsg_GetByte(zarnMapMsg message, const char* name, zarn_byte* value) {
    return getField("zarnMapMsg_GetByte", message, name, value, _zarnMsg_asByte);
}
ZARN_API zarn_status zarnMapMsg_GetShort(zarnMapMsg message, const char* name, zarn_short* value) {
    return getField("zarnMapMsg_GetShort", message, name, value, _zarnMsg_asShort);
}
ZARN_API zarn_status zarnMapMsg_GetChar(zarnMapMsg message, const char* name, zarn_wchar* value) {
    return getField("zarnMapMsg_GetChar", message, name, value, _zarnMsg_asChar);
}
ZARN_API zarn_status zarnMapMsg_GetInt(zarnMapMsg message, const char* name, zarn_int* value) {
    return getField("zarnMapMsg_GetInt", message, name, value, _zarnMsg_asInt);
}
ZARN_API zarn_status zarnMapMsg_GetLong(zarnMapMsg message, const char* name, zarn_long* value) {
    return getField("zarnMapMsg_GetLong", message, name, value, _zarnMsg_asLong);
}
ZARN_API zarn_status zarnMapMsg_GetFloat(zarnMapMsg message, const char* name, zarn_float* value) {
    return getField("zarnMapMsg_GetFloat", message, name, value, _zarnMsg_asFloat);
}
ZARN_API zarn_status zarnMapMsg_GetDouble(zarnMapMsg message, const char* name, zarn_double* value) {
    return getField("zarnMapMsg_GetDouble", message, name, value, _zarnMsg_asDouble);
}
ZARN_API zarn_status zarnMapMsg_GetString(zarnMapMsg message, const char* name, const char** value) {
    return getField("zarnMapMsg_GetString", message, name, value, _zarnMsg_asString);
}

// `bytesSize` is checked inside the converter, that is, after the lookup, so a missing field is
// reported even when `bytesSize` is null. The pointer returned is the record's data with const
// removed; no copy is made here.
ZARN_API zarn_status zarnMapMsg_GetBytes(zarnMapMsg message, const char* name, void** bytes,
                                         zarn_uint* bytesSize) {
    return getField("zarnMapMsg_GetBytes", message, name, bytes,
                    [bytesSize](MsgPOF* pof, void** out) -> zarn_status {
                        if (bytesSize == nullptr) return ZARN_INVALID_ARG;
                        const void* data = nullptr;
                        zarn_int size = 0;
                        const zarn_status s = _zarnMsg_asBytes(pof, &data, &size);
                        if (s != ZARN_OK) return s;
                        *out = const_cast<void*>(data);
                        *bytesSize = static_cast<zarn_uint>(size);
                        return ZARN_OK;
                    });
}

// Only a field stored as a nested map qualifies, with no conversion from other types. The handle
// returned is the field's own nested message; no use is taken here.
ZARN_API zarn_status zarnMapMsg_GetMapMsg(zarnMapMsg message, const char* name, zarnMapMsg* value) {
    return getField("zarnMapMsg_GetMapMsg", message, name, value,
                    [](MsgPOF* pof, zarnMapMsg* out) -> zarn_status {
                        if (pof->type != kPofMapMsg) return ZARN_CONVERSION_FAILED;
                        *out = toHandle(pof->data.msgValue);
                        return ZARN_OK;
                    });
}

ZARN_API zarn_status zarnMapMsg_GetStreamMsg(zarnMapMsg message, const char* name,
                                             zarnStreamMsg* value) {
    return getField("zarnMapMsg_GetStreamMsg", message, name, value,
                    [](MsgPOF* pof, zarnStreamMsg* out) -> zarn_status {
                        if (pof->type != kPofStreamMsg) return ZARN_CONVERSION_FAILED;
                        *out = toHandle(pof->data.msgValue);
                        return ZARN_OK;
                    });
}

ZARN_API zarn_status zarnMapMsg_GetField(zarnMapMsg message, const char* name, zarnMsgField* data) {
    return getField("zarnMapMsg_GetField", message, name, data, _zarnMsg_toField);
}

// Unlike findField, this does not create the map first, so a message that never had fields passes
// a null map to the enumeration.
ZARN_API zarn_status zarnMapMsg_GetMapNames(zarnMapMsg message, zarnMsgEnum* enumeration) {
    return publicCall("zarnMapMsg_GetMapNames", [&]() -> zarn_status {
        Msg* m = nullptr;
        const zarn_status s = checkBodyMsg(message, typeCode(MsgType::kMapMsg), &m);
        if (s != ZARN_OK) return s;
        if (enumeration == nullptr) return ZARN_INVALID_ARG;
        return _zarnMsgEnum_create(enumeration, m, body(m).fields);
    });
}

// `answer` serves as the non-null value for findField's argument check. ZARN_NOT_FOUND then
// becomes ZARN_FALSE with ZARN_OK, and other failures pass through.
ZARN_API zarn_status zarnMapMsg_ItemExists(zarnMapMsg message, const char* name, zarn_bool* answer) {
    return publicCall("zarnMapMsg_ItemExists", [&]() -> zarn_status {
        MsgPOF* pof = nullptr;
        const zarn_status s = findField(message, name, answer, &pof);
        if (s != ZARN_OK && s != ZARN_NOT_FOUND) return s;
        *answer = s == ZARN_OK ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    });
}

// Any non-zero value is stored as ZARN_TRUE; for example 7 is stored as ZARN_TRUE.
ZARN_API zarn_status zarnMapMsg_SetBoolean(zarnMapMsg message, const char* name, zarn_bool value) {
    return setScalar("zarnMapMsg_SetBoolean", message, name, kPofBoolean,
                     value ? ZARN_TRUE : ZARN_FALSE, &zarn_data::boolValue);
}
ZARN_API zarn_status zarnMapMsg_SetByte(zarnMapMsg message, const char* name, zarn_byte value) {
    return setScalar("zarnMapMsg_SetByte", message, name, kPofByte, value, &zarn_data::byteValue);
}
ZARN_API zarn_status zarnMapMsg_SetShort(zarnMapMsg message, const char* name, zarn_short value) {
    return setScalar("zarnMapMsg_SetShort", message, name, kPofShort, value, &zarn_data::shortValue);
}
ZARN_API zarn_status zarnMapMsg_SetChar(zarnMapMsg message, const char* name, zarn_wchar value) {
    return setScalar("zarnMapMsg_SetChar", message, name, kPofWchar, value, &zarn_data::wcharValue);
}
ZARN_API zarn_status zarnMapMsg_SetInt(zarnMapMsg message, const char* name, zarn_int value) {
    return setScalar("zarnMapMsg_SetInt", message, name, kPofInt, value, &zarn_data::intValue);
}
ZARN_API zarn_status zarnMapMsg_SetLong(zarnMapMsg message, const char* name, zarn_long value) {
    return setScalar("zarnMapMsg_SetLong", message, name, kPofLong, value, &zarn_data::longValue);
}
ZARN_API zarn_status zarnMapMsg_SetFloat(zarnMapMsg message, const char* name, zarn_float value) {
    return setScalar("zarnMapMsg_SetFloat", message, name, kPofFloat, value, &zarn_data::floatValue);
}
ZARN_API zarn_status zarnMapMsg_SetDouble(zarnMapMsg message, const char* name, zarn_double value) {
    return setScalar("zarnMapMsg_SetDouble", message, name, kPofDouble, value,
                     &zarn_data::doubleValue);
}
// fillString sets the type itself: a string for a value, or a null-type field when `value` is
// null.
ZARN_API zarn_status zarnMapMsg_SetString(zarnMapMsg message, const char* name, const char* value) {
    return setField("zarnMapMsg_SetString", message, name, kPofNull,
                    [&](Msg*, MsgPOF* pof) { return fillString(pof, value); });
}
ZARN_API zarn_status zarnMapMsg_SetBytes(zarnMapMsg message, const char* name, const void* bytes,
                                         zarn_uint bytesSize) {
    return setField("zarnMapMsg_SetBytes", message, name, kPofNull,
                    [&](Msg*, MsgPOF* pof) { return fillBytes(pof, bytes, bytesSize); });
}
// The field keeps the caller's pointer without copying, so the buffer has to stay valid while the
// field uses it. A null buffer or zero size stores no data and size 0, but the type stays
// kPofBytes.
ZARN_API zarn_status zarnMapMsg_SetReferencedBytes(zarnMapMsg message, const char* name,
                                                   const void* bytes, zarn_uint bytesSize) {
    return setField("zarnMapMsg_SetReferencedBytes", message, name, kPofBytes,
                    [&](Msg*, MsgPOF* pof) -> zarn_status {
                        if (bytesSize > 0x7fffffffu) return ZARN_INVALID_ARG;
                        const bool none = bytes == nullptr || bytesSize == 0;
                        pof->data.bytesValue =
                            none ? nullptr : static_cast<zarn_ubyte*>(const_cast<void*>(bytes));
                        pof->dataSize = none ? 0 : static_cast<zarn_int>(bytesSize);
                        pof->dataIsReferenced = true;
                        return ZARN_OK;
                    });
}
// Arrays are copied; a null array is accepted only with count 0.
ZARN_API zarn_status zarnMapMsg_SetShortArray(zarnMapMsg message, const char* name,
                                              const zarn_short* value, zarn_int count) {
    return setArray("zarnMapMsg_SetShortArray", message, name, kPofShortArray, value, count);
}
ZARN_API zarn_status zarnMapMsg_SetIntArray(zarnMapMsg message, const char* name,
                                            const zarn_int* value, zarn_int count) {
    return setArray("zarnMapMsg_SetIntArray", message, name, kPofIntArray, value, count);
}
ZARN_API zarn_status zarnMapMsg_SetLongArray(zarnMapMsg message, const char* name,
                                             const zarn_long* value, zarn_int count) {
    return setArray("zarnMapMsg_SetLongArray", message, name, kPofLongArray, value, count);
}
ZARN_API zarn_status zarnMapMsg_SetFloatArray(zarnMapMsg message, const char* name,
                                              const zarn_float* value, zarn_int count) {
    return setArray("zarnMapMsg_SetFloatArray", message, name, kPofFloatArray, value, count);
}
ZARN_API zarn_status zarnMapMsg_SetDoubleArray(zarnMapMsg message, const char* name,
                                               const zarn_double* value, zarn_int count) {
    return setArray("zarnMapMsg_SetDoubleArray", message, name, kPofDoubleArray, value, count);
}
// Any non-zero `takeOwnership` hands the caller's use of `submap` to the field; a message cannot
// be nested in itself.
ZARN_API zarn_status zarnMapMsg_SetMapMsg(zarnMapMsg message, const char* name, zarnMapMsg submap,
                                          zarn_bool takeOwnership) {
    return setNested("zarnMapMsg_SetMapMsg", message, name, kPofMapMsg, submap, typeCode(MsgType::kMapMsg),
                     "The nested message is not a zarnMapMsg", takeOwnership != ZARN_FALSE);
}
ZARN_API zarn_status zarnMapMsg_SetStreamMsg(zarnMapMsg message, const char* name,
                                             zarnStreamMsg substream, zarn_bool takeOwnership) {
    return setNested("zarnMapMsg_SetStreamMsg", message, name, kPofStreamMsg, substream,
                     typeCode(MsgType::kStreamMsg), "The nested message is not a zarnStreamMsg",
                     takeOwnership != ZARN_FALSE);
}

}  // extern "C"
