// The message record: life cycle and reference count, JMS header accessors, typed properties with
// their conversion rules and public field view, acknowledgement entry points (through the session
// hooks), and the frame writer and two-pass reader with lazy lifting of properties and body.
// Received messages keep two copies of their frame (headers with properties, and body); property
// and body values point into them and the copies are freed once nothing refers to them.
// Threads: one user per message at a time; `refs` is the only shared field. No locks are owned.
#include "msg.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <strings.h>
#include <vector>

#include "bufutil.hpp"
#include "codecinit.hpp"
#include "dest.hpp"
#include "mem.hpp"
#include "pool.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenstrm.hpp"
#include "strhash.hpp"
#include "trace.hpp"
#include "zarn.hpp"
#include "zarnid.hpp"

namespace qen {
namespace {

// ---- shared helpers ------------------------------------------------------------------------------

constexpr const char* kNullValueText = "The 'value' parameter is a memory address location and cannot be NULL";
// Texts recorded in the thread's error context. kConversionFormat takes the property name, the
// held type's name and the target's name, in that order. For an int property "n" read as short it
// gives "Invalid conversion, Name='n'. Can not convert int to short value".
constexpr const char* kBadNameText = "Name can not be null or an empty string";
constexpr const char* kConversionFormat = "Invalid conversion, Name='%s'. Can not convert %s to %s value";
constexpr const char* kTypedOnlyText = "Only typed messages should invoke this function";
constexpr const char* kCorruptedText = "Corrupted message";

// Tagged header fields.
constexpr zarn_ubyte kFieldTimestamp = 50;
// Each tag byte introduces one optional field after the fixed header fields. readTaggedField
// switches on these values, and a tag not listed is skipped as a typed object.
constexpr zarn_ubyte kFieldReplyTo = 52;
constexpr zarn_ubyte kFieldType = 53;
constexpr zarn_ubyte kFieldMessageID = 54;
constexpr zarn_ubyte kFieldCorrelationID = 55;
constexpr zarn_ubyte kFieldCompressed = 61;
constexpr zarn_ubyte kFieldProdId = 62;
constexpr zarn_ubyte kFieldFlags = 63;
constexpr zarn_ubyte kFieldDeliveryCount = 64;
constexpr zarn_ubyte kFieldEncoding = 65;
constexpr zarn_ubyte kFieldDeliveryTime = 73;

// Header flag bits.
constexpr zarn_long kFlagPreserveUndelivered = 0x01;
// Bits combined by headerFlags into the typed long that follows kFieldFlags in the header section.
// Several come from boolean properties and others from the record's own state.
constexpr zarn_long kFlagDisableSender = 0x02;
constexpr zarn_long kFlagMsgTrace = 0x04;
constexpr zarn_long kFlagMsgTraceBody = 0x08;
constexpr zarn_long kFlagInXA = 0x10;
constexpr zarn_long kFlagUserDeliveryTime = 0x20;
constexpr zarn_long kFlagDeliveryCount = 0x40;
constexpr zarn_long kFlagAsyncSend = 0x100;

// The header section's length goes on the wire as a 2-byte field, so its content can be at most
// 65535 bytes. writeHeaders refuses a longer section with ZARN_INSUFFICIENT_BUFFER.
constexpr zarn_int kMaxHeaderContent = 65535;
// The trace item under which zarnMsg_Acknowledge and zarnMsg_Recover log the message they handled.
constexpr trace_item kMsgAckTraceItem = 0x80;

// Set by _zarnMsg_setSessionHooks and null until then. Every use below checks both the table and
// the single hook for null before calling it, so a message works without a session layer.
std::atomic<const MsgSessionHooks*> gSessionHooks{nullptr};

// The acquire load pairs with the release store in _zarnMsg_setSessionHooks, so a reader that sees
// the pointer also sees the table it points to fully written.
const MsgSessionHooks* hooks() { return gSessionHooks.load(std::memory_order_acquire); }

// Records a failure detected by a public operation itself; the name enters the chain once.
zarn_status failed(const char* name, zarn_status status, const char* text = nullptr) {
    // With no text given, the status's own text is recorded. The status is returned unchanged, so
    // callers can write `return failed(...)`.
    _zarnLocalErrorString_Write(name, "%s", text != nullptr ? text : zarnStatus_GetText(status));
    return status;
}

// Passes on a failure recorded further in: only the name enters the chain.
zarn_status passOn(const char* name, zarn_status status) {
    // ZARN_NOT_FOUND is an ordinary answer of the lookups, not a failure, so it passes up without
    // entering the name into the chain. ZARN_OK passes the same way.
    if (status != ZARN_OK && status != ZARN_NOT_FOUND) _zarnLocalErrorStack_Add(name);
    return status;
}

// The shared shape of the public operations: clear the thread's error context, check the
// message, run the body; no exception leaves. Bodies record their own failures with failed() or
// passOn(), so each name enters the chain once.
template <class Body>
zarn_status msgCall(const char* name, zarnMsg message, Body&& body) noexcept {
    // Cleared before anything else, so the error context a caller reads afterwards holds only what
    // this call recorded.
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(name, [&]() -> zarn_status {
        Msg* m = toMsg(message);
        // A null pointer, or a record whose fingerprint is not kMsgFingerprint, is refused. A
        // destroyed record in a pool chunk has fingerprint 0.
        if (!_zarnMsg_isValid(m)) {
            _zarnLocalErrorStack_Add(name);
            return ZARN_INVALID_MSG;
        }
        return body(m);
    });
}

// The integer a C caller passed as zarn_bool; any value may arrive, so it is not read as the enum.
int rawBool(const zarn_bool& value) {
    // Copying the bytes avoids loading an out-of-range enumerator, so a caller's 2 is seen as 2.
    // Most readers treat any non-zero value as true, while zarnMsg_SetRedelivered accepts only 1.
    int raw = 0;
    static_assert(sizeof raw == sizeof value);
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// A kind with a body of its own (bytes, stream, text, object, map): all data kinds but the plain one.
bool isBodyKind(zarn_int type) { return isDataMsgType(type) && type != typeCode(MsgType::kDataMsg); }

// The length word of a frame, read signed: a word with the top bit set is no valid length.
zarn_int frameLength(const void* bytes) {
    // For example, a first word of 0x80000000 reads as a negative length, so the `<
    // kFrameHeaderSize` checks of the readers refuse it.
    return static_cast<zarn_int>(readBE32(static_cast<const zarn_ubyte*>(bytes)));
}

// Owns a stream made here, or borrows a caller's reused one.
class StreamHolder {
public:
    StreamHolder() = default;
    StreamHolder(const StreamHolder&) = delete;
    StreamHolder& operator=(const StreamHolder&) = delete;
    // Only a stream made by writer() is destroyed. A borrowed parser belongs to the caller, and
    // local_ cleans up after itself.
    ~StreamHolder() {
        if (owned_) _zarnStream_destroy(s_);
    }
    // A parser over `data`: the caller's stream re-pointed, or one held here (parsers live only
    // as long as the read that needs them, so none is allocated).
    zarn_status parser(Stream* reuse, const void* data, zarn_int len) {
        // A caller's stream is borrowed only when it is a parser. A writing stream passed in is
        // left alone, and local_ is used instead.
        if (reuse != nullptr && reuse->parser) {
            s_ = reuse;
            return _zarnStream_setParserData(reuse, data, len);
        }
        s_ = local_.get();
        return local_.reset(data, len);
    }
    // owned_ is set before creation, so the holder's destructor is the one place that destroys the
    // written stream, also on the error paths of _zarnMsg_write.
    zarn_status writer(zarn_int size) {
        owned_ = true;
        return _zarnStream_create(&s_, size);
    }
    Stream* get() const { return s_; }

private:
    // The in-place parser used when no reusable stream is given. It lives as long as the holder,
    // which is why parsers need no allocation.
    LocalParser local_;
    Stream* s_ = nullptr;
    bool owned_ = false;
};

// ---- record memory -------------------------------------------------------------------------------

// Pool chunks are records: each is constructed when its block is made and destroyed with it, so a
// free chunk holds a dead record (fingerprint 0) between uses.
static_assert(std::is_standard_layout_v<Msg>, "the pool finds the record's block by offset");

// Null while pooling is off. _zarnMsg_createPool sets it once, and _zarnMsg_destroyPool takes it
// back out.
std::atomic<Pool*> gMsgPool{nullptr};

// Callbacks given to the pool: each chunk is a Msg from the moment its block exists until the
// block goes.
void constructMsgChunk(void* chunk) { new (chunk) Msg(); }
void destroyMsgChunk(void* chunk) { static_cast<Msg*>(chunk)->~Msg(); }

// A zeroed record: from the message pool when pools are on and it has a chunk left, else
// allocated singly (block null).
Msg* allocMsg() {
    if (Pool* pool = gMsgPool.load(std::memory_order_acquire); pool != nullptr) {
        if (void* chunk = _zarnPool_Get(pool); chunk != nullptr) {
            auto* m = static_cast<Msg*>(chunk);
            // The pool keeps the chunk's block in the record's `block`: keep it across the reset.
            void* block = m->block;
            // Destroying and constructing again gives the reused chunk every field's default, so
            // nothing of its previous message survives except the block pointer restored next.
            m->~Msg();
            new (m) Msg();
            m->block = block;
            return m;
        }
    }
    // An empty or missing pool falls back to a single allocation. A failed allocation returns
    // null, which _zarnMsg_createEx turns into ZARN_NO_MEMORY.
    void* raw = memAlloc(sizeof(Msg));
    return raw != nullptr ? new (raw) Msg() : nullptr;
}

void freeMsg(Msg* m) {
    // A pooled record goes back to its block still constructed. _zarnMsg_destroy has already set
    // its fingerprint to 0, and allocMsg resets the rest on reuse.
    if (m->block != nullptr) {
        // The chunk's block knows its pool, also when the pool was destroyed meanwhile.
        _zarnPool_Return(_zarnPool_blockPool(m->block), m);
        return;
    }
    m->~Msg();
    memFree(m);
}

// ---- session and destination references ---------------------------------------------------------

void releaseSession(Session* session) {
    const MsgSessionHooks* h = hooks();
    // Null-safe: no session, no hook table or no hook means nothing is released. retainSession
    // below follows the same rule.
    if (session != nullptr && h != nullptr && h->releaseSession != nullptr) h->releaseSession(session);
}

void retainSession(Session* session) {
    const MsgSessionHooks* h = hooks();
    if (session != nullptr && h != nullptr && h->retainSession != nullptr) h->retainSession(session);
}

zarn_long sessionNumber(Msg* m) {
    const MsgSessionHooks* h = hooks();
    // Without a session or hook the number is 0, and the header then carries a var-long 0 in the
    // session field.
    if (m->session == nullptr || h == nullptr || h->sessionId == nullptr) return 0;
    return h->sessionId(m->session);
}

// True when the session counts deliveries the JMS 2.0 way, or there is no session.
bool sendsDeliveryCount(Msg* m) {
    const MsgSessionHooks* h = hooks();
    if (m->session == nullptr) return true;
    // A session without the hook counts as not counting deliveries, so writeHeaderContent leaves
    // out the delivery-count field. A message with no session still writes it.
    return h != nullptr && h->jms20DeliveryCount != nullptr && h->jms20DeliveryCount(m->session);
}

// Releases one of the message's destinations; `bit` tells whether the message registered its
// handle itself, in which case the handle goes too.
void dropDestination(Msg* m, Destination*& dest, zarn_ubyte bit) {
    // Bit 0x01 stands for the destination and 0x02 for the reply-to, as the callers pass them. The
    // handle is dropped only if this message registered it in destinationHandle.
    if (dest == nullptr) return;
    if ((m->ownedDestHandles & bit) != 0) _zarnDestination_dropHandle(dest);
    m->ownedDestHandles = static_cast<zarn_ubyte>(m->ownedDestHandles & ~bit);
    _zarnDestination_release(dest);
    dest = nullptr;
}

zarn_status storeDestination(Msg* m, Destination*& field, zarn_ubyte bit, Destination* dest) {
    // The new destination is retained before the old one is released, so storing the destination
    // already held never lets its count pass through zero. On a failed retain the field keeps its
    // old value.
    if (dest != nullptr) {
        const zarn_status s = _zarnDestination_retain(dest);
        if (s != ZARN_OK) return s;
    }
    dropDestination(m, field, bit);
    field = dest;
    return ZARN_OK;
}

// Hands out a handle for one of the message's destinations (see zarnMsg_GetDestination).
zarn_status destinationHandle(Msg* m, Destination*& field, zarn_ubyte bit, zarnDestination* out) {
    *out = 0;
    // A message without this destination answers handle 0 with ZARN_OK.
    if (field == nullptr) return ZARN_OK;
    // A destination whose handle is still alive hands out that same id, so repeated calls register
    // nothing new.
    if (!_zarnObjectId_IsInvalid(field) && _zarnObjectId_GetId(field) != 0) {
        *out = _zarnObjectId_GetId(field);
        return ZARN_OK;
    }
    if (_zarnObjectId_IsInvalid(field)) {
        // Its handle was destroyed; a record cannot be registered twice, so the message moves to
        // a copy of its own.
        Destination* copy = nullptr;
        zarn_status s = _zarnDestination_Copy(field, &copy);
        if (s != ZARN_OK) return s;
        dropDestination(m, field, bit);
        field = copy;
    }
    // Reached for a destination that never had a handle, or for the copy just made. The bit set
    // afterwards makes dropDestination drop this handle together with the destination.
    zarnDestination handle = 0;
    const zarn_status s = _zarnDestination_createObject(&handle, field);
    if (s != ZARN_OK) return s;
    m->ownedDestHandles = static_cast<zarn_ubyte>(m->ownedDestHandles | bit);
    *out = handle;
    return ZARN_OK;
}

// ---- header strings ------------------------------------------------------------------------------

void freeHeaderString(Msg* m, char*& field, zarn_ubyte wireBit) {
    // A string read from the wire points into wireHeaders and belongs to that copy, so only
    // strings without their bit are freed. Clearing the bit lets _zarnMsg_checkCache free the
    // header copy once no bit is left.
    if ((m->headersWireFlags & wireBit) == 0) memFree(field);
    field = nullptr;
    m->headersWireFlags = static_cast<zarn_ubyte>(m->headersWireFlags & ~wireBit);
}

zarn_status setHeaderString(Msg* m, char*& field, zarn_ubyte wireBit, const char* value) {
    // The copy is made before the old value goes, so a failed copy leaves the field as it was. A
    // null value just clears the field.
    char* copy = nullptr;
    if (value != nullptr) {
        copy = memStrdup(value);
        if (copy == nullptr) return ZARN_NO_MEMORY;
    }
    freeHeaderString(m, field, wireBit);
    field = copy;
    // Replacing a wire string may remove the header copy's last user.
    _zarnMsg_checkCache(m);
    return ZARN_OK;
}

// ---- body kind dispatch --------------------------------------------------------------------------

void bodyInit(Msg* m) {
    // The plain data kind and control kinds have no body state, so they fall through. bodyDestroy,
    // bodyClear and bodyWireSize below follow the same rule.
    switch (m->type) {
        case typeCode(MsgType::kBytesMsg): _zarnBytesMsg_init(m); break;
        case typeCode(MsgType::kStreamMsg): _zarnStreamMsg_init(m); break;
        case typeCode(MsgType::kTextMsg): _zarnTextMsg_init(m); break;
        case typeCode(MsgType::kObjectMsg): _zarnObjectMsg_init(m); break;
        case typeCode(MsgType::kMapMsg): _zarnMapMsg_init(m); break;
        default: break;
    }
}

void bodyDestroy(Msg* m) {
    switch (m->type) {
        case typeCode(MsgType::kBytesMsg): _zarnBytesMsg_destroy(m); break;
        case typeCode(MsgType::kStreamMsg): _zarnStreamMsg_destroy(m); break;
        case typeCode(MsgType::kTextMsg): _zarnTextMsg_destroy(m); break;
        case typeCode(MsgType::kObjectMsg): _zarnObjectMsg_destroy(m); break;
        case typeCode(MsgType::kMapMsg): _zarnMapMsg_destroy(m); break;
        default: break;
    }
}

zarn_status bodyClear(Msg* m) {
    switch (m->type) {
        case typeCode(MsgType::kBytesMsg): return _zarnBytesMsg_clearBody(m);
        case typeCode(MsgType::kStreamMsg): return _zarnStreamMsg_clearBody(m);
        case typeCode(MsgType::kTextMsg): return _zarnTextMsg_clearBody(m);
        case typeCode(MsgType::kObjectMsg): return _zarnObjectMsg_clearBody(m);
        case typeCode(MsgType::kMapMsg): return _zarnMapMsg_clearBody(m);
        default: return ZARN_OK;
    }
}

zarn_int bodyWireSize(Msg* m) {
    switch (m->type) {
        case typeCode(MsgType::kBytesMsg): return _zarnBytesMsg_getBodyWireSize(m);
        case typeCode(MsgType::kStreamMsg): return _zarnStreamMsg_getBodyWireSize(m);
        case typeCode(MsgType::kTextMsg): return _zarnTextMsg_getBodyWireSize(m);
        case typeCode(MsgType::kObjectMsg): return _zarnObjectMsg_getBodyWireSize(m);
        case typeCode(MsgType::kMapMsg): return _zarnMapMsg_getBodyWireSize(m);
        default: return 0;
    }
}

// ---- conversions -------------------------------------------------------------------------------

const char* targetName(zarn_int code) {
    // Names the target of a conversion in the error text. Any code not listed, in practice
    // kPofBytes from _zarnMsg_asBytes, reads as "byte array".
    switch (code) {
        case kPofBoolean: return "boolean";
        case kPofWchar: return "char";
        case kPofByte: return "byte";
        case kPofShort: return "short";
        case kPofInt: return "int";
        case kPofLong: return "long";
        case kPofFloat: return "float";
        case kPofDouble: return "double";
        case kPofString: return "string";
        default: return "byte array";
    }
}

zarn_status conversionFailed(const char* func, const MsgPOF* pof, zarn_int target) {
    // An unnamed record is shown as an empty name. The held type's name comes from
    // _zarnMsg_typeName, which says "unknown" for kinds it does not list.
    _zarnLocalErrorString_Write(func, kConversionFormat, pof->name != nullptr ? pof->name : "",
                                _zarnMsg_typeName(pof->type), targetName(target));
    return ZARN_CONVERSION_FAILED;
}

// A string value parsed as `target` (an integer or floating kind).
template <class T>
T parseInteger(const char* text) {
    // A null string reads as 0. strtol stops at the first non-digit and reports no error, so
    // "12abc" gives 12 and "abc" gives 0; both count as a successful conversion.
    if (text == nullptr) return 0;
    // Cut to the target's width without a range check, as the values have always been read.
    return static_cast<T>(std::strtol(text, nullptr, 10));
}

template <class T>
T parseFloating(const char* text) {
    // As with integers, a null string gives 0 and text that is not a number gives 0.0 without an
    // error.
    if (text == nullptr) return 0;
    return static_cast<T>(std::strtod(text, nullptr));
}

bool parseBoolean(const char* text) {
    // Only these four exact spellings are true, with case mattering, so "True" and "1" read as
    // false. A string never fails to convert to boolean.
    if (text == nullptr) return false;
    return std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "true") == 0 ||
           std::strcmp(text, "ZARN_TRUE") == 0 || std::strcmp(text, "zarn_true") == 0;
}

// Integer widening: the held value when its kind is at most as wide as the target.
template <class T>
zarn_status asInteger(const char* func, const MsgPOF* pof, zarn_int target, T* value) {
    // The caller has checked pof. A null output is refused here, before the held type is
    // inspected.
    if (value == nullptr) return ZARN_INVALID_ARG;
    // Ranks targets byte 1, short 2, int 3 and anything else 4. For example, an int record read as
    // short has rank 2 < 3, so it falls to conversionFailed, while a short record read as long
    // succeeds.
    const zarn_int rank = target == kPofByte ? 1 : target == kPofShort ? 2 : target == kPofInt ? 3 : 4;
    switch (pof->type) {
        // A byte fits every integer target, so it needs no rank check.
        case kPofByte:
            *value = static_cast<T>(pof->data.byteValue);
            return ZARN_OK;
        case kPofShort:
            if (rank < 2) break;
            *value = static_cast<T>(pof->data.shortValue);
            return ZARN_OK;
        case kPofInt:
            if (rank < 3) break;
            *value = static_cast<T>(pof->data.intValue);
            return ZARN_OK;
        case kPofLong:
            if (rank < 4) break;
            *value = static_cast<T>(pof->data.longValue);
            return ZARN_OK;
        // A string always converts, by the rules of parseInteger.
        case kPofString:
            *value = parseInteger<T>(pof->data.utf8Value);
            return ZARN_OK;
        // Booleans, chars, floating kinds, bytes and nested messages never convert to an integer.
        default: break;
    }
    return conversionFailed(func, pof, target);
}

// ---- property map iteration ---------------------------------------------------------------------

struct MsgEnum {
    // The message whose properties are walked. GetNextName stores each returned record in its
    // lastNamed when `properties` is set.
    Msg* msg;
    StrHashIterator iter;
    // False when the enumeration was made for a null map, in which case GetNextName answers
    // ZARN_NOT_FOUND at once.
    bool initialized;
    bool properties;  // walks msg's properties (not a map body's fields)
};

MsgEnum* toEnum(zarnMsgEnum e) { return reinterpret_cast<MsgEnum*>(e); }

// The thread's last destroyed enumeration, kept for its next one: a printer walks the properties
// of every message it receives. Freed when the thread ends.
thread_local std::unique_ptr<MsgEnum> tSpareEnum;

// A name must be present and non-empty. The property setters and getters report a failure here
// with kBadNameText.
bool validName(const char* name) { return name != nullptr && name[0] != '\0'; }

// The record answering "JMSXDeliveryCount" on a received message, made on first use.
zarn_status deliveryCountRecord(Msg* m, MsgPOF** pof) {
    // Made on the first lookup and kept until _zarnMsg_destroy or zarnMsg_ClearProperties, so the
    // value is the delivery count at the moment the record was made.
    if (m->deliveryCountProp == nullptr) {
        MsgPOF* rec = nullptr;
        const zarn_status s = _zarnMsgPOF_createEx(&rec, kDeliveryCountPropName, kPofInt, ZARN_FALSE);
        if (s != ZARN_OK) return s;
        // The name is a constant: flagged like a wire name so that the record never frees it.
        rec->wireFlags = kPofWireName;
        rec->data.intValue = m->deliveryCount;
        rec->dataSize = 4;
        m->deliveryCountProp = rec;
    }
    *pof = m->deliveryCountProp;
    return ZARN_OK;
}

// Checks shared by the property setters; `pof` is built by the caller only after they pass.
zarn_status checkSettable(const char* op, Msg* m, const char* name) {
    // The order of checks fixes which failure a caller sees: a bad name first, then a failed lift
    // of received properties, then a read-only message.
    if (!validName(name)) {
        _zarnLocalErrorString_Write("_checkParams", "%s", kBadNameText);
        return passOn(op, ZARN_INVALID_ARG);
    }
    const zarn_status s = _zarnMsg_liftProperties(m);
    if (s != ZARN_OK) return passOn(op, s);
    if (m->propsReadOnly) return failed(op, ZARN_MSG_NOT_WRITEABLE);
    return ZARN_OK;
}

template <class Fill>
zarn_status setScalarProperty(const char* op, zarnMsg message, const char* name, zarn_byte type, Fill&& fill) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // The record is created only after the checks, so a refused call allocates nothing.
        zarn_status s = checkSettable(op, m, name);
        if (s != ZARN_OK) return s;
        MsgPOF* pof = nullptr;
        s = _zarnMsgPOF_createEx(&pof, name, type, ZARN_TRUE);
        if (s != ZARN_OK) return failed(op, s);
        fill(pof);
        // On success the map owns the record. On failure it is destroyed here, since the map did
        // not take it.
        s = _zarnMsg_setProperty(m, pof);
        if (s != ZARN_OK) {
            _zarnMsgPOF_destroyEx(pof);
            return passOn(op, s);
        }
        return ZARN_OK;
    });
}

