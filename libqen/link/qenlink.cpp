// The client link as its owner sees it: creation and release of the handle-managed record, the
// dispatch of every transport operation through the link's transport table (chosen at creation;
// this file knows no transport), the setters, the pending-request table (blocking, one-way and
// resend requests, reply routing, ending requests on close and fault-tolerant switch) and the
// message-trace switches and lines.
//
// Threads: owner threads (create, connect, requests, setters, destroy), the reader (replies,
// pushRequests from the owner's loss handling), any thread for the state reads.
// Locks, outer to inner: sendLock -> lock -> a pending record's lock. The reply path takes lock
// only to remove the record, then the record's lock; callbacks of records run with that record's
// lock held (on purpose: the requester cannot see the reply before its callback ran).
#include "qenlink.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "msg.hpp"
#include "msgprint.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenurl.hpp"
#include "resp.hpp"
#include "sd_time.hpp"
#include "sndcevnt.hpp"
#include "trace.hpp"
#include "uinthash.hpp"
#include "zarn.hpp"

namespace qen {
namespace {

constexpr zarn_uint kResponsesInitialSize = 40;

// Bit flags read by _zarnLink_TraceIn (bit 1) and _zarnLink_TraceOut (bit 2), shared by every link
// in the process. A level of 3 sets both bits, so inbound and outbound messages are traced.
std::atomic<zarn_int> gTraceLevel{0};   // 1 in, 2 out, 3 both
// _zarnLink_TraceMsgTarget stores only 1 or 2: any value other than 1 becomes 2.
std::atomic<zarn_int> gTraceTarget{2};  // client-trace target: 1 standard output, 2 standard error

// Holds a ClientLock for a scope. The lock can also be released early with unlock(), so a guard
// can give up the send lock before the owner waits for a reply.
class ClientLockGuard {
  public:
    explicit ClientLockGuard(ClientLock* l) : l_(l) { _zarnClientLock_lock(l_); }
    ~ClientLockGuard() { unlock(); }
    void unlock() {
        // The pointer is cleared before unlocking, so the destructor that runs after an explicit
        // unlock does nothing, and the lock is never released twice.
        if (l_ != nullptr) _zarnClientLock_unlock(std::exchange(l_, nullptr));
    }
    ClientLockGuard(const ClientLockGuard&) = delete;
    ClientLockGuard& operator=(const ClientLockGuard&) = delete;

