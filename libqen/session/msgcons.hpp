// The consumer record: its destination and selector, listener, message queue and flow counters,
// the no-prefetch receive state, and the operations on its queue that the session uses.
// Threads: application threads (public operations), the connection's reader thread (creation in
// the reply callback, adding messages), the session's dispatcher and a receiving thread (taking
// messages). Locks: the consumer's `lock` guards every field and the queue; it is taken after the
// session's dispatchLock and localLock, and after sessionLock.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "dpq.hpp"
#include "msgq.hpp"
#include "sd_mutex.hpp"
#include "zarn/consumer.h"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct Msg;
struct Session;
struct Destination;

inline constexpr int kFlowLinks = 2;  // 0 the server link, 1 the multicast-daemon link

struct FlowCounter {
    zarn_int consumed = 0;
    zarn_int request = 0;
};

// Operation table type; consumers made here install none.
struct MsgConsumerFuncPtrTable {
    zarn_status (*closeFunc)(zarnMsgConsumer);
    zarn_status (*getDestinationFunc)(zarnMsgConsumer, zarnDestination*);
    zarn_status (*getMsgListenerFunc)(zarnMsgConsumer, zarnMsgCallback*, void**);
    zarn_status (*getMsgSelectorFunc)(zarnMsgConsumer, const char**);
    zarn_status (*getNoLocalFunc)(zarnMsgConsumer, zarn_bool*);
    zarn_status (*receiveFunc)(zarnMsgConsumer, zarnMsg*);
    zarn_status (*receiveNoWaitFunc)(zarnMsgConsumer, zarnMsg*);
    zarn_status (*receiveTimeoutFunc)(zarnMsgConsumer, zarnMsg*, zarn_long);
    zarn_status (*setMsgListenerFunc)(zarnMsgConsumer, zarnMsgCallback, void*);
};

struct MsgConsumer {
    ObjectIdRec obj;                      // kind 9, free callback _zarnMsgConsumer_free
    ObjectRef<Session> _session;          // fixed for the consumer's life
    ObjectRef<Destination> _destination;
    char* selector = nullptr;             // owned copy or null
    zarnMsgCallback listener = nullptr;
    void* listenerClosure = nullptr;
    char* subName = nullptr;              // owned copy or null
    char* durableName = nullptr;          // owned copy when durable
    bool isShared = false;
    bool noLocal = false;
    bool routed = false;
    bool isQueue = false;
    bool activated = false;
    bool receiving = false;
    bool newNoPrefetch = false;
    zarn_int receiveId = 0;
    bool noPrefetch = false;
    zarn_long consid = 0;
    std::atomic<bool> closed{false};
    Mutex lock{LockRank::kConsumer};
    MsgQueue* msgQueue = nullptr;
    std::array<FlowCounter, kFlowLinks> fc{};
    bool hadMessage = true;
    bool needQuery = false;
    bool forUndelivered = false;
    Dpq* DPQList = nullptr;               // the dispatch list holding it; written by the XDPQ
    std::atomic<bool> userIntr{false};
    bool isMulticast = false;
    bool createdAsMulticast = false;
    bool isWildcard = false;
    zarnMsgConsumerEventCallback eventListener = nullptr;
    void* eventListenerClosure = nullptr;
    zarn_uint handle = 0;                 // the handle given to the application and listeners
    // The creator's use (held raw for the consumer's handle from creation on) has been given back,
    // by close or by the closing of the session.
    std::atomic<bool> creatorReleased{false};
};

// Builds the record (no handle yet); *consumer gets the creator's use. Copies selector and name
// (durableName only when durable), takes uses of session and destination.
zarn_status _zarnMsgConsumer_create(ObjectRef<MsgConsumer>* consumer, Session* session,
                                    Destination* destination, const char* selector,
                                    const char* subscriptionName, bool isDurable, bool isShared, bool noLocal,
                                    zarnMsgConsumerEventCallback eventListener, void* eventListenerClosure);
// Free callback of the object header: run when the last use goes.
void _zarnMsgConsumer_free(void* obj);

// Locks: the consumer's lock (taken here). The message gains the queue's reference.
// ZARN_EXCEPTION "Consumer is closed" for a closed consumer or session. The consumer's event
// callback is not called here: the poster calls it once its locks are released.
zarn_status _zarnMsgConsumer_addMessage(MsgConsumer* consumer, Msg* message);
// Locks: the consumer's lock (taken here). *message null (ZARN_OK) when the queue is empty;
// the queue's reference passes to the caller.
zarn_status _zarnMsgConsumer_getNextMessage(MsgConsumer* consumer, Msg** message);
// Destroys every queued message and zeroes the flow counters. Locks: the consumer's lock.
zarn_status _zarnMsgConsumer_clearMessages(MsgConsumer* consumer);
// The next receive id: -1, -2, ... wrapping from INT_MIN to -1. Locks: the consumer's lock held.
zarn_status _zarnMsgConsumer_changeReceiveId(MsgConsumer* consumer);
// Highest non-empty lane, or -1. Read by the session's dispatch queue.
zarn_int _zarnMsgConsumer_getDPQPriority(MsgConsumer* consumer);
// Closes the consumer (destroy request to the server); always ZARN_OK for a resolved consumer.
zarn_status _zarnMsgConsumer_close(MsgConsumer* consumer);
// Listener setting behind zarnMsgConsumer_SetMsgListener.
zarn_status _zarnMsgConsumer_setMessageListener(MsgConsumer* consumer, zarnMsgCallback listener,
                                                void* closure);
// Synchronous receive: timeout 0 waits without limit, -1 does not wait, else milliseconds.
zarn_status _zarnMsgConsumer_receiveInternal(MsgConsumer* consumer, zarn_long timeout, Msg** message);

// Installs the consumer operations of the dispatch queue (idempotent; done by creation).
void _zarnMsgConsumer_installQueueOps();

}  // namespace qen