// Shared shape of the property getters: checks, lift, lookup, then `convert(pof)`.
template <class Convert>
zarn_status getPropertyAs(const char* op, zarnMsg message, const char* name, const void* value,
                          Convert&& convert) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // The name is checked before the output pointer, so a call with both wrong reports the
        // name.
        if (!validName(name)) {
            _zarnLocalErrorString_Write("_checkParams", "%s", kBadNameText);
            return passOn(op, ZARN_INVALID_ARG);
        }
        if (value == nullptr) return failed(op, ZARN_INVALID_ARG, kNullValueText);
        MsgPOF* pof = nullptr;
        // ZARN_NOT_FOUND passes up without an entry in the chain. A conversion failure has already
        // recorded its text in conversionFailed.
        const zarn_status s = _zarnMsg_getProperty(m, name, &pof);
        if (s != ZARN_OK) return passOn(op, s);
        return passOn(op, convert(pof));
    });
}

// ---- wire size ---------------------------------------------------------------------------------

zarn_int countedStringSize(const char* text) {
    // A null string costs one byte. Otherwise the count covers the terminator: "abc" costs its 4
    // bytes plus the var-long size of 4.
    if (text == nullptr) return 1;
    const auto len = static_cast<zarn_long>(std::strlen(text)) + 1;
    return _zarn_GetVarLongSize(len) + static_cast<zarn_int>(len);
}

zarn_int destinationSize(const Destination* d) {
    // A null destination costs one byte, the same as a null counted string.
    if (d == nullptr) return 1;
    return 1 + _zarnStream_getDestinationWireSize(d->address);
}

zarn_int valueWireSize(const MsgPOF* pof) {
    // Payload only: the caller adds the name and the type byte. Null strings and null bytes cost
    // one byte, like a null counted string.
    switch (pof->type) {
        case kPofNull: return 0;
        case kPofBoolean:
        case kPofByte: return 1;
        case kPofWchar:
        case kPofShort: return 2;
        case kPofInt:
        case kPofFloat: return 4;
        case kPofLong:
        case kPofDouble: return 8;
        case kPofString:
        case kPofBytes:
            if (pof->data.bytesValue == nullptr) return 1;
            return _zarn_GetVarLongSize(pof->dataSize) + pof->dataSize;
        case kPofMapMsg:
        case kPofStreamMsg:
            // A nested map or stream costs 4 bytes plus its body's size. A nested message that is
            // no longer valid counts only the 4.
            return 4 + (_zarnMsg_isValid(pof->data.msgValue) ? bodyWireSize(pof->data.msgValue) : 0);
        case kPofVarLong: return 9;
        default: {
            // For arrays dataSize holds the element count, so the payload is count times element
            // size plus that byte count as a var-long.
            const zarn_int bytes = pof->dataSize * _zarnStream_getArrayElementSize(pof->type);
            return _zarn_GetVarLongSize(bytes) + bytes;
        }
    }
}

zarn_status sumPropertySize(MsgPOF* pof, void* closure) {
    *static_cast<zarn_int*>(closure) += countedStringSize(pof->name) + 1 + valueWireSize(pof);
    return ZARN_OK;
}

// The estimate that sizes a write buffer; never a limit.
zarn_status estimateWireSize(Msg* m, bool hasBody, bool compress, zarn_int* total) {
    // Lifted first so that a received message's properties are counted. A failed lift makes the
    // whole estimate fail.
    zarn_status s = _zarnMsg_liftProperties(m);
    if (s != ZARN_OK) return s;
    zarn_int p = 0;
    _zarnMsgPOFMap_forEach(m->props, sumPropertySize, &p);
    // The fixed allowances of the frame and of a non-empty property section. The estimate only
    // sizes the buffer, and writes past it grow the stream.
    zarn_int size = 13 + (p > 0 ? p + 5 : 0);
    // Only data kinds get a header section, matching _zarnMsg_write.
    if (isDataMsgType(m->type)) {
        zarn_int h = _zarn_GetVarLongSize(sessionNumber(m)) + 6 + destinationSize(m->JMSDestination) +
                     _zarn_GetVarLongSize(m->JMSExpiration);
        if (m->prodid != 0) h += _zarnBuf_GetTypedLongSize(m->prodid) + 1;
        if (m->JMSTimestamp != 0) h += 9;
        if (m->JMSReplyTo != nullptr) h += destinationSize(m->JMSReplyTo);
        if (m->JMSType != nullptr) h += 1 + countedStringSize(m->JMSType);
        if (m->JMSMessageID != nullptr) h += 1 + countedStringSize(m->JMSMessageID);
        if (m->JMSCorrelationID != nullptr) h += 1 + countedStringSize(m->JMSCorrelationID);
        h += 12;
        if (m->encoding != nullptr) h += 1 + countedStringSize(m->encoding);
        h += sendsDeliveryCount(m) ? 16 : 10;
        size += h;
        if (hasBody) {
            zarn_int b = bodyWireSize(m);
            // Room for a compressed body larger than the plain one: a 1000-byte body is estimated
            // at 1001 + 268 = 1269 bytes, then 5 more for the section's tag and length.
            if (compress) b = static_cast<zarn_int>(b * 1.001) + 268;
            size += b + 5;
        }
    }
    *total = size;
    return ZARN_OK;
}

// ---- writing -----------------------------------------------------------------------------------

bool booleanPropertyTrue(Msg* m, const char* name) {
    MsgPOF* pof = nullptr;
    // Only a boolean-typed property counts. A string "true" under the same name does not, and the
    // map is read as it stands without lifting.
    return _zarnMsgPOFMap_get(m->props, name, &pof) == ZARN_OK && pof->type == kPofBoolean &&
           rawBool(pof->data.boolValue) != 0;
}

zarn_long headerFlags(Msg* m, bool withDeliveryCount) {
    zarn_long flags = 0;
    if (booleanPropertyTrue(m, "JMS_VELKO_PRESERVE_UNDELIVERED")) flags |= kFlagPreserveUndelivered;
    if (booleanPropertyTrue(m, "JMS_VELKO_DISABLE_SENDER")) flags |= kFlagDisableSender;
    MsgPOF* trace = nullptr;
    // Any value under the trace name sets the trace bit. Only a string equal to "body", ignoring
    // case, also sets the trace-body bit.
    if (_zarnMsgPOFMap_get(m->props, "JMS_VELKO_MSG_TRACE", &trace) == ZARN_OK) {
        flags |= kFlagMsgTrace;
        if (trace->type == kPofString && trace->data.utf8Value != nullptr &&
            strcasecmp(trace->data.utf8Value, "body") == 0) {
            flags |= kFlagMsgTraceBody;
        }
    }
    if (m->inXA) flags |= kFlagInXA;
    if (m->userSetdeliveryTime) flags |= kFlagUserDeliveryTime;
    if (withDeliveryCount) flags |= kFlagDeliveryCount;
    if (m->nbAsyncSendRequest) flags |= kFlagAsyncSend;
    return flags;
}

zarn_status writeTaggedString(Stream* s, zarn_ubyte tag, const char* text) {
    // A null string writes neither tag nor value, so the field is absent and a reader keeps the
    // field null.
    if (text == nullptr) return ZARN_OK;
    zarn_status st = _zarnStream_writeByte(s, static_cast<zarn_byte>(tag));
    return st == ZARN_OK ? _zarnStream_writeString(s, text) : st;
}

// The fixed header fields and the tagged fields; *markerPos gets the position of the
// compression marker's byte (0 when none).
zarn_status writeHeaderContent(Msg* m, Stream* s, bool compress, zarn_int* markerPos) {
    const bool withDeliveryCount = sendsDeliveryCount(m);
    // The fixed fields come first and in this order: priority, delivery mode, redelivered, session
    // number, destination, expiration. readHeaderSection reads them back in the same order.
    zarn_status st = _zarnStream_writeByte(s, static_cast<zarn_byte>(m->JMSPriority));
    if (st == ZARN_OK) st = _zarnStream_writeByte(s, static_cast<zarn_byte>(m->JMSDeliveryMode));
    if (st == ZARN_OK) st = _zarnStream_writeByte(s, m->JMSRedelivered ? 1 : 0);
    if (st == ZARN_OK) st = _zarnStream_writeVarLong(s, sessionNumber(m));
    if (st == ZARN_OK) st = _zarnStream_writeDestination(s, m->JMSDestination);
    if (st == ZARN_OK) st = _zarnStream_writeVarLong(s, m->JMSExpiration);
    // A producer id of 0 is not written at all; a timestamp of 0 and an absent reply-to are left
    // out the same way.
    if (st == ZARN_OK && m->prodid != 0) {
        st = _zarnStream_writeByte(s, kFieldProdId);
        if (st == ZARN_OK) st = _zarnStream_writeTypedLong(s, m->prodid);
    }
    if (st == ZARN_OK && m->JMSTimestamp != 0) {
        st = _zarnStream_writeByte(s, kFieldTimestamp);
        if (st == ZARN_OK) st = _zarnStream_writeLong(s, m->JMSTimestamp);
    }
    if (st == ZARN_OK && m->JMSReplyTo != nullptr) {
        st = _zarnStream_writeByte(s, kFieldReplyTo);
        if (st == ZARN_OK) st = _zarnStream_writeDestination(s, m->JMSReplyTo);
    }
    if (st == ZARN_OK) st = writeTaggedString(s, kFieldType, m->JMSType);
    if (st == ZARN_OK) st = writeTaggedString(s, kFieldMessageID, m->JMSMessageID);
    if (st == ZARN_OK) st = writeTaggedString(s, kFieldCorrelationID, m->JMSCorrelationID);
    *markerPos = 0;
    // The marker's value is written as 1 before the body exists. markerPos keeps the value byte's
    // position, just after its tag, so that writeBodySection can turn it into 0 when the body is
    // not compressed after all.
    if (st == ZARN_OK && compress) {
        st = _zarnStream_writeByte(s, kFieldCompressed);
        *markerPos = _zarnStream_getPosition(s);
        if (st == ZARN_OK) st = _zarnStream_writeByte(s, 1);
    }
    if (st == ZARN_OK) st = _zarnStream_writeByte(s, kFieldFlags);
    if (st == ZARN_OK) st = _zarnStream_writeTypedLong(s, headerFlags(m, withDeliveryCount));
    if (st == ZARN_OK) st = writeTaggedString(s, kFieldEncoding, m->encoding);
    // Written even when the delivery time is 0.
    if (st == ZARN_OK) st = _zarnStream_writeByte(s, kFieldDeliveryTime);
    // Always the 8-byte form, so that the field can be patched in place by a sender.
    if (st == ZARN_OK) st = _zarnStream_writeByte(s, kPofLong);
    if (st == ZARN_OK) st = _zarnStream_writeLong(s, m->JMSDeliveryTime);
    // Always written as 0 by a sender. On reading, readTaggedField takes the value plus one when
    // that is larger than the count derived from the redelivery byte.
    if (st == ZARN_OK && withDeliveryCount) {
        st = _zarnStream_writeByte(s, kFieldDeliveryCount);
        if (st == ZARN_OK) st = _zarnStream_writeByte(s, kPofInt);
        if (st == ZARN_OK) st = _zarnStream_writeInt(s, 0);
    }
    return st;
}