  private:
    ClientLock* l_;
};

// The link's transport table, or null for no link.
const LinkTransportOps* transportOf(const ClientLink* link) {
    // Every dispatching function below treats a null here as ZARN_INVALID_ARG. Creation returns a
    // link only after its transport has been set and created.
    return link != nullptr ? link->transport : nullptr;
}

// Null and empty input both give null. So a null result means a failed strdup only when the input
// was non-empty, and _zarnClientLink_setUserNamePassword checks exactly that.
char* copyText(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    return strdup(text);
}

// The trace switches from the environment, applied once when the first link is made.
void applyEnvironmentTrace() {
    static std::once_flag once;
    // call_once also counts a run that returned early. If the library is not open when the first
    // link is made, the environment switches are never applied later.
    std::call_once(once, [] {
        if (!_zarn_isOpen()) return;
        const Zarnx& x = _zarn_getZarnx();
        // The target is set before the level, so tracing is never turned on while the old target
        // is still in force.
        if (x.traceInOutTarget != 0) _zarnLink_TraceMsgTarget(x.traceInOutTarget);
        if (x.traceInOut != 0) _zarnLink_TraceMsg(x.traceInOut);
    });
}

// Release action of the record: everything the link still owns. Runs once, with no lock held,
// on whichever thread drops the last use (possibly the link's own reader).
void freeLink(void* obj) {
    // The unique_ptr deletes the ClientLink itself only at the end, after every member below has
    // been released. freeParts therefore still sees a whole link.
    std::unique_ptr<ClientLink> link(static_cast<ClientLink*>(obj));
    if (link->transport != nullptr) link->transport->freeParts(link.get());
    // Pending records still in the table are destroyed without notice. A blocking requester holds
    // its own use of the link until it returns, so none can still be waiting once the last use is
    // dropped.
    if (link->responses != nullptr) {
        UIntHashIterator it;
        _zarnUIntHash_IteratorInit(link->responses, &it);
        void* value = nullptr;
        while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
            _zarnUIntHash_RemoveCurrent(&it);
            _zarnResponse_destroy(static_cast<Response*>(value));
        }
        _zarnUIntHash_Destroy(link->responses);
    }
    _zarnURL_destroy(link->linkURL);
    std::free(link->userName);
    if (link->password != nullptr) {
        // Secrets do not outlive the link in freed memory.
        explicit_bzero(link->password, std::strlen(link->password));
        std::free(link->password);
    }
    std::free(link->linkId);
    // The send lock is null when creation failed before it was made, and freeLink also runs in
    // that case.
    if (link->sendLock != nullptr) _zarnClientLock_destroy(link->sendLock);
    // This is the link's own copy of the handler, made at creation, not the one the creator passed
    // in.
    delete link->eventHandler;
}

// Ends one pending record with `mode` (close or switch). Locks: the link's lock held; takes the
// record's lock. The record has left the table.
void endRecord(Response* r, zarn_short mode) {
    // A blocking record is destroyed by its requester after it wakes. For records made by
    // _zarnClientLink_sendRequestEx, every non-blocking record has either an event or
    // internalAsyncSend set, so it is destroyed here.
    bool destroyNow = false;
    {
        ClientLockGuard guard(r->lock);
        // The requester waits while the status is kResponseWaiting, so `mode` must be another
        // value, or the wake-up below would send it back to sleep.
        r->status = mode;
        CompletionEvent* ev = r->completionEvent;
        if (ev != nullptr && (mode == kResponseClosed || mode == kResponseFtSwitch))
            _zarnCompletionEvent_setCompleted(ev, kEventConnectionFailed, ZARN_SERVER_NOT_CONNECTED);
        // Nobody else will ever destroy a record that no requester waits on.
        destroyNow = !r->block && (ev != nullptr || r->internalAsyncSend);
        // The notify happens under the record's lock, the same lock the requester's wait loop
        // holds between its checks, so the status change cannot be missed.
        if (r->block) _zarnClientLock_notifyAll(r->lock);
    }
    // The record is destroyed only after the guard has released r->lock. That lock belongs to the
    // record, so destroying it inside the scope would unlock freed memory.
    if (destroyNow) _zarnResponse_destroy(r);
}

// The message text for a trace line, or null when it cannot be printed.
std::string renderMsg(Msg* message, zarn_status* status) {
    // On failure the status is set and the text may be empty. The text is never null.
    std::string text;
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    if (mem == nullptr) {
        *status = ZARN_NO_MEMORY;
        return text;
    }
    *status = _zarnMsg_PrintEx(mem, nullptr, nullptr, message);
    // open_memstream fills buf and len only when the stream is flushed or closed, so fclose must
    // come before they are read.
    std::fclose(mem);
    if (buf != nullptr) {
        text.assign(buf, len);
        std::free(buf);
    }
    return text;
}

// The link id is added only when it has been set with _zarnClientLink_setLinkId.
void traceLine(ClientLink* link, bool inbound, const char* body) {
    const char* dir = inbound ? "[MSG IN]" : "[MSG OUT]";
    const char* id = link != nullptr ? link->linkId : nullptr;
    if (id != nullptr) {
        _qenClientTrace(_zarnLink_TraceTarget(), "%s %s     %s", dir, id, body);
    } else {
        _qenClientTrace(_zarnLink_TraceTarget(), "%s     %s", dir, body);
    }
}

}  // namespace

// ---- event handler ------------------------------------------------------------------------------

