/* Messages: life cycle, JMS header fields, typed properties, the public field
 * view and the byte form of a message.
 *
 * Ownership: a message has one owner, who ends it with zarnMsg_Destroy: its
 * creator (the Create calls here and in zarn/msgbody.h, zarnSession_Create...,
 * zarnMsg_CreateCopy, zarnMsg_CreateFromBytes), the listener it is delivered to,
 * or the caller of a receive. The properties of a received message are read-only
 * (ZARN_MSG_NOT_WRITEABLE) until zarnMsg_ClearProperties or zarnMsg_MakeWriteable.
 *
 * A message is used by one thread at a time; only its reference count is
 * shared. Strings handed out by getters belong to the message and stay valid
 * until it changes or is destroyed. Destination handles handed out by
 * zarnMsg_GetDestination and zarnMsg_GetReplyTo belong to the message too: use
 * them while it lives, never destroy them. */
#ifndef ZARN_MSG_H
#define ZARN_MSG_H

#include "zarn/types.h"
#include "zarn/status.h"
#include "zarn/dest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarnMsgRec* zarnMsg;
typedef zarnMsg zarnMapMsg;
typedef zarnMsg zarnTextMsg;
typedef zarnMsg zarnBytesMsg;
typedef zarnMsg zarnStreamMsg;
typedef zarnMsg zarnObjectMsg;

typedef struct zarnMsgEnumRec* zarnMsgEnum;

typedef enum ZARN_ENUM_BASE {
    ZARN_MESSAGE_UNKNOWN = 0,
    ZARN_MESSAGE = 1,
    ZARN_BYTES_MESSAGE = 2,
    ZARN_MAP_MESSAGE = 3,
    ZARN_OBJECT_MESSAGE = 4,
    ZARN_STREAM_MESSAGE = 5,
    ZARN_TEXT_MESSAGE = 6,
    ZARN_MESSAGE_UNDEFINED = 256
} zarnMsgType;

typedef enum ZARN_ENUM_BASE {
    ZARN_NON_PERSISTENT = 1,
    ZARN_PERSISTENT = 2,
    ZARN_RELIABLE = 22
} zarnDeliveryMode;

/* Public field types of zarnMsgField.type. */
#define ZARN_NULL 0
#define ZARN_BOOL 1
#define ZARN_BYTE 2
#define ZARN_WCHAR 3
#define ZARN_SHORT 4
#define ZARN_INT 5
#define ZARN_LONG 6
#define ZARN_FLOAT 7
#define ZARN_DOUBLE 8
#define ZARN_UTF8 9
#define ZARN_BYTES 10
#define ZARN_MAP_MSG 11
#define ZARN_STREAM_MSG 12
#define ZARN_SHORT_ARRAY 20
#define ZARN_INT_ARRAY 21
#define ZARN_LONG_ARRAY 22
#define ZARN_FLOAT_ARRAY 23
#define ZARN_DOUBLE_ARRAY 24

typedef union {
    zarn_bool boolValue;
    zarn_byte byteValue;
    zarn_short shortValue;
    zarn_wchar wcharValue;
    zarn_int intValue;
    zarn_long longValue;
    zarn_float floatValue;
    zarn_double doubleValue;
    const char* utf8Value;
    void* bytesValue;
    zarnMsg msgValue;
    void* arrayValue;
} zarnData;

/* A view of one property or field; pointers refer into the message. */
typedef struct {
    zarn_byte type;
    zarn_int size;
    zarn_int count;
    zarnData data;
} zarnMsgField;

/* Life cycle */
ZARN_API zarn_status zarnMsg_Create(zarnMsg* msgP);
ZARN_API zarn_status zarnMsg_Destroy(zarnMsg message);
ZARN_API zarn_status zarnMsg_CreateCopy(zarnMsg message, zarnMsg* copy);
ZARN_API zarn_status zarnMsg_ClearBody(zarnMsg message);
ZARN_API zarn_status zarnMsg_MakeWriteable(zarnMsg message);
ZARN_API zarn_status zarnMsg_GetBodyType(zarnMsg message, zarnMsgType* type);

