// Consumers: the record, its queue operations and flow counters, and the public consumer
// operations (listener, selector, destination, receive, break, close). Creation and the server
// side of closing live with the session. The record holds its session and destination as
// ObjectRefs; the creator's use is the one raw use, kept for the handle until close.
// Threads: application threads, the connection's reader thread (adding messages), the session's
// dispatcher and a receiving thread (taking messages). Locks owned: the consumer's `lock`,
// innermost after the session's dispatchLock, localLock and sessionLock.
#include "msgcons.hpp"

#include <climits>
#include <new>

#include "conn.hpp"
#include "dest.hpp"
#include "mem.hpp"
#include "msg.hpp"
#include "qenerr.hpp"
#include "qenxdpq.hpp"
#include "sess.hpp"
#include "trace.hpp"

namespace qen {

namespace {

// Error text shared by the closed-state checks of setMessageListener, receiveInternal and the
// public getters.
constexpr const char* kConsumerClosedText = "Consumer is closed.";
// Shown in traces for a missing message ID and for an unset listener.
constexpr const char* kNotSet = "{not set}";

// Falls back to kNotSet, so the %s in a trace never gets a null pointer.
const char* msgIdText(const Msg* message) {
    return message != nullptr && message->JMSMessageID != nullptr ? message->JMSMessageID : kNotSet;
}

// Returns 0 when the consumer has no session or the session has no connection; callers trace only
// for a non-zero target.
zarn_short traceTarget(const MsgConsumer* c) {
    const Session* s = c->_session.get();
    return s != nullptr && s->_connection ? s->_connection->traceTarget.load() : 0;
}

// Connection id for traces, or 0 when the link to it is missing; sessId below follows the same
// rule.
long long connId(const MsgConsumer* c) {
    const Session* s = c->_session.get();
    return s != nullptr && s->_connection ? static_cast<long long>(s->_connection->connid.load()) : 0;
}

long long sessId(const MsgConsumer* c) {
    return c->_session ? static_cast<long long>(c->_session->sessid) : 0;
}

// A null text stays null and is not a failure. A failed copy sets *failed and never clears it, so
// one flag can collect the results of several copies.
char* copyText(const char* text, bool* failed) {
    if (text == nullptr) return nullptr;
    char* copy = memStrdup(text);
    if (copy == nullptr) *failed = true;
    return copy;
}

// fc has kFlowLinks entries indexed by linkType. A message whose link type is outside that range
// is still queued and handed out, but with no flow bookkeeping.
bool flowIndexOk(zarn_int linkType) {
    return linkType >= 0 && linkType < kFlowLinks;
}

// Gives the queue code the address of the consumer's own DPQList link.
Dpq** dpqListOf(MsgConsumer* c) {
    return &c->DPQList;
}

}  // namespace

// Registers the priority query and the list accessor as the consumer hooks for xdpq.
void _zarnMsgConsumer_installQueueOps() {
    xdpqSetMemberOps(XDPQMemberOps{_zarnMsgConsumer_getDPQPriority, dpqListOf});
}

zarn_status _zarnMsgConsumer_create(ObjectRef<MsgConsumer>* consumer, Session* session,
                                    Destination* destination, const char* selector,
                                    const char* subscriptionName, bool isDurable, bool isShared, bool noLocal,
                                    zarnMsgConsumerEventCallback eventListener, void* eventListenerClosure) {
    if (consumer == nullptr || session == nullptr || destination == nullptr) return ZARN_INVALID_ARG;
    // The out-reference is emptied only after the argument check, so a null argument leaves the
    // caller's reference alone, while every later failure leaves it empty.
    consumer->reset();
    auto* c = new (std::nothrow) MsgConsumer();
    if (c == nullptr) return ZARN_NO_MEMORY;
    // Failures of the queue and of the three copies are gathered in failed and checked once, so a
    // single cleanup path frees whatever was made.
    bool failed = _zarnMsgQueue_Create(&c->msgQueue) != ZARN_OK;
    c->selector = copyText(selector, &failed);
    c->subName = copyText(subscriptionName, &failed);
    // durableName is a second copy of the subscription name, made only for durable consumers.
    if (isDurable) c->durableName = copyText(subscriptionName, &failed);
    // The id is set up only when nothing failed before; it registers _zarnMsgConsumer_free as the
    // record's release.
    if (failed || _zarnObjectId_Init(&c->obj, kConsumerKind, nullptr, _zarnMsgConsumer_free) != ZARN_OK) {
        _zarnMsgQueue_Destroy(c->msgQueue);
        memFree(c->selector);
        memFree(c->subName);
        memFree(c->durableName);
        delete c;
        return ZARN_NO_MEMORY;
    }
    // The header holds the first use from here: the record goes with its last use.
    ObjectRef<MsgConsumer> created = ObjectRef<MsgConsumer>::adopt(c, false);
    // The record takes its own uses of the session and the destination; _zarnMsgConsumer_free
    // gives them back when the record goes.
    ObjectRef<Session>::retain(session, &c->_session);
    ObjectRef<Destination>::retain(destination, &c->_destination);
    c->isShared = isShared;
    c->noLocal = noLocal;
    // isQueue is fixed from the destination's type at creation.
    c->isQueue = destination->type == ZARN_QUEUE;
    // Starting with hadMessage true makes the first empty take after creation set needQuery.
    c->hadMessage = true;
    c->eventListener = eventListener;
    c->eventListenerClosure = eventListenerClosure;
    *consumer = std::move(created);
    return ZARN_OK;
}

void _zarnMsgConsumer_free(void* obj) {
    // Installed at creation as the record's release hook.
    auto* c = static_cast<MsgConsumer*>(obj);
    // Messages still queued hold uses of the consumer, so none can be left when it is freed;
    // the queue is emptied all the same in case a message was released without its hook.
    Msg* m = nullptr;
    while (c->msgQueue != nullptr && _zarnMsgQueue_Pop(c->msgQueue, &m) == ZARN_OK) _zarnMsg_destroy(m);
    _zarnMsgQueue_Destroy(c->msgQueue);
    memFree(c->selector);
    memFree(c->subName);
    memFree(c->durableName);
    // The record's uses of its destination, then of its session, go with it.
    delete c;
}

zarn_status _zarnMsgConsumer_addMessage(MsgConsumer* consumer, Msg* message) {
    if (consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    // All of the state check, tagging, queuing and flow update happen under the consumer's lock.
    MutexGuard g(&consumer->lock);
    Session* session = consumer->_session.get();
    // A closed consumer or session refuses the message with ZARN_EXCEPTION, and the message stays
    // with the caller.
    if (consumer->closed.load() || session == nullptr || session->closed.load()) {
        _zarnLocalErrorString_Write("_zarnMsgConsumer_addMessage", "%s", "Consumer is closed");
        return ZARN_EXCEPTION;
    }
    if (!session->_connection) {
        // Two spaces after the first point: the text is fixed.
        _zarnLocalErrorString_Write("_zarnMsgConsumer_addMessage", "%s",
                                    "Internal exception.  Session or connection is not set.");
        return ZARN_EXCEPTION;
    }
    // The message is tied to its consumer and session before it is queued, so whoever takes it
    // finds both set.
    _zarnMsg_setConsumer(message, consumer);
    _zarnMsg_setSession(message, session);
    const zarn_status s = _zarnMsgQueue_AddMessage(consumer->msgQueue, message);
    // If queuing fails, no reference is taken and the message stays the caller's.
    if (s != ZARN_OK) return s;
    _zarnMsg_retain(message);  // the queue's reference
    // A positive responseID sets a new flow request on that link, capped at messages consumed plus
    // those queued. With 5 consumed, 3 queued and responseID 20, the request becomes 8.
    if (message->responseID > 0 && flowIndexOk(message->linkType)) {
        FlowCounter& fc = consumer->fc[static_cast<size_t>(message->linkType)];
        const zarn_long queued = _zarnMsgQueue_Count(consumer->msgQueue);
        const zarn_long limit = static_cast<zarn_long>(fc.consumed) + queued;
        fc.request = static_cast<zarn_int>(std::min<zarn_long>(message->responseID, limit));
        // Cleared so the same message cannot set the request a second time.
        message->responseID = 0;
    }
    return ZARN_OK;
}

zarn_status _zarnMsgConsumer_getNextMessage(MsgConsumer* consumer, Msg** message) {
    if (consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    *message = nullptr;
    // An empty queue is not an error: the result is ZARN_OK with *message null.
    MutexGuard g(&consumer->lock);
    Msg* m = nullptr;
    if (_zarnMsgQueue_Pop(consumer->msgQueue, &m) != ZARN_OK || m == nullptr) {
        // needQuery is set only on the first empty take after a message or after creation:
        // message, empty, empty gives needQuery true, then false.
        consumer->needQuery = consumer->hadMessage;
        consumer->hadMessage = false;
        return ZARN_OK;
    }
    // Counts the hand-out on the message's link; this is the consumed part of the cap in
    // addMessage.
    if (flowIndexOk(m->linkType)) ++consumer->fc[static_cast<size_t>(m->linkType)].consumed;
    consumer->hadMessage = true;
    *message = m;
    return ZARN_OK;
}

zarn_status _zarnMsgConsumer_clearMessages(MsgConsumer* consumer) {
    if (consumer == nullptr) return ZARN_INVALID_ARG;
    // Messages are gathered under the lock and destroyed after the lock is released.
    std::vector<Msg*> dropped;
    {
        MutexGuard g(&consumer->lock);
        Msg* m = nullptr;
        while (_zarnMsgQueue_Pop(consumer->msgQueue, &m) == ZARN_OK) {
            if (m != nullptr) dropped.push_back(m);
        }
        // All flow counters go back to zero along with the queue.
        consumer->fc = {};
    }
    // Destroyed outside the lock: the last message reference releases a consumer use.
    for (Msg* m : dropped) _zarnMsg_destroy(m);
    return ZARN_OK;
}

zarn_status _zarnMsgConsumer_changeReceiveId(MsgConsumer* consumer) {
    if (consumer == nullptr) return ZARN_INVALID_ARG;
    // receiveId takes only negative values here. 0 or any positive value becomes -1, -1 becomes
    // -2, and INT_MIN goes to -1 instead of overflowing on the decrement.
    consumer->receiveId = consumer->receiveId == INT_MIN || consumer->receiveId >= 0 ? -1 : consumer->receiveId - 1;
    return ZARN_OK;
}

// Returns -1 for a null consumer. Otherwise it returns whatever _zarnMsgQueue_getMaxPriority
// leaves in priority, which starts at -1 and is read under the consumer's lock.
zarn_int _zarnMsgConsumer_getDPQPriority(MsgConsumer* consumer) {
    if (consumer == nullptr) return -1;
    MutexGuard g(&consumer->lock);
    zarn_int priority = -1;
    _zarnMsgQueue_getMaxPriority(consumer->msgQueue, &priority);
    return priority;
}

zarn_status _zarnMsgConsumer_setMessageListener(MsgConsumer* consumer, zarnMsgCallback listener, void* closure) {
    static constexpr const char* kFunc = "_zarnMsgConsumer_setMessageListener";
    if (consumer == nullptr) return ZARN_INVALID_ARG;
    Session* session = consumer->_session.get();
    // The closed state is read without the consumer's lock; the session makes the listener change.
    if (consumer->closed.load() || session == nullptr || session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", kConsumerClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    // On failure only this function's name is added to the error stack; the error itself comes
    // from the session.
    const zarn_status s = _zarnSession_setListener(session, consumer, listener, closure);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    // The trace says only whether a listener was set, never its address.
    if (const zarn_short target = traceTarget(consumer); target != 0) {
        _qenClientTrace(target, "MsgConsumer SetMessageListener conn=%lld sess=%lld cons=%lld lsnr=%s",
                        connId(consumer), sessId(consumer), static_cast<long long>(consumer->consid),
                        listener != nullptr ? "{set}" : kNotSet);
    }
    return ZARN_OK;
}

zarn_status _zarnMsgConsumer_receiveInternal(MsgConsumer* consumer, zarn_long timeout, Msg** message) {
    static constexpr const char* kFunc = "_zarnMsgConsumer_receiveInternal";
    if (consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    Session* session = consumer->_session.get();
    if (consumer->closed.load() || session == nullptr || session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", kConsumerClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    const zarn_status s = _zarnSession_receive(session, consumer, timeout, message);
    // Timeout and not-found are passed back with no error-stack entry; any other failure gets this
    // function's name added.
    if (s != ZARN_OK && s != ZARN_TIMEOUT && s != ZARN_NOT_FOUND) _zarnLocalErrorStack_Add(kFunc);
    return s;
}

zarn_status _zarnMsgConsumer_close(MsgConsumer* consumer) {
    if (consumer == nullptr) return ZARN_INVALID_ARG;
    // Traced before the state check, so a repeated close is traced too.
    if (const zarn_short target = traceTarget(consumer); target != 0) {
        _qenClientTrace(target, "Consumer Close conn=%lld sess=%lld cons=%lld", connId(consumer), sessId(consumer),
                        static_cast<long long>(consumer->consid));
    }
    Session* session = consumer->_session.get();
    {
        MutexGuard g(&consumer->lock);
        // The test and the flag change share the lock, so of two racing closes only one goes on. A
        // consumer already closed, or whose session is gone or closed, returns ZARN_OK with
        // nothing else done.
        if (consumer->closed.load() || session == nullptr || session->closed.load()) return ZARN_OK;
        consumer->closed = true;
    }
    // The session's side of the close runs first; then the queued messages are dropped and the
    // flow counters reset.
    _zarnSession_closeConsumer(session, consumer);
    _zarnMsgConsumer_clearMessages(consumer);
    {
        MutexGuard g(&consumer->lock);
        // Cleared under the lock, which zarnMsgConsumer_GetMsgListener also takes to read them.
        consumer->listener = nullptr;
        consumer->listenerClosure = nullptr;
    }
    // The creator's use, kept raw for the handle since creation, comes back here once.
    if (!consumer->creatorReleased.exchange(true)) ObjectRef<MsgConsumer>::adopt(consumer, false).reset();
    return ZARN_OK;
}

}  // namespace qen

// ==== public operations =============================================================================

using qen::HandleLookup;
using qen::MsgConsumer;
using qen::ObjectRef;
using qen::publicCall;

namespace {

// Every public consumer call resolves its handle through this lookup, with kind kConsumerKind.
HandleLookup consumerLookup(zarnMsgConsumer consumer) {
    return HandleLookup{consumer, qen::kConsumerKind, false, ZARN_INVALID_ARG, nullptr};
}

// Uses the same closed test as the internal operations: the consumer's flag, a missing session or
// a closed session.
bool isClosed(const MsgConsumer* c) {
    return c->closed.load() || !c->_session || c->_session->closed.load();
}

// Records the closed text under the caller's name and returns ZARN_ILLEGAL_STATE.
zarn_status closedFailure(const char* name) {
    qen::_zarnLocalErrorString_Write(name, "%s", qen::kConsumerClosedText);
    return ZARN_ILLEGAL_STATE;
}

// Receive passes 0 and ReceiveNoWait passes -1, so a negative timeout adds NoWait to the trace
// name; ReceiveTimeout traces under its own name.
const char* receiveKind(zarn_long timeout) {
    return timeout < 0 ? "NoWait" : "";
}

// The public receive forms share this: traces around the internal receive.
zarn_status receive(const char* name, zarnMsgConsumer consumer, zarnMsg* message, zarn_long timeout, bool timed) {
    // timed picks the ReceiveTimeout trace lines; timeout goes to the session unchanged.
    return publicCall<MsgConsumer>(name, consumerLookup(consumer), [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
        if (message == nullptr) return ZARN_INVALID_ARG;
        *message = nullptr;
        // *message was cleared just above, so any failure from here on leaves the caller with a
        // null handle.
        MsgConsumer* c = ref.get();
        // The ids are read once and used in both the before and the after traces.
        const zarn_short target = qen::traceTarget(c);
        const long long conn = qen::connId(c);
        const long long sess = qen::sessId(c);
        const auto cons = static_cast<long long>(c->consid);
        if (target != 0) {
            if (timed) {
                qen::_qenClientTrace(target, "before ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld", conn,
                                     sess, cons, static_cast<long long>(timeout));
            } else {
                qen::_qenClientTrace(target, "before Receive%s conn=%lld sess=%lld cons=%lld", receiveKind(timeout),
                                     conn, sess, cons);
            }
        }
        qen::Msg* m = nullptr;
        const zarn_status s = qen::_zarnMsgConsumer_receiveInternal(c, timeout, &m);
        if (target != 0) {
            // There are four after-traces: with or without a message, each in a timed or an
            // untimed form.
            if (m != nullptr && timed) {
                qen::_qenClientTrace(target,
                                     "after ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld seqid=%llu msgid=%s",
                                     conn, sess, cons, static_cast<long long>(timeout),
                                     static_cast<unsigned long long>(m->sequenceID), qen::msgIdText(m));
            } else if (m != nullptr) {
                qen::_qenClientTrace(target, "after Receive%s conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s",
                                     receiveKind(timeout), conn, sess, cons,
                                     static_cast<unsigned long long>(m->sequenceID), qen::msgIdText(m));
            } else if (timed) {
                qen::_qenClientTrace(target,
                                     "after ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld no msg received",
                                     conn, sess, cons, static_cast<long long>(timeout));
            } else {
                qen::_qenClientTrace(target, "after Receive%s conn=%lld sess=%lld cons=%lld no msg received",
                                     receiveKind(timeout), conn, sess, cons);
            }
        }
        // Any status other than ZARN_OK, timeouts included, returns with *message still null.
        if (s != ZARN_OK) return s;
        *message = qen::toHandle(m);
        return ZARN_OK;
    });
}

// Shared shape of creation: every variant goes through _zarnSession_CreateConsumerEx.
zarn_status create(const char* name, zarnSession session, zarnMsgConsumer* consumer, zarnDestination destination,
                   const char* subscriptionName, bool isDurable, bool isShared, const char* selector, bool noLocal,
                   zarnMsgConsumerEventCallback eventListener, void* closure, const char* typeStr) {
    // The session does every check and the creation itself; this only wraps the call in publicCall
    // under the public name.
    return publicCall(name, [&]() {
        return qen::_zarnSession_CreateConsumerEx(session, consumer, destination, subscriptionName, isDurable, isShared,
                                                  selector, noLocal, eventListener, closure, typeStr);
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnSession_CreateConsumer(zarnSession session, zarnMsgConsumer* consumer,
                                                zarnDestination destination, const char* messageSelector,
                                                zarn_bool noLocal) {
    // A plain consumer: no subscription name, neither durable nor shared, typed "Consumer".
    return create("zarnSession_CreateConsumer", session, consumer, destination, nullptr, false, false, messageSelector,
                  noLocal != ZARN_FALSE, nullptr, nullptr, "Consumer");
}

ZARN_API zarn_status zarnSession_CreateSharedConsumer(zarnSession session, zarnMsgConsumer* consumer, zarnTopic topic,
                                                      const char* sharedSubscriptionName,
                                                      const char* messageSelector) {
    // Shared but not durable, with noLocal always false.
    return create("zarnSession_CreateSharedConsumer", session, consumer, topic, sharedSubscriptionName, false, true,
                  messageSelector, false, nullptr, nullptr, "Consumer");
}

ZARN_API zarn_status zarnSession_CreateSharedDurableConsumer(zarnSession session, zarnMsgConsumer* consumer,
                                                             zarnTopic topic, const char* durableName,
                                                             const char* messageSelector) {
    // Shared and durable, typed "Durable", with noLocal always false.
    return create("zarnSession_CreateSharedDurableConsumer", session, consumer, topic, durableName, true, true,
                  messageSelector, false, nullptr, nullptr, "Durable");
}

ZARN_API zarn_status zarnSession_CreateDurableSubscriber(zarnSession session, zarnTopicSubscriber* subscriber,
                                                         zarnTopic topic, const char* durableName,
                                                         const char* messageSelector, zarn_bool noLocal) {
    static constexpr const char* kName = "zarnSession_CreateDurableSubscriber";
    // A null or empty name is refused before the session is touched; the refusal still goes
    // through publicCall under this function's name.
    if (durableName == nullptr || durableName[0] == '\0') {
        return publicCall(kName, [] {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Durable name must be specified.");
            return ZARN_INVALID_ARG;
        });
    }
    // Durable but not shared, typed "Durable".
    return create(kName, session, subscriber, topic, durableName, true, false, messageSelector, noLocal != ZARN_FALSE,
                  nullptr, nullptr, "Durable");
}

ZARN_API zarn_status zarnSession_CreateConsumerEx(zarnSession session, zarnMsgConsumer* consumer,
                                                  zarnDestination destination, zarn_bool isShared, zarn_bool isDurable,
                                                  const char* subscriptionName, const char* messageSelector,
                                                  zarn_bool noLocal, zarnMsgConsumerEventCallback eventListener,
                                                  void* eventListenerClosure) {
    // The type string follows isDurable alone; sharing does not change it.
    return create("zarnSession_CreateConsumerEx", session, consumer, destination, subscriptionName,
                  isDurable != ZARN_FALSE, isShared != ZARN_FALSE, messageSelector, noLocal != ZARN_FALSE,
                  eventListener, eventListenerClosure, isDurable != ZARN_FALSE ? "Durable" : "Consumer");
}

ZARN_API zarn_status zarnMsgConsumer_SetMsgListener(zarnMsgConsumer consumer, zarnMsgCallback callback, void* closure) {
    return publicCall<MsgConsumer>("zarnMsgConsumer_SetMsgListener", consumerLookup(consumer),
                                   [&](ObjectRef<MsgConsumer>& ref) {
                                       return qen::_zarnMsgConsumer_setMessageListener(ref.get(), callback, closure);
                                   });
}

ZARN_API zarn_status zarnMsgConsumer_GetMsgListener(zarnMsgConsumer consumer, zarnMsgCallback* callback,
                                                    void** closure) {
    static constexpr const char* kName = "zarnMsgConsumer_GetMsgListener";
    return publicCall<MsgConsumer>(kName, consumerLookup(consumer), [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
        // Both out-pointers are required, even when only one is wanted.
        if (callback == nullptr || closure == nullptr) return ZARN_INVALID_ARG;
        if (isClosed(ref.get())) return closedFailure(kName);
        // Read under the consumer's lock, the same lock close takes to clear them.
        qen::MutexGuard g(&ref->lock);
        *callback = ref->listener;
        *closure = ref->listenerClosure;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsgConsumer_GetMsgSelector(zarnMsgConsumer consumer, const char** messageSelector) {
    static constexpr const char* kName = "zarnMsgConsumer_GetMsgSelector";
    return publicCall<MsgConsumer>(kName, consumerLookup(consumer), [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
        if (messageSelector == nullptr) return ZARN_INVALID_ARG;
        // After this check the record's own selector text is handed out, not a copy; it is freed
        // along with the record.
        if (isClosed(ref.get())) return closedFailure(kName);
        *messageSelector = ref->selector;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsgConsumer_GetDestination(zarnMsgConsumer consumer, zarnDestination* destination) {
    static constexpr const char* kName = "zarnMsgConsumer_GetDestination";
    return publicCall<MsgConsumer>(kName, consumerLookup(consumer), [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
        // A null out-pointer gives ZARN_INVALID_DESTINATION, not ZARN_INVALID_ARG.
        if (destination == nullptr) return ZARN_INVALID_DESTINATION;
        if (isClosed(ref.get())) return closedFailure(kName);
        qen::Destination* copy = nullptr;
        // The application gets a copy of the destination, never the one the consumer holds.
        zarn_status s = qen::_zarnDestination_Copy(ref->_destination.get(), &copy);
        if (s != ZARN_OK) return s;
        // created owns the copy's first use until registration succeeds; only then is that use
        // released to the handle.
        ObjectRef<qen::Destination> created = ObjectRef<qen::Destination>::adopt(copy, false);
        s = qen::_zarnDestination_createObject(destination, copy);
        // Registered: the copy's first use stays with the application's handle.
        if (s == ZARN_OK) created.release();
        return s;
    });
}

ZARN_API zarn_status zarnMsgConsumer_GetNoLocal(zarnMsgConsumer consumer, zarn_bool* noLocal) {
    static constexpr const char* kName = "zarnMsgConsumer_GetNoLocal";
    return publicCall<MsgConsumer>(kName, consumerLookup(consumer), [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
        // Unlike the other getters there is no closed check, so noLocal can still be read after
        // close; GetId below behaves the same way.
        if (noLocal == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid Argument.");
            return ZARN_INVALID_ARG;
        }
        *noLocal = ref->noLocal ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnMsgConsumer_GetId(zarnMsgConsumer consumer, zarn_long* consumerId) {
    return publicCall<MsgConsumer>("zarnMsgConsumer_GetId", consumerLookup(consumer),
                                   [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
                                       if (consumerId == nullptr) return ZARN_INVALID_ARG;
                                       *consumerId = ref->consid;
                                       return ZARN_OK;
                                   });
}

ZARN_API zarn_status zarnMsgConsumer_Receive(zarnMsgConsumer consumer, zarnMsg* message) {
    // Timeout 0, with the untimed trace lines.
    return receive("zarnMsgConsumer_Receive", consumer, message, 0, false);
}

ZARN_API zarn_status zarnMsgConsumer_ReceiveNoWait(zarnMsgConsumer consumer, zarnMsg* message) {
    // Timeout -1, which makes the traces read ReceiveNoWait.
    return receive("zarnMsgConsumer_ReceiveNoWait", consumer, message, -1, false);
}

ZARN_API zarn_status zarnMsgConsumer_ReceiveTimeout(zarnMsgConsumer consumer, zarnMsg* message, zarn_long timeout) {
    static constexpr const char* kName = "zarnMsgConsumer_ReceiveTimeout";
    // Negative timeouts are refused here, so receive never gets one from this path.
    if (timeout < 0) {
        return publicCall(kName, [] {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Negative timeout.");
            return ZARN_INVALID_ARG;
        });
    }
    return receive(kName, consumer, message, timeout, true);
}

ZARN_API zarn_status zarnMsgConsumer_BreakFromReceive(zarnMsgConsumer consumer) {
    return publicCall<MsgConsumer>("zarnMsgConsumer_BreakFromReceive", consumerLookup(consumer),
                                   [&](ObjectRef<MsgConsumer>& ref) -> zarn_status {
                                       // userIntr is set before the lock is taken and the notify
                                       // sent, so it is already in place when a waiter wakes.
                                       qen::Session* session = ref->_session.get();
                                       ref->userIntr = true;
                                       if (session != nullptr) {
                                           qen::_zarnClientLock_lock(session->dispatchLock);
                                           // Waiters on dispatchLock are woken only when this
                                           // consumer owns dispatch; otherwise only the flag is
                                           // set.
                                           if (session->dispatchOwner == ref.get()) {
                                               qen::_zarnClientLock_notifyAll(session->dispatchLock);
                                           }
                                           qen::_zarnClientLock_unlock(session->dispatchLock);
                                       }
                                       return ZARN_OK;
                                   });
}

ZARN_API zarn_status zarnMsgConsumer_Close(zarnMsgConsumer consumer) {
    // All of the work is in _zarnMsgConsumer_close, including giving back the creator's use.
    return publicCall<MsgConsumer>("zarnMsgConsumer_Close", consumerLookup(consumer),
                                   [&](ObjectRef<MsgConsumer>& ref) { return qen::_zarnMsgConsumer_close(ref.get()); });
}

}  // extern "C"