zarn_status _zarnLinkEventHandler_create(void* handlerObj, LinkDisconnectedFunc onEventDisconnected,
                                         LinkProcessMessageFunc onEventProcessMessage,
                                         LinkReconnectFunc onEventReconnect,
                                         LinkTerminatedTextFunc getTerminatedText, LinkObjFunc retainObj,
                                         LinkObjFunc releaseObj, LinkEventHandler** handler) {
    // The callbacks and the object are stored as given, and any of them may be null.
    if (handler == nullptr) return ZARN_INVALID_ARG;
    auto* h = new (std::nothrow) LinkEventHandler();
    if (h == nullptr) return ZARN_NO_MEMORY;
    h->handlerObj = handlerObj;
    h->onEventDisconnected = onEventDisconnected;
    h->onEventProcessMessage = onEventProcessMessage;
    h->onEventReconnect = onEventReconnect;
    h->getTerminatedText = getTerminatedText;
    h->retainObj = retainObj;
    h->releaseObj = releaseObj;
    *handler = h;
    return ZARN_OK;
}

// Links copy the handler when they are created, so a handler may be destroyed as soon as the links
// made from it exist.
zarn_status _zarnLinkEventHandler_destroy(LinkEventHandler* handler) {
    delete handler;
    return ZARN_OK;
}

// ---- life cycle ---------------------------------------------------------------------------------

zarn_status _zarnClientLink_createWithTransport(LinkEventHandler* handler, URL* url,
                                                const LinkTransportOps* transport, ClientLink** link) {
    constexpr const char* kCtx = "_zarnClientLink_create";
    // `handler` may be null; the link then has no event handler.
    if (url == nullptr || transport == nullptr || link == nullptr) return ZARN_INVALID_ARG;
    *link = nullptr;
    applyEnvironmentTrace();
    auto* raw = new (std::nothrow) ClientLink();
    if (raw == nullptr) return ZARN_NO_MEMORY;
    // freeLink is installed as the release action here, but the record is not registered until
    // _zarnObjectId_Set runs. Nothing else is allocated yet, so a plain delete is enough.
    zarn_status s = _zarnObjectId_Init(&raw->header, kClientLinkKind, nullptr, freeLink);
    if (s != ZARN_OK) {
        delete raw;
        return s;
    }
    raw->lastActiveTime = _zarn_GetCurrentTimeMilliseconds();
    if (handler != nullptr) {
        // The handler is copied, so the caller keeps ownership of its own.
        raw->eventHandler = new (std::nothrow) LinkEventHandler(*handler);
        if (raw->eventHandler == nullptr) s = ZARN_NO_MEMORY;
    }
    // Each later step runs only while every earlier one succeeded. freeLink tolerates the members
    // still left null by a step that did not run.
    if (s == ZARN_OK) s = _zarnURL_clone(&raw->linkURL, url);
    if (s == ZARN_OK) {
        raw->responses = _zarnUIntHash_Create(kResponsesInitialSize);
        if (raw->responses == nullptr) s = ZARN_NO_MEMORY;
    }
    if (s == ZARN_OK) s = _zarnClientLock_create(&raw->sendLock, LockRank::kLinkSend);
    if (s == ZARN_OK) {
        // Set before create, so a half-built transport is freed by its own freeParts.
        raw->transport = transport;
        s = transport->create(raw);
    }
    zarn_uint id = 0;
    // Registration comes last, so a failure here or earlier leaves no outside reference to the
    // record.
    if (s == ZARN_OK) s = _zarnObjectId_Set(raw, &id);
    if (s != ZARN_OK) {
        // Never registered: nobody else can hold it.
        freeLink(raw);
        // The error context is added after the cleanup, whichever step failed.
        _zarnLocalErrorStack_Add(kCtx);
        return s;
    }
    *link = raw;
    return ZARN_OK;
}

// The transport is shut down first, then the record leaves the registry, then the creator's use is
// dropped. freeLink runs later if a waiting requester still holds a use.
zarn_status _zarnClientLink_destroy(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    t->destroy(link);
    _zarnObjectId_RemoveObject(link);
    _zarnObjectId_ReleaseEx(link, ZARN_FALSE);
    return ZARN_OK;
}

zarn_status _zarnClientLink_connect(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = t->connect(link);
    // A failed connect adds this function's context on top of the transport's own error.
    if (s != ZARN_OK) _zarnLocalErrorStack_Add("_zarnClientLink_connect");
    return s;
}