/* Header fields */
ZARN_API zarn_status zarnMsg_GetMessageID(zarnMsg message, const char** value);
ZARN_API zarn_status zarnMsg_SetMessageID(zarnMsg message, const char* value);
ZARN_API zarn_status zarnMsg_GetTimestamp(zarnMsg message, zarn_long* value);
ZARN_API zarn_status zarnMsg_SetTimestamp(zarnMsg message, zarn_long value);
ZARN_API zarn_status zarnMsg_GetCorrelationID(zarnMsg message, const char** value);
ZARN_API zarn_status zarnMsg_SetCorrelationID(zarnMsg message, const char* value);
ZARN_API zarn_status zarnMsg_GetType(zarnMsg message, const char** value);
ZARN_API zarn_status zarnMsg_SetType(zarnMsg message, const char* value);
ZARN_API zarn_status zarnMsg_GetEncoding(zarnMsg message, const char** value);
ZARN_API zarn_status zarnMsg_SetEncoding(zarnMsg message, const char* value);
ZARN_API zarn_status zarnMsg_GetDestination(zarnMsg message, zarnDestination* pDest);
ZARN_API zarn_status zarnMsg_SetDestination(zarnMsg message, zarnDestination dest);
ZARN_API zarn_status zarnMsg_GetReplyTo(zarnMsg message, zarnDestination* pReply);
ZARN_API zarn_status zarnMsg_SetReplyTo(zarnMsg message, zarnDestination reply);
ZARN_API zarn_status zarnMsg_GetDeliveryMode(zarnMsg message, zarnDeliveryMode* value);
ZARN_API zarn_status zarnMsg_SetDeliveryMode(zarnMsg message, zarnDeliveryMode value);
ZARN_API zarn_status zarnMsg_GetRedelivered(zarnMsg message, zarn_bool* value);
ZARN_API zarn_status zarnMsg_SetRedelivered(zarnMsg message, zarn_bool value);
ZARN_API zarn_status zarnMsg_GetExpiration(zarnMsg message, zarn_long* value);
ZARN_API zarn_status zarnMsg_SetExpiration(zarnMsg message, zarn_long value);
ZARN_API zarn_status zarnMsg_GetPriority(zarnMsg message, zarn_int* value);
ZARN_API zarn_status zarnMsg_SetPriority(zarnMsg message, zarn_int value);
ZARN_API zarn_status zarnMsg_GetDeliveryTime(zarnMsg message, zarn_long* value);

/* Properties */
ZARN_API zarn_status zarnMsg_SetBooleanProperty(zarnMsg message, const char* name, zarn_bool value);
ZARN_API zarn_status zarnMsg_SetByteProperty(zarnMsg message, const char* name, zarn_byte value);
ZARN_API zarn_status zarnMsg_SetShortProperty(zarnMsg message, const char* name, zarn_short value);
ZARN_API zarn_status zarnMsg_SetIntProperty(zarnMsg message, const char* name, zarn_int value);
ZARN_API zarn_status zarnMsg_SetLongProperty(zarnMsg message, const char* name, zarn_long value);
ZARN_API zarn_status zarnMsg_SetFloatProperty(zarnMsg message, const char* name, zarn_float value);
ZARN_API zarn_status zarnMsg_SetDoubleProperty(zarnMsg message, const char* name, zarn_double value);
ZARN_API zarn_status zarnMsg_SetStringProperty(zarnMsg message, const char* name, const char* value);
ZARN_API zarn_status zarnMsg_GetBooleanProperty(zarnMsg message, const char* name, zarn_bool* value);
ZARN_API zarn_status zarnMsg_GetByteProperty(zarnMsg message, const char* name, zarn_byte* value);
ZARN_API zarn_status zarnMsg_GetShortProperty(zarnMsg message, const char* name, zarn_short* value);
ZARN_API zarn_status zarnMsg_GetIntProperty(zarnMsg message, const char* name, zarn_int* value);
ZARN_API zarn_status zarnMsg_GetLongProperty(zarnMsg message, const char* name, zarn_long* value);
ZARN_API zarn_status zarnMsg_GetFloatProperty(zarnMsg message, const char* name, zarn_float* value);
ZARN_API zarn_status zarnMsg_GetDoubleProperty(zarnMsg message, const char* name, zarn_double* value);
ZARN_API zarn_status zarnMsg_GetStringProperty(zarnMsg message, const char* name, const char** value);
ZARN_API zarn_status zarnMsg_GetProperty(zarnMsg message, const char* name, zarnMsgField* data);
ZARN_API zarn_status zarnMsg_PropertyExists(zarnMsg message, const char* name, zarn_bool* answer);
ZARN_API zarn_status zarnMsg_GetPropertyNames(zarnMsg message, zarnMsgEnum* enumeration);
ZARN_API zarn_status zarnMsgEnum_GetNextName(zarnMsgEnum enumeration, const char** name);
ZARN_API zarn_status zarnMsgEnum_Destroy(zarnMsgEnum enumeration);
ZARN_API zarn_status zarnMsg_ClearProperties(zarnMsg message);

/* Acknowledgement of a received message, by its session's mode: in
 * ZARN_CLIENT_ACKNOWLEDGE every message the session has delivered so far, in the
 * explicit modes only this one (a second acknowledgement of it gives
 * ZARN_ILLEGAL_STATE, "Message not delivered."); nothing in the automatic modes,
 * ZARN_NO_ACKNOWLEDGE or inside a transaction. Recover (explicit modes only) has
 * the server send this one message again. */
ZARN_API zarn_status zarnMsg_Acknowledge(zarnMsg message);
ZARN_API zarn_status zarnMsg_Recover(zarnMsg message);

/* Byte form: a complete frame */
ZARN_API zarn_status zarnMsg_CreateFromBytes(zarnMsg* message, const void* bytes);
ZARN_API zarn_status zarnMsg_GetAsBytes(zarnMsg message, const void** bytes, zarn_int* actual_size);
ZARN_API zarn_status zarnMsg_GetAsBytesCopy(zarnMsg message, void* bytes, zarn_int avail_size,
                                            zarn_int* actual_size);
ZARN_API zarn_status zarnMsg_GetByteSize(zarnMsg message, zarn_int* size);
/* Frame length, or 0 on any error. */
ZARN_API zarn_int zarnMsg_ByteSize(zarnMsg message);

#ifdef __cplusplus
}
#endif

#endif
