/* Sessions: the unit of message consumption inside a connection, with its
 * acknowledge mode, and the message factory bound to a session.
 *
 * Session handles are numbers of the library's handle table; a handle stays
 * valid until the session is closed, by zarnSession_Close or with its connection.
 * Closing a session closes its consumers.
 *
 * Threads: the message listeners of all consumers of one session run on that
 * session's dispatcher thread, one message at a time, in the order of delivery.
 * A program that wants listeners to run side by side uses more sessions. */
#ifndef ZARN_SESS_H
#define ZARN_SESS_H

#include "zarn/types.h"
#include "zarn/status.h"
#include "zarn/dest.h"
#include "zarn/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef zarn_uint zarnSession;
typedef zarnSession zarnTopicSession;
typedef zarnSession zarnQueueSession;

typedef enum ZARN_ENUM_BASE {
    ZARN_SESSION_TRANSACTED = 0,
    ZARN_AUTO_ACKNOWLEDGE = 1,
    ZARN_CLIENT_ACKNOWLEDGE = 2,
    ZARN_DUPS_OK_ACKNOWLEDGE = 3,
    ZARN_NO_ACKNOWLEDGE = 22,
    ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE = 23,
    ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE = 24
} zarnAcknowledgeMode;

/* Creates a session on the server ("tx", "ac", "stype", "xa") and hands out its
 * handle. An acknowledge mode other than 1, 2, 3, 22, 23 or 24 is refused unless
 * the session is transacted. */
ZARN_API zarn_status zarnConnection_CreateSession(zarnConnection connection, zarnSession* session,
                                                  zarn_bool transacted, zarnAcknowledgeMode acknowledgeMode);

/* Closes the session, its consumers and their server state. Refused
 * (ZARN_ILLEGAL_STATE) from a listener of the same session unless closing in a
 * callback is allowed. */
ZARN_API zarn_status zarnSession_Close(zarnSession session);

/* ZARN_SESSION_TRANSACTED for a transacted session, else the mode given at
 * creation (23 and 24 unchanged). */
ZARN_API zarn_status zarnSession_GetAcknowledgeMode(zarnSession session, zarnAcknowledgeMode* acknowledgeMode);
ZARN_API zarn_status zarnSession_GetTransacted(zarnSession session, zarn_bool* isTransacted);
ZARN_API zarn_status zarnSession_GetId(zarnSession session, zarn_long* sessionId);

/* Empty messages of each kind bound to the session; the caller destroys them. */
ZARN_API zarn_status zarnSession_CreateMessage(zarnSession session, zarnMsg* message);
ZARN_API zarn_status zarnSession_CreateBytesMessage(zarnSession session, zarnBytesMsg* message);
ZARN_API zarn_status zarnSession_CreateMapMessage(zarnSession session, zarnMapMsg* message);
ZARN_API zarn_status zarnSession_CreateStreamMessage(zarnSession session, zarnStreamMsg* message);
ZARN_API zarn_status zarnSession_CreateTextMessage(zarnSession session, zarnTextMsg* message);
/* The same with the text set (copied). */
ZARN_API zarn_status zarnSession_CreateTextMessageEx(zarnSession session, zarnTextMsg* message,
                                                     const char* text);

/* Redelivery of unacknowledged messages: the server sends again every message the
 * session has delivered and not acknowledged (JMSRedelivered set); messages waiting
 * in the session are dropped, since they come again too. Nothing is done in
 * ZARN_NO_ACKNOWLEDGE mode; a transacted session is refused (ZARN_ILLEGAL_STATE). */
ZARN_API zarn_status zarnSession_Recover(zarnSession session);

/* Transactions of a transacted session. Commit acknowledges every message the
 * session has delivered since the last commit or rollback; a commit the server
 * refuses gives its status (ZARN_TRANSACTION_ROLLBACK when it rolled the
 * transaction back instead) with its reason in the error text. Rollback has the
 * server send those messages again. Both are allowed in the session's own
 * listeners; a session that is not transacted is refused (ZARN_ILLEGAL_STATE). */
ZARN_API zarn_status zarnSession_Commit(zarnSession session);
ZARN_API zarn_status zarnSession_Rollback(zarnSession session);

#ifdef __cplusplus
}
#endif

#endif