zarn_status writeHeaders(Msg* m, Stream* s, bool compress, zarn_int* markerPos) {
    // The 2-byte length is skipped now and patched once the content's size is known.
    zarn_status st = _zarnStream_writeByte(s, tagCode(SectionTag::kHeader));
    const zarn_int lenPos = _zarnStream_getPosition(s);
    if (st == ZARN_OK) st = _zarnStream_skipWrite(s, 2);
    if (st == ZARN_OK) st = writeHeaderContent(m, s, compress, markerPos);
    if (st != ZARN_OK) {
        _zarnLocalErrorString_Write("_writeHeaders", "An error occurred while writing the message headers: %s",
                                    zarnStatus_GetText(st));
        return st;
    }
    const zarn_int end = _zarnStream_getPosition(s);
    // Content only: tag and length field are excluded. For example, content from position 3 to 43
    // gives 43 - 1 - 2 = 40 when lenPos is 1.
    const zarn_int len = end - lenPos - 2;
    if (len > kMaxHeaderContent) {
        st = ZARN_INSUFFICIENT_BUFFER;
        _zarnLocalErrorString_Write("_writeHeaders", "An error occurred while writing the message headers: %s",
                                    zarnStatus_GetText(st));
        return st;
    }
    st = _zarnStream_setPosition(s, lenPos);
    // The length goes out as an unsigned 16-bit value; the check above keeps it within that range.
    if (st == ZARN_OK) st = _zarnStream_writeShort(s, static_cast<zarn_short>(static_cast<zarn_ushort>(len)));
    if (st == ZARN_OK) st = _zarnStream_setPosition(s, end);
    m->headersSize = len;
    return st;
}

zarn_status writePair(MsgPOF* pof, void* closure) {
    auto* s = static_cast<Stream*>(closure);
    const zarn_status st = _zarnStream_writeString(s, pof->name);
    return st == ZARN_OK ? _zarnStream_writeObject(s, pof) : st;
}

zarn_status writeProperties(Msg* m, Stream* s) {
    // An empty map writes no section at all, so a reader keeps propsOffset 0 and never lifts
    // properties.
    if (_zarnMsgPOFMap_count(m->props) == 0) return ZARN_OK;
    zarn_status st = _zarnStream_writeByte(s, tagCode(SectionTag::kProperties));
    const zarn_int lenPos = _zarnStream_getPosition(s);
    if (st == ZARN_OK) st = _zarnStream_skipWrite(s, 4);
    if (st == ZARN_OK) st = _zarnMsgPOFMap_forEach(m->props, writePair, s);
    if (st == ZARN_OK) {
        // Content size, excluding the 4-byte length field. It is recorded on the message and
        // patched into the placeholder.
        m->propsSize = _zarnStream_getPosition(s) - lenPos - 4;
        st = _zarnStream_writeIntAt(s, lenPos, m->propsSize);
    }
    if (st != ZARN_OK) _zarnLocalErrorString_Write("_writeProperties", "%s", zarnStatus_GetText(st));
    return st;
}

zarn_status writeBodySection(Msg* m, Stream* s, bool compress, zarn_int markerPos) {
    // The tag's position is kept so that an empty body can be taken back as a whole.
    const zarn_int tagPos = _zarnStream_getPosition(s);
    zarn_status st = _zarnStream_writeByte(s, tagCode(SectionTag::kBody));
    const zarn_int lenPos = _zarnStream_getPosition(s);
    if (st == ZARN_OK) st = _zarnStream_skipWrite(s, 4);
    bool isCompressed = false;
    if (st == ZARN_OK) st = _zarnMsg_writeBody(m, s, compress, &isCompressed);
    if (st != ZARN_OK) return st;
    const zarn_int end = _zarnStream_getPosition(s);
    // Compression was asked for and a marker was written, but the body kind wrote plain bytes, so
    // the marker is set to 0 and the reader will not inflate.
    if (compress && !isCompressed && markerPos > 0) {
        st = _zarnStream_setPosition(s, markerPos);
        if (st == ZARN_OK) st = _zarnStream_writeByte(s, 0);
        if (st == ZARN_OK) st = _zarnStream_setPosition(s, end);
        if (st != ZARN_OK) return st;
    }
    const zarn_int len = end - lenPos - 4;
    // A non-empty body gets its length patched in. An empty one rewinds to the tag, so the section
    // is not kept in the frame.
    if (len > 0) {
        m->bodySize = len;
        return _zarnStream_writeIntAt(s, lenPos, len);
    }
    return _zarnStream_setPosition(s, tagPos);
}

// ---- reading -----------------------------------------------------------------------------------

zarn_status corrupted(zarn_status s) {
    // Records the generic text under the read's name. The status is passed through.
    _zarnLocalErrorString_Write("_zarnMsg_read", "%s", kCorruptedText);
    return s;
}

zarn_status headersCorrupted() {
    _zarnLocalErrorString_Write("_readHeaders", "%s", "Corrupted message headers");
    return ZARN_EXCEPTION;
}

// A counted string of the header section; a wire reference sets its bit.
zarn_status readHeaderString(Msg* m, Stream* h, char*& field, zarn_ubyte bit) {
    // A value that comes back as a reference points into the parser's data, which is the kept
    // header copy. The field's bit records that, so the string is not freed.
    char* value = nullptr;
    zarn_bool wireRef = ZARN_FALSE;
    const zarn_status s = _zarnStream_readString(h, &value, ZARN_FALSE, &wireRef);
    if (s != ZARN_OK) return s;
    // The previous value, owned or referenced, goes before the new one is stored.
    freeHeaderString(m, field, bit);
    field = value;
    if (wireRef && value != nullptr) m->headersWireFlags = static_cast<zarn_ubyte>(m->headersWireFlags | bit);
    return ZARN_OK;
}

zarn_status readTaggedField(Msg* m, Stream* h, zarn_ubyte tag) {
    zarn_status s = ZARN_OK;
    switch (tag) {
        case kFieldTimestamp: return _zarnStream_readLong(h, &m->JMSTimestamp);
        case kFieldReplyTo: {
            Destination* d = nullptr;
            s = _zarnStream_readDestination(h, &d, ZARN_TRUE);
            if (s != ZARN_OK) return s;
            // Same bit as _zarnMsg_setReplyTo, so a handle the message registered for the old
            // reply-to goes with it.
            dropDestination(m, m->JMSReplyTo, 0x02);
            m->JMSReplyTo = d;
            return ZARN_OK;
        }
        case kFieldType: return readHeaderString(m, h, m->JMSType, kWireType);
        case kFieldMessageID: return readHeaderString(m, h, m->JMSMessageID, kWireMessageID);
        case kFieldCorrelationID: return readHeaderString(m, h, m->JMSCorrelationID, kWireCorrelationID);
        case kFieldEncoding: return readHeaderString(m, h, m->encoding, kWireEncoding);
        case kFieldCompressed: {
            zarn_ubyte b = 0;
            s = _zarnStream_readUnsignedByte(h, &b);
            // Only the value 1 marks the body as compressed; any other value clears it.
            if (s == ZARN_OK) m->compressed = b == 1;
            return s;
        }
        case kFieldDeliveryTime: return _zarnStream_readTypedLong(h, &m->JMSDeliveryTime);
        case kFieldDeliveryCount: {
            zarn_long v = 0;
            s = _zarnStream_readTypedLong(h, &v);
            // Keeps the larger of the two counts. For example, a redelivery byte 1 gives a count
            // of 2, and a field value of 3 raises it to 4.
            if (s == ZARN_OK && v + 1 > m->deliveryCount) m->deliveryCount = static_cast<zarn_int>(v + 1);
            return s;
        }
        // An unknown tag is skipped as one typed object, so fields this reader does not know do
        // not stop the parse.
        default: return _zarnStream_skipObject(h);
    }
}

// Section 22 at `offset` (just after the tag), parsed from the kept header copy so that strings
// may point into it. *end receives the section end.
zarn_status readHeaderSection(Msg* m, Stream* headersParser, zarn_int offset, zarn_int* end) {
    StreamHolder h;
    // wireHeaders is a copy of the frame's start, so frame offsets are valid in it, and strings
    // read here may point into a copy that outlives the frame.
    zarn_status s = h.parser(headersParser, m->wireHeaders, m->wireHeadersSize);
    if (s == ZARN_OK) s = _zarnStream_setPosition(h.get(), offset);
    // An offset past the kept copy reads as end of data rather than as a short section.
    if (s == ZARN_OK && offset > m->wireHeadersSize) s = ZARN_MSG_EOF;
    zarn_ushort len = 0;
    if (s == ZARN_OK) s = _zarnStream_readUnsignedShort(h.get(), &len);
    if (s != ZARN_OK) return s;
    m->headersSize = len;
    // The section ends 2 bytes after `offset`, because of the length field, plus the content
    // length.
    const zarn_int sectionEnd = offset + 2 + len;
    zarn_byte priority = 0;
    zarn_byte mode = 0;
    zarn_ubyte redelivery = 0;
    Destination* dest = nullptr;
    s = _zarnStream_readByte(h.get(), &priority);
    if (s == ZARN_OK) s = _zarnStream_readByte(h.get(), &mode);
    if (s == ZARN_OK) s = _zarnStream_readUnsignedByte(h.get(), &redelivery);
    if (s == ZARN_OK) s = _zarnStream_readVarLong(h.get(), &m->sessid);
    if (s == ZARN_OK) s = _zarnStream_readDestination(h.get(), &dest, ZARN_FALSE);
    // Nothing is stored until priority, mode, redelivery, session number and destination have all
    // been read, so a cut-off section leaves those fields as they were.
    if (s != ZARN_OK) return s;
    dropDestination(m, m->JMSDestination, 0x01);
    m->JMSDestination = dest;
    s = _zarnStream_readVarLong(h.get(), &m->JMSExpiration);
    if (s != ZARN_OK) return s;
    m->JMSPriority = priority;
    m->JMSDeliveryMode = mode;
    // A redelivery byte of 0 gives a delivery count of 1 and redelivered false; any non-zero value
    // means redelivered.
    m->deliveryCount = redelivery + 1;
    m->JMSRedelivered = redelivery != 0;
    // The fixed fields alone ran past the declared length.
    if (_zarnStream_getPosition(h.get()) > sectionEnd) return headersCorrupted();
    while (_zarnStream_getPosition(h.get()) < sectionEnd) {
        zarn_ubyte tag = 0;
        s = _zarnStream_readUnsignedByte(h.get(), &tag);
        if (s == ZARN_OK) s = readTaggedField(m, h.get(), tag);
        if (s != ZARN_OK) return s;
    }
    // The last tagged field ran past the section's end.
    if (_zarnStream_getPosition(h.get()) != sectionEnd) return headersCorrupted();
    *end = sectionEnd;
    return ZARN_OK;
}

// Splits the frame: the copy of everything up to the end of the header and property sections,
// and the copy of the body section (its length and content). Sections are found by walking their
// tags, so a frame whose sections come in another order still keeps its headers and properties.
zarn_status splitFrame(Msg* m, const zarn_ubyte* bytes, Stream* w) {
    zarn_int skipped = 0;
    // Moves past the frame header, then past the kind byte and the 4-byte response id that
    // _zarnMsg_write puts after it.
    _zarnStream_skipHeader(w, &skipped);
    _zarnStream_skip(w, 5);
    // When the frame has no header or property section, only the frame header, kind and response
    // id are kept.
    zarn_int headersEnd = _zarnStream_getPosition(w);
    zarn_int bodyLenPos = -1;
    zarn_int bodyLen = 0;
    bool walking = true;
    while (walking && _zarnStream_getRemaining(w) > 0) {
        zarn_ubyte tag = 0;
        zarn_int len = 0;
        if (_zarnStream_readUnsignedByte(w, &tag) != ZARN_OK) break;
        switch (tag) {
            case tagCode(SectionTag::kHeader):
                // headersEnd follows the last header or property section seen, so the kept copy
                // reaches over any section between them.
                walking = _zarnStream_skipLength(w, 2, &len) == ZARN_OK;
                headersEnd = _zarnStream_getPosition(w);
                break;
            case tagCode(SectionTag::kProperties):
                walking = _zarnStream_skipLength(w, 4, &len) == ZARN_OK;
                headersEnd = _zarnStream_getPosition(w);
                break;
            case tagCode(SectionTag::kBody): {
                const zarn_int lenPos = _zarnStream_getPosition(w);
                walking = _zarnStream_readInt(w, &bodyLen) == ZARN_OK;
                // A cut-off second body section must not pair its position with the first's length.
                bodyLenPos = walking ? lenPos : -1;
                if (walking) {
                    // A body claiming more than the frame holds keeps what there is.
                    if (bodyLen > _zarnStream_getRemaining(w)) bodyLen = _zarnStream_getRemaining(w);
                    if (bodyLen < 0) bodyLen = 0;
                    _zarnStream_skip(w, bodyLen);
                }
                break;
            }
            // Consumer lists carry a 2-byte length; a sequence section is one var-long. Both are
            // skipped.
            case tagCode(SectionTag::kConsumerList): walking = _zarnStream_skipLength(w, 2, &len) == ZARN_OK; break;
            case tagCode(SectionTag::kSequence): {
                zarn_long seq = 0;
                walking = _zarnStream_readVarLong(w, &seq) == ZARN_OK;
                break;
            }
            default: {
                zarn_long n = 0;
                // Other sections carry a var-long length that may be -1, meaning no content, and
                // must fit in what is left. A length out of range ends the walk.
                walking = _zarnStream_readVarLong(w, &n) == ZARN_OK && n >= -1 && n <= _zarnStream_getRemaining(w);
                if (walking && n > 0) _zarnStream_skip(w, static_cast<zarn_int>(n));
                break;
            }
        }
    }
    // Made even when the walk stopped early. readSections, run afterwards, reports a corrupt
    // frame.
    m->wireHeaders = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(headersEnd)));
    if (m->wireHeaders == nullptr) return ZARN_NO_MEMORY;
    std::memcpy(m->wireHeaders, bytes, static_cast<size_t>(headersEnd));
    m->wireHeadersSize = headersEnd;
    // The body copy starts with its 4-byte length, so a parser over it is positioned where the
    // body kinds expect the length.
    if (bodyLenPos >= 0 && bodyLen > 0) {
        m->wireBody = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(bodyLen) + 4));
        if (m->wireBody == nullptr) return ZARN_NO_MEMORY;
        std::memcpy(m->wireBody, bytes + bodyLenPos, static_cast<size_t>(bodyLen) + 4);
        // The kept copy says what was kept, should the frame have claimed more.
        writeBE32(m->wireBody, static_cast<zarn_uint>(bodyLen));
        m->wireBodySize = bodyLen + 4;
    }
    return ZARN_OK;
}

