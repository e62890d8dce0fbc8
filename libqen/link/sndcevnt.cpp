// Completion events of asynchronous sends and the per-producer processor that delivers them in
// send order on its dispatcher thread.
// Threads: senders (register, add, block), the link's reader or a closing thread (completing
// events), the dispatcher "VELKO QEN Completion Listener Dispatcher (%lld)". Locks: the
// processor's `_lock` (queue and `_closed`), an event's `_eventLock` (status, code) and
// `_blockingLock` (`_blockerNotified`); never two of them at once, and no lock is held while a
// listener runs.
#include "sndcevnt.hpp"

#include <cstdio>
#include <new>
#include <utility>

#include "dpa.hpp"
#include "msg.hpp"
#include "msgreply.hpp"
#include "protocol.hpp"
#include "zarn/msgbody.h"
#include "zarnid.hpp"

namespace qen {
namespace {

// Starting capacity of each processor's queue of events waiting for the dispatcher.
constexpr zarn_int kQueueInitialSize = 64;

// Holds a client lock for one scope and releases it on every return path, including the early
// returns below.
class ClientLockGuard {
  public:
    explicit ClientLockGuard(ClientLock* l) : l_(l) { _zarnClientLock_lock(l_); }
    ~ClientLockGuard() { _zarnClientLock_unlock(l_); }
    ClientLockGuard(const ClientLockGuard&) = delete;
    ClientLockGuard& operator=(const ClientLockGuard&) = delete;