zarn_status _zarnClientLink_start(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    return t->start(link);
}

zarn_status _zarnClientLink_disconnect(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    return t->disconnect(link);
}

zarn_status _zarnClientLink_closeSocket(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    return t->closeSocket(link);
}

zarn_status _zarnClientLink_reconnect(ClientLink* link, URL* url) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    return t->reconnect(link, url);
}

zarn_status _zarnClientLink_setPing(ClientLink* link, zarn_int seconds) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    return t->setPing(link, seconds);
}

zarn_status _zarnClientLink_sendFlowResponse(ClientLink* link) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    return t->sendFlowResponse(link);
}

// ---- sending ------------------------------------------------------------------------------------

zarn_status _zarnClientLink_sendEx(ClientLink* link, Msg* message, Stream* callerStream, zarn_int /*priority*/,
                                   zarn_int resend, zarn_bool reconnect) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    const zarn_status s = t->send(link, message, callerStream, resend, reconnect);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add("_zarnClientLink_sendEx");
    return s;
}

// The priority given to _zarnClientLink_sendEx is never passed to the transport.
zarn_status _zarnClientLink_sendBasic(ClientLink* link, Msg* message, zarn_int priority) {
    // Plain resend mode with reconnection allowed. _zarnClientLink_sendNoReconnect differs only in
    // forbidding reconnection.
    return _zarnClientLink_sendEx(link, message, nullptr, priority, kResendPlain, ZARN_TRUE);
}

zarn_status _zarnClientLink_sendWithResendEx(ClientLink* link, Msg* message, Stream* callerStream,
                                             zarn_int priority, zarn_int resend) {
    return _zarnClientLink_sendEx(link, message, callerStream, priority, resend, ZARN_TRUE);
}

zarn_status _zarnClientLink_sendNoReconnect(ClientLink* link, Msg* message, zarn_int priority) {
    return _zarnClientLink_sendEx(link, message, nullptr, priority, kResendPlain, ZARN_FALSE);
}

// ---- requests -----------------------------------------------------------------------------------