zarn_status readSections(Msg* m, Stream* w, Stream* headersParser) {
    // The second pass: the header section is parsed at once, while properties and body only have
    // their offsets and sizes recorded for lifting later.
    zarn_status s = ZARN_OK;
    while (s == ZARN_OK) {
        const zarn_int pos = _zarnStream_getPosition(w);
        // Stops at the frame's end, with totalSize already bounded by the frame length.
        if (pos < 1 || pos >= m->totalSize) break;
        zarn_ubyte tag = 0;
        s = _zarnStream_readUnsignedByte(w, &tag);
        if (s != ZARN_OK) break;
        zarn_int skipped = 0;
        switch (tag) {
            case tagCode(SectionTag::kHeader): {
                zarn_int end = 0;
                // The header parser runs on the kept copy, so the frame parser is moved to the
                // section's end afterwards.
                s = readHeaderSection(m, headersParser, _zarnStream_getPosition(w), &end);
                if (s == ZARN_OK) s = _zarnStream_setPosition(w, end);
                break;
            }
            case tagCode(SectionTag::kProperties):
                // The offset of the 4-byte length, which readPropertyPairs reads again from the
                // header copy. An offset of 0 means no property section.
                m->propsOffset = _zarnStream_getPosition(w);
                s = _zarnStream_readInt(w, &m->propsSize);
                // A negative length is corrupt. The body section below follows the same rule.
                if (s == ZARN_OK && m->propsSize < 0) s = ZARN_EXCEPTION;
                if (s == ZARN_OK) _zarnStream_skip(w, m->propsSize);
                break;
            case tagCode(SectionTag::kBody):
                // Non-zero only when there is a body. The body is parsed later from wireBody,
                // where its length sits at position 0.
                m->bodyOffset = _zarnStream_getPosition(w);
                s = _zarnStream_readInt(w, &m->bodySize);
                if (s == ZARN_OK && m->bodySize < 0) s = ZARN_EXCEPTION;
                if (s == ZARN_OK) _zarnStream_skip(w, m->bodySize);
                break;
            case tagCode(SectionTag::kConsumerList): s = _zarnStream_skipLength(w, 2, &skipped); break;
            case tagCode(SectionTag::kSequence): s = _zarnStream_readVarLong(w, &m->sequenceID); break;
            default: {
                zarn_long len = 0;
                s = _zarnStream_readVarLong(w, &len);
                // A length of -1 marks a section without content.
                if (s != ZARN_OK || len == -1) break;
                if (len < 0 || len > _zarnStream_getRemaining(w)) {
                    s = ZARN_EXCEPTION;
                    break;
                }
                _zarnStream_skip(w, static_cast<zarn_int>(len));
                break;
            }
        }
    }
    // Any failure in the walk becomes the generic corruption text with its original status.
    return s == ZARN_OK ? ZARN_OK : corrupted(s);
}

// Records read but not yet in a map; destroyed with the holder when parsing fails. A typical
// property section fits the inline slots.
class PofBatch {
public:
    PofBatch() = default;
    PofBatch(const PofBatch&) = delete;
    PofBatch& operator=(const PofBatch&) = delete;
    ~PofBatch() {
        // Records still held when parsing stops are destroyed here. release() empties the batch
        // after they are handed on.
        for (zarn_int i = 0; i < count_; ++i) _zarnMsgPOF_destroyEx(data()[i]);
    }
    // May throw std::bad_alloc, the record then not taken.
    void push(MsgPOF* pof) {
        // The first 32 records use the inline slots. The 33rd copies those 32 into the vector and
        // adds itself, and from then on only the vector grows.
        if (count_ < kInline) {
            inline_[static_cast<size_t>(count_)] = pof;
        } else {
            if (count_ == kInline) more_.assign(inline_.begin(), inline_.end());
            more_.push_back(pof);
        }
        ++count_;
    }
    // Points at whichever storage holds the records, always in the order they were read.
    MsgPOF** data() { return count_ > kInline ? more_.data() : inline_.data(); }
    zarn_int size() const { return count_; }
    // The records now belong to someone else.
    void release() { count_ = 0; }

private:
    static constexpr zarn_int kInline = 32;
    std::array<MsgPOF*, kInline> inline_{};
    std::vector<MsgPOF*> more_;
    zarn_int count_ = 0;
};

// Counts the terminator, like the nameLen compared with it.
constexpr auto kDeliveryCountNameLen =
    static_cast<zarn_int>(std::char_traits<char>::length(kDeliveryCountPropName)) + 1;

zarn_status propertiesCorrupted() {
    _zarnLocalErrorString_Write("_readProperties", "%s", "Corrupted message properties");
    return ZARN_EXCEPTION;
}

zarn_status readPropertyPairs(Msg* m) {
    StreamHolder p;
    // Always a parser of its own over the kept header copy, since properties may be lifted long
    // after the read's parsers were given back.
    zarn_status s = p.parser(nullptr, m->wireHeaders, m->wireHeadersSize);
    if (s != ZARN_OK) return s;
    Stream* h = p.get();
    zarn_int len = 0;
    // An offset past the copy, or a length that cannot be read, is corruption.
    if (m->propsOffset > m->wireHeadersSize || _zarnStream_setPosition(h, m->propsOffset) != ZARN_OK ||
        _zarnStream_readInt(h, &len) != ZARN_OK) {
        return propertiesCorrupted();
    }
    // An empty section adds nothing, and props stays as it is, possibly null.
    if (len == 0) return ZARN_OK;
    // Checked before it is added: a hostile length near the limit must not overflow the sum.
    if (len < 0 || len > m->wireHeadersSize - _zarnStream_getPosition(h)) return propertiesCorrupted();
    const zarn_int end = _zarnStream_getPosition(h) + len;
    PofRecordSource source;
    PofBatch batch;
    while (_zarnStream_getPosition(h) < end) {
        char* name = nullptr;
        zarn_bool nameRef = ZARN_FALSE;
        s = _zarnStream_readString(h, &name, ZARN_FALSE, &nameRef);
        // A pair without a name is corruption.
        if (s != ZARN_OK || name == nullptr) return propertiesCorrupted();
        // The text's own length: a hostile name may hold zeros before its last byte.
        const auto nameLen = static_cast<zarn_int>(std::strlen(name)) + 1;
        MsgPOF* pof = nullptr;
        // Each value that points into the header copy adds to propsRefWireCount, which keeps that
        // copy alive in _zarnMsg_checkCache.
        s = _zarnStream_readObjectFrom(h, &pof, name, nameLen, nameRef, &m->propsRefWireCount, &source);
        if (s != ZARN_OK) {
            // An owned name is freed here. A referenced one belongs to the header copy.
            if (!nameRef) memFree(name);
            return propertiesCorrupted();
        }
        // Both length and bytes must match: a name with a zero inside it is already cut by strlen
        // and so cannot match by accident.
        if (nameLen == kDeliveryCountNameLen && std::memcmp(name, kDeliveryCountPropName, kDeliveryCountNameLen) == 0) {
            // The library answers this one from the header's delivery count.
            m->propsRefWireCount -= _zarnMsgPOF_wireRefCount(pof);
            _zarnMsgPOF_destroyEx(pof);
            continue;
        }
        try {
            batch.push(pof);
        } catch (const std::bad_alloc&) {
            m->propsRefWireCount -= _zarnMsgPOF_wireRefCount(pof);
            _zarnMsgPOF_destroyEx(pof);
            return ZARN_NO_MEMORY;
        }
    }
    // The last value ran past the section's end.
    if (_zarnStream_getPosition(h) != end) return propertiesCorrupted();
    // The map takes every record, also on failure, so the batch gives them up unconditionally.
    s = _zarnMsgPOFMap_putInWireOrder(&m->props, batch.data(), batch.size(), m, &m->propsRefWireCount);
    batch.release();
    return s;
}

}  // namespace

// ==== record ======================================================================================

bool _zarnMsg_isValid(const Msg* message) { return message != nullptr && message->fingerprint == kMsgFingerprint; }

// The release store pairs with the acquire load in hooks().
void _zarnMsg_setSessionHooks(const MsgSessionHooks* h) { gSessionHooks.store(h, std::memory_order_release); }

zarn_status _zarnMsg_createEx(Msg** msgP, zarn_bool calledFromOpen) {
    // A null output is refused before any set-up or allocation.
    if (msgP == nullptr) return ZARN_INVALID_ARG;
    // Any program that makes messages gets the codec's part of set-up (pools, wire-reference
    // switch), also when nothing else of the codec's set-up code is linked in.
    static const zarn_status codecJoined [[maybe_unused]] = _zarnCodec_registerLibraryHooks();
    // The open library needs no set-up: skip its global lock on every message.
    if (!calledFromOpen && !_zarn_isOpen()) {
        // Runs the library's set-up when it is not open yet; a failure there makes no message.
        const zarn_status s = _zarn_Allocate();
        if (s != ZARN_OK) return s;
    }
    Msg* m = allocMsg();
    if (m == nullptr) return ZARN_NO_MEMORY;
    // Until the fingerprint is set, _zarnMsg_isValid refuses the record.
    m->fingerprint = kMsgFingerprint;
    m->type = typeCode(MsgType::kDataMsg);
    m->JMSDeliveryMode = ZARN_PERSISTENT;
    m->JMSPriority = 4;
    // A new message has nothing on the wire, so properties and body count as lifted already.
    m->propsLifted = true;
    m->bodyLifted = true;
    // The creator holds the first reference; _zarnMsg_destroy gives it back.
    m->refs.store(1);
    m->linkType = -1;
    // A message made while the library is being opened gets no cmid.
    if (!calledFromOpen) m->cmid = _zarn_nextCmid();
    *msgP = m;
    return ZARN_OK;
}

zarn_status _zarnMsg_createWithType(Msg** msgP, zarn_int type) {
    zarn_status s = _zarnMsg_createEx(msgP, ZARN_FALSE);
    if (s != ZARN_OK) return s;
    (*msgP)->type = type;
    // The type is set first, so the body kind's init runs for its own member of the body union.
    bodyInit(*msgP);
    return ZARN_OK;
}

zarn_status _zarnMsg_createWithTypeRidPriority(Msg** msgP, zarn_int type, zarn_int responseID, zarn_int priority) {
    const zarn_status s = _zarnMsg_createWithType(msgP, type);
    if (s != ZARN_OK) return s;
    (*msgP)->responseID = responseID;
    (*msgP)->JMSPriority = priority;
    return ZARN_OK;
}

zarn_status _zarnMsg_createWithSession(Msg** msgP, Session* session) {
    return _zarnMsg_createWithSessionType(msgP, session, typeCode(MsgType::kDataMsg));
}

zarn_status _zarnMsg_createWithSessionType(Msg** msgP, Session* session, zarn_int type) {
    const zarn_status s = _zarnMsg_createWithType(msgP, type);
    if (s != ZARN_OK) return s;
    // The session is retained by the message, as _zarnMsg_setSession does for any session.
    return _zarnMsg_setSession(*msgP, session);
}

zarn_status _zarnMsg_setSession(Msg* message, Session* session) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    // Retaining before releasing keeps the session alive when the same one is set again. A null
    // session only releases the old one.
    retainSession(session);
    releaseSession(message->session);
    message->session = session;
    return ZARN_OK;
}

zarn_status _zarnMsg_setConsumer(Msg* message, MsgConsumer* consumer) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    const MsgSessionHooks* h = hooks();
    // Consumers follow the same order as sessions: the new one retained, then the old one
    // released.
    if (consumer != nullptr && h != nullptr && h->retainConsumer != nullptr) h->retainConsumer(consumer);
    if (message->consumer != nullptr && h != nullptr && h->releaseConsumer != nullptr) {
        h->releaseConsumer(message->consumer);
    }
    message->consumer = consumer;
    return ZARN_OK;
}

zarn_status _zarnMsg_retain(Msg* message) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    // Each retain needs its own _zarnMsg_destroy.
    message->refs.fetch_add(1);
    return ZARN_OK;
}

zarn_status _zarnMsg_destroy(Msg* m) {
    if (!_zarnMsg_isValid(m)) return ZARN_INVALID_MSG;
    // fetch_sub returns the previous count, so only the call that takes it from 1 to 0 goes on to
    // tear down.
    if (m->refs.fetch_sub(1) != 1) return ZARN_OK;
    // Header strings go first. Those pointing into wireHeaders are not freed, and the copy itself
    // goes further down.
    freeHeaderString(m, m->JMSMessageID, kWireMessageID);
    freeHeaderString(m, m->JMSCorrelationID, kWireCorrelationID);
    freeHeaderString(m, m->JMSType, kWireType);
    freeHeaderString(m, m->encoding, kWireEncoding);
    dropDestination(m, m->JMSDestination, 0x01);
    dropDestination(m, m->JMSReplyTo, 0x02);
    m->lastNamed = nullptr;
    // Property records may point into wireHeaders and body state into wireBody, so both go before
    // the wire copies are freed.
    _zarnMsgPOFMap_destroy(m->props);
    m->props = nullptr;
    _zarnMsgPOF_destroyEx(m->deliveryCountProp);
    m->deliveryCountProp = nullptr;
    bodyDestroy(m);
    memFree(m->asBytes);
    memFree(m->wireBody);
    memFree(m->wireHeaders);
    const MsgSessionHooks* h = hooks();
    if (m->consumer != nullptr && h != nullptr && h->releaseConsumer != nullptr) h->releaseConsumer(m->consumer);
    releaseSession(m->session);
    // Set before the record goes back, so a pooled chunk reads as dead until allocMsg reuses it.
    m->fingerprint = 0;
    freeMsg(m);
    return ZARN_OK;
}

zarn_status _zarnMsg_setDestination(Msg* message, Destination* dest) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    // Destination bit 0x01 and reply-to bit 0x02 are the same ones used by the readers and by the
    // public handle getters.
    return storeDestination(message, message->JMSDestination, 0x01, dest);
}

zarn_status _zarnMsg_setReplyTo(Msg* message, Destination* dest) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    return storeDestination(message, message->JMSReplyTo, 0x02, dest);
}

zarn_status _zarnMsg_createPool(zarn_int poolSize, zarn_int maxBlocks) {
    // A pool that exists already is kept, and the sizes given are ignored.
    if (gMsgPool.load(std::memory_order_acquire) != nullptr) return ZARN_OK;
    // Non-positive arguments pick the defaults: 100 chunks, and 0 for the block limit.
    Pool* pool = _zarnPool_Create(static_cast<zarn_uint>(poolSize > 0 ? poolSize : 100),
                                  static_cast<zarn_uint>(maxBlocks > 0 ? maxBlocks : 0), sizeof(Msg),
                                  offsetof(Msg, block), constructMsgChunk, destroyMsgChunk, ZARN_TRUE, ZARN_FALSE);
    if (pool == nullptr) return ZARN_NO_MEMORY;
    Pool* expected = nullptr;
    // When another thread installed a pool first, the one just made is destroyed and the call
    // still succeeds.
    if (!gMsgPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel)) _zarnPool_Destroy(pool);
    return ZARN_OK;
}

// Records still in use return to their own block's pool when freed, as freeMsg relies on.
void _zarnMsg_destroyPool() { _zarnPool_Destroy(gMsgPool.exchange(nullptr, std::memory_order_acq_rel)); }

// ==== property map ================================================================================

namespace {

// A map whose table has `slots` slots (a power of two) and room for `entries` keys set aside
// (see hashInitWithEntries), or null.
MsgPOFMap* newMap(zarn_uint slots, zarn_uint entries) {
    auto* m = new (std::nothrow) MsgPOFMap();
    if (m == nullptr) return nullptr;
    // A table that cannot be set up takes the map with it, and the caller sees null.
    if (hashInitWithEntries(&m->table.table, slots, entries) != ZARN_OK) {
        delete m;
        return nullptr;
    }
    // The map's hash pointer refers to its own table.
    m->hash = &m->table;
    return m;
}

// Puts a named record in; the table's key is the name with its terminator, whose length the
// record keeps (nameLen), which spares measuring it again. An unnamed record is refused (the
// table itself would take a null key).
zarn_status setByName(MsgPOFMap* map, MsgPOF* pof, void** existing) {
    // A record without a name is refused, and the caller then drops it.
    if (pof->name == nullptr) return ZARN_INVALID_ARG;
    const auto keyLen = static_cast<zarn_uint>(pof->nameLen > 0 ? pof->nameLen : 0);
    return _zarnHash_SetExReal(&map->hash->table, pof->name, keyLen, 0, ZARN_FALSE, pof, existing, nullptr, 0);
}

}  // namespace

zarn_status _zarnMsgPOFMap_create(MsgPOFMap** map) {
    if (map == nullptr) return ZARN_INVALID_ARG;
    // Every map starts with 8 slots and no entries set aside.
    MsgPOFMap* m = newMap(8, 0);
    if (m == nullptr) return ZARN_NO_MEMORY;
    *map = m;
    return ZARN_OK;
}