  private:
    ClientLock* l_;
};

// Both locks are created before any field is set; a failure destroys the half-built event. The
// message, when given, gets one more reference that _zarnCompletionEvent_destroy drops.
zarn_status createEvent(CompletionEvent** out, zarn_int type, Msg* msg, CompletionListenerFunc listener,
                        void* closure) {
    auto* ev = new (std::nothrow) CompletionEvent();
    if (ev == nullptr) return ZARN_NO_MEMORY;
    zarn_status s = _zarnClientLock_create(&ev->_eventLock, LockRank::kCompletionEvent);
    if (s == ZARN_OK) s = _zarnClientLock_create(&ev->_blockingLock, LockRank::kCompletionBlocking);
    if (s != ZARN_OK) {
        _zarnCompletionEvent_destroy(ev);
        return s;
    }
    ev->_type = type;
    ev->_completionListener = listener;
    ev->_completionListenerClosure = closure;
    if (msg != nullptr) {
        _zarnMsg_retain(msg);
        ev->_msg = msg;
    }
    *out = ev;
    return ZARN_OK;
}

// Takes the next event, waiting while the queue is empty and open. Null: closed and drained.
CompletionEvent* nextEvent(CompletionEventProcessor* cep, bool* closed) {
    // A wait with -1 has no time limit; it ends on a notify from add or close.
    ClientLockGuard guard(cep->_lock);
    while (cep->_q->nU == 0 && !cep->_closed) _zarnClientLock_waitTimeout(cep->_lock, -1);
    *closed = cep->_closed;
    // Closed with nothing left returns null, which ends the dispatcher.
    if (cep->_q->nU == 0) return nullptr;
    auto* ev = static_cast<CompletionEvent*>(cep->_q->a[0]);
    _zarnDpa_RemoveIndexOrdered(cep->_q, 0);
    // Set while the taken event is out of the queue, so isEmpty doesn't report an empty processor
    // while its listener still runs.
    cep->_dispatching = true;
    _zarnClientLock_notifyAll(cep->_lock);  // a closing thread waits for the queue to empty
    return ev;
}

// The taken event is delivered; tells whether the processor is closed.
bool finishEvent(CompletionEventProcessor* cep) {
    ClientLockGuard guard(cep->_lock);
    // Clearing the flag under the lock and notifying lets isEmpty callers and a closing thread see
    // that the delivery ended.
    cep->_dispatching = false;
    _zarnClientLock_notifyAll(cep->_lock);
    return cep->_closed;
}

// Thread: the dispatcher. Delivers one event, or, once the processor is closed, the rest of the
// queue; a closed and empty queue ends the thread.
zarn_status dispatchRound(void* arg) {
    auto* cep = static_cast<CompletionEventProcessor*>(arg);
    for (;;) {
        bool closed = false;
        CompletionEvent* ev = nextEvent(cep, &closed);
        // Null only when closed and drained; the ZARN_ILLEGAL_STATE return ends this round for
        // good.
        if (ev == nullptr) return ZARN_ILLEGAL_STATE;
        const zarn_int type = ev->_type;
        // Runs with no lock of the processor held, so a listener may add to this same processor.
        _zarnCompletionEvent_process(ev);
        // A marker belongs to the thread that waits on it.
        if (type != kEventBlockingMarker) _zarnCompletionEvent_destroy(ev);
        // Once closed, this round drains the queue: a stop may end the loop after it returns.
        if (!finishEvent(cep) && !closed) return ZARN_OK;
    }
}

}  // namespace

// Queue, lock and dispatcher thread are made in that order; any failure undoes what was made and
// leaves *cep null. add calls _zarnClientThread_start after each enqueue.
zarn_status _zarnCompletionEventProcessor_create(CompletionEventProcessor** cep, void* producer) {
    if (cep == nullptr) return ZARN_INVALID_ARG;
    *cep = nullptr;
    auto* p = new (std::nothrow) CompletionEventProcessor();
    if (p == nullptr) return ZARN_NO_MEMORY;
    p->_producer = producer;
    p->_q = _zarnDpa_Create(kQueueInitialSize);
    zarn_status s = p->_q != nullptr ? ZARN_OK : ZARN_NO_MEMORY;
    if (s == ZARN_OK) s = _zarnClientLock_create(&p->_lock, LockRank::kCompletionQueue);
    if (s == ZARN_OK) s = _zarnClientThread_create(&p->_dispatcher, dispatchRound, p, ZARN_FALSE, 0);
    if (s == ZARN_OK) {
        // The name carries the producer's object id, or 0 without a producer; snprintf cuts it to
        // 95 characters.
        char name[96];
        std::snprintf(name, sizeof name, "VELKO QEN Completion Listener Dispatcher (%lld)",
                      static_cast<long long>(producer != nullptr ? _zarnObjectId_GetId(producer) : 0));
        s = _zarnClientThread_setName(p->_dispatcher, name);
    }
    if (s != ZARN_OK) {
        if (p->_dispatcher != nullptr) _zarnClientThread_destroy(p->_dispatcher);
        if (p->_lock != nullptr) _zarnClientLock_destroy(p->_lock);
        _zarnDpa_Destroy(p->_q);
        delete p;
        return s;
    }
    *cep = p;
    return ZARN_OK;
}

// After this, add refuses new events, while queued ones still reach their listeners before the
// dispatcher is joined.
zarn_status _zarnCompletionEventProcessor_close(CompletionEventProcessor* cep) {
    if (cep == nullptr) return ZARN_INVALID_ARG;
    {
        ClientLockGuard guard(cep->_lock);
        cep->_closed = true;
        // Wakes a dispatcher blocked in nextEvent on an empty queue so that it sees _closed.
        _zarnClientLock_notifyAll(cep->_lock);
        // Every queued event is taken before the stop; the round holding the last one delivers
        // it (and anything behind it) before the loop ends.
        while (cep->_q->nU > 0 && cep->_dispatcher->isRunning.load()) _zarnClientLock_waitTimeout(cep->_lock, -1);
    }
    // Joined without any lock held.
    return _zarnClientThread_interrupt(cep->_dispatcher, nullptr, nullptr, ZARN_TRUE);
}

// Closing first joins the dispatcher before the thread, queue and lock are freed. Events still
// queued are freed except markers, which belong to their waiting threads.
zarn_status _zarnCompletionEventProcessor_destroy(CompletionEventProcessor* cep) {
    if (cep == nullptr) return ZARN_INVALID_ARG;
    _zarnCompletionEventProcessor_close(cep);
    _zarnClientThread_destroy(cep->_dispatcher);
    for (zarn_int i = 0; i < cep->_q->nU; ++i) {
        auto* ev = static_cast<CompletionEvent*>(cep->_q->a[i]);
        if (ev->_type != kEventBlockingMarker) _zarnCompletionEvent_destroy(ev);
    }
    _zarnDpa_Destroy(cep->_q);
    _zarnClientLock_destroy(cep->_lock);
    delete cep;
    return ZARN_OK;
}

zarn_status _zarnCompletionEventProcessor_add(CompletionEventProcessor* cep, CompletionEvent* event) {
    if (cep == nullptr || event == nullptr) return ZARN_INVALID_ARG;
    {
        ClientLockGuard guard(cep->_lock);
        // Once closed, no event is taken and the caller keeps it; the register functions below
        // destroy a refused event themselves.
        if (cep->_closed) return ZARN_ILLEGAL_STATE;
        const zarn_status s = _zarnDpa_Add(cep->_q, event);
        if (s != ZARN_OK) return s;
        _zarnClientLock_notifyAll(cep->_lock);
    }
    // Started outside the lock, after the event is queued.
    return _zarnClientThread_start(cep->_dispatcher);
}

zarn_status _zarnCompletionEventProcessor_isEmpty(CompletionEventProcessor* cep, zarn_bool* empty) {
    if (cep == nullptr || empty == nullptr) return ZARN_INVALID_ARG;
    ClientLockGuard guard(cep->_lock);
    // An event taken but not yet delivered still counts: a marker must wait for it too.
    *empty = cep->_q->nU == 0 && !cep->_dispatching ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

// An immediate event is already completed, so processing calls its listener with code ZARN_OK as
// soon as its turn comes, after every earlier event of this processor.
zarn_status _zarnCompletionEventProcessor_registerImmediate(CompletionEventProcessor* cep, Msg* msg,
                                                            CompletionListenerFunc listener, void* closure) {
    if (cep == nullptr) return ZARN_INVALID_ARG;
    CompletionEvent* ev = nullptr;
    zarn_status s = createEvent(&ev, kEventImmediate, msg, listener, closure);
    if (s != ZARN_OK) return s;
    ev->_eventStatus = kEventCompleted;
    s = _zarnCompletionEventProcessor_add(cep, ev);
    // On failure the event and its message reference are freed here; the caller's own reference to
    // the message is untouched.
    if (s != ZARN_OK) _zarnCompletionEvent_destroy(ev);
    return s;
}

// The event stays pending in the queue and holds back every later event until setCompleted,
// setCompletedReply or cancel changes its status; the caller gets the pointer to do that, while
// the dispatcher destroys it after delivery.
zarn_status _zarnCompletionEventProcessor_registerServerResponse(CompletionEvent** event,
                                                                 CompletionEventProcessor* cep, Msg* msg,
                                                                 CompletionListenerFunc listener,
                                                                 void* closure) {
    if (event == nullptr || cep == nullptr) return ZARN_INVALID_ARG;
    *event = nullptr;
    CompletionEvent* ev = nullptr;
    zarn_status s = createEvent(&ev, kEventServerResponse, msg, listener, closure);
    if (s != ZARN_OK) return s;
    s = _zarnCompletionEventProcessor_add(cep, ev);
    if (s != ZARN_OK) {
        _zarnCompletionEvent_destroy(ev);
        return s;
    }
    *event = ev;
    return ZARN_OK;
}

zarn_status _zarnCompletionEventProcessor_addBlockingEvent(CompletionEvent** event, CompletionEventProcessor* cep) {
    if (event == nullptr || cep == nullptr) return ZARN_INVALID_ARG;
    *event = nullptr;
    zarn_bool empty = ZARN_TRUE;
    _zarnCompletionEventProcessor_isEmpty(cep, &empty);
    // With nothing queued or being delivered there is nothing to wait for: ZARN_OK with *event
    // null, so the caller has no marker to block on.
    if (empty == ZARN_TRUE) return ZARN_OK;
    CompletionEvent* ev = nullptr;
    // The marker is queued last, so its turn comes only after every event before it is delivered;
    // the caller then blocks on it and destroys it, since the dispatcher never does.
    zarn_status s = createEvent(&ev, kEventBlockingMarker, nullptr, nullptr, nullptr);
    if (s != ZARN_OK) return s;
    s = _zarnCompletionEventProcessor_add(cep, ev);
    if (s != ZARN_OK) {
        _zarnCompletionEvent_destroy(ev);
        return s;
    }
    *event = ev;
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_setCompleted(CompletionEvent* event, zarn_int status, zarn_status errCode) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    ClientLockGuard guard(event->_eventLock);
    // The first completion or a cancel wins; later calls change nothing and still return ZARN_OK.
    if (event->_eventStatus != kEventPending) return ZARN_OK;
    event->_eventStatus = status;
    event->_eventErrCode = errCode;
    // Wakes the dispatcher waiting in process on a server-response event.
    _zarnClientLock_notifyAll(event->_eventLock);
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_setCompletedReply(CompletionEvent* event, Msg* reply) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    // Only a kResponseOk reply counts as success; a null reply or any other type takes the error
    // path, with ZARN_EXCEPTION unless _zarn_buildException sets another code.
    if (reply != nullptr && reply->type == typeCode(MsgType::kResponseOk))
        return _zarnCompletionEvent_setCompleted(event, kEventCompleted, ZARN_OK);
    const char* text = nullptr;
    zarn_status code = ZARN_EXCEPTION;
    _zarn_buildException(reply, &text, &code);
    return _zarnCompletionEvent_setCompleted(event, kEventCompletedWithError, code);
}

zarn_status _zarnCompletionEvent_cancel(CompletionEvent* event, zarn_bool* cancelled) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    ClientLockGuard guard(event->_eventLock);
    // Only a pending event can be cancelled; on an already completed one *cancelled reports
    // ZARN_FALSE, and on an already cancelled one ZARN_TRUE.
    if (event->_eventStatus == kEventPending) {
        event->_eventStatus = kEventCancelled;
        _zarnClientLock_notifyAll(event->_eventLock);
    }
    if (cancelled != nullptr) *cancelled = event->_eventStatus == kEventCancelled ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_block(CompletionEvent* event) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    // Waits without time limit on _blockerNotified rather than on the queue, so a notify that came
    // before this call isn't lost.
    ClientLockGuard guard(event->_blockingLock);
    while (!event->_blockerNotified) _zarnClientLock_waitTimeout(event->_blockingLock, -1);
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_notifyBlocker(CompletionEvent* event) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    ClientLockGuard guard(event->_blockingLock);
    event->_blockerNotified = true;
    _zarnClientLock_notifyAll(event->_blockingLock);
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_process(CompletionEvent* event) {
    if (event == nullptr) return ZARN_INVALID_ARG;
    // A marker only wakes its waiting thread; it has no listener or message.
    if (event->_type == kEventBlockingMarker) return _zarnCompletionEvent_notifyBlocker(event);
    zarn_int status = kEventPending;
    zarn_status code = ZARN_OK;
    {
        ClientLockGuard guard(event->_eventLock);
        // Only server-response events wait here; immediate events go on with the status they
        // already have.
        while (event->_type == kEventServerResponse && event->_eventStatus == kEventPending)
            _zarnClientLock_waitTimeout(event->_eventLock, -1);
        status = event->_eventStatus;
        code = event->_eventErrCode;
    }
    // A cancelled event or one without a listener is dropped silently; the dispatcher still
    // destroys it afterwards.
    if (status == kEventCancelled || event->_completionListener == nullptr) return ZARN_OK;
    Msg* msg = event->_msg;
    // Bytes and stream messages are reset before the listener sees them.
    if (msg != nullptr && msg->type == typeCode(MsgType::kBytesMsg)) zarnBytesMsg_Reset(toHandle(msg));
    if (msg != nullptr && msg->type == typeCode(MsgType::kStreamMsg)) zarnStreamMsg_Reset(toHandle(msg));
    // The listener runs with the event's lock released and gets the message handle (or null), the
    // completion code and its closure.
    event->_completionListener(msg != nullptr ? toHandle(msg) : nullptr, code, event->_completionListenerClosure);
    return ZARN_OK;
}

zarn_status _zarnCompletionEvent_destroy(CompletionEvent* event) {
    if (event == nullptr) return ZARN_OK;
    // Drops the reference taken in createEvent; the locks are checked for null because a
    // half-built event from createEvent comes here too.
    if (event->_msg != nullptr) _zarnMsg_destroy(event->_msg);
    if (event->_eventLock != nullptr) _zarnClientLock_destroy(event->_eventLock);
    if (event->_blockingLock != nullptr) _zarnClientLock_destroy(event->_blockingLock);
    delete event;
    return ZARN_OK;
}

}  // namespace qen
