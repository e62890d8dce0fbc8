// The message record: JMS header fields, typed properties, the body (kept by the body kinds of
// mmsg/tmsg/bmsg/smsg/omsg) and the received wire bytes it was read from; its life cycle and
// reference count, the property map, the conversion rules shared with map and stream bodies, and
// the frame writer and two-pass reader with lazy lifting of properties and body.
// One thread uses a message at a time; only `refs` is shared (atomic). No locks are taken
// here. The session layer reaches in only through MsgSessionHooks.
#pragma once

#include <atomic>
#include <mutex>

#include "zarn/msg.h"
#include "zarn/status.h"
#include "zarn/types.h"

#include "bmsg.hpp"
#include "mmsg.hpp"
#include "msgpof.hpp"
#include "omsg.hpp"
#include "protocol.hpp"
#include "smsg.hpp"
#include "strhash.hpp"
#include "tmsg.hpp"

namespace qen {

struct Stream;
struct Destination;
struct Session;
struct MsgConsumer;

inline constexpr zarn_int kMsgFingerprint = 0x12345;

// `headersWireFlags` bits: the header string points into `wireHeaders`.
inline constexpr zarn_ubyte kWireMessageID = 0x01;
inline constexpr zarn_ubyte kWireCorrelationID = 0x02;
inline constexpr zarn_ubyte kWireType = 0x04;
inline constexpr zarn_ubyte kWireEncoding = 0x08;

// Name of the delivery count a received message answers. It is kept out of the property map so
// that walking the properties (rendering, the tool) does not list it.
inline constexpr const char* kDeliveryCountPropName = "JMSXDeliveryCount";

// Property or field map: typed value records by name, in the text hash's iteration order (which
// is also the wire and rendering order). The map owns its records; keys are the records' names.
struct MsgPOFMap {
    StrHash* hash;     // points at `table`
    StrHash table;     // held in the map: one allocation less per map
};

union MsgBody {
    TextBodyRec text;
    MapBodyRec map;
    BytesBodyRec bytes;
    StreamBodyRec stream;
    ObjectBodyRec object;
};

struct Msg {
    zarn_int fingerprint;
    zarn_int type;
    zarn_int responseID;
    zarn_long sequenceID;
    zarn_int cmid;
    const void* funcPtrTable;  // always null here
    void* msgFuncArg;
    MsgConsumer* consumer;     // one use held through the session hooks
    bool inXA;
    Session* session;          // one use held through the session hooks
    zarn_long sessid;
    zarn_long prodid;
    zarn_int linkType;
    zarn_ubyte* wireHeaders;   // malloc'd copy: frame start through the property section
    zarn_int wireHeadersSize;
    zarn_ubyte* wireBody;      // malloc'd copy: body section's 4-byte length and content
    zarn_int wireBodySize;
    bool propsLifted;
    zarn_int propsOffset;
    bool bodyLifted;
    zarn_int bodyOffset;
    zarn_int totalSize;
    zarn_int headersSize;
    zarn_int propsSize;
    zarn_int bodySize;
    char* JMSMessageID;
    zarn_long JMSTimestamp;
    char* JMSCorrelationID;
    Destination* JMSDestination;  // one use held
    Destination* JMSReplyTo;      // one use held
    zarn_int JMSDeliveryMode;
    bool JMSRedelivered;
    char* JMSType;
    zarn_long JMSExpiration;
    zarn_int JMSPriority;
    zarn_long JMSDeliveryTime;
    bool compressed;
    bool userSetdeliveryTime;
    zarn_int deliveryCount;
    char* encoding;
    bool nbAsyncSendRequest;
    MsgPOFMap* props;
    bool propsReadOnly;
    bool readState;
    MsgBody body;
    zarn_int bodyRefWireCount;
    zarn_ubyte headersWireFlags;
    zarn_int propsRefWireCount;
    zarn_ubyte* asBytes;
    std::atomic<zarn_long> refs;
    void* block;
    // The "JMSXDeliveryCount" int property of a received message (see kDeliveryCountPropName):
    // answered while `hasDeliveryCountProp`, its record made on first use.
    bool hasDeliveryCountProp;
    MsgPOF* deliveryCountProp;
    // Bit 0: the message registered JMSDestination's handle itself (GetDestination), bit 1 the
    // same for JMSReplyTo; such handles are dropped with the message.
    zarn_ubyte ownedDestHandles;
    // The property record whose name a walk of zarnMsg_GetPropertyNames handed out last: a lookup
    // by that very name pointer finds it without hashing (walk, then fetch each, is the usual
    // reader's loop). Reset wherever a property record may go.
    MsgPOF* lastNamed;
};

inline Msg* toMsg(zarnMsg m) { return reinterpret_cast<Msg*>(m); }
inline zarnMsg toHandle(Msg* m) { return reinterpret_cast<zarnMsg>(m); }

// True for a live record. Reads the fingerprint only: a freed record is the caller's fault.
bool _zarnMsg_isValid(const Msg* message);

// ---- session hooks ---------------------------------------------------------------------------
// The session layer installs these; a message without session (or with no hooks installed)
// takes the no-session paths.
struct MsgSessionHooks {
    void (*retainSession)(Session* session);
    void (*releaseSession)(Session* session);
    void (*retainConsumer)(MsgConsumer* consumer);
    void (*releaseConsumer)(MsgConsumer* consumer);
    zarn_long (*sessionId)(Session* session);          // `sessid` written in the header
    zarn_int (*ackMode)(Session* session);
    bool (*jms20DeliveryCount)(Session* session);      // jms20CompliantDeliveryCount
    zarn_int (*protocolVersion)(Session* session);     // of the session's connection
    zarn_long (*connectionId)(Session* session);       // for the acknowledgement trace
    zarn_status (*confirm)(Session* session, Msg* message);         // _zarnSession_confirm
    zarn_status (*recoverOneMsg)(Session* session, Msg* message);   // _zarnSession_recoverOneMsg
};
// The table must outlive every message. Null removes the hooks.
void _zarnMsg_setSessionHooks(const MsgSessionHooks* hooks);

// ---- life cycle -------------------------------------------------------------------------------

// Fresh plain record (kind 6) with one reference; `calledFromOpen` skips the creation counter.
zarn_status _zarnMsg_createEx(Msg** msgP, zarn_bool calledFromOpen);
// Runs the body kind's init for kinds 1 to 5.
zarn_status _zarnMsg_createWithType(Msg** msgP, zarn_int type);
zarn_status _zarnMsg_createWithTypeRidPriority(Msg** msgP, zarn_int type, zarn_int responseID,
                                               zarn_int priority);
zarn_status _zarnMsg_createWithSession(Msg** msgP, Session* session);
zarn_status _zarnMsg_createWithSessionType(Msg** msgP, Session* session, zarn_int type);
// Retains the new session, releases the old.
zarn_status _zarnMsg_setSession(Msg* message, Session* session);
// Stores the consumer that received the message (retained; the old one released).
zarn_status _zarnMsg_setConsumer(Msg* message, MsgConsumer* consumer);
// One more reference (zarnMsg_Destroy drops one).
zarn_status _zarnMsg_retain(Msg* message);
// Drops one reference without touching the error context; the last frees the record.
zarn_status _zarnMsg_destroy(Msg* message);

// Internal header setters with a destination record (retained; old one released).
zarn_status _zarnMsg_setDestination(Msg* message, Destination* dest);
zarn_status _zarnMsg_setReplyTo(Msg* message, Destination* dest);

// ---- property map -------------------------------------------------------------------------------

zarn_status _zarnMsgPOFMap_create(MsgPOFMap** map);
// Destroys every record and the map. Null: nothing.
void _zarnMsgPOFMap_destroy(MsgPOFMap* map);
// Destroys every record; the map stays.
void _zarnMsgPOFMap_clear(MsgPOFMap* map);
// Puts the record under its name, replacing (and destroying) an old record of that name.
// On failure the record is not taken over.
zarn_status _zarnMsgPOFMap_put(MsgPOFMap* map, MsgPOF* pof);
// As put; the replaced record's wire references are taken off `*wireRefCount` (the message's
// propsRefWireCount or bodyRefWireCount) and the message's wire cache is re-checked.
zarn_status _zarnMsgPOFMap_putEx(MsgPOFMap* map, MsgPOF* pof, Msg* message, zarn_int* wireRefCount);
// Puts records read from the wire into *map (made when null, 8 slots), one by one in the order
// read, as any map is filled: names sharing a slot therefore iterate newest first. A later record
// of a name replaces the earlier one. Every record is taken over (destroyed on failure, its wire references
// taken off *wireRefCount); `records` is left all null.
zarn_status _zarnMsgPOFMap_putInWireOrder(MsgPOFMap** map, MsgPOF** records, zarn_int count, Msg* message,
                                          zarn_int* wireRefCount);
// ZARN_NOT_FOUND for a missing name (or a null map).
zarn_status _zarnMsgPOFMap_get(const MsgPOFMap* map, const char* name, MsgPOF** pof);
// Takes the record out (the caller owns it); ZARN_NOT_FOUND when absent.
zarn_status _zarnMsgPOFMap_remove(MsgPOFMap* map, const char* name, MsgPOF** pof);
zarn_int _zarnMsgPOFMap_count(const MsgPOFMap* map);
// Calls fn on each record in iteration order; stops at and returns the first non-OK status.
using MsgPOFVisitor = zarn_status (*)(MsgPOF* pof, void* closure);
zarn_status _zarnMsgPOFMap_forEach(const MsgPOFMap* map, MsgPOFVisitor fn, void* closure);

// Enumeration of the names of `map` (null: an enumeration that ends at once), for
// zarnMsg_GetPropertyNames and zarnMapMsg_GetMapNames. Names stay owned by the records.
zarn_status _zarnMsgEnum_create(zarnMsgEnum* enumeration, Msg* message, const MsgPOFMap* map);

// ---- properties --------------------------------------------------------------------------------

// Parses the kept property section once; on failure it stays unlifted so the next access retries.
zarn_status _zarnMsg_liftProperties(Msg* message);
// Lifts and returns the property map (null when there are none). The "JMSXDeliveryCount" of a
// received message is not in it.
zarn_status _zarnMsg_getProperties(Msg* message, MsgPOFMap** props);
// Lifts and finds a property, "JMSXDeliveryCount" of a received message included; ZARN_NOT_FOUND
// without error text when missing.
zarn_status _zarnMsg_getProperty(Msg* message, const char* name, MsgPOF** pof);
// Sets a property record (taken over on success); checks name and writability.
zarn_status _zarnMsg_setProperty(Msg* message, MsgPOF* pof);
zarn_status _zarnMsg_setBytesProperty(Msg* message, const char* name, const void* value, zarn_int size,
                                      zarn_bool makeCopy);
zarn_status _zarnMsg_getBytesProperty(Msg* message, const char* name, const void** value, zarn_int* size);

// Typed fields of the control messages exchanged with the server (new records set through
// _zarnMsg_setProperty). Unlike the public property calls they do not clear the thread's error
// context, so a connection or session operation can set them midway. On failure nothing is kept.
zarn_status _zarnMsg_setControlBool(Msg* message, const char* name, bool value);
zarn_status _zarnMsg_setControlByte(Msg* message, const char* name, zarn_byte value);
zarn_status _zarnMsg_setControlShort(Msg* message, const char* name, zarn_short value);
zarn_status _zarnMsg_setControlInt(Msg* message, const char* name, zarn_int value);
zarn_status _zarnMsg_setControlLong(Msg* message, const char* name, zarn_long value);
// A copy of `value` (not null).
zarn_status _zarnMsg_setControlString(Msg* message, const char* name, const char* value);
// A copy of `size` bytes; a null or empty value still gives a bytes field, empty.
zarn_status _zarnMsg_setControlBytes(Msg* message, const char* name, const void* bytes, zarn_int size);

// Conversion rules shared by properties, map fields and stream elements. Failures write
// "Invalid conversion, Name='%s'. Can not convert %s to %s value" and give ZARN_CONVERSION_FAILED.
// _zarnMsg_asString caches the text of a number in the record's `asString`.
zarn_status _zarnMsg_asBoolean(const MsgPOF* pof, zarn_bool* value);
zarn_status _zarnMsg_asByte(const MsgPOF* pof, zarn_byte* value);
zarn_status _zarnMsg_asShort(const MsgPOF* pof, zarn_short* value);
zarn_status _zarnMsg_asChar(const MsgPOF* pof, zarn_wchar* value);
zarn_status _zarnMsg_asInt(const MsgPOF* pof, zarn_int* value);
zarn_status _zarnMsg_asLong(const MsgPOF* pof, zarn_long* value);
zarn_status _zarnMsg_asFloat(const MsgPOF* pof, zarn_float* value);
zarn_status _zarnMsg_asDouble(const MsgPOF* pof, zarn_double* value);
zarn_status _zarnMsg_asString(MsgPOF* pof, const char** value);
// Null gives null and 0, bytes their pointer and size.
zarn_status _zarnMsg_asBytes(const MsgPOF* pof, const void** value, zarn_int* size);
// Parses `text` as `type` (a typed value code) into `out`; null and wide-char targets fail.
zarn_status _zarn_ConvertString(const char* text, zarn_int type, void* out);
// The public view of a record; ZARN_INVALID_FIELD for code 17 and codes above 18.
zarn_status _zarnMsg_toField(const MsgPOF* pof, zarnMsgField* value);
// Held-type names used in conversion errors ("boolean" ... "string", else "unknown").
const char* _zarnMsg_typeName(zarn_int type);

// ---- body --------------------------------------------------------------------------------------

// Dispatch to the body kind 1 to 5; other kinds: ZARN_ILLEGAL_STATE with
// "Only typed messages should invoke this function".
zarn_status _zarnMsg_readBody(Msg* message, Stream* stream, bool compressed);
zarn_status _zarnMsg_writeBody(Msg* message, Stream* stream, bool compress, bool* isCompressed);
// False for a plain or control message.
zarn_status _zarnMsg_hasBody(Msg* message, bool* hasBody);
// Parses the kept body once (properties first); on failure it stays unlifted for a retry.
zarn_status _zarnMsg_liftBody(Msg* message);
// Replaces the kept body bytes by `buffer` (malloc'd, taken over) and points the parser `stream`
// at it (parser streams only, else ZARN_ILLEGAL_STATE and the buffer is freed).
zarn_status _zarnMsg_setNewWireBody(Msg* message, Stream* stream, zarn_ubyte* buffer, zarn_int size);
zarn_status _zarnMsg_clearWireBody(Msg* message);
// Frees the kept wire bytes once nothing refers to them.
void _zarnMsg_checkCache(Msg* message);

// ---- wire layout -------------------------------------------------------------------------------

// Writes the frame: into `bufferStream` from its start when given (then `bytes`, when given,
// gets its data pointer), else into a new malloc'd buffer handed out through `bytes`.
zarn_status _zarnMsg_write(Msg* message, Stream* bufferStream, zarn_ubyte** bytes);
// Fills a fresh record from a complete frame; the parser streams are reused when given.
zarn_status _zarnMsg_read(Msg* message, const void* bytes, Stream* wireParser, Stream* headersParser);
// New record of the frame's kind, read from `bytes`; the bytes may be freed afterwards.
zarn_status _zarnMsg_CreateFromBytes(Msg** message, const void* bytes, Stream* wireParser,
                                     Stream* headersParser);
// Control message framing: header, kind, responseID, tag 23 and its reserved length (offset in
// *startPos); the caller writes name/value pairs, then endControlWire closes the frame.
zarn_status _zarnMsg_startControlWire(Stream* stream, zarn_int type, zarn_int responseID,
                                      zarn_int* startPos);
zarn_status _zarnMsg_endControlWire(Stream* stream, zarn_int propLenOffset);
// Estimated frame size (lifts the properties).
zarn_status _zarnMsg_getWireSize(Msg* message, zarn_int* size);

// The shared pool of message records (`poolSize` chunks per block, 0 = 100; `maxBlocks` 0 = no
// limit); without it, or when it is exhausted, records are allocated singly.
zarn_status _zarnMsg_createPool(zarn_int poolSize, zarn_int maxBlocks);
void _zarnMsg_destroyPool();

}  // namespace qen