void _zarnMsgPOFMap_clear(MsgPOFMap* map) {
    if (map == nullptr) return;
    StrHashIterator it;
    // Entries are removed while walking, each record destroyed after its entry goes. The map stays
    // usable and empty.
    _zarnStrHash_IteratorInit(map->hash, &it);
    void* item = nullptr;
    while (_zarnStrHash_Next(&it, nullptr, &item)) {
        _zarnStrHash_RemoveCurrent(&it);
        _zarnMsgPOF_destroyEx(static_cast<MsgPOF*>(item));
    }
}

void _zarnMsgPOFMap_destroy(MsgPOFMap* map) {
    if (map == nullptr) return;
    // Records and entries go in one walk; the table never reads the keys (the records' names)
    // while being destroyed.
    hashReleaseInPlace(&map->table.table, [](void* item) { _zarnMsgPOF_destroyEx(static_cast<MsgPOF*>(item)); });
    delete map;
}

zarn_status _zarnMsgPOFMap_put(MsgPOFMap* map, MsgPOF* pof) {
    if (map == nullptr || pof == nullptr || pof->name == nullptr) return ZARN_INVALID_ARG;
    void* existing = nullptr;
    // A record under the same name is replaced. Putting the record that is already stored does not
    // destroy it.
    const zarn_status s = _zarnStrHash_SetEx(map->hash, pof->name, ZARN_FALSE, pof, &existing);
    if (s != ZARN_OK) return s;
    if (existing != nullptr && existing != pof) _zarnMsgPOF_destroyEx(static_cast<MsgPOF*>(existing));
    return ZARN_OK;
}

zarn_status _zarnMsgPOFMap_putEx(MsgPOFMap* map, MsgPOF* pof, Msg* message, zarn_int* wireRefCount) {
    if (map == nullptr || pof == nullptr || pof->name == nullptr) return ZARN_INVALID_ARG;
    void* existing = nullptr;
    const zarn_status s = _zarnStrHash_SetEx(map->hash, pof->name, ZARN_FALSE, pof, &existing);
    if (s != ZARN_OK) return s;
    // The replaced record's wire references leave the count, and the cache check may then free a
    // wire copy that has no users left.
    if (existing != nullptr && existing != pof) {
        auto* old = static_cast<MsgPOF*>(existing);
        if (wireRefCount != nullptr) *wireRefCount -= _zarnMsgPOF_wireRefCount(old);
        _zarnMsgPOF_destroyEx(old);
        if (_zarnMsg_isValid(message)) _zarnMsg_checkCache(message);
    }
    return ZARN_OK;
}

zarn_status _zarnMsgPOFMap_putInWireOrder(MsgPOFMap** map, MsgPOF** records, zarn_int count, Msg* message,
                                          zarn_int* wireRefCount) {
    // Refused arguments return before any record is taken.
    if (map == nullptr || (records == nullptr && count > 0) || count < 0) return ZARN_INVALID_ARG;
    const auto dropRecord = [&](MsgPOF* pof) {
        if (wireRefCount != nullptr) *wireRefCount -= _zarnMsgPOF_wireRefCount(pof);
        _zarnMsgPOF_destroyEx(pof);
    };
    if (*map == nullptr) {
        // A received map starts as every map does (8 slots, growing as keys arrive), so its
        // iteration order is the one a map filled in this order has; only its entries are set
        // aside in one allocation.
        MsgPOFMap* made = newMap(8, static_cast<zarn_uint>(count));
        if (made == nullptr) {
            // Without a map the records cannot be kept, so all of them are dropped and their
            // references leave the count.
            for (zarn_int i = 0; i < count; ++i) dropRecord(records[i]);
            return ZARN_NO_MEMORY;
        }
        *map = made;
    }
    // Pairs go in as they were read; a name that comes again replaces the earlier record.
    zarn_status result = ZARN_OK;
    for (zarn_int i = 0; i < count; ++i) {
        MsgPOF* pof = records[i];
        // The slot is cleared as its record is taken, so no record is owned twice.
        records[i] = nullptr;
        // After the first failure the remaining records are dropped rather than put in. The first
        // failure's status is returned.
        if (result != ZARN_OK) {
            dropRecord(pof);
            continue;
        }
        void* existing = nullptr;
        const zarn_status s = setByName(*map, pof, &existing);
        if (s != ZARN_OK) {
            dropRecord(pof);
            result = s;
        } else if (existing != nullptr && existing != pof) {
            dropRecord(static_cast<MsgPOF*>(existing));
        }
    }
    // One cache check after all records are in, not one per record.
    if (_zarnMsg_isValid(message)) _zarnMsg_checkCache(message);
    return result;
}

zarn_status _zarnMsgPOFMap_get(const MsgPOFMap* map, const char* name, MsgPOF** pof) {
    if (pof == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    // A null map simply has no entries.
    if (map == nullptr) return ZARN_NOT_FOUND;
    auto* found = static_cast<MsgPOF*>(_zarnStrHash_Get(map->hash, name));
    if (found == nullptr) return ZARN_NOT_FOUND;
    *pof = found;
    return ZARN_OK;
}

zarn_status _zarnMsgPOFMap_remove(MsgPOFMap* map, const char* name, MsgPOF** pof) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    if (map == nullptr) return ZARN_NOT_FOUND;
    void* existing = nullptr;
    const zarn_status s = _zarnStrHash_RemoveEx(map->hash, name, &existing);
    if (s != ZARN_OK) return s;
    // With an output the record goes to the caller, who then owns it. Without one it is destroyed.
    if (pof != nullptr) {
        *pof = static_cast<MsgPOF*>(existing);
    } else {
        _zarnMsgPOF_destroyEx(static_cast<MsgPOF*>(existing));
    }
    return ZARN_OK;
}

zarn_int _zarnMsgPOFMap_count(const MsgPOFMap* map) {
    // A null map counts 0 entries.
    return map != nullptr ? static_cast<zarn_int>(_zarnStrHash_Count(map->hash)) : 0;
}

zarn_status _zarnMsgPOFMap_forEach(const MsgPOFMap* map, MsgPOFVisitor fn, void* closure) {
    if (map == nullptr) return ZARN_OK;
    StrHashIterator it;
    _zarnStrHash_IteratorInit(map->hash, &it);
    void* item = nullptr;
    while (_zarnStrHash_Next(&it, nullptr, &item)) {
        // Stops at the first visitor status other than ZARN_OK and returns it.
        const zarn_status s = fn(static_cast<MsgPOF*>(item), closure);
        if (s != ZARN_OK) return s;
    }
    return ZARN_OK;
}

zarn_status _zarnMsgEnum_create(zarnMsgEnum* enumeration, Msg* message, const MsgPOFMap* map) {
    if (enumeration == nullptr) return ZARN_INVALID_ARG;
    // Reuses the thread's spare when there is one, and resets it entirely before use.
    MsgEnum* e = tSpareEnum != nullptr ? tSpareEnum.release() : new (std::nothrow) MsgEnum();
    if (e == nullptr) return ZARN_NO_MEMORY;
    *e = MsgEnum{};
    e->msg = message;
    // A null map makes an enumeration that yields no names.
    e->initialized = map != nullptr;
    if (map != nullptr) _zarnStrHash_IteratorInit(map->hash, &e->iter);
    *enumeration = reinterpret_cast<zarnMsgEnum>(e);
    return ZARN_OK;
}

// ==== properties ==================================================================================

zarn_status _zarnMsg_liftProperties(Msg* m) {
    if (!_zarnMsg_isValid(m)) return ZARN_INVALID_MSG;
    if (m->propsLifted) return ZARN_OK;
    // Set before reading, so the cache check made while the pairs go into the map already sees the
    // properties as lifted.
    m->propsLifted = true;
    zarn_status s = ZARN_OK;
    // propsOffset 0 means the frame had no property section, and there is nothing to read.
    if (m->wireHeaders != nullptr && m->propsOffset != 0) s = readPropertyPairs(m);
    if (s != ZARN_OK) {
        // Nothing half-read stays behind, so the next access starts over.
        m->lastNamed = nullptr;
        // Records already taken are destroyed, and the flag is reset, so a later access reads the
        // section again.
        _zarnMsgPOFMap_clear(m->props);
        m->propsRefWireCount = 0;
        m->propsLifted = false;
        return s;
    }
    _zarnMsg_checkCache(m);
    return ZARN_OK;
}

zarn_status _zarnMsg_getProperties(Msg* message, MsgPOFMap** props) {
    // The map handed out may be null when the message has no properties.
    if (props == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = _zarnMsg_liftProperties(message);
    if (s != ZARN_OK) return s;
    *props = message->props;
    return ZARN_OK;
}

zarn_status _zarnMsg_getProperty(Msg* message, const char* name, MsgPOF** pof) {
    if (name == nullptr || pof == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = _zarnMsg_liftProperties(message);
    if (s != ZARN_OK) return s;
    // Compared by address: a caller that passes back the name pointer handed out by
    // zarnMsgEnum_GetNextName skips the lookup.
    if (message->lastNamed != nullptr && message->lastNamed->name == name) {
        *pof = message->lastNamed;
        return ZARN_OK;
    }
    if (_zarnMsgPOFMap_get(message->props, name, pof) == ZARN_OK) return ZARN_OK;
    // The delivery count answers only on messages that were read and have no real property of that
    // name. readPropertyPairs drops any received one.
    if (message->hasDeliveryCountProp && std::strcmp(name, kDeliveryCountPropName) == 0) {
        return deliveryCountRecord(message, pof);
    }
    return ZARN_NOT_FOUND;
}

zarn_status _zarnMsg_setProperty(Msg* message, MsgPOF* pof) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    if (pof == nullptr || !validName(pof->name)) return ZARN_INVALID_ARG;
    zarn_status s = _zarnMsg_liftProperties(message);
    if (s != ZARN_OK) return s;
    // Received properties stay read-only until zarnMsg_MakeWriteable or zarnMsg_ClearProperties.
    if (message->propsReadOnly) return ZARN_MSG_NOT_WRITEABLE;
    // The map is made on the first property set.
    if (message->props == nullptr) {
        s = _zarnMsgPOFMap_create(&message->props);
        if (s != ZARN_OK) return s;
    }
    // The record of that name, if any, is replaced and destroyed.
    message->lastNamed = nullptr;
    // lastNamed was cleared because the replaced record might be the one it points at.
    s = _zarnMsgPOFMap_putEx(message->props, pof, message, &message->propsRefWireCount);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write("_zarnMsg_setProperty", "Unable to add the property or field to the map: %s",
                                    zarnStatus_GetText(s));
    }
    return s;
}

zarn_status _zarnMsg_setBytesProperty(Msg* message, const char* name, const void* value, zarn_int size,
                                      zarn_bool makeCopy) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    // A negative size is refused. A null value leaves a bytes record without data, which costs one
    // byte on the wire.
    if (!validName(name) || size < 0) return ZARN_INVALID_ARG;
    MsgPOF* pof = nullptr;
    zarn_status s = _zarnMsgPOF_createEx(&pof, name, kPofBytes, ZARN_TRUE);
    if (s != ZARN_OK) return s;
    if (value != nullptr) {
        // With makeCopy the record owns a copy. Otherwise it keeps the caller's pointer, which
        // must stay valid as long as the property does.
        if (makeCopy) {
            auto* copy = static_cast<zarn_ubyte*>(memAlloc(static_cast<size_t>(size)));
            if (copy == nullptr) {
                _zarnMsgPOF_destroyEx(pof);
                return ZARN_NO_MEMORY;
            }
            if (size > 0) std::memcpy(copy, value, static_cast<size_t>(size));
            pof->data.bytesValue = copy;
        } else {
            pof->data.bytesValue = static_cast<zarn_ubyte*>(const_cast<void*>(value));
            pof->dataIsReferenced = true;
        }
        pof->dataSize = size;
    }
    s = _zarnMsg_setProperty(message, pof);
    // On success the map owns the record.
    if (s != ZARN_OK) _zarnMsgPOF_destroyEx(pof);
    return s;
}

zarn_status _zarnMsg_getBytesProperty(Msg* message, const char* name, const void** value, zarn_int* size) {
    if (value == nullptr || size == nullptr) return ZARN_INVALID_ARG;
    MsgPOF* pof = nullptr;
    const zarn_status s = _zarnMsg_getProperty(message, name, &pof);
    if (s != ZARN_OK) return s;
    // The returned pointer refers to the record's own data and stays valid while the property is
    // unchanged.
    return _zarnMsg_asBytes(pof, value, size);
}

// ---- control message fields ---------------------------------------------------------------------

namespace {

// A new record of `type` named `name`, filled by `fill` (which may fail) and then set.
template <class Fill>
zarn_status setControlField(Msg* message, const char* name, zarn_byte type, Fill&& fill) {
    MsgPOF* pof = nullptr;
    zarn_status s = _zarnMsgPOF_createEx(&pof, name, type, ZARN_TRUE);
    if (s != ZARN_OK) return s;
    // A failing fill or a refused set destroys the record. The control setters record no error
    // chain of their own.
    s = fill(pof);
    if (s == ZARN_OK) s = _zarnMsg_setProperty(message, pof);
    if (s != ZARN_OK) _zarnMsgPOF_destroyEx(pof);
    return s;
}

// A fixed-size value kept in `member` of the record; `size` is its size on the wire.
template <class T>
zarn_status setControlScalar(Msg* message, const char* name, zarn_byte type, T zarn_data::*member, T value,
                             zarn_int size) {
    return setControlField(message, name, type, [&](MsgPOF* p) {
        // The member pointer picks the union field matching `type`. `size` is the wire size stored
        // in dataSize.
        p->data.*member = value;
        p->dataSize = size;
        return ZARN_OK;
    });
}

}  // namespace

zarn_status _zarnMsg_setControlBool(Msg* message, const char* name, bool value) {
    return setControlScalar(message, name, kPofBoolean, &zarn_data::boolValue,
                            value ? ZARN_TRUE : ZARN_FALSE, 1);
}

zarn_status _zarnMsg_setControlByte(Msg* message, const char* name, zarn_byte value) {
    return setControlScalar(message, name, kPofByte, &zarn_data::byteValue, value, 1);
}

zarn_status _zarnMsg_setControlShort(Msg* message, const char* name, zarn_short value) {
    return setControlScalar(message, name, kPofShort, &zarn_data::shortValue, value, 2);
}

zarn_status _zarnMsg_setControlInt(Msg* message, const char* name, zarn_int value) {
    return setControlScalar(message, name, kPofInt, &zarn_data::intValue, value, 4);
}

zarn_status _zarnMsg_setControlLong(Msg* message, const char* name, zarn_long value) {
    return setControlScalar(message, name, kPofLong, &zarn_data::longValue, value, 8);
}

zarn_status _zarnMsg_setControlString(Msg* message, const char* name, const char* value) {
    return setControlField(message, name, kPofString, [&](MsgPOF* p) {
        p->data.utf8Value = memStrdup(value);
        if (p->data.utf8Value == nullptr) return ZARN_NO_MEMORY;
        // dataSize counts the terminator, as with string properties.
        p->dataSize = static_cast<zarn_int>(std::strlen(value)) + 1;
        return ZARN_OK;
    });
}

zarn_status _zarnMsg_setControlBytes(Msg* message, const char* name, const void* bytes, zarn_int size) {
    // Never null, so that an empty value is copied into an empty field rather than left as none.
    static const zarn_ubyte kNothing = 0;
    return _zarnMsg_setBytesProperty(message, name, size > 0 ? bytes : &kNothing, size, ZARN_TRUE);
}

// ==== conversions =================================================================================

const char* _zarnMsg_typeName(zarn_int type) {
    // Kinds not listed, such as char and bytes, read as "unknown" in the conversion text.
    switch (type) {
        case kPofBoolean: return "boolean";
        case kPofByte: return "byte";
        case kPofShort: return "short";
        case kPofInt: return "int";
        case kPofLong: return "long";
        case kPofFloat: return "float";
        case kPofDouble: return "double";
        case kPofString: return "string";
        default: return "unknown";
    }
}

zarn_status _zarnMsg_asBoolean(const MsgPOF* pof, zarn_bool* value) {
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    // Any non-zero stored value reads as ZARN_TRUE.
    if (pof->type == kPofBoolean) {
        *value = rawBool(pof->data.boolValue) != 0 ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    }
    if (pof->type == kPofString) {
        *value = parseBoolean(pof->data.utf8Value) ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    }
    return conversionFailed("_zarnMsg_asBoolean", pof, kPofBoolean);
}

zarn_status _zarnMsg_asByte(const MsgPOF* pof, zarn_byte* value) {
    if (pof == nullptr) return ZARN_INVALID_ARG;
    // Widening only, by the rules of asInteger. The three readers below do the same for their own
    // targets.
    return asInteger("_zarnMsg_asByte", pof, kPofByte, value);
}

zarn_status _zarnMsg_asShort(const MsgPOF* pof, zarn_short* value) {
    if (pof == nullptr) return ZARN_INVALID_ARG;
    return asInteger("_zarnMsg_asShort", pof, kPofShort, value);
}

