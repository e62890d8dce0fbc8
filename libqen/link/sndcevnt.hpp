// Completion events of asynchronous sends (message producers with a completion listener) and the
// per-producer processor whose dispatcher thread calls the listeners in send order.
// Threads: the sending thread (register, block), the link's reader (completing an event from its
// reply or from the close path), the dispatcher thread "VELKO QEN Completion Listener Dispatcher
// (%lld)". Locks: the processor's `_lock` guards `_q` and `_closed`; an event's `_eventLock`
// guards its status and code, `_blockingLock` its `_blockerNotified`. Listeners run with no
// library lock held.
#pragma once

#include "sd_clthread.hpp"
#include "zarn/msg.h"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Msg;
struct Dpa;

// _eventStatus values.
inline constexpr zarn_int kEventPending = 0;
inline constexpr zarn_int kEventCompleted = 1;
inline constexpr zarn_int kEventCompletedWithError = 2;
inline constexpr zarn_int kEventConnectionFailed = 3;
inline constexpr zarn_int kEventCancelled = 4;

// _type values.
inline constexpr zarn_int kEventBlockingMarker = 0;
inline constexpr zarn_int kEventImmediate = 1;
inline constexpr zarn_int kEventServerResponse = 2;

// The application's completion listener: (message, status, closure).
using CompletionListenerFunc = void (*)(zarnMsg msg, zarn_status status, void* closure);

struct CompletionEvent {
    zarn_int _eventStatus = kEventPending;  // under _eventLock
    zarn_status _eventErrCode = ZARN_OK;    // under _eventLock
    ClientLock* _eventLock = nullptr;
    zarn_int _type = kEventImmediate;
    ClientLock* _blockingLock = nullptr;
    bool _blockerNotified = false;          // under _blockingLock
    CompletionListenerFunc _completionListener = nullptr;
    void* _completionListenerClosure = nullptr;
    Msg* _msg = nullptr;                    // the sent message, one reference held
};
using _zarnCompletionEvent = CompletionEvent*;

struct CompletionEventProcessor {
    Dpa* _q = nullptr;          // FIFO of events, under _lock
    ClientLock* _lock = nullptr;
    bool _closed = false;       // under _lock
    bool _dispatching = false;  // the dispatcher holds a taken event not yet delivered; under _lock
    void* _producer = nullptr;  // handle-managed producer (its id names the thread), may be null
    ClientThread* _dispatcher = nullptr;
};
using _zarnCompletionEventProcessor = CompletionEventProcessor*;

// ---- processor ----------------------------------------------------------------------------------

zarn_status _zarnCompletionEventProcessor_create(CompletionEventProcessor** cep, void* producer);
// Sets _closed, wakes the dispatcher and stops it once the queue is drained (joined).
// Never call from a completion listener.
zarn_status _zarnCompletionEventProcessor_close(CompletionEventProcessor* cep);
// Closes if needed, destroys queued events and frees the processor.
zarn_status _zarnCompletionEventProcessor_destroy(CompletionEventProcessor* cep);
// Queues event (taken over) and starts or wakes the dispatcher. Closed: ZARN_ILLEGAL_STATE.
zarn_status _zarnCompletionEventProcessor_add(CompletionEventProcessor* cep, CompletionEvent* event);
// True when no event is queued and none is being delivered.
zarn_status _zarnCompletionEventProcessor_isEmpty(CompletionEventProcessor* cep, zarn_bool* empty);
// Queues an event that is complete at once (status 1, code 0); msg gains a reference.
zarn_status _zarnCompletionEventProcessor_registerImmediate(CompletionEventProcessor* cep, Msg* msg,
                                                            CompletionListenerFunc listener, void* closure);
// Queues a pending event completed later by the request's reply; *event is still owned by the
// queue (attach it to the pending Response as its completionEvent).
zarn_status _zarnCompletionEventProcessor_registerServerResponse(CompletionEvent** event,
                                                                 CompletionEventProcessor* cep, Msg* msg,
                                                                 CompletionListenerFunc listener,
                                                                 void* closure);
// Queues a blocking marker when the queue is not empty (*event null otherwise). Wait on it with
// _zarnCompletionEvent_block, then destroy it: the caller owns the marker.
zarn_status _zarnCompletionEventProcessor_addBlockingEvent(CompletionEvent** event,
                                                           CompletionEventProcessor* cep);

// ---- events -------------------------------------------------------------------------------------

// A pending event is given its status and code and its waiters woken; a finished one is left.
zarn_status _zarnCompletionEvent_setCompleted(CompletionEvent* event, zarn_int status, zarn_status errCode);
// Reply of type 10: status 1, code 0; any other or absent reply: status 2 and its status.
zarn_status _zarnCompletionEvent_setCompletedReply(CompletionEvent* event, Msg* reply);
// A pending event becomes cancelled; *cancelled tells whether it is (now) cancelled.
zarn_status _zarnCompletionEvent_cancel(CompletionEvent* event, zarn_bool* cancelled);
// Waits until the dispatcher reached the marker.
zarn_status _zarnCompletionEvent_block(CompletionEvent* event);
zarn_status _zarnCompletionEvent_notifyBlocker(CompletionEvent* event);
// Dispatcher step for one event: waits for a server response, calls the listener (skipped when
// cancelled) or notifies the blocker of a marker.
zarn_status _zarnCompletionEvent_process(CompletionEvent* event);
zarn_status _zarnCompletionEvent_destroy(CompletionEvent* event);

}  // namespace qen
