/* Message consumers: creation in a session (plain, durable, shared), message
 * listeners, synchronous receive and close.
 *
 * Consumer handles are numbers of the library's handle table; a handle stays
 * valid until zarnMsgConsumer_Close or the close of its session or connection.
 * A consumer keeps its own reference to its destination: the caller may destroy
 * its destination handle once the consumer exists.
 *
 * A listener is called on the session's dispatcher thread, one message at a
 * time, and owns (and destroys) the message it is given; zarn/zarn.h says what
 * it may call. Messages taken with a receive belong to the caller likewise. */
#ifndef ZARN_CONSUMER_H
#define ZARN_CONSUMER_H

#include "zarn/types.h"
#include "zarn/status.h"
#include "zarn/dest.h"
#include "zarn/msg.h"
#include "zarn/sess.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef zarn_uint zarnMsgConsumer;
typedef zarnMsgConsumer zarnTopicSubscriber;
typedef zarnMsgConsumer zarnQueueReceiver;

/* Called with the consumer's handle, a message the callee owns and destroys, and
 * the closure given with the listener. */
typedef void (*zarnMsgCallback)(zarnMsgConsumer consumer, zarnMsg msg, void* closure);

/* Event 0: a message was added to the consumer's queue (called on the thread
 * that adds it). */
#define ZARN_CONSUMER_EVENT_MESSAGE_ADDED 0
typedef void (*zarnMsgConsumerEventCallback)(zarnMsgConsumer consumer, zarn_int event, void* closure);

/* messageSelector may be null; a selector that does not compile gives
 * ZARN_INVALID_SELECTOR and nothing reaches the server. */
ZARN_API zarn_status zarnSession_CreateConsumer(zarnSession session, zarnMsgConsumer* consumer,
                                                zarnDestination destination, const char* messageSelector,
                                                zarn_bool noLocal);
ZARN_API zarn_status zarnSession_CreateSharedConsumer(zarnSession session, zarnMsgConsumer* consumer,
                                                      zarnTopic topic, const char* sharedSubscriptionName,
                                                      const char* messageSelector);
ZARN_API zarn_status zarnSession_CreateSharedDurableConsumer(zarnSession session, zarnMsgConsumer* consumer,
                                                             zarnTopic topic, const char* durableName,
                                                             const char* messageSelector);
ZARN_API zarn_status zarnSession_CreateDurableSubscriber(zarnSession session, zarnTopicSubscriber* subscriber,
                                                         zarnTopic topic, const char* durableName,
                                                         const char* messageSelector, zarn_bool noLocal);
ZARN_API zarn_status zarnSession_CreateConsumerEx(zarnSession session, zarnMsgConsumer* consumer,
                                                  zarnDestination destination, zarn_bool isShared,
                                                  zarn_bool isDurable, const char* subscriptionName,
                                                  const char* messageSelector, zarn_bool noLocal,
                                                  zarnMsgConsumerEventCallback eventListener,
                                                  void* eventListenerClosure);

/* Installs (callback not null) or removes (null) the consumer's listener. */
ZARN_API zarn_status zarnMsgConsumer_SetMsgListener(zarnMsgConsumer consumer, zarnMsgCallback callback,
                                                    void* closure);
ZARN_API zarn_status zarnMsgConsumer_GetMsgListener(zarnMsgConsumer consumer, zarnMsgCallback* callback,
                                                    void** closure);
/* The consumer's own copy of the selector (null when none). */
ZARN_API zarn_status zarnMsgConsumer_GetMsgSelector(zarnMsgConsumer consumer, const char** messageSelector);
/* A new destination handle the caller destroys. */
ZARN_API zarn_status zarnMsgConsumer_GetDestination(zarnMsgConsumer consumer, zarnDestination* destination);
ZARN_API zarn_status zarnMsgConsumer_GetNoLocal(zarnMsgConsumer consumer, zarn_bool* noLocal);
ZARN_API zarn_status zarnMsgConsumer_GetId(zarnMsgConsumer consumer, zarn_long* consumerId);

/* Receive waits without limit; ReceiveNoWait gives ZARN_NOT_FOUND when nothing
 * is there; ReceiveTimeout waits at most timeout ms (0: without limit) and gives
 * ZARN_TIMEOUT. The caller owns and destroys the message. */
ZARN_API zarn_status zarnMsgConsumer_Receive(zarnMsgConsumer consumer, zarnMsg* message);
ZARN_API zarn_status zarnMsgConsumer_ReceiveNoWait(zarnMsgConsumer consumer, zarnMsg* message);
ZARN_API zarn_status zarnMsgConsumer_ReceiveTimeout(zarnMsgConsumer consumer, zarnMsg* message,
                                                    zarn_long timeout);
/* Ends a receive blocked on this consumer with ZARN_USER_INTR. */
ZARN_API zarn_status zarnMsgConsumer_BreakFromReceive(zarnMsgConsumer consumer);

ZARN_API zarn_status zarnMsgConsumer_Close(zarnMsgConsumer consumer);

#ifdef __cplusplus
}
#endif

#endif