zarn_status _zarnMsg_asInt(const MsgPOF* pof, zarn_int* value) {
    if (pof == nullptr) return ZARN_INVALID_ARG;
    return asInteger("_zarnMsg_asInt", pof, kPofInt, value);
}

zarn_status _zarnMsg_asLong(const MsgPOF* pof, zarn_long* value) {
    if (pof == nullptr) return ZARN_INVALID_ARG;
    return asInteger("_zarnMsg_asLong", pof, kPofLong, value);
}

zarn_status _zarnMsg_asChar(const MsgPOF* pof, zarn_wchar* value) {
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    // A char converts only from a char.
    if (pof->type == kPofWchar) {
        *value = pof->data.wcharValue;
        return ZARN_OK;
    }
    return conversionFailed("_zarnMsg_asChar", pof, kPofWchar);
}

zarn_status _zarnMsg_asFloat(const MsgPOF* pof, zarn_float* value) {
    // A float converts from a float or a string, but not from a double.
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    if (pof->type == kPofFloat) {
        *value = pof->data.floatValue;
        return ZARN_OK;
    }
    if (pof->type == kPofString) {
        *value = parseFloating<zarn_float>(pof->data.utf8Value);
        return ZARN_OK;
    }
    return conversionFailed("_zarnMsg_asFloat", pof, kPofFloat);
}

zarn_status _zarnMsg_asDouble(const MsgPOF* pof, zarn_double* value) {
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    switch (pof->type) {
        // A double converts from a float, a double or a string.
        case kPofFloat: *value = pof->data.floatValue; return ZARN_OK;
        case kPofDouble: *value = pof->data.doubleValue; return ZARN_OK;
        case kPofString: *value = parseFloating<zarn_double>(pof->data.utf8Value); return ZARN_OK;
        default: return conversionFailed("_zarnMsg_asDouble", pof, kPofDouble);
    }
}

zarn_status _zarnMsg_asString(MsgPOF* pof, const char** value) {
    // The text for numbers is made once per record and kept in asString, so the pointer handed out
    // lives as long as the record.
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    char text[64];
    switch (pof->type) {
        // A null-typed property reads as a null string with ZARN_OK.
        case kPofNull: *value = nullptr; return ZARN_OK;
        case kPofString: *value = pof->data.utf8Value; return ZARN_OK;
        // Booleans return constant texts and use no cache.
        case kPofBoolean: *value = rawBool(pof->data.boolValue) != 0 ? "TRUE" : "FALSE"; return ZARN_OK;
        case kPofByte: std::snprintf(text, sizeof text, "%d", pof->data.byteValue); break;
        case kPofShort: std::snprintf(text, sizeof text, "%d", pof->data.shortValue); break;
        case kPofInt: std::snprintf(text, sizeof text, "%d", pof->data.intValue); break;
        case kPofWchar: std::snprintf(text, sizeof text, "%c", static_cast<int>(pof->data.wcharValue)); break;
        case kPofLong: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(pof->data.longValue)); break;
        case kPofFloat:
        case kPofDouble: {
            const double d = pof->type == kPofFloat ? pof->data.floatValue : pof->data.doubleValue;
            // "%f" of a large double is long; size the cache to fit.
            const int n = std::snprintf(nullptr, 0, "%f", d);
            if (pof->asString == nullptr) {
                pof->asString = static_cast<char*>(memAlloc(static_cast<size_t>(n) + 1));
                if (pof->asString == nullptr) return ZARN_NO_MEMORY;
                std::snprintf(pof->asString, static_cast<size_t>(n) + 1, "%f", d);
            }
            *value = pof->asString;
            return ZARN_OK;
        }
        default: return conversionFailed("_zarnMsg_asString", pof, kPofString);
    }
    // Integer and char texts fit the 64-byte buffer and are then copied into the record's cache.
    if (pof->asString == nullptr) {
        pof->asString = memStrdup(text);
        if (pof->asString == nullptr) return ZARN_NO_MEMORY;
    }
    *value = pof->asString;
    return ZARN_OK;
}

zarn_status _zarnMsg_asBytes(const MsgPOF* pof, const void** value, zarn_int* size) {
    if (pof == nullptr || value == nullptr || size == nullptr) return ZARN_INVALID_ARG;
    if (pof->type == kPofNull) {
        *value = nullptr;
        *size = 0;
        return ZARN_OK;
    }
    if (pof->type == kPofBytes) {
        *value = pof->data.bytesValue;
        *size = pof->dataSize;
        return ZARN_OK;
    }
    return conversionFailed("_zarnMsg_asBytes", pof, kPofBytes);
}

zarn_status _zarn_ConvertString(const char* text, zarn_int type, void* out) {
    // A string target returns the input pointer itself. Kinds with no string parse fail with
    // ZARN_CONVERSION_FAILED.
    if (out == nullptr) return ZARN_INVALID_ARG;
    switch (type) {
        case kPofBoolean: *static_cast<zarn_bool*>(out) = parseBoolean(text) ? ZARN_TRUE : ZARN_FALSE; return ZARN_OK;
        case kPofByte: *static_cast<zarn_byte*>(out) = parseInteger<zarn_byte>(text); return ZARN_OK;
        case kPofShort: *static_cast<zarn_short*>(out) = parseInteger<zarn_short>(text); return ZARN_OK;
        case kPofInt: *static_cast<zarn_int*>(out) = parseInteger<zarn_int>(text); return ZARN_OK;
        case kPofLong: *static_cast<zarn_long*>(out) = parseInteger<zarn_long>(text); return ZARN_OK;
        case kPofFloat: *static_cast<zarn_float*>(out) = parseFloating<zarn_float>(text); return ZARN_OK;
        case kPofDouble: *static_cast<zarn_double*>(out) = parseFloating<zarn_double>(text); return ZARN_OK;
        case kPofString: *static_cast<const char**>(out) = text; return ZARN_OK;
        default: return ZARN_CONVERSION_FAILED;
    }
}

zarn_status _zarnMsg_toField(const MsgPOF* pof, zarnMsgField* value) {
    if (pof == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    // The field starts zeroed with count 1. Scalars get their width in `size`, and strings and
    // bytes their dataSize.
    std::memset(value, 0, sizeof *value);
    value->count = 1;
    value->type = pof->type;
    switch (pof->type) {
        case kPofNull: break;
        // The public field's boolean is 4 bytes wide, and any non-zero stored value reads as
        // ZARN_TRUE.
        case kPofBoolean: value->size = 4; value->data.boolValue = rawBool(pof->data.boolValue) != 0 ? ZARN_TRUE : ZARN_FALSE; break;
        case kPofByte: value->size = 1; value->data.byteValue = pof->data.byteValue; break;
        case kPofWchar: value->size = 2; value->data.wcharValue = pof->data.wcharValue; break;
        case kPofShort: value->size = 2; value->data.shortValue = pof->data.shortValue; break;
        case kPofInt: value->size = 4; value->data.intValue = pof->data.intValue; break;
        case kPofLong: value->size = 8; value->data.longValue = pof->data.longValue; break;
        case kPofFloat: value->size = 4; value->data.floatValue = pof->data.floatValue; break;
        case kPofDouble: value->size = 8; value->data.doubleValue = pof->data.doubleValue; break;
        case kPofString: value->size = pof->dataSize; value->data.utf8Value = pof->data.utf8Value; break;
        case kPofBytes: value->size = pof->dataSize; value->data.bytesValue = pof->data.bytesValue; break;
        // Nested messages get the public kind codes and a public handle to the same record.
        case kPofMapMsg: value->type = ZARN_MAP_MSG; value->data.msgValue = toHandle(pof->data.msgValue); break;
        case kPofStreamMsg: value->type = ZARN_STREAM_MSG; value->data.msgValue = toHandle(pof->data.msgValue); break;
        case kPofShortArray:
        case kPofIntArray:
        case kPofLongArray:
        case kPofFloatArray:
        case kPofDoubleArray:
            // The public array code is found by offset from ZARN_SHORT_ARRAY, so both code lists
            // must keep short, int, long, float and double arrays in the same order. count holds
            // the elements and size one element's width.
            value->type = static_cast<zarn_byte>(ZARN_SHORT_ARRAY + (pof->type - kPofShortArray));
            value->size = _zarnStream_getArrayElementSize(pof->type);
            value->count = pof->dataSize;
            value->data.arrayValue = pof->data.arrayValue;
            break;
        default:
            // An unknown kind leaves the field zeroed again before failing.
            std::memset(value, 0, sizeof *value);
            return ZARN_INVALID_FIELD;
    }
    return ZARN_OK;
}

// ==== body ========================================================================================

zarn_status _zarnMsg_readBody(Msg* message, Stream* stream, bool compressed) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    // Only body kinds can read a body. Any other kind records kTypedOnlyText and returns
    // ZARN_ILLEGAL_STATE, and writeBody below does the same.
    switch (message->type) {
        case typeCode(MsgType::kBytesMsg): return _zarnBytesMsg_readBody(message, stream, compressed);
        case typeCode(MsgType::kStreamMsg): return _zarnStreamMsg_readBody(message, stream, compressed);
        case typeCode(MsgType::kTextMsg): return _zarnTextMsg_readBody(message, stream, compressed);
        case typeCode(MsgType::kObjectMsg): return _zarnObjectMsg_readBody(message, stream, compressed);
        case typeCode(MsgType::kMapMsg): return _zarnMapMsg_readBody(message, stream, compressed);
        default:
            _zarnLocalErrorString_Write("_zarnMsg_readBody", "%s", kTypedOnlyText);
            return ZARN_ILLEGAL_STATE;
    }
}

zarn_status _zarnMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    switch (message->type) {
        case typeCode(MsgType::kBytesMsg): return _zarnBytesMsg_writeBody(message, stream, compress, isCompressed);
        case typeCode(MsgType::kStreamMsg): return _zarnStreamMsg_writeBody(message, stream, compress, isCompressed);
        case typeCode(MsgType::kTextMsg): return _zarnTextMsg_writeBody(message, stream, compress, isCompressed);
        case typeCode(MsgType::kObjectMsg): return _zarnObjectMsg_writeBody(message, stream, compress, isCompressed);
        case typeCode(MsgType::kMapMsg): return _zarnMapMsg_writeBody(message, stream, compress, isCompressed);
        default:
            _zarnLocalErrorString_Write("_zarnMsg_writeBody", "%s", kTypedOnlyText);
            return ZARN_ILLEGAL_STATE;
    }
}

zarn_status _zarnMsg_hasBody(Msg* message, bool* hasBody) {
    // A dead message here is ZARN_INVALID_ARG, not ZARN_INVALID_MSG. Kinds without a body answer
    // false.
    if (!_zarnMsg_isValid(message) || hasBody == nullptr) return ZARN_INVALID_ARG;
    *hasBody = false;
    switch (message->type) {
        case typeCode(MsgType::kBytesMsg): return _zarnBytesMsg_hasBody(message, hasBody);
        case typeCode(MsgType::kStreamMsg): return _zarnStreamMsg_hasBody(message, hasBody);
        case typeCode(MsgType::kTextMsg): return _zarnTextMsg_hasBody(message, hasBody);
        case typeCode(MsgType::kObjectMsg): return _zarnObjectMsg_hasBody(message, hasBody);
        case typeCode(MsgType::kMapMsg): return _zarnMapMsg_hasBody(message, hasBody);
        default: return ZARN_OK;
    }
}

zarn_status _zarnMsg_liftBody(Msg* m) {
    if (!_zarnMsg_isValid(m)) return ZARN_INVALID_MSG;
    if (m->bodyLifted) return ZARN_OK;
    // Properties are lifted first, as the body's lift relies on.
    zarn_status s = _zarnMsg_liftProperties(m);
    if (s != ZARN_OK) return s;
    // Set before reading, like the properties' flag, and reset below on failure so that the next
    // access reads again.
    m->bodyLifted = true;
    // Reads only when a body copy exists, the frame had a body section, and the kind has a body of
    // its own.
    if (m->wireBody != nullptr && m->bodyOffset != 0 && isBodyKind(m->type)) {
        StreamHolder p;
        s = p.parser(nullptr, m->wireBody, m->wireBodySize);
        if (s == ZARN_OK) s = _zarnMsg_readBody(m, p.get(), m->compressed);
        if (s != ZARN_OK) {
            m->bodyLifted = false;
            return s;
        }
    }
    _zarnMsg_checkCache(m);
    return ZARN_OK;
}

zarn_status _zarnMsg_setNewWireBody(Msg* message, Stream* stream, zarn_ubyte* buffer, zarn_int size) {
    // The buffer is owned by this call in every case: freed when refused, otherwise stored as the
    // new wireBody.
    if (!_zarnMsg_isValid(message) || stream == nullptr || !stream->parser || size < 0) {
        memFree(buffer);
        return ZARN_ILLEGAL_STATE;
    }
    // The stream is repointed first. The old copy is freed only once the new data is in place.
    const zarn_status s = _zarnStream_setParserData(stream, buffer, size);
    if (s != ZARN_OK) {
        memFree(buffer);
        return s;
    }
    memFree(message->wireBody);
    message->wireBody = buffer;
    message->wireBodySize = size;
    return ZARN_OK;
}

zarn_status _zarnMsg_clearWireBody(Msg* message) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    memFree(message->wireBody);
    message->wireBody = nullptr;
    message->wireBodySize = 0;
    return ZARN_OK;
}

void _zarnMsg_checkCache(Msg* m) {
    // A missing section has nothing to lift, so its flag is set.
    if (m->propsOffset == 0) m->propsLifted = true;
    if (m->bodyOffset == 0) m->bodyLifted = true;
    // The header copy goes only when the properties are lifted, no header string points into it
    // and no property record refers to it.
    if (m->propsLifted && m->wireHeaders != nullptr && m->headersWireFlags == 0 && m->propsRefWireCount < 1) {
        memFree(m->wireHeaders);
        m->wireHeaders = nullptr;
        m->wireHeadersSize = 0;
    }
    // The body copy goes once the body is lifted and no body value refers to it.
    if (m->bodyLifted && m->wireBody != nullptr && m->bodyRefWireCount < 1) {
        memFree(m->wireBody);
        m->wireBody = nullptr;
        m->wireBodySize = 0;
    }
}

// ==== wire layout =================================================================================

zarn_status _zarnMsg_getWireSize(Msg* message, zarn_int* size) {
    if (!_zarnMsg_isValid(message)) return ZARN_INVALID_MSG;
    if (size == nullptr) return ZARN_INVALID_ARG;
    bool hasBody = false;
    zarn_status s = _zarnMsg_hasBody(message, &hasBody);
    if (s != ZARN_OK) return s;
    // Always the uncompressed estimate, since compression is decided only when writing.
    return estimateWireSize(message, hasBody, false, size);
}

zarn_status _zarnMsg_write(Msg* m, Stream* bufferStream, zarn_ubyte** bytes) {
    constexpr const char* kCtx = "_zarnMsg_write";
    if (!_zarnMsg_isValid(m)) return ZARN_INVALID_MSG;
    // Either a stream to write into or an output for bytes is needed.
    if (bufferStream == nullptr && bytes == nullptr) return ZARN_INVALID_ARG;
    bool hasBody = false;
    zarn_status s = _zarnMsg_hasBody(m, &hasBody);
    if (s != ZARN_OK) return passOn(kCtx, s);
    bool compress = false;
    // Compression needs a data kind with a body, a session, the boolean compress property set, and
    // a protocol version above 1 from the session hooks.
    if (isDataMsgType(m->type) && hasBody && m->session != nullptr) {
        const MsgSessionHooks* h = hooks();
        compress = booleanPropertyTrue(m, "JMS_VELKO_COMPRESS") && h != nullptr && h->protocolVersion != nullptr &&
                   h->protocolVersion(m->session) > 1;
    }
    zarn_int estimate = 0;
    s = estimateWireSize(m, hasBody, compress, &estimate);
    if (s != ZARN_OK) return passOn(kCtx, s);
    StreamHolder own;
    Stream* w = bufferStream;
    if (w != nullptr) {
        s = _zarnStream_startWriting(w);
        // A caller's stream is grown to the estimate only when smaller. Writing past the estimate
        // is left to the stream.
        if (s == ZARN_OK && w->buflen < estimate) s = _zarnStream_ensure(w, estimate);
    } else {
        s = own.writer(estimate);
        w = own.get();
    }
    if (s != ZARN_OK) return passOn(kCtx, s);
    // Reset so sizes from an earlier write do not remain; for example, an empty body leaves
    // bodySize 0.
    m->headersSize = m->propsSize = m->bodySize = 0;
    // Space for the frame header, which writeKelHeader fills at the end and from which total is
    // taken.
    s = _zarnStream_skipWrite(w, kFrameHeaderSize);
    if (s == ZARN_OK) s = _zarnStream_writeByte(w, static_cast<zarn_byte>(m->type));
    if (s == ZARN_OK) s = _zarnStream_writeInt(w, m->responseID);
    zarn_int markerPos = 0;
    if (s == ZARN_OK && isDataMsgType(m->type)) s = writeHeaders(m, w, compress, &markerPos);
    if (s == ZARN_OK) s = writeProperties(m, w);
    if (s == ZARN_OK && hasBody) s = writeBodySection(m, w, compress, markerPos);
    zarn_int total = 0;
    if (s == ZARN_OK) s = _zarnStream_writeKelHeader(w, &total);
    if (s != ZARN_OK) return passOn(kCtx, s);
    m->totalSize = total;
    // With a caller's stream the frame stays in that stream, and `bytes`, when asked for, points
    // at its buffer.
    if (bufferStream != nullptr) {
        if (bytes != nullptr) s = _zarnStream_getBuffer(w, bytes);
        return passOn(kCtx, s);
    }
    // The detached frame belongs to the caller, who frees it with memFree, as the callers below
    // do.
    return passOn(kCtx, _zarnStream_detachData(w, bytes));
}