zarn_status _zarnClientLink_sendRequestEx(ClientLink* link, Msg* request, Stream* callerStream,
                                          zarn_int requestId, zarn_long timeout, ResponseCallback callback,
                                          void* closure, zarn_bool resend, zarn_bool blocking,
                                          RequestPreSendFunc preSend, RequestSendErrorFunc sendError,
                                          void* callbackClosure, Msg** reply) {
    constexpr const char* kCtx = "_zarnClientLink_sendRequestEx";
    // The reply is cleared first, so every error return leaves *reply null.
    if (reply != nullptr) *reply = nullptr;
    const LinkTransportOps* transport = transportOf(link);
    if (transport == nullptr || request == nullptr) return ZARN_INVALID_ARG;
    // The requester keeps the link alive while it waits, whatever its owner does meanwhile.
    ObjectRef<ClientLink> hold;
    zarn_status s = ObjectRef<ClientLink>::retain(link, &hold);
    if (s != ZARN_OK) return s;
    // A reply with an id below 1 is never routed (see _zarnClientLink_processResponse), so such
    // ids are replaced with a fresh one. The chosen id is written into the request.
    if (requestId < 1) requestId = _zarn_GetResponseID();
    request->responseID = requestId;
    const auto id = static_cast<zarn_uint>(requestId);
    // A resend request uses kResendRequest and forbids the transport's own reconnection. Otherwise
    // kResendNoRewrite is used and reconnection is allowed.
    const zarn_int mode = resend == ZARN_TRUE ? kResendRequest : kResendNoRewrite;
    const zarn_bool reconnect = resend == ZARN_TRUE ? ZARN_FALSE : ZARN_TRUE;
    // Whole seconds per wait round; 0 waits without limit.
    const zarn_int roundSeconds =
        timeout < -1 ? static_cast<zarn_int>(std::min<zarn_long>(-timeout, 0x7fffffff)) : 0;

    // The loop repeats only after a fault-tolerant switch of a resend request.
    for (;;) {
        Response* r = nullptr;
        s = _zarnResponse_create(&r, id, callback, closure, blocking);
        if (s != ZARN_OK) {
            _zarnLocalErrorString_Write(kCtx, "Could not create response.");
            return ZARN_NO_MEMORY;
        }
        // The send lock is held across the table insert and the transport send, so other senders
        // cannot write between them. The order sendLock, then lock, matches the lock ranking.
        ClientLockGuard send(link->sendLock);
        {
            MutexGuard guard(&link->lock);
            if (link->state.load() != kLinkConnected) {
                _zarnResponse_destroy(r);
                _zarnLocalErrorString_Write(kCtx, "Connection is closed");
                return ZARN_SERVER_NOT_CONNECTED;
            }
            // preSend may attach a completion event to the record. internalAsyncSend is computed
            // after it, so an event attached here counts.
            if (preSend != nullptr) {
                s = preSend(r, callbackClosure);
                if (s != ZARN_OK) {
                    _zarnResponse_destroy(r);
                    _zarnLocalErrorStack_Add(kCtx);
                    return s;
                }
            }
            // Marked before the record is visible, so a fast reply finds it marked.
            r->internalAsyncSend = blocking != ZARN_TRUE && r->completionEvent == nullptr;
            s = _zarnUIntHash_Set(link->responses, id, r);
            if (s != ZARN_OK) {
                _zarnResponse_destroy(r);
                _zarnLocalErrorString_Write(kCtx, "Couldn't set hash.");
                return s;
            }
        }
        // The send runs outside link->lock, because the reader may route the reply before it
        // returns. That is why the record must already be in the table.
        s = transport->send(link, request, callerStream, mode, reconnect);
        if (s != ZARN_OK) {
            bool stillPending = false;
            {
                MutexGuard guard(&link->lock);
                // A successful removal means neither a reply nor a close has taken the record, so
                // it is still this requester's to destroy.
                stillPending = _zarnUIntHash_Remove(link->responses, id, nullptr) == ZARN_OK;
            }
            if (stillPending) {
                // sendError sees the record before it is destroyed.
                if (sendError != nullptr) sendError(r, callbackClosure);
                _zarnResponse_destroy(r);
                _zarnLocalErrorString_Write(kCtx, "Error in send.");
                return s;
            }
            // The reader (or a close) already took the record: the request counts as sent.
            s = ZARN_OK;
        }
        // The send lock is dropped before waiting, so other requests can be sent while this one
        // waits for its reply.
        send.unlock();
        // The table now owns a non-blocking record, and _zarnClientLink_processResponse or
        // endRecord destroys it.
        if (blocking != ZARN_TRUE) return ZARN_OK;

        zarn_short status = kResponseWaiting;
        Msg* got = nullptr;
        {
            // _zarnClientLink_processResponse and endRecord both change the status and notify
            // under this same record lock.
            ClientLockGuard wait(r->lock);
            while (r->status == kResponseWaiting) {
                if (_zarnResponse_wait(r, roundSeconds) != ZARN_OK && r->status == kResponseWaiting) {
                    _zarnLocalErrorString_Write(kCtx,
                                                "InterruptedException has occurred while waiting for server response");
                }
            }
            status = r->status;
            // The reply is taken out under the lock, so the record no longer holds it when it is
            // destroyed below.
            got = _zarnResponse_takeReply(r);
        }
        {
            MutexGuard guard(&link->lock);
            // The result is ignored: the record may already have been removed by the reader or a
            // close.
            _zarnUIntHash_Remove(link->responses, id, nullptr);
        }
        // For an event-driven request the event was already completed by endRecord, so ZARN_OK is
        // returned. A resend request starts again with a new record under the same id.
        if (status == kResponseFtSwitch) {
            const bool forEvent = r->completionEvent != nullptr;
            _zarnResponse_destroy(r);
            if (got != nullptr) _zarnMsg_destroy(got);
            if (forEvent) return ZARN_OK;
            if (resend == ZARN_TRUE) continue;  // again on the new server, same id
            _zarnLocalErrorString_Write(kCtx, "Send failed due to fault-tolerant switch");
            return ZARN_SERVER_NOT_CONNECTED;
        }
        // The requester destroys a blocking record, because endRecord and
        // _zarnClientLink_processResponse leave blocking records alone.
        _zarnResponse_destroy(r);
        if (reply != nullptr) {
            *reply = got;
        } else if (got != nullptr) {
            _zarnMsg_destroy(got);
        }
        return ZARN_OK;
    }
}

