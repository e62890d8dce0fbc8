/* Destinations (queues and topics) and temporary destinations.
 *
 * Destinations are handed out as numeric handles registered in the library's
 * handle table; a handle resolves to its record only while registered. The
 * record itself lives until its last user (handle, consumer or message) lets go.
 *
 * Ownership: a handle made by a Create or Copy call is the caller's, to end with
 * the matching Destroy. Handles a message hands out (zarnMsg_GetDestination,
 * zarnMsg_GetReplyTo) belong to the message: never destroy those. Any thread may
 * use a destination handle. */
#ifndef ZARN_DEST_H
#define ZARN_DEST_H

#include "zarn/types.h"
#include "zarn/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZARN_ENUM_BASE {
    ZARN_UNKNOWN = 0,
    ZARN_QUEUE = 1,
    ZARN_TOPIC = 2,
    ZARN_DEST_UNDEFINED = 256
} zarnDestinationType;

/* Numeric handles of the library's handle table. */
typedef zarn_uint zarnDestination;
typedef zarn_uint zarnQueue;
typedef zarn_uint zarnTopic;
typedef zarn_uint zarnTemporaryQueue;
typedef zarn_uint zarnTemporaryTopic;
/* Connection handle, needed here only to tie temporaries to their owner. */
typedef zarn_uint zarnConnection;

ZARN_API zarn_status zarnDestination_Create(zarnDestination* destination, zarnDestinationType type,
                                            const char* name);
ZARN_API zarn_status zarnQueue_Create(zarnQueue* queue, const char* name);
ZARN_API zarn_status zarnTopic_Create(zarnTopic* topic, const char* name);
ZARN_API zarn_status zarnDestination_Copy(zarnDestination destination, zarnDestination* copyPtr);
ZARN_API zarn_status zarnDestination_Destroy(zarnDestination destination);
ZARN_API zarn_status zarnQueue_Destroy(zarnQueue queue);
ZARN_API zarn_status zarnTopic_Destroy(zarnTopic topic);
/* Copies the name, cut to name_len - 1 bytes and always terminated. */
ZARN_API zarn_status zarnDestination_GetName(zarnDestination destination, char* name, zarn_int name_len);
ZARN_API zarn_status zarnQueue_GetQueueName(zarnQueue queue, char* name, zarn_int name_len);
ZARN_API zarn_status zarnTopic_GetTopicName(zarnTopic topic, char* name, zarn_int name_len);
ZARN_API zarn_status zarnDestination_GetType(zarnDestination destination, zarnDestinationType* type);

ZARN_API zarn_status zarnTemporaryQueue_Create(zarnTemporaryQueue* queue, zarnConnection connection,
                                               zarn_long sessionID, const char* name);
ZARN_API zarn_status zarnTemporaryTopic_Create(zarnTemporaryTopic* topic, zarnConnection connection,
                                               zarn_long sessionID, const char* name);
/* Deletes the temporary destination on the server, through the connection that
 * owns it, and ends its handle (a later call gives ZARN_INVALID_DESTINATION).
 * Refused (ZARN_ILLEGAL_STATE) while consumers use it or once its connection is
 * closed; a refusal by the server gives its status and text. */
ZARN_API zarn_status zarnTempDestination_delete(zarnDestination tempDest);
ZARN_API zarn_status zarnTempDestination_getRefCount(zarnDestination tempDest, zarn_short* refCount);
ZARN_API zarn_status zarnTempDestination_getSessionID(zarnDestination tempDest, zarn_long* sessionID);
ZARN_API zarn_status zarnTempDestination_getConnection(zarnDestination tempDest, zarnConnection* connection);
ZARN_API zarn_status zarnTempDestination_GetType(zarnDestination tempDest, zarnDestinationType* type);
ZARN_API zarn_status zarnTempDestination_GetName(zarnDestination tempDest, char* name, zarn_int name_len);

#ifdef __cplusplus
}
#endif

#endif