zarn_status _zarnMsg_read(Msg* m, const void* bytes, Stream* wireParser, Stream* headersParser) {
    constexpr const char* kCtx = "_zarnMsg_read";
    if (!_zarnMsg_isValid(m)) return ZARN_INVALID_MSG;
    if (bytes == nullptr) return ZARN_INVALID_ARG;
    // A received message starts with properties and body not yet lifted, and with no sizes from
    // before.
    m->propsLifted = false;
    m->bodyLifted = false;
    m->headersSize = m->propsSize = m->bodySize = 0;
    const zarn_int frameLen = frameLength(bytes);
    // A negative or too small length word refuses the frame before any parser is made.
    if (frameLen < kFrameHeaderSize) return failed(kCtx, ZARN_EXCEPTION, "Corrupted message buffer");
    const auto* frame = static_cast<const zarn_ubyte*>(bytes);
    StreamHolder p;
    zarn_status s = p.parser(wireParser, frame, frameLen);
    // The first pass keeps the copies. The parser then goes back to 0 for the second pass in
    // readSections.
    if (s == ZARN_OK) s = splitFrame(m, frame, p.get());
    if (s == ZARN_OK) s = _zarnStream_setPosition(p.get(), 0);
    if (s != ZARN_OK) return failed(kCtx, s);
    Stream* w = p.get();
    zarn_ubyte kind = 0;
    s = _zarnStream_readKelHeader(w, &m->totalSize);
    if (s == ZARN_OK) s = _zarnStream_readUnsignedByte(w, &kind);
    if (s == ZARN_OK) s = _zarnStream_readInt(w, &m->responseID);
    if (s != ZARN_OK) return failed(kCtx, s);
    m->type = kind;
    // totalSize never exceeds the frame actually given.
    if (m->totalSize > frameLen) m->totalSize = frameLen;
    s = readSections(m, w, headersParser);
    if (s != ZARN_OK) return passOn(kCtx, s);
    // Frees the copies at once when the frame has no property or body section.
    _zarnMsg_checkCache(m);
    // From now on the properties are read-only, and the delivery count answers as a property.
    m->hasDeliveryCountProp = true;
    m->propsReadOnly = true;
    m->readState = true;
    return ZARN_OK;
}

zarn_status _zarnMsg_CreateFromBytes(Msg** message, const void* bytes, Stream* wireParser, Stream* headersParser) {
    constexpr const char* kCtx = "_zarnMsg_CreateFromBytes";
    if (message == nullptr || bytes == nullptr) return failed(kCtx, ZARN_INVALID_ARG);
    // The kind byte sits at kFrameHeaderSize, so a frame needs more than the frame header.
    if (frameLength(bytes) <= kFrameHeaderSize) return failed(kCtx, ZARN_EXCEPTION, "Corrupted message buffer");
    const zarn_int kind = static_cast<const zarn_ubyte*>(bytes)[kFrameHeaderSize];
    Msg* m = nullptr;
    // Body state is initialized only for body kinds. _zarnMsg_read then stores the frame's own
    // kind byte.
    zarn_status s = _zarnMsg_createWithType(&m, isBodyKind(kind) ? kind : typeCode(MsgType::kDataMsg));
    if (s != ZARN_OK) return failed(kCtx, s);
    s = _zarnMsg_read(m, bytes, wireParser, headersParser);
    if (s != ZARN_OK) {
        // A failed read destroys the record again, and the caller gets nothing.
        _zarnMsg_destroy(m);
        return passOn(kCtx, s);
    }
    *message = m;
    return ZARN_OK;
}

zarn_status _zarnMsg_startControlWire(Stream* stream, zarn_int type, zarn_int responseID, zarn_int* startPos) {
    constexpr const char* kCtx = "_zarnMsg_startControlWire";
    if (stream == nullptr || startPos == nullptr) return failed(kCtx, ZARN_INVALID_ARG);
    // Writes the frame header's space, the kind and the response id, then opens a property section
    // whose 4-byte length position goes to *startPos. The caller writes the pairs and ends the
    // frame with _zarnMsg_endControlWire.
    zarn_status s = _zarnStream_skipWrite(stream, kFrameHeaderSize);
    if (s == ZARN_OK) s = _zarnStream_writeByte(stream, static_cast<zarn_byte>(type));
    if (s == ZARN_OK) s = _zarnStream_writeInt(stream, responseID);
    if (s == ZARN_OK) s = _zarnStream_writeByte(stream, tagCode(SectionTag::kProperties));
    const zarn_int pos = _zarnStream_getPosition(stream);
    if (s == ZARN_OK) s = _zarnStream_skipWrite(stream, 4);
    if (s != ZARN_OK) return failed(kCtx, s);
    *startPos = pos;
    return ZARN_OK;
}

zarn_status _zarnMsg_endControlWire(Stream* stream, zarn_int propLenOffset) {
    constexpr const char* kCtx = "_zarnMsg_endControlWire";
    if (stream == nullptr) return failed(kCtx, ZARN_INVALID_ARG);
    const zarn_int end = _zarnStream_getPosition(stream);
    // Patches the section's content length, excluding the 4-byte field, then fills the frame
    // header.
    zarn_status s = _zarnStream_writeIntAt(stream, propLenOffset, end - propLenOffset - 4);
    zarn_int size = 0;
    if (s == ZARN_OK) s = _zarnStream_writeKelHeader(stream, &size);
    if (s != ZARN_OK) return failed(kCtx, s);
    return ZARN_OK;
}

}  // namespace qen

// ==== public operations ===========================================================================

using namespace qen;

namespace {

template <class T, class Read>
zarn_status getHeader(const char* op, zarnMsg message, T* value, Read&& read) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // The output is checked before reading. Strings handed out point at the message's own
        // field, which may lie in the kept header copy.
        if (value == nullptr) return failed(op, ZARN_INVALID_ARG, kNullValueText);
        *value = read(m);
        return ZARN_OK;
    });
}

template <class Write>
zarn_status setHeader(const char* op, zarnMsg message, Write&& write) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // These setters check nothing beyond the message itself.
        write(m);
        return ZARN_OK;
    });
}

zarn_status setHeaderText(const char* op, zarnMsg message, char* Msg::*field, zarn_ubyte bit, const char* value) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // A failed copy records its status under the public operation's name.
        const zarn_status s = setHeaderString(m, m->*field, bit, value);
        return s == ZARN_OK ? ZARN_OK : failed(op, s);
    });
}

zarn_status getDestinationOf(const char* op, zarnMsg message, Destination* Msg::*field, zarn_ubyte bit,
                             zarnDestination* out) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // The handle comes from destinationHandle, which may register one on first use.
        if (out == nullptr) return failed(op, ZARN_INVALID_ARG, kNullValueText);
        const zarn_status s = destinationHandle(m, m->*field, bit, out);
        return s == ZARN_OK ? ZARN_OK : failed(op, s);
    });
}

zarn_status setDestinationOf(const char* op, zarnMsg message, Destination* Msg::*field, zarn_ubyte bit,
                             zarnDestination handle) {
    return msgCall(op, message, [&](Msg* m) -> zarn_status {
        // Handle 0 clears the field.
        if (handle == 0) return storeDestination(m, m->*field, bit, nullptr);
        ObjectRef<Destination> ref;
        if (ObjectRef<Destination>::acquire(handle, kDestinationKind, false, &ref) != ZARN_OK) {
            return failed(op, ZARN_INVALID_DESTINATION);
        }
        // storeDestination retains the destination, so the message holds a reference of its own.
        const zarn_status s = storeDestination(m, m->*field, bit, ref.get());
        return s == ZARN_OK ? ZARN_OK : failed(op, s);
    });
}

zarn_status writeFrameToAsBytes(const char* op, Msg* m) {
    zarn_ubyte* bytes = nullptr;
    // The previous frame is freed only after the new write succeeded, so a failure leaves the old
    // one in place.
    const zarn_status s = _zarnMsg_write(m, nullptr, &bytes);
    if (s != ZARN_OK) return passOn(op, s);
    memFree(m->asBytes);
    m->asBytes = bytes;
    return ZARN_OK;
}

}  // namespace