zarn_status _zarnClientLink_sendRequestMsgTimeout(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply) {
    return _zarnClientLink_sendRequestMsgTimeoutReply(link, request, timeout, nullptr, nullptr, reply);
}

zarn_status _zarnClientLink_sendRequestMsgTimeoutReply(ClientLink* link, Msg* request, zarn_long timeout,
                                                       ResponseCallback callback, void* closure, Msg** reply) {
    if (request == nullptr) return ZARN_INVALID_ARG;
    // The request's current id is passed on, so an id below 1 is replaced with a fresh one. The
    // request is sent both as a resend and as blocking.
    return _zarnClientLink_sendRequestEx(link, request, nullptr, request->responseID, timeout, callback, closure,
                                         ZARN_TRUE, ZARN_TRUE, nullptr, nullptr, nullptr, reply);
}

zarn_status _zarnClientLink_syncSendRequest(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply) {
    const LinkTransportOps* t = transportOf(link);
    if (t == nullptr) return ZARN_INVALID_ARG;
    // This goes straight to the transport: the pending-request table above is not involved.
    const zarn_status s = t->syncSendRequest(link, request, timeout, reply);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add("_zarnClientLink_syncSendRequest");
    return s;
}

zarn_status _zarnClientLink_processResponse(ClientLink* link, Msg* reply, zarn_int id) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    // Ids below 1 belong to one-way messages and have no pending record.
    if (id < 1) return ZARN_OK;
    void* value = nullptr;
    {
        MutexGuard guard(&link->lock);
        // The record is removed under the link lock, and the rest of the work holds only the
        // record's lock. A close or a requester's own removal can therefore never handle it twice.
        if (_zarnUIntHash_Remove(link->responses, static_cast<zarn_uint>(id), &value) != ZARN_OK) {
            return ZARN_OK;  // a requester that gave up: the reply is dropped
        }
    }
    auto* r = static_cast<Response*>(value);
    void* owner = link->eventHandler != nullptr ? link->eventHandler->handlerObj : nullptr;
    bool destroyNow = false;
    {
        ClientLockGuard guard(r->lock);
        // The record keeps its own use of the reply, apart from the caller's. A reply already
        // stored on the record is released first.
        if (reply != nullptr) _zarnMsg_retain(reply);
        if (r->reply != nullptr) _zarnMsg_destroy(r->reply);
        r->reply = reply;
        r->status = kResponseArrived;
        // Held on purpose: the requester sees the reply only after its callback ran.
        if (r->callback != nullptr) r->callback(owner, reply, r->closure);
        if (r->completionEvent != nullptr) _zarnCompletionEvent_setCompletedReply(r->completionEvent, reply);
        // This is the same rule as endRecord: records that no requester waits on are destroyed
        // here, after the record's lock has been released.
        destroyNow = r->internalAsyncSend || (r->completionEvent != nullptr && !r->block);
        if (r->block) _zarnClientLock_notifyAll(r->lock);
    }
    if (destroyNow) _zarnResponse_destroy(r);
    return ZARN_OK;
}

zarn_status _zarnClientLink_pushRequests(ClientLink* link, zarn_short mode) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    // The whole table is emptied under the link lock, which is taken before each record's lock, as
    // the ranking requires.
    MutexGuard guard(&link->lock);
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(link->responses, &it);
    void* value = nullptr;
    while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
        _zarnUIntHash_RemoveCurrent(&it);
        endRecord(static_cast<Response*>(value), mode);
    }
    return ZARN_OK;
}

zarn_status _zarnClientLink_pushConnectionRequests(ClientLink* link, zarn_short mode, UIntHash* ids) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    if (ids == nullptr) return ZARN_OK;
    MutexGuard guard(&link->lock);
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(ids, &it);
    zarn_uint id = 0;
    // Only the keys of `ids` are read. Ids that have already left the table (replied, given up)
    // are skipped.
    while (_zarnUIntHash_Next(&it, &id, nullptr) == ZARN_TRUE) {
        void* value = nullptr;
        if (_zarnUIntHash_Remove(link->responses, id, &value) == ZARN_OK)
            endRecord(static_cast<Response*>(value), mode);
    }
    return ZARN_OK;
}

zarn_status _zarnClientLink_removeResponse(ClientLink* link, zarn_int id) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    void* value = nullptr;
    {
        MutexGuard guard(&link->lock);
        // ZARN_NOT_FOUND when a reply or a close has already taken the record, so it is never
        // destroyed twice.
        if (_zarnUIntHash_Remove(link->responses, static_cast<zarn_uint>(id), &value) != ZARN_OK)
            return ZARN_NOT_FOUND;
    }
    _zarnResponse_destroy(static_cast<Response*>(value));
    return ZARN_OK;
}

// ---- state --------------------------------------------------------------------------------------

zarn_status _zarnClientLink_isConnected(ClientLink* link, zarn_bool* connected) {
    if (link == nullptr || connected == nullptr) return ZARN_INVALID_ARG;
    *connected = link->state.load() == kLinkConnected ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnClientLink_isClosed(ClientLink* link, zarn_bool* closed) {
    if (link == nullptr || closed == nullptr) return ZARN_INVALID_ARG;
    // A link that is in the closed state but reconnecting is reported as not closed.
    const bool reconnecting = link->transport != nullptr && link->transport->reconnecting(link);
    *closed = link->state.load() == kLinkClosed && !reconnecting ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnClientLink_isClosing(ClientLink* link, zarn_bool* closing) {
    if (link == nullptr || closing == nullptr) return ZARN_INVALID_ARG;
    // The closing flag has its own lock, separate from the link lock, so checking it never waits
    // on table or setter work.
    MutexGuard guard(&link->closingLock);
    *closing = link->closing ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setClosing(ClientLink* link, zarn_bool closing) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->closingLock);
    link->closing = closing == ZARN_TRUE;
    return ZARN_OK;
}

// ---- setters ------------------------------------------------------------------------------------

zarn_status _zarnClientLink_setConnectAttemptTimeout(ClientLink* link, zarn_int milliseconds) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    link->connectAttemptTimeout = milliseconds;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setUserNamePassword(ClientLink* link, const char* userName, const char* password) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    // The copies are made before the lock is taken. Empty texts are stored as null, and a failure
    // here leaves the old values in place.
    char* user = copyText(userName);
    char* pass = copyText(password);
    if ((user == nullptr && userName != nullptr && userName[0] != '\0') ||
        (pass == nullptr && password != nullptr && password[0] != '\0')) {
        std::free(user);
        std::free(pass);
        return ZARN_NO_MEMORY;
    }
    MutexGuard guard(&link->lock);
    std::free(std::exchange(link->userName, user));
    // The old password is overwritten before its memory is freed.
    char* old = std::exchange(link->password, pass);
    if (old != nullptr) {
        explicit_bzero(old, std::strlen(old));
        std::free(old);
    }
    return ZARN_OK;
}

zarn_status _zarnClientLink_setProxyInfo(ClientLink* link, ProxyInfo* proxyInfo) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    // Only the pointer is stored. freeLink never frees it, so the caller must keep the record
    // alive for as long as the link uses it.
    link->proxyInfo = proxyInfo;
    return ZARN_OK;
}

zarn_uint _zarnClientLink_pendingRequests(ClientLink* link) {
    if (link == nullptr) return 0;
    MutexGuard guard(&link->lock);
    // The number of records still in the table, read under the link lock.
    return link->responses != nullptr ? link->responses->nU : 0;
}

zarn_bool _zarnClientLink_isReconnecting(const ClientLink* link) {
    const bool reconnecting = link != nullptr && link->transport != nullptr && link->transport->reconnecting(link);
    return reconnecting ? ZARN_TRUE : ZARN_FALSE;
}