extern "C" {

// ---- life cycle ----

ZARN_API zarn_status zarnMsg_Create(zarnMsg* msgP) {
    static constexpr const char* kName = "zarnMsg_Create";
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(kName, [&]() -> zarn_status {
        // A null output is checked before any set-up.
        if (msgP == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        Msg* m = nullptr;
        const zarn_status s = _zarnMsg_createEx(&m, ZARN_FALSE);
        if (s != ZARN_OK) return failed(kName, s);
        *msgP = toHandle(m);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_Destroy(zarnMsg message) {
    // Gives back one reference. The record goes only when it was the last one.
    return msgCall("zarnMsg_Destroy", message, [](Msg* m) { return _zarnMsg_destroy(m); });
}

ZARN_API zarn_status zarnMsg_CreateCopy(zarnMsg message, zarnMsg* copy) {
    static constexpr const char* kName = "zarnMsg_CreateCopy";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (copy == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        zarn_ubyte* bytes = nullptr;
        // The copy is made through a write and a read, so it is a received-form message with
        // read-only properties and no session. The frame bytes are freed once the read has taken
        // its copies.
        zarn_status s = _zarnMsg_write(m, nullptr, &bytes);
        if (s != ZARN_OK) return passOn(kName, s);
        Msg* made = nullptr;
        s = _zarnMsg_CreateFromBytes(&made, bytes, nullptr, nullptr);
        memFree(bytes);
        if (s != ZARN_OK) return passOn(kName, s);
        *copy = toHandle(made);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_ClearBody(zarnMsg message) {
    static constexpr const char* kName = "zarnMsg_ClearBody";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        // Marked lifted so that a pending received body is never read, and the cache check can
        // free the body copy before the body is cleared.
        m->bodyLifted = true;
        _zarnMsg_checkCache(m);
        m->readState = false;
        return passOn(kName, bodyClear(m));
    });
}

ZARN_API zarn_status zarnMsg_MakeWriteable(zarnMsg message) {
    static constexpr const char* kName = "zarnMsg_MakeWriteable";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        // Properties are lifted before read-only is cleared, so received values are in the map
        // when they become writable.
        zarn_status s = _zarnMsg_liftProperties(m);
        if (s != ZARN_OK) return passOn(kName, s);
        m->propsReadOnly = false;
        s = _zarnMsg_liftBody(m);
        if (s != ZARN_OK) return passOn(kName, s);
        m->readState = false;
        // Bytes and stream bodies need a step of their own to become writable.
        if (m->type == typeCode(MsgType::kBytesMsg)) s = _zarnBytesMsg_makeWriteable(m);
        if (m->type == typeCode(MsgType::kStreamMsg)) s = _zarnStreamMsg_makeWriteable(m);
        return passOn(kName, s);
    });
}

ZARN_API zarn_status zarnMsg_GetBodyType(zarnMsg message, zarnMsgType* type) {
    static constexpr const char* kName = "zarnMsg_GetBodyType";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (type == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        switch (m->type) {
            case typeCode(MsgType::kBytesMsg): *type = ZARN_BYTES_MESSAGE; break;
            case typeCode(MsgType::kStreamMsg): *type = ZARN_STREAM_MESSAGE; break;
            case typeCode(MsgType::kTextMsg): *type = ZARN_TEXT_MESSAGE; break;
            case typeCode(MsgType::kObjectMsg): *type = ZARN_OBJECT_MESSAGE; break;
            case typeCode(MsgType::kMapMsg): *type = ZARN_MAP_MESSAGE; break;
            case typeCode(MsgType::kDataMsg): *type = ZARN_MESSAGE; break;
            // A kind with no public body type is an invalid message.
            default: return failed(kName, ZARN_INVALID_MSG);
        }
        return ZARN_OK;
    });
}

// ---- header fields ----

ZARN_API zarn_status zarnMsg_GetMessageID(zarnMsg message, const char** value) {
    // Returns the message's own string, which is null when unset and changes with the next set.
    return getHeader("zarnMsg_GetMessageID", message, value, [](Msg* m) { return m->JMSMessageID; });
}
ZARN_API zarn_status zarnMsg_SetMessageID(zarnMsg message, const char* value) {
    return setHeaderText("zarnMsg_SetMessageID", message, &Msg::JMSMessageID, kWireMessageID, value);
}
ZARN_API zarn_status zarnMsg_GetTimestamp(zarnMsg message, zarn_long* value) {
    return getHeader("zarnMsg_GetTimestamp", message, value, [](Msg* m) { return m->JMSTimestamp; });
}
ZARN_API zarn_status zarnMsg_SetTimestamp(zarnMsg message, zarn_long value) {
    // Any value is taken, with no range check.
    return setHeader("zarnMsg_SetTimestamp", message, [&](Msg* m) { m->JMSTimestamp = value; });
}
ZARN_API zarn_status zarnMsg_GetCorrelationID(zarnMsg message, const char** value) {
    return getHeader("zarnMsg_GetCorrelationID", message, value, [](Msg* m) { return m->JMSCorrelationID; });
}
ZARN_API zarn_status zarnMsg_SetCorrelationID(zarnMsg message, const char* value) {
    return setHeaderText("zarnMsg_SetCorrelationID", message, &Msg::JMSCorrelationID, kWireCorrelationID, value);
}
ZARN_API zarn_status zarnMsg_GetType(zarnMsg message, const char** value) {
    return getHeader("zarnMsg_GetType", message, value, [](Msg* m) { return m->JMSType; });
}
ZARN_API zarn_status zarnMsg_SetType(zarnMsg message, const char* value) {
    return setHeaderText("zarnMsg_SetType", message, &Msg::JMSType, kWireType, value);
}
ZARN_API zarn_status zarnMsg_GetEncoding(zarnMsg message, const char** value) {
    return getHeader("zarnMsg_GetEncoding", message, value, [](Msg* m) { return m->encoding; });
}
ZARN_API zarn_status zarnMsg_SetEncoding(zarnMsg message, const char* value) {
    return setHeaderText("zarnMsg_SetEncoding", message, &Msg::encoding, kWireEncoding, value);
}
ZARN_API zarn_status zarnMsg_GetDestination(zarnMsg message, zarnDestination* pDest) {
    // Destination and reply-to use bits 0x01 and 0x02, the same as the internal setters and the
    // reader.
    return getDestinationOf("zarnMsg_GetDestination", message, &Msg::JMSDestination, 0x01, pDest);
}
ZARN_API zarn_status zarnMsg_SetDestination(zarnMsg message, zarnDestination dest) {
    return setDestinationOf("zarnMsg_SetDestination", message, &Msg::JMSDestination, 0x01, dest);
}
ZARN_API zarn_status zarnMsg_GetReplyTo(zarnMsg message, zarnDestination* pReply) {
    return getDestinationOf("zarnMsg_GetReplyTo", message, &Msg::JMSReplyTo, 0x02, pReply);
}
ZARN_API zarn_status zarnMsg_SetReplyTo(zarnMsg message, zarnDestination reply) {
    return setDestinationOf("zarnMsg_SetReplyTo", message, &Msg::JMSReplyTo, 0x02, reply);
}
ZARN_API zarn_status zarnMsg_GetDeliveryMode(zarnMsg message, zarnDeliveryMode* value) {
    return getHeader("zarnMsg_GetDeliveryMode", message, value,
                     [](Msg* m) { return static_cast<zarnDeliveryMode>(m->JMSDeliveryMode); });
}
ZARN_API zarn_status zarnMsg_SetDeliveryMode(zarnMsg message, zarnDeliveryMode value) {
    static constexpr const char* kName = "zarnMsg_SetDeliveryMode";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        const auto mode = static_cast<zarn_int>(value);
        // Only the three delivery modes are accepted.
        if (mode != ZARN_NON_PERSISTENT && mode != ZARN_PERSISTENT && mode != ZARN_RELIABLE) {
            return failed(kName, ZARN_INVALID_ARG, "Invalid delivery mode");
        }
        m->JMSDeliveryMode = mode;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnMsg_GetRedelivered(zarnMsg message, zarn_bool* value) {
    return getHeader("zarnMsg_GetRedelivered", message, value,
                     [](Msg* m) { return m->JMSRedelivered ? ZARN_TRUE : ZARN_FALSE; });
}
ZARN_API zarn_status zarnMsg_SetRedelivered(zarnMsg message, zarn_bool value) {
    // Only exactly 1 sets redelivered, so a caller's 2 clears it.
    return setHeader("zarnMsg_SetRedelivered", message, [&](Msg* m) { m->JMSRedelivered = rawBool(value) == 1; });
}
ZARN_API zarn_status zarnMsg_GetExpiration(zarnMsg message, zarn_long* value) {
    return getHeader("zarnMsg_GetExpiration", message, value, [](Msg* m) { return m->JMSExpiration; });
}
ZARN_API zarn_status zarnMsg_SetExpiration(zarnMsg message, zarn_long value) {
    return setHeader("zarnMsg_SetExpiration", message, [&](Msg* m) { m->JMSExpiration = value; });
}
ZARN_API zarn_status zarnMsg_GetPriority(zarnMsg message, zarn_int* value) {
    return getHeader("zarnMsg_GetPriority", message, value, [](Msg* m) { return m->JMSPriority; });
}
ZARN_API zarn_status zarnMsg_SetPriority(zarnMsg message, zarn_int value) {
    static constexpr const char* kName = "zarnMsg_SetPriority";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        // Priorities from 0 to 9 are accepted.
        if (value < 0 || value > 9) return failed(kName, ZARN_INVALID_ARG, "Priority out of range");
        m->JMSPriority = value;
        return ZARN_OK;
    });
}
ZARN_API zarn_status zarnMsg_GetDeliveryTime(zarnMsg message, zarn_long* value) {
    return getHeader("zarnMsg_GetDeliveryTime", message, value, [](Msg* m) { return m->JMSDeliveryTime; });
}

// ---- properties ----

ZARN_API zarn_status zarnMsg_SetBooleanProperty(zarnMsg message, const char* name, zarn_bool value) {
    return setScalarProperty("zarnMsg_SetBooleanProperty", message, name, kPofBoolean, [&](MsgPOF* p) {
        // Any non-zero value is stored as ZARN_TRUE.
        p->data.boolValue = rawBool(value) != 0 ? ZARN_TRUE : ZARN_FALSE;
        p->dataSize = 1;
    });
}
ZARN_API zarn_status zarnMsg_SetByteProperty(zarnMsg message, const char* name, zarn_byte value) {
    return setScalarProperty("zarnMsg_SetByteProperty", message, name, kPofByte, [&](MsgPOF* p) {
        p->data.byteValue = value;
        p->dataSize = 1;
    });
}
ZARN_API zarn_status zarnMsg_SetShortProperty(zarnMsg message, const char* name, zarn_short value) {
    return setScalarProperty("zarnMsg_SetShortProperty", message, name, kPofShort, [&](MsgPOF* p) {
        p->data.shortValue = value;
        p->dataSize = 2;
    });
}
ZARN_API zarn_status zarnMsg_SetIntProperty(zarnMsg message, const char* name, zarn_int value) {
    return setScalarProperty("zarnMsg_SetIntProperty", message, name, kPofInt, [&](MsgPOF* p) {
        p->data.intValue = value;
        p->dataSize = 4;
    });
}
ZARN_API zarn_status zarnMsg_SetLongProperty(zarnMsg message, const char* name, zarn_long value) {
    return setScalarProperty("zarnMsg_SetLongProperty", message, name, kPofLong, [&](MsgPOF* p) {
        p->data.longValue = value;
        p->dataSize = 8;
    });
}
ZARN_API zarn_status zarnMsg_SetFloatProperty(zarnMsg message, const char* name, zarn_float value) {
    return setScalarProperty("zarnMsg_SetFloatProperty", message, name, kPofFloat, [&](MsgPOF* p) {
        p->data.floatValue = value;
        p->dataSize = 4;
    });
}
ZARN_API zarn_status zarnMsg_SetDoubleProperty(zarnMsg message, const char* name, zarn_double value) {
    return setScalarProperty("zarnMsg_SetDoubleProperty", message, name, kPofDouble, [&](MsgPOF* p) {
        p->data.doubleValue = value;
        p->dataSize = 8;
    });
}
ZARN_API zarn_status zarnMsg_SetStringProperty(zarnMsg message, const char* name, const char* value) {
    static constexpr const char* kName = "zarnMsg_SetStringProperty";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        zarn_status s = checkSettable(kName, m, name);
        if (s != ZARN_OK) return s;
        MsgPOF* pof = nullptr;
        // A null value makes a null-typed property, which reads back as a null string.
        s = _zarnMsgPOF_createEx(&pof, name, value != nullptr ? kPofString : kPofNull, ZARN_TRUE);
        if (s != ZARN_OK) return failed(kName, s);
        if (value != nullptr) {
            pof->data.utf8Value = memStrdup(value);
            if (pof->data.utf8Value == nullptr) {
                _zarnMsgPOF_destroyEx(pof);
                _zarnLocalErrorString_Write(kName, "Unable to copy the value for the property %s, reason: %s", name,
                                            zarnStatus_GetText(ZARN_NO_MEMORY));
                return ZARN_NO_MEMORY;
            }
            // dataSize counts the terminator.
            pof->dataSize = static_cast<zarn_int>(std::strlen(value)) + 1;
        }
        s = _zarnMsg_setProperty(m, pof);
        if (s != ZARN_OK) {
            _zarnMsgPOF_destroyEx(pof);
            return passOn(kName, s);
        }
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_GetBooleanProperty(zarnMsg message, const char* name, zarn_bool* value) {
    // Each getter converts with the matching _zarnMsg_as function, so the widening and string
    // rules there apply.
    return getPropertyAs("zarnMsg_GetBooleanProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asBoolean(p, value); });
}
ZARN_API zarn_status zarnMsg_GetByteProperty(zarnMsg message, const char* name, zarn_byte* value) {
    return getPropertyAs("zarnMsg_GetByteProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asByte(p, value); });
}
ZARN_API zarn_status zarnMsg_GetShortProperty(zarnMsg message, const char* name, zarn_short* value) {
    return getPropertyAs("zarnMsg_GetShortProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asShort(p, value); });
}
ZARN_API zarn_status zarnMsg_GetIntProperty(zarnMsg message, const char* name, zarn_int* value) {
    return getPropertyAs("zarnMsg_GetIntProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asInt(p, value); });
}
ZARN_API zarn_status zarnMsg_GetLongProperty(zarnMsg message, const char* name, zarn_long* value) {
    return getPropertyAs("zarnMsg_GetLongProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asLong(p, value); });
}
ZARN_API zarn_status zarnMsg_GetFloatProperty(zarnMsg message, const char* name, zarn_float* value) {
    return getPropertyAs("zarnMsg_GetFloatProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asFloat(p, value); });
}
ZARN_API zarn_status zarnMsg_GetDoubleProperty(zarnMsg message, const char* name, zarn_double* value) {
    return getPropertyAs("zarnMsg_GetDoubleProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asDouble(p, value); });
}
ZARN_API zarn_status zarnMsg_GetStringProperty(zarnMsg message, const char* name, const char** value) {
    // The string returned belongs to the property record, cached there for numbers, and lives as
    // long as the record.
    return getPropertyAs("zarnMsg_GetStringProperty", message, name, value,
                         [&](MsgPOF* p) { return _zarnMsg_asString(p, value); });
}
ZARN_API zarn_status zarnMsg_GetProperty(zarnMsg message, const char* name, zarnMsgField* data) {
    // The field's strings, bytes and arrays point into the property record rather than copies.
    return getPropertyAs("zarnMsg_GetProperty", message, name, data,
                         [&](MsgPOF* p) { return _zarnMsg_toField(p, data); });
}

ZARN_API zarn_status zarnMsg_PropertyExists(zarnMsg message, const char* name, zarn_bool* answer) {
    static constexpr const char* kName = "zarnMsg_PropertyExists";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (answer == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        if (!validName(name)) {
            _zarnLocalErrorString_Write("_checkParams", "%s", kBadNameText);
            return passOn(kName, ZARN_INVALID_ARG);
        }
        MsgPOF* pof = nullptr;
        const zarn_status s = _zarnMsg_getProperty(m, name, &pof);
        // ZARN_NOT_FOUND becomes the answer false. The delivery count of a received message counts
        // as existing.
        if (s != ZARN_OK && s != ZARN_NOT_FOUND) return passOn(kName, s);
        *answer = s == ZARN_OK ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_GetPropertyNames(zarnMsg message, zarnMsgEnum* enumeration) {
    static constexpr const char* kName = "zarnMsg_GetPropertyNames";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (enumeration == nullptr) return failed(kName, ZARN_INVALID_ARG);
        MsgPOFMap* props = nullptr;
        zarn_status s = _zarnMsg_getProperties(m, &props);
        if (s == ZARN_OK) s = _zarnMsgEnum_create(enumeration, m, props);
        // Marks the walk as one over properties, so each name returned also becomes the message's
        // lastNamed.
        if (s == ZARN_OK) toEnum(*enumeration)->properties = true;
        return passOn(kName, s);
    });
}

ZARN_API zarn_status zarnMsgEnum_GetNextName(zarnMsgEnum enumeration, const char** name) {
    _zarnLocalErrorStorage_Clear();
    MsgEnum* e = toEnum(enumeration);
    if (e == nullptr || name == nullptr) return failed("zarnMsgEnum_GetNextName", ZARN_INVALID_ARG);
    // An enumeration made for no map has no names.
    if (!e->initialized) return ZARN_NOT_FOUND;
    void* item = nullptr;
    // The end of the walk is ZARN_NOT_FOUND, with no error text.
    if (!_zarnStrHash_Next(&e->iter, nullptr, &item)) return ZARN_NOT_FOUND;
    auto* pof = static_cast<MsgPOF*>(item);
    // Lets the next property getter given this same name pointer skip the lookup.
    if (e->properties) e->msg->lastNamed = pof;
    *name = pof->name;
    return ZARN_OK;
}

ZARN_API zarn_status zarnMsgEnum_Destroy(zarnMsgEnum enumeration) {
    _zarnLocalErrorStorage_Clear();
    MsgEnum* e = toEnum(enumeration);
    if (e == nullptr) return failed("zarnMsgEnum_Destroy", ZARN_INVALID_ARG);
    // The first enumeration destroyed on a thread is kept as that thread's spare; later ones are
    // deleted while a spare exists.
    if (tSpareEnum == nullptr) {
        tSpareEnum.reset(e);
    } else {
        delete e;
    }
    return ZARN_OK;
}

ZARN_API zarn_status zarnMsg_ClearProperties(zarnMsg message) {
    return msgCall("zarnMsg_ClearProperties", message, [](Msg* m) -> zarn_status {
        // lastNamed is cleared before the records it may point at are destroyed.
        m->lastNamed = nullptr;
        _zarnMsgPOFMap_clear(m->props);
        _zarnMsgPOF_destroyEx(m->deliveryCountProp);
        m->deliveryCountProp = nullptr;
        m->hasDeliveryCountProp = false;
        m->propsReadOnly = false;
        m->propsLifted = true;
        m->propsRefWireCount = 0;
        // propsOffset 0 keeps the received section from ever being lifted again, and the cache
        // check may then free the header copy.
        m->propsOffset = 0;
        _zarnMsg_checkCache(m);
        return ZARN_OK;
    });
}

// ---- acknowledgement ----

ZARN_API zarn_status zarnMsg_Acknowledge(zarnMsg message) {
    static constexpr const char* kName = "zarnMsg_Acknowledge";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        const MsgSessionHooks* h = hooks();
        // A message without a session, sequence id or confirm hook is acknowledged silently with
        // ZARN_OK.
        if (m->session == nullptr || m->sequenceID == 0 || h == nullptr || h->confirm == nullptr) return ZARN_OK;
        const zarn_int mode = h->ackMode != nullptr ? h->ackMode(m->session) : 0;
        // In ack modes 1 and 3 the message is not confirmed, and the call succeeds.
        if (mode == 1 || mode == 3) return ZARN_OK;
        const zarn_status s = h->confirm(m->session, m);
        if (s != ZARN_OK) return passOn(kName, s);
        _qenTrace(kMsgAckTraceItem, "Acknowledge Msg conn=%lld sess=%lld seqid=%llu msgid=%s",
                  static_cast<long long>(h->connectionId != nullptr ? h->connectionId(m->session) : 0),
                  static_cast<long long>(sessionNumber(m)), static_cast<unsigned long long>(m->sequenceID),
                  m->JMSMessageID != nullptr ? m->JMSMessageID : "{not set}");
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_Recover(zarnMsg message) {
    static constexpr const char* kName = "zarnMsg_Recover";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        const MsgSessionHooks* h = hooks();
        // Unlike acknowledgement, a message without a session or sequence id fails here.
        if (m->session == nullptr || m->sequenceID == 0) return failed(kName, ZARN_INVALID_MSG, "Invalid message.");
        if (h == nullptr || h->recoverOneMsg == nullptr) return failed(kName, ZARN_ILLEGAL_STATE);
        const zarn_status s = h->recoverOneMsg(m->session, m);
        if (s != ZARN_OK) return passOn(kName, s);
        _qenTrace(kMsgAckTraceItem, "Recover Msg conn=%lld sess=%lld seqid=%llu msgid=%s",
                  static_cast<long long>(h->connectionId != nullptr ? h->connectionId(m->session) : 0),
                  static_cast<long long>(sessionNumber(m)), static_cast<unsigned long long>(m->sequenceID),
                  m->JMSMessageID != nullptr ? m->JMSMessageID : "{not set}");
        return ZARN_OK;
    });
}

// ---- byte form ----

ZARN_API zarn_status zarnMsg_CreateFromBytes(zarnMsg* message, const void* bytes) {
    static constexpr const char* kName = "zarnMsg_CreateFromBytes";
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(kName, [&]() -> zarn_status {
        if (message == nullptr) return failed(kName, ZARN_INVALID_ARG);
        Msg* m = nullptr;
        // The bytes are copied by the read, so the caller keeps its buffer.
        const zarn_status s = _zarnMsg_CreateFromBytes(&m, bytes, nullptr, nullptr);
        if (s != ZARN_OK) return passOn(kName, s);
        *message = toHandle(m);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_GetAsBytes(zarnMsg message, const void** bytes, zarn_int* actual_size) {
    static constexpr const char* kName = "zarnMsg_GetAsBytes";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (bytes == nullptr || actual_size == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        // The frame belongs to the message: it replaces the previous one on the next call and goes
        // in _zarnMsg_destroy.
        const zarn_status s = writeFrameToAsBytes(kName, m);
        if (s != ZARN_OK) return s;
        *bytes = m->asBytes;
        *actual_size = m->totalSize;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_GetAsBytesCopy(zarnMsg message, void* bytes, zarn_int avail_size, zarn_int* actual_size) {
    static constexpr const char* kName = "zarnMsg_GetAsBytesCopy";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (actual_size == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        zarn_ubyte* frame = nullptr;
        const zarn_status s = _zarnMsg_write(m, nullptr, &frame);
        if (s != ZARN_OK) return passOn(kName, s);
        *actual_size = m->totalSize;
        if (bytes == nullptr || avail_size < m->totalSize) {
            memFree(frame);
            return failed(kName, ZARN_INSUFFICIENT_BUFFER);
        }
        std::memcpy(bytes, frame, static_cast<size_t>(m->totalSize));
        memFree(frame);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsg_GetByteSize(zarnMsg message, zarn_int* size) {
    static constexpr const char* kName = "zarnMsg_GetByteSize";
    return msgCall(kName, message, [&](Msg* m) -> zarn_status {
        if (size == nullptr) return failed(kName, ZARN_INVALID_ARG, kNullValueText);
        zarn_ubyte* frame = nullptr;
        // Writes the whole frame only to learn its size.
        const zarn_status s = _zarnMsg_write(m, nullptr, &frame);
        memFree(frame);
        if (s != ZARN_OK) return passOn(kName, s);
        *size = m->totalSize;
        return ZARN_OK;
    });
}

ZARN_API zarn_int zarnMsg_ByteSize(zarnMsg message) {
    zarn_int size = 0;
    // Any failure reads as size 0.
    return zarnMsg_GetByteSize(message, &size) == ZARN_OK ? size : 0;
}

}  // extern "C"