zarn_status _zarnClientLink_setReconnect(ClientLink* link, zarn_bool shouldReconnect) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    link->shouldReconnect = shouldReconnect == ZARN_TRUE;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setProperties(ClientLink* link, PropertyHash* properties) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    // As with the proxy settings, the properties, SSL parameters and key password are stored as
    // pointers, and freeLink frees none of them.
    link->properties = properties;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setSSLParams(ClientLink* link, SSLParams* sslParams, const char* pk_password) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    link->sslParams = sslParams;
    link->pk_password = pk_password;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setTraceTarget(ClientLink* link, zarn_short traceTarget) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    // This is per link. The message trace lines below use the process-wide target from
    // _zarnLink_TraceTarget instead.
    link->traceTarget = traceTarget;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setLinkId(ClientLink* link, const char* linkId) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    // A null id clears the stored one. A failed copy leaves the old id in place.
    char* copy = nullptr;
    if (linkId != nullptr) {
        copy = strdup(linkId);
        if (copy == nullptr) return ZARN_NO_MEMORY;
    }
    MutexGuard guard(&link->lock);
    std::free(std::exchange(link->linkId, copy));
    return ZARN_OK;
}

zarn_status _zarnClientLink_setType(ClientLink* link, zarn_int type) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    link->type = type;
    return ZARN_OK;
}

zarn_status _zarnClientLink_setProtocolVersion(ClientLink* link, zarn_int protocolVersion) {
    if (link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&link->lock);
    link->protocolVersion = protocolVersion;
    return ZARN_OK;
}

// ---- message trace ------------------------------------------------------------------------------

zarn_status _zarnLink_TraceMsg(zarn_int level) {
    // A level outside 1 to 3 turns tracing off. The announcement always goes to standard output,
    // whatever the trace target.
    if (level >= 1 && level <= 3) {
        gTraceLevel = level;
        std::printf("-=* ENABLING MESSAGE TRACING: %d *=-\n", level);
        std::fflush(stdout);
    } else {
        gTraceLevel = 0;
    }
    return ZARN_OK;
}

zarn_status _zarnLink_TraceMsgTarget(zarn_int target) {
    gTraceTarget = target == 1 ? 1 : 2;
    return ZARN_OK;
}

bool _zarnLink_TraceIn() {
    return (gTraceLevel.load() & 1) != 0;
}

bool _zarnLink_TraceOut() {
    return (gTraceLevel.load() & 2) != 0;
}

zarn_short _zarnLink_TraceTarget() {
    return static_cast<zarn_short>(gTraceTarget.load());
}

void _zarnLink_logMsg(ClientLink* link, bool inbound, Msg* message) {
    // A null message is traced as a ping.
    if (message == nullptr) {
        traceLine(link, inbound, "_PING_");
        return;
    }
    zarn_status status = ZARN_OK;
    const std::string text = renderMsg(message, &status);
    // The failure line is cut to fit 160 bytes and names the print status instead of the message.
    if (status != ZARN_OK) {
        char line[160];
        std::snprintf(line, sizeof line, "Unrecognized object, can not print it... status is %s.",
                      zarnStatus_GetText(status));
        traceLine(link, inbound, line);
        return;
    }
    traceLine(link, inbound, text.c_str());
}

void _zarnLink_logFrame(ClientLink* link, const zarn_ubyte* bytes, zarn_int size) {
    // A frame no longer than its header carries no message, so it is traced as a ping.
    if (bytes == nullptr || size <= kFrameHeaderSize) {
        traceLine(link, true, "_PING_");
        return;
    }
    Msg* message = nullptr;
    const zarn_status s = _zarnMsg_CreateFromBytes(&message, bytes, nullptr, nullptr);
    if (s != ZARN_OK) {
        char line[160];
        std::snprintf(line, sizeof line, "Unrecognized object, can not print it... status is %s.",
                      zarnStatus_GetText(s));
        traceLine(link, true, line);
        return;
    }
    // The decoded message is traced as inbound and released at once; it exists only for this trace
    // line.
    _zarnLink_logMsg(link, true, message);
    _zarnMsg_destroy(message);
}

}  // namespace qen
