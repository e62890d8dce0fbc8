// Sessions: creation on the server, start, stop and close, the legality check for calls made from a
// listener, the fault-tolerant switch-over, consumer creation and closing with the asynchronous
// close-consumer requests, the posting of inbound messages into consumer queues and the
// dispatcher thread that hands them to listeners, synchronous receive, and acknowledgement,
// recovery and transactions: the delivered-message record of each mode, _CONFIRM_, the DUPS_OK
// batch, commit, rollback, recover, and what a closing session tells the server. The session
// table the connection calls up through (kSessionOps) is filled here and entered with every
// session. Uses of connections, links, sessions and consumers are ObjectRefs; the raw ones are
// the creator's uses kept for handles, the uses lent to messages through the codec's hooks, and
// the dispatcher's start record.
// Threads: application threads, the connection's reader thread (posting, reply callbacks), the
// session's dispatcher thread (under a ThreadScope), the connection's DUPS_OK sender (batches).
// Locks owned: dispatchLock (client lock), sessionLock, localLock, deliveredLock, ackMsgLock,
// closeConsumerMapLock, and the process-wide close-request registry lock (innermost). Order:
// dispatchLock -> localLock -> a consumer's lock; sessionLock -> deliveredLock -> ackMsgLock;
// sessionLock -> a consumer's lock. dispatchLock is released before sessionLock is taken.
// Application callbacks are called with none of these held.
#include "sess.hpp"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "bufutil.hpp"
#include "conn.hpp"
#include "dest.hpp"
#include "dpa.hpp"
#include "mem.hpp"
#include "msgcons.hpp"
#include "msgreply.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "qenlink.hpp"
#include "qenstrm.hpp"
#include "sd_time.hpp"
#include "selparse.hpp"
#include "trace.hpp"
#include "zarn.hpp"
#include "zarnp.hpp"

namespace qen {

namespace {

// The send priority given to every control request and one-way message this file builds.
constexpr zarn_int kControlPriority = 9;
// The flow-request wait of a receive-no-wait: rounds of 60 s (see the link's time-out rule).
constexpr zarn_long kRidFlowRequestTimeout = -60000;

// Error text written by the closed-session checks of this file and of the public getters.
constexpr const char* kSessionClosedText = "Session is closed.";
// How long a dispatcher waits at most, in seconds, for a recover's answer before it looks again.
constexpr zarn_double kRecoverWaitRound = 0.1;
// A redelivered map is built at a switch-over only from this many delivered ids on; below, the
// delivered ids themselves are searched.
constexpr size_t kRedeliveredMapMinimum = 10;
// Printed in traces in place of a missing message id or selector.
constexpr const char* kNotSet = "{not set}";

// ---- small helpers -----------------------------------------------------------------------------

const char* boolText(bool value) {
    return value ? "true" : "false";
}

const char* msgIdText(const Msg* message) {
    return message != nullptr && message->JMSMessageID != nullptr ? message->JMSMessageID : kNotSet;
}

// The connection's client trace target; 0 when the connection does not trace.
zarn_short traceTarget(const Session* session) {
    // A session without a connection also reads as not tracing.
    return session->_connection ? session->_connection->traceTarget.load() : 0;
}

zarn_long connId(const Session* session) {
    return session->_connection ? session->_connection->connid.load() : 0;
}

// A use lent raw to a holder that keeps plain pointers (a message, through the codec's hooks),
// and taken back from it.
template <class T>
void lendUse(T* obj) {
    // The use is retained and then released from the ObjectRef without being dropped, so the count
    // stays one higher and belongs to the holder; if retain fails nothing is lent. Each lend must
    // be matched by one takeBackUse.
    ObjectRef<T> use;
    if (obj != nullptr && ObjectRef<T>::retain(obj, &use) == ZARN_OK) use.release();
}

template <class T>
void takeBackUse(T* obj) {
    // Adopts the raw use lent earlier and drops it at once.
    if (obj != nullptr) ObjectRef<T>::adopt(obj, false).reset();
}

bool allowCloseInCallback() {
    return _zarn_isOpen() && _zarn_getZarnx().allowCallbackClose.load() != ZARN_FALSE;
}

// True on the dispatcher thread while it runs a listener of this session.
bool onListenerThread(const Session* session) {
    // dispatcherSubmitHandle holds the dispatcher's thread only while _zarnSession_submit runs a
    // listener, so outside a listener call this is false on every thread.
    const unsigned long handle = session->dispatcherSubmitHandle.load();
    return handle != 0 && handle == _zarnThread_Current();
}

// dispatchLock held by a scope; can be let go early and taken again.
class DispatchLock {
public:
    // The constructor locks; held_ makes unlock and relock safe to repeat, and the destructor
    // unlocks only when the lock is still held, so an early unlock never unlocks twice.
    explicit DispatchLock(Session* session) : lock_(session->dispatchLock) { relock(); }
    ~DispatchLock() { unlock(); }
    DispatchLock(const DispatchLock&) = delete;
    DispatchLock& operator=(const DispatchLock&) = delete;
    void unlock() {
        if (held_) {
            held_ = false;
            _zarnClientLock_unlock(lock_);
        }
    }
    void relock() {
        if (!held_) {
            _zarnClientLock_lock(lock_);
            held_ = true;
        }
    }

private:
    ClientLock* lock_;
    bool held_ = false;
};

// ---- message properties --------------------------------------------------------------------------

// Reply readers: ZARN_NOT_FOUND when absent, a conversion failure when of another type.
zarn_status getLong(Msg* reply, const char* name, zarn_long* value) {
    // The two steps share one status, so a missing property and a non-long property are told apart
    // by the code returned.
    MsgPOF* pof = nullptr;
    const zarn_status s = _zarnMsg_getProperty(reply, name, &pof);
    return s != ZARN_OK ? s : _zarnMsg_asLong(pof, value);
}

zarn_status getBool(Msg* reply, const char* name, bool* value) {
    MsgPOF* pof = nullptr;
    zarn_bool b = ZARN_FALSE;
    zarn_status s = _zarnMsg_getProperty(reply, name, &pof);
    if (s == ZARN_OK) s = _zarnMsg_asBoolean(pof, &b);
    if (s == ZARN_OK) *value = b != ZARN_FALSE;
    return s;
}

// Presence only: the property's type is not checked.
bool hasProp(Msg* reply, const char* name) {
    MsgPOF* pof = nullptr;
    return _zarnMsg_getProperty(reply, name, &pof) == ZARN_OK;
}

// A reply that is present and an OK.
bool isOk(const Msg* reply) {
    // A null reply counts as not OK.
    return reply != nullptr && reply->type == typeCode(MsgType::kResponseOk);
}

// Records the status and text of an absent or refused reply under `func`.
zarn_status recordReplyFailure(const char* func, Msg* reply) {
    const char* text = nullptr;
    zarn_status status = ZARN_EXCEPTION;
    // The status and text come from the reply; for an absent reply whatever the builder leaves
    // stays.
    _zarn_buildException(reply, &text, &status);
    // The builder may leave ZARN_OK; the result is forced to a failure so callers never mistake a
    // refused reply for success.
    if (status == ZARN_OK) status = ZARN_EXCEPTION;
    _zarnLocalErrorString_Write(func, "%s", text != nullptr ? text : zarnStatus_GetText(status));
    return status;
}

// ---- link access -------------------------------------------------------------------------------

// The connection's link with one more use, or none.
ObjectRef<ClientLink> retainLink(Connection* conn) {
    // Empty when there is no connection or the connection gives no link.
    ObjectRef<ClientLink> link;
    if (conn != nullptr) _zarnConnection_getLink(conn, &link);
    return link;
}

bool linkDisconnected(Connection* conn) {
    const ObjectRef<ClientLink> link = retainLink(conn);
    // No link at all counts as disconnected, as does a link in the closed state.
    return !link || link->state.load() == kLinkClosed;
}

// Blocking request with the connection's request time-out; *reply may be null afterwards.
zarn_status sendRequest(Session* session, Msg* request, ResponseCallback callback, void* closure,
                        Msg** reply) {
    // The link use is held across the whole blocking wait. With a callback, the reply callback
    // also runs; the callbacks in this file note that they run on the reader thread before the
    // next frame.
    Connection* conn = session->_connection.get();
    const ObjectRef<ClientLink> link = retainLink(conn);
    if (!link) {
        _zarnLocalErrorString_Write("_zarnSession_sendRequest", "%s", "Connection is closed");
        return ZARN_SERVER_NOT_CONNECTED;
    }
    return callback != nullptr
               ? _zarnClientLink_sendRequestMsgTimeoutReply(link.get(), request, conn->requestTimeout,
                                                            callback, closure, reply)
               : _zarnClientLink_sendRequestMsgTimeout(link.get(), request, conn->requestTimeout, reply);
}

// One-way message (no reply awaited).
zarn_status sendOneWay(Session* session, Msg* message) {
    const ObjectRef<ClientLink> link = retainLink(session->_connection.get());
    if (!link) {
        _zarnLocalErrorString_Write("_zarnSession_send", "%s", "Connection is closed");
        return ZARN_SERVER_NOT_CONNECTED;
    }
    // Control priority; no response id is allocated and no reply is waited for.
    return _zarnClientLink_sendBasic(link.get(), message, kControlPriority);
}

// ---- message hooks -----------------------------------------------------------------------------

zarn_long hookSessionId(Session* s) {
    // The hook functions below answer for a message that holds only a plain session pointer.
    return s->sessid;
}
zarn_int hookAckMode(Session* s) {
    // A transacted session reports ZARN_SESSION_TRANSACTED whatever mode was stored at creation.
    return s->transacted ? ZARN_SESSION_TRANSACTED : s->ackMode;
}
bool hookJms20(Session* s) {
    return s->jms20CompliantDeliveryCount;
}
zarn_int hookProtocolVersion(Session* s) {
    return _zarnConnection_getProtocolVersion(s->_connection.get());
}
zarn_long hookConnectionId(Session* s) {
    return connId(s);
}

// A message keeps plain pointers to its session and consumer: the codec asks for their uses here.
const MsgSessionHooks kHooks = {
    lendUse<Session>,
    takeBackUse<Session>,
    lendUse<MsgConsumer>,
    takeBackUse<MsgConsumer>,
    hookSessionId,
    hookAckMode,
    hookJms20,
    hookProtocolVersion,
    hookConnectionId,
    _zarnSession_confirm,
    _zarnSession_recoverOneMsg,
};

// ---- close-consumer request registry -------------------------------------------------------------
// A close-consumer reply callback may run after its session has gone. Its closure is therefore a
// token, looked up here under the registry lock; the session takes its tokens out before it goes.

struct CloseToken {
    // The session is held raw: it is used only after takeCloseToken has retained it under the
    // registry lock.
    Session* session;
    zarn_int responseId;
};

// Innermost of all the locks named in this file: nothing else is taken while it is held.
RankedMutex gCloseRegistryLock(LockRank::kSessionCloseRegistry);
std::unordered_map<zarn_ulong, CloseToken>& closeRegistry() {
    // Function-local static, built on first use.
    static std::unordered_map<zarn_ulong, CloseToken> registry;
    return registry;
}
// Tokens start at 1 and only increase, so a token is not handed out twice unless the 64-bit
// counter wraps.
zarn_ulong gNextCloseToken = 1;  // under gCloseRegistryLock

zarn_ulong registerCloseToken(Session* session, zarn_int responseId) {
    std::scoped_lock lk(gCloseRegistryLock);
    // Each request gets its own token, so a resend under a new id never finds the old entry.
    const zarn_ulong token = gNextCloseToken++;
    closeRegistry().emplace(token, CloseToken{session, responseId});
    return token;
}

// After this a late reply's token finds nothing and its callback returns without touching the
// session.
void forgetCloseTokens(Session* session) {
    std::scoped_lock lk(gCloseRegistryLock);
    auto& reg = closeRegistry();
    for (auto it = reg.begin(); it != reg.end();) {
        it = it->second.session == session ? reg.erase(it) : std::next(it);
    }
}

// The token's session with one more use, or none; the token is used up.
ObjectRef<Session> takeCloseToken(zarn_ulong token, zarn_int* responseId) {
    // Lookup, retain and erase happen under one lock hold, and _zarnSession_Free takes the
    // session's tokens out under the same lock first, so a token found here names a record that
    // has not reached its free callback.
    ObjectRef<Session> session;
    std::scoped_lock lk(gCloseRegistryLock);
    auto& reg = closeRegistry();
    auto it = reg.find(token);
    if (it == reg.end()) return session;
    *responseId = it->second.responseId;
    ObjectRef<Session>::retain(it->second.session, &session);
    // Erased whether or not a reply follows, so a token is used at most once.
    reg.erase(it);
    return session;
}

// Defined with the consumer close code below; needed here by sendCloseConsumerRequest's
// declaration.
void _zarnSession_CloseConsumerCB(void* owner, Msg* reply, void* closure);

// Sends a close-consumer request asynchronously under a fresh response id with a new record.
// Locks: takes closeConsumerMapLock.
zarn_status sendCloseConsumerRequest(Session* session, Msg* request);

// Acknowledgement pieces the close paths share (defined with the delivered messages below).
zarn_status _processDupsOkAcks(Session* session);
// These read or write the delivered-message record defined further down; the close path and the
// consumer code call them before their definitions.
zarn_status _zarnSession_insertDeliveredSet(Session* session, Msg* request);
zarn_status _zarnSession_insertRequeueList(Session* session, Msg* request);
void clearDelivered(Session* session);
void dropRedeliveredMap(Session* session);
std::vector<std::string> durableNames(Session* session);
zarn_status setBytes(Msg* m, const char* name, const std::vector<zarn_ubyte>& bytes);

}  // namespace

// Outside the unnamed namespace, unlike the helpers above.
void handleCloseConsumerRequestLost(Session* session, Msg* request, zarn_int responseId);

// ==== hooks and the connection's session table ===================================================

namespace {

// How the connection reaches the sessions entered into it; contracts, threads and locks are
// written with SessionOps.
const SessionOps kSessionOps = {
    .postMessage = _zarnSession_postMessage,
    .wakeDispatcher = _zarnSession_wakeDispatcher,
    .start = _zarnSession_start,
    .stop = _zarnSession_stop,
    .closeForConnection = [](Session* s, bool lost) { return _zarnSession_close(s, lost, true); },
    .consumerSession = [](MsgConsumer* c) { return c->_session.get(); },
    .consumerClosed = [](MsgConsumer* c) { return c->closed.load() || !c->_session; },
    .idleTransactionId = [](Session* s) -> zarn_long {
        // Non-zero (the session id) only for an open transacted session that has taken in no
        // message since its last commit or rollback.
        return s->transacted && !s->tx_started.load() && !s->closed.load() ? s->sessid : 0;
    },
    .onFTSwitch = _zarnSession_onFTSwitch,
    .resendPendingCloses = resendPendingCloseConsumerRequests,
    .backlog = [](Session* s) -> zarn_uint {
        // The total is gathered under localLock and then each consumer's lock, the order this file
        // keeps; it counts queued, not yet handed out, messages.
        zarn_uint total = 0;
        MutexGuard lg(&s->localLock);
        for (const ObjectRef<MsgConsumer>& c : s->consumers) {
            MutexGuard cg(&c->lock);
            if (c->msgQueue != nullptr) total += _zarnMsgQueue_Count(c->msgQueue);
        }
        return total;
    },
    .flushAcks = _zarnSession_processSessionDupsOkAcks,
    .removeDelivered = _zarnSession_removeMidFromDelivered,
};

}  // namespace

// call_once makes concurrent session creations install the message hooks and the consumers'
// dispatch-queue operations exactly once.
void _zarnSession_installHooks() {
    static std::once_flag once;
    // The dispatch-queue operations must be in place before any XDPQ is used, and every session
    // creation passes here first.
    std::call_once(once, [] {
        _zarnMsg_setSessionHooks(&kHooks);
        _zarnMsgConsumer_installQueueOps();
    });
}

// ==== session record ==============================================================================

const char* _zarnSession_GetType(Session* session) {
    // The prefix "XA" comes from the connection; a generic session is named "" or "XA".
    const bool xa = session != nullptr && session->_connection && session->_connection->isXA;
    const zarn_int type = session != nullptr ? session->type : kSessionTypeGeneric;
    switch (type) {
        case kSessionTypeQueue:
            return xa ? "XAQueue" : "Queue";
        case kSessionTypeTopic:
            return xa ? "XATopic" : "Topic";
        default:
            return xa ? "XA" : "";
    }
}

// The record starts with started true; _zarnConnection_createSession copies the connection's real
// state into it under dispatchLock.
zarn_status _zarnSession_Create(ObjectRef<Session>* session, Connection* connection, zarn_long sessid,
                                zarn_int acknowledgeMode, bool isExplicit, bool transacted, bool xa) {
    if (session == nullptr || connection == nullptr) return ZARN_INVALID_ARG;
    // Emptied first, so every failing return leaves the caller with no use.
    session->reset();
    _zarnSession_installHooks();
    auto* s = new (std::nothrow) Session();
    if (s == nullptr) return ZARN_NO_MEMORY;
    // Until the object header is initialised the record has no free callback, so each failure
    // below destroys dispatchLock and deletes the record by hand.
    if (_zarnClientLock_create(&s->dispatchLock, LockRank::kSessionDispatch) != ZARN_OK) {
        delete s;
        return ZARN_NO_MEMORY;
    }
    // The reservations and the close-consumer map may throw bad_alloc; it becomes ZARN_NO_MEMORY.
    try {
        s->consumers.reserve(2);
        s->activeDurables.reserve(2);
        s->closeConsumerMap =
            std::make_unique<std::unordered_map<zarn_int, std::unique_ptr<CloseConsumerRec>>>();
    } catch (const std::bad_alloc&) {
        _zarnClientLock_destroy(s->dispatchLock);
        delete s;
        return ZARN_NO_MEMORY;
    }
    if (_zarnObjectId_Init(&s->obj, kSessionKind, nullptr, _zarnSession_Free) != ZARN_OK) {
        _zarnClientLock_destroy(s->dispatchLock);
        delete s;
        return ZARN_NO_MEMORY;
    }
    // The header holds the first use from here: the record goes with its last use.
    ObjectRef<Session> created = ObjectRef<Session>::adopt(s, false);
    ObjectRef<Connection>::retain(connection, &s->_connection);
    s->sessid = sessid;
    s->ackMode = acknowledgeMode;
    s->isExplicit = isExplicit;
    s->transacted = transacted;
    s->xa = xa;
    // A placeholder; the creation path overwrites it.
    s->started = true;
    *session = std::move(created);
    return ZARN_OK;
}

void _zarnSession_Free(void* obj) {
    auto* s = static_cast<Session*>(obj);
    // Tokens go first, so a close-consumer reply arriving now cannot find this record.
    forgetCloseTokens(s);
    // Consumers still listed (a session never closed) give back the session's uses.
    std::vector<ObjectRef<MsgConsumer>> consumers;
    consumers.swap(s->consumers);
    for (ObjectRef<MsgConsumer>& c : consumers) {
        // Each consumer leaves the dispatch queue before the queue is destroyed, and its
        // session-list use is dropped.
        if (s->asyncQueue != nullptr) _zarnxDPQ_remove(s->asyncQueue, c.get());
        c.reset();
    }
    _zarnxDPQ_destroy(s->asyncQueue);
    // The thread handle is destroyed here without a join.
    if (s->dispatcher != nullptr) _zarnThread_Destroy(s->dispatcher);
    if (s->closeConsumerMap) {
        // Close-consumer requests still pending belong to the map and are destroyed with it.
        for (auto& entry : *s->closeConsumerMap) _zarnMsg_destroy(entry.second->request);
    }
    _zarnClientLock_destroy(s->dispatchLock);
    // The record's use of its connection goes with it.
    delete s;
}

// ==== creation =====================================================================================

zarn_status _zarnConnection_createSession(Connection* connection, zarn_int type, bool transacted,
                                          zarn_int acknowledgeMode, bool xa, Session** session) {
    // Flow: build the init-session request under the connection's lock, send it with the lock
    // released, then check the reply and build and register the session under the lock again.
    static constexpr const char* kFunc = "_zarnConnection_createSession";
    if (connection == nullptr || session == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid arg.");
        return ZARN_INVALID_ARG;
    }
    *session = nullptr;
    // The mode is checked only for a plain session; a transacted or XA session carries it
    // unchecked.
    if (!transacted && !xa && _zarn_checkAcknowledgeMode(acknowledgeMode) == ZARN_FALSE) {
        _zarnLocalErrorString_Write(kFunc, "Invalid acknowledge mode value %d", acknowledgeMode);
        return ZARN_INVALID_ARG;
    }

    Msg* request = nullptr;
    Msg* reply = nullptr;
    ObjectRef<Session> s;
    zarn_status status = ZARN_OK;
    {
        // The closed check and request building share one lock hold, so a connection closing
        // meanwhile is caught here or in the second check below.
        MutexGuard g(&connection->lock);
        if (connection->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
            return ZARN_ILLEGAL_STATE;
        }
        zarn_int wireMode = acknowledgeMode;
        // The explicit modes travel as their plain counterparts. Example: EXPLICIT_CLIENT_DUPS_OK
        // is sent as DUPS_OK, while the session keeps the explicit mode and marks itself explicit.
        if (!transacted) {
            if (acknowledgeMode == ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE) wireMode = ZARN_CLIENT_ACKNOWLEDGE;
            if (acknowledgeMode == ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE) wireMode = ZARN_DUPS_OK_ACKNOWLEDGE;
        }
        status = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kInitSession),
                                                    _zarn_GetResponseID(), connection->requestPriority);
        if (status == ZARN_OK) status = _zarnMsg_setControlBool(request, "tx", transacted);
        if (status == ZARN_OK) status = _zarnMsg_setControlInt(request, "ac", wireMode);
        if (status == ZARN_OK) {
            status = _zarnMsg_setControlByte(request, "stype", static_cast<zarn_byte>(type));
        }
        if (status == ZARN_OK) status = _zarnMsg_setControlBool(request, "xa", xa);
        if (status != ZARN_OK) {
            if (request != nullptr) _zarnMsg_destroy(request);
            _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(status));
            return status;
        }
    }

    // The connection's lock is not held while the request waits for its reply.
    ObjectRef<ClientLink> link = retainLink(connection);
    if (!link) {
        _zarnMsg_destroy(request);
        _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
        return ZARN_ILLEGAL_STATE;
    }
    // The request is destroyed whatever happened; a reply received with a failing status is
    // destroyed too.
    status = _zarnClientLink_sendRequestMsgTimeout(link.get(), request, connection->requestTimeout, &reply);
    link.reset();
    _zarnMsg_destroy(request);
    if (status != ZARN_OK) {
        if (reply != nullptr) _zarnMsg_destroy(reply);
        _zarnLocalErrorStack_Add(kFunc);
        return status;
    }

    MutexGuard g(&connection->lock);
    zarn_long sessid = 0;
    MsgPOF* msgidProp = nullptr;
    const char* msgidText = nullptr;
    // The connection may have closed while the request waited.
    if (connection->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
        status = ZARN_ILLEGAL_STATE;
    } else if (!isOk(reply)) {
        status = recordReplyFailure(kFunc, reply);
    } else if (getLong(reply, "sessid", &sessid) != ZARN_OK || sessid == 0 ||
               _zarnMsg_getProperty(reply, "msgid", &msgidProp) != ZARN_OK ||
               _zarnMsg_asString(msgidProp, &msgidText) != ZARN_OK || msgidText == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Malformed server response");
        status = ZARN_EXCEPTION;
    }
    if (status == ZARN_OK) {
        // Explicit only outside a transaction: a transacted session never keeps its ids by client
        // message id.
        const bool isExplicit = !transacted && (acknowledgeMode == ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE ||
                                                acknowledgeMode == ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE);
        status = _zarnSession_Create(&s, connection, sessid, acknowledgeMode, isExplicit, transacted, xa);
        if (status == ZARN_OK) {
            try {
                // Example: a msgid of "abc" gives the message id prefix "ID:abc:".
                s->uniqueid = msgidText;
                s->msgid = "ID:" + s->uniqueid + ":";
            } catch (const std::bad_alloc&) {
                status = ZARN_NO_MEMORY;
            }
            s->jms20CompliantDeliveryCount = connection->jms20CompliantDeliveryCount.load();
            // Fault-tolerant mode is on when the connection knows more than one URL.
            s->ftmode = connection->urls != nullptr && connection->urls->nU > 1;
            s->type = type;
        }
        if (status == ZARN_OK) {
            // The session is entered into the connection's table with kSessionOps, through which
            // the connection calls back.
            const zarn_status set = _zarnConnection_addSession(connection, sessid, s.get(), &kSessionOps);
            // An id the connection already uses would take over another session's entry.
            if (set != ZARN_OK) status = set == ZARN_NOT_PERMITTED ? ZARN_EXCEPTION : set;
        }
        // The DUPS_OK registration records its own error text, so the generic text below is
        // skipped for it.
        bool dotFailed = false;
        if (status == ZARN_OK && !transacted &&
            (acknowledgeMode == ZARN_DUPS_OK_ACKNOWLEDGE || acknowledgeMode == ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE)) {
            status = _zarnConnection_addDupsOkSession(connection, sessid, s.get());
            if (status != ZARN_OK) {
                dotFailed = true;
                // Takes the table entry made above out again.
                _zarnConnection_closeSession(connection, s.get());
            }
        }
        if (status == ZARN_OK) {
            // The connection's started flag is copied under dispatchLock like every later change.
            // The session is in the table now; the connection's lock (inner to dispatchLock) goes.
            g.unlock();
            DispatchLock dl(s.get());
            s->started = connection->started.load();
        }
        if (status != ZARN_OK) {
            // Drops the use this function holds; with the table entry removed the record's free
            // callback can run.
            s.reset();
            // The sender's own failure is recorded already, under its name.
            if (!dotFailed) {
                // ZARN_EXCEPTION here comes from a malformed reply or from an id the connection
                // already holds.
                _zarnLocalErrorString_Write(kFunc, "%s",
                                            status == ZARN_EXCEPTION ? "Malformed server response"
                                                                     : zarnStatus_GetText(status));
            }
        }
    }
    if (reply != nullptr) _zarnMsg_destroy(reply);
    if (status != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return status;
    }
    // Traced only after success, with the transacted flag and the mode as the application gave
    // them.
    if (const zarn_short target = traceTarget(s.get()); target != 0) {
        _qenClientTrace(target, "%sConnection Create %sSession conn=%lld sess=%lld transacted=%s ackmode=%d",
                        _zarnConnection_getTypeStr(connection), _zarnSession_GetType(s.get()),
                        static_cast<long long>(connection->connid.load()), static_cast<long long>(s->sessid),
                        boolText(transacted), acknowledgeMode);
    }
    // The creator's use, kept for the session's handle until _zarnSession_close gives it back.
    *session = s.release();
    return ZARN_OK;
}

// ==== start, stop ==================================================================================

zarn_status _zarnSession_start(Session* session) {
    // notifyAll wakes the dispatcher and any receive waiting on dispatchLock, which check started
    // again.
    if (session == nullptr) return ZARN_INVALID_ARG;
    DispatchLock dl(session);
    if (!session->started) {
        session->started = true;
        _zarnClientLock_notifyAll(session->dispatchLock);
    }
    return ZARN_OK;
}

zarn_status _zarnSession_stop(Session* session) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    DispatchLock dl(session);
    // Stopping waits until the listener running now has returned, so no listener runs once stop
    // has returned, apart from the one whose own thread called it.
    if (session->started) {
        session->started = false;
        // A listener's own thread never waits for itself: that wait could not end.
        while (session->inConsumerSubmit != nullptr && !onListenerThread(session)) {
            _zarnClientLock_waitTimeout(session->dispatchLock, -1);
        }
    }
    return ZARN_OK;
}

// ==== legality =====================================================================================

zarn_int _checkLegalAPIUse(Session* session, zarn_int action) {
    // Returns 0 when legal and 1 when not, and judges only a callback of this very session on the
    // current thread; any other thread is always allowed. Example: commit from a message listener
    // is allowed, close only when the library allows closing in callbacks.
    const CallbackInfoTag* info = _zarnListenerCallbackArgs_get();
    if (info == nullptr || info->_session != session) return 0;
    if (info->callbackType == kCallbackCompletionListener) {
        _zarnLocalErrorString_Write("_checkLegalAPIUse", "Illegal to %s in a completion listener.",
                                    _zarnCallbackThreadInfo_getActionString(action));
        return 1;
    }
    if (info->callbackType == kCallbackMessageListener) {
        if (allowCloseInCallback() || action == kActionCommit || action == kActionRollback) return 0;
        _zarnLocalErrorString_Write("_checkLegalAPIUse", "Illegal to %s from a consumer's callback.",
                                    _zarnCallbackThreadInfo_getActionString(action));
        return 1;
    }
    return 0;
}

// ==== close ========================================================================================

namespace {

// Closes a consumer as part of its session's closing: queue emptied, marked closed, listener
// cleared. Returns whether the creator's use is to be given back by the caller.
// Locks: localLock held; takes the consumer's lock.
bool closeConsumerForSession(Session* session, MsgConsumer* c) {
    // Queue emptied and dispatch membership ended before the closed mark, so nothing of this
    // consumer is handed out afterwards.
    _zarnMsgConsumer_clearMessages(c);
    if (session->asyncQueue != nullptr) _zarnxDPQ_remove(session->asyncQueue, c);
    {
        MutexGuard g(&c->lock);
        c->closed = true;
        c->listener = nullptr;
        c->listenerClosure = nullptr;
        // A temporary destination counts its consumers; the count never goes below zero.
        if (c->_destination && c->_destination->isTemporary) {
            MutexGuard dg(&c->_destination->obj.lock);
            if (c->_destination->refcount > 0) --c->_destination->refcount;
        }
    }
    // The exchange lets only the first of close and session close give the creator's use back.
    return !c->creatorReleased.exchange(true);
}

// A dispatcher closing its own session from a listener cannot join itself; only its handle is
// destroyed.
void joinDispatcher(_zarnThread thread) {
    if (thread == nullptr) return;
    if (_zarnThread_IsCurrentThread(thread) == ZARN_FALSE) _zarnThread_Join(thread);
    _zarnThread_Destroy(thread);
}

}  // namespace

// Order: stop dispatching and wait for a listener under dispatchLock, mark closed under
// sessionLock, flush DUPS_OK, empty the table entry, consumers and delivered record, join the
// dispatcher, give up pending close requests, then send the destroy request.
zarn_status _zarnSession_close(Session* session, bool disconnected, bool closingConnection) {
    static constexpr const char* kFunc = "_zarnSession_close";
    if (session == nullptr) return ZARN_INVALID_ARG;
    Connection* conn = session->_connection.get();
    if (!closingConnection) {
        if (const zarn_short target = traceTarget(session); target != 0) {
            _qenClientTrace(target, "%sSession Close conn=%lld sess=%lld", _zarnSession_GetType(session),
                            static_cast<long long>(connId(session)), static_cast<long long>(session->sessid));
        }
    }

    DispatchLock dl(session);
    // Set even when the session is already closed, so a dispatcher still running leaves its loop.
    if (session->dispatcher != nullptr) session->dispatcherIsValid = false;
    // A second close returns ZARN_OK and does nothing more.
    if (session->closed.load()) return ZARN_OK;
    session->disconnected = disconnected;
    // A running listener finishes first, unless this is its own thread or the link is gone.
    while (session->inConsumerSubmit != nullptr && !onListenerThread(session) && !disconnected) {
        _zarnClientLock_waitTimeout(session->dispatchLock, -1);
    }
    // dispatchLock goes before sessionLock is taken, the order this file keeps.
    dl.unlock();

    {
        MutexGuard g(&session->sessionLock);
        // Only the thread that sets the flag continues; a racing close returns here.
        if (session->closed.exchange(true)) return ZARN_OK;
    }

    Msg* request = nullptr;
    // A failure to build the request is carried to the end while the local cleanup still runs.
    const zarn_int rid = _zarn_GetResponseID();
    zarn_status status = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kDestroySession), rid,
                                                            kControlPriority);

    // The list's uses of the consumers, and the creators' uses of those not closed before; both
    // are given back once nothing of the session is locked any more.
    std::vector<ObjectRef<MsgConsumer>> released;
    std::vector<ObjectRef<MsgConsumer>> creatorUses;
    if (!disconnected && !linkDisconnected(conn)) {
        // The pending DUPS_OK acknowledgements leave before the session's end (a lost connection
        // has nobody left to take them).
        MutexGuard g(&session->sessionLock);
        _processDupsOkAcks(session);
    }
    // notifyAll wakes the dispatcher and receives, which then see the closed flag.
    dl.relock();
    _zarnClientLock_notifyAll(session->dispatchLock);
    // Out of the connection's table, so the reader stops posting to it.
    if (conn != nullptr) _zarnConnection_closeSession(conn, session);
    {
        MutexGuard lg(&session->localLock);
        // The delivered set and the durables' requeue list are written into the destroy request
        // before clearDelivered discards the ids they come from.
        if (request != nullptr) {
            if (status == ZARN_OK) status = _zarnSession_insertDeliveredSet(session, request);
            if (status == ZARN_OK) status = _zarnSession_insertRequeueList(session, request);
        }
        clearDelivered(session);
        // The list's uses move out; they are dropped only at the end, with no session lock held.
        released.swap(session->consumers);
        for (const ObjectRef<MsgConsumer>& c : released) {
            if (closeConsumerForSession(session, c.get())) {
                // The consumer's creator use, held raw until now, is adopted so it is dropped with
                // the others.
                creatorUses.push_back(ObjectRef<MsgConsumer>::adopt(c.get(), false));
            }
        }
    }
    // The thread is taken out under dispatchLock and joined after the unlock, since a dispatcher
    // needs dispatchLock to see it is no longer current.
    _zarnThread thread = session->dispatcher;
    session->dispatcher = nullptr;
    session->dispatchOwner = nullptr;
    _zarnClientLock_notify(session->dispatchLock);
    dl.unlock();
    joinDispatcher(thread);

    // Close-consumer requests still waiting are given up: the session's destroy covers them.
    forgetCloseTokens(session);
    {
        std::unordered_map<zarn_int, std::unique_ptr<CloseConsumerRec>> pending;
        {
            MutexGuard g(&session->closeConsumerMapLock);
            if (session->closeConsumerMap) pending.swap(*session->closeConsumerMap);
            // With the map gone, sendCloseConsumerRequest refuses later requests for this session.
            session->closeConsumerMap.reset();
        }
        ObjectRef<ClientLink> link = retainLink(conn);
        for (auto& entry : pending) {
            // The link is told to expect no reply for these ids.
            if (link) _zarnClientLink_removeResponse(link.get(), entry.first);
            _zarnMsg_destroy(entry.second->request);
        }
    }

    Msg* reply = nullptr;
    if (status == ZARN_OK) status = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    // With the link gone no destroy is sent and the status stays as it was, so closing after a
    // lost connection still returns ZARN_OK.
    if (status == ZARN_OK && !linkDisconnected(conn)) {
        ObjectRef<ClientLink> link = retainLink(conn);
        if (link) {
            status = _zarnClientLink_sendRequestMsgTimeout(link.get(), request, conn->requestTimeout, &reply);
            link.reset();
            if (status == ZARN_OK && !isOk(reply)) status = recordReplyFailure(kFunc, reply);
            if (status == ZARN_OK) {
                // The server requeued the durables' stored ids: nobody acknowledges them any more.
                for (const std::string& name : durableNames(session)) {
                    _zarnConnection_updateAllSentLists(conn, name.c_str());
                    _zarnConnection_emptyDurable(conn, name.c_str());
                }
            }
        }
    }
    if (request != nullptr) _zarnMsg_destroy(request);
    if (reply != nullptr) _zarnMsg_destroy(reply);

    // Creator uses before list uses, both after every session lock is released, since a consumer's
    // last use may run its free callback.
    creatorUses.clear();
    released.clear();
    if (status != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    // The session's own use (its creator's, kept raw for the handle); the handle resolves no more
    // once it goes.
    ObjectRef<Session>::adopt(session, false).reset();
    return status;
}

// ==== fault-tolerant switch-over ====================================================================

zarn_status _zarnSession_onFTSwitch(Session* session, Stream* consids) {
    // Under localLock: queues emptied, redelivery detection prepared, then each open queue
    // consumer's receive state written to consids.
    if (session == nullptr || consids == nullptr) return ZARN_INVALID_ARG;
    MutexGuard lg(&session->localLock);
    for (const ObjectRef<MsgConsumer>& c : session->consumers) {
        // What the old server had sent is dropped; each consumer moves to the dispatch queue's
        // empty list.
        _zarnMsgConsumer_clearMessages(c.get());
        if (session->asyncQueue != nullptr)
            _zarnxDPQ_positionMember(session->asyncQueue, c.get(), ZARN_FALSE);
    }
    // After the switch, a message at or below this sequence number is checked against the ids
    // delivered before.
    session->maxSequence = session->deliveredMax.load();
    {
        // What the new server sends again of the messages delivered before is recognised by it.
        MutexGuard dg(&session->deliveredLock);
        session->redeliveredMap.reset();
        session->redeliveredHeld = false;
        // Example: 3 list ids and 4 map ids give 7, so no map is built and lookups scan the
        // delivered ids; 12 ids build a map keyed by sequence number.
        if (session->deliveredList.size() + session->deliveredMap.size() >= kRedeliveredMapMinimum) {
            try {
                auto map = std::make_unique<std::unordered_map<zarn_long, std::vector<MsgIdRec>>>();
                for (const auto& id : session->deliveredList) (*map)[id->sequenceID].push_back(*id);
                for (const auto& entry : session->deliveredMap) (*map)[entry.second->sequenceID].push_back(*entry.second);
                session->redeliveredMap = std::move(map);
                session->redeliveredHeld = true;
            } catch (const std::bad_alloc&) {
                _zarnLocalErrorString_Write("_zarnSession_buildRedeliveredMap", "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
            }
        }
    }
    // Only queue consumers are reported, each as consumer id, activated flag, receiving flag and
    // current receive id, in that order.
    for (const ObjectRef<MsgConsumer>& c : session->consumers) {
        MutexGuard g(&c->lock);
        if (c->closed.load() || session->closed.load() || !c->isQueue) continue;
        zarn_status s = _zarnStream_writeVarLong(consids, c->consid);
        if (s == ZARN_OK) s = _zarnStream_writeBoolean(consids, c->activated ? ZARN_TRUE : ZARN_FALSE);
        if (s == ZARN_OK) s = _zarnStream_writeBoolean(consids, c->receiving ? ZARN_TRUE : ZARN_FALSE);
        if (s == ZARN_OK) s = _zarnStream_writeInt(consids, c->receiveId);
        if (s != ZARN_OK) {
            _zarnLocalErrorString_Write("_zarnSession_onFTSwitch", "%s", "Error writing to consumer stream.");
            return s;
        }
    }
    return ZARN_OK;
}

// ==== delivered messages =============================================================================

namespace {

constexpr const char* kConfirmFunc = "_zarnSession_confirmNonTransacted";
constexpr const char* kCommitFunc = "_zarnSession_confirmTransacted";
constexpr const char* kMessageNotDeliveredText = "Message not delivered.";
// The server's "err" on a commit it rolled back instead.
constexpr zarn_long kTransactionRolledBack = ZARN_TRANSACTION_ROLLBACK;
// Room the DUPS_OK batch starts with.
constexpr size_t kAckBatchRoom = 1024;

// The explicit modes keep their delivered ids by client message id.
bool keepsMap(const Session* s) {
    // Explicit modes keep one record per client message id so a single message can be acknowledged
    // or recovered.
    return s->isExplicit && !s->transacted;
}

// Both DUPS_OK modes collect acknowledgements into a batch instead of sending each.
bool isDupsOk(const Session* s) {
    return !s->transacted &&
           (s->ackMode == ZARN_DUPS_OK_ACKNOWLEDGE || s->ackMode == ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE);
}

// Each value takes only as many bytes as _zarn_EncodeVarLong writes for it.
void appendVarLong(std::vector<zarn_ubyte>* out, zarn_long value) {
    zarn_ubyte buf[kMaxVarLongSize];
    const zarn_int width = _zarn_EncodeVarLong(buf, value);
    out->insert(out->end(), buf, buf + width);
}

// "seqs": consumer id and sequence number of each id, as var-longs, in the given order.
std::vector<zarn_ubyte> encodeSeqs(const std::vector<MsgIdRec>& ids) {
    std::vector<zarn_ubyte> out;
    // Only a starting size; small ids take a byte or two each.
    out.reserve(ids.size() * 4);
    for (const MsgIdRec& id : ids) {
        appendVarLong(&out, id.consumerID);
        appendVarLong(&out, id.sequenceID);
    }
    return out;
}

zarn_status setBytes(Msg* m, const char* name, const std::vector<zarn_ubyte>& bytes) {
    // An empty batch is passed as a null pointer with length 0.
    return _zarnMsg_setControlBytes(m, name, bytes.empty() ? nullptr : bytes.data(), static_cast<zarn_int>(bytes.size()));
}

// Copies of every delivered id, the list's in delivery order first. Locks: takes deliveredLock.
std::vector<MsgIdRec> deliveredIds(Session* session) {
    // Copies taken under deliveredLock, so callers can use them after it is released.
    std::vector<MsgIdRec> out;
    MutexGuard g(&session->deliveredLock);
    out.reserve(session->deliveredList.size() + session->deliveredMap.size());
    for (const auto& id : session->deliveredList) out.push_back(*id);
    for (const auto& entry : session->deliveredMap) out.push_back(*entry.second);
    return out;
}

// The names of the session's durable subscriptions. Locks: takes localLock.
std::vector<std::string> durableNames(Session* session) {
    MutexGuard lg(&session->localLock);
    // A copy, so callers walk the names with localLock released.
    return session->activeDurables;
}

// Acknowledged, committed or given back: the connection's stored state of the session's durables
// no longer holds these ids. Locks: localLock, then the connection's durablesLock.
void clearDurableMids(Session* session, const std::vector<MsgIdRec>& ids) {
    // Nothing is done for an empty set or without a connection.
    if (ids.empty() || !session->_connection) return;
    for (const std::string& name : durableNames(session)) {
        _zarnConnection_clearDurableMids(session->_connection.get(), name.c_str(), ids);
    }
}

std::vector<MsgIdRec> copiesOf(const std::vector<std::unique_ptr<MsgIdRec>>& ids) {
    std::vector<MsgIdRec> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(*id);
    return out;
}

// _zarnSession_clearDelivered: every delivered id and the redelivered map go.
// Locks: takes deliveredLock.
void clearDelivered(Session* session) {
    MutexGuard g(&session->deliveredLock);
    session->deliveredList.clear();
    session->deliveredMap.clear();
    session->redeliveredMap.reset();
    session->redeliveredHeld = false;
}

// The server sends again whatever was not acknowledged (a recover, a rollback, a commit it rolled
// back): the delivered ids, the durables' stored ones among them, and the queued messages go.
// Thread: the link's reader, before the next frame. Locks: localLock, then deliveredLock, the
// connection's durablesLock and each consumer's lock, one at a time.
void forgetDeliveredAndQueued(Session* session) {
    // The durables' stored ids are cleared with a copy taken before clearDelivered drops the
    // record they are read from.
    MutexGuard lg(&session->localLock);
    clearDurableMids(session, deliveredIds(session));
    clearDelivered(session);
    for (const ObjectRef<MsgConsumer>& c : session->consumers) {
        // After the queue is emptied each consumer moves to the dispatch queue's empty list.
        _zarnMsgConsumer_clearMessages(c.get());
        if (session->asyncQueue != nullptr) _zarnxDPQ_positionMember(session->asyncQueue, c.get(), ZARN_FALSE);
    }
}

// Flow counters taken by an acknowledgement that carries the flow reply.
struct TakenFlow {
    MsgConsumer* consumer = nullptr;
    zarn_int consumed = 0;
    zarn_int request = 0;
};

// Takes the due flow reply of the message's consumer on the server link, if any.
// Locks: takes the consumer's lock.
TakenFlow takeDueFlow(Session* session, Msg* message) {
    TakenFlow taken;
    MsgConsumer* c = message->consumer;
    // No flow reply rides on explicit sessions or on any link other than the server link.
    if (c == nullptr || c->closed.load() || session->isExplicit || message->linkType != 0) return taken;
    MutexGuard g(&c->lock);
    FlowCounter& fc = c->fc[0];
    // Due when a request is set and at least that many messages have been consumed. Example:
    // request 5 and consumed 7 are taken and zeroed; consumed 3 is left.
    if (fc.request < 1 || fc.request > fc.consumed) return taken;
    taken = {c, fc.consumed, fc.request};
    fc.consumed = 0;
    fc.request = 0;
    return taken;
}

// An acknowledgement that did not leave gives its flow reply back.
void putBackFlow(const TakenFlow& taken) {
    // Consumed counts are added to any counted since; a request is restored only if no new one was
    // set meanwhile.
    if (taken.consumer == nullptr) return;
    MutexGuard g(&taken.consumer->lock);
    FlowCounter& fc = taken.consumer->fc[0];
    fc.consumed += taken.consumed;
    if (fc.request == 0) fc.request = taken.request;
}

// Puts ids that were not acknowledged back, ahead of any delivered since. Locks: deliveredLock.
void restoreDelivered(Session* session, std::vector<std::unique_ptr<MsgIdRec>>* ids) {
    MutexGuard dg(&session->deliveredLock);
    // emplace leaves an id delivered since under the same client message id in place.
    if (keepsMap(session)) {
        for (auto& id : *ids) {
            const zarn_int key = id->cmid;
            session->deliveredMap.emplace(key, std::move(id));
        }
        return;
    }
    // Example: restored [a, b] with [c] delivered since gives [a, b, c].
    for (auto& id : session->deliveredList) ids->push_back(std::move(id));
    session->deliveredList.swap(*ids);
}

// Adds the pairs to the DUPS_OK batch. Locks: takes ackMsgLock.
void addToBatch(Session* session, const std::vector<MsgIdRec>& ids) {
    MutexGuard ag(&session->ackMsgLock);
    // Reserved once per batch; the buffer's room is kept until a send takes the whole vector.
    if (session->ackMsgSeqs.capacity() < kAckBatchRoom) session->ackMsgSeqs.reserve(kAckBatchRoom);
    for (const MsgIdRec& id : ids) {
        appendVarLong(&session->ackMsgSeqs, id.consumerID);
        appendVarLong(&session->ackMsgSeqs, id.sequenceID);
        ++session->ackCount;
    }
}

// A batch that could not be sent goes back in front of the pairs collected since.
// Locks: takes ackMsgLock.
void _zarnSession_handleFailureOfDupsOkAcks(Session* session, std::vector<zarn_ubyte>* failed, zarn_int count) {
    MutexGuard ag(&session->ackMsgLock);
    // Example: a failed batch of 3 pairs with 2 collected since gives 5 pairs, the failed ones
    // first.
    failed->insert(failed->end(), session->ackMsgSeqs.begin(), session->ackMsgSeqs.end());
    session->ackMsgSeqs.swap(*failed);
    session->ackCount += count;
}

// Sends the DUPS_OK batch one-way (written again after a reconnection).
// Locks: sessionLock held by the caller; takes ackMsgLock (released before the send).
zarn_status _processDupsOkAcks(Session* session) {
    // The batch is swapped out under ackMsgLock and sent with that lock released, so collection
    // continues during the send.
    if (!isDupsOk(session)) return ZARN_OK;
    std::vector<zarn_ubyte> batch;
    zarn_int count = 0;
    {
        MutexGuard ag(&session->ackMsgLock);
        if (session->ackCount == 0) return ZARN_OK;
        batch.swap(session->ackMsgSeqs);
        count = session->ackCount;
        session->ackCount = 0;
    }
    Msg* ack = nullptr;
    // Response id 0: one-way, no reply expected.
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&ack, typeCode(MsgType::kConfirm), 0, kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(ack, "sessid", session->sessid);
    if (s == ZARN_OK) s = setBytes(ack, "seqs", batch);
    if (s == ZARN_OK) s = sendOneWay(session, ack);
    if (ack != nullptr) _zarnMsg_destroy(ack);
    if (s != ZARN_OK) _zarnSession_handleFailureOfDupsOkAcks(session, &batch, count);
    return s;
}

// Acknowledgement outside a transaction. Locks: sessionLock held by the caller.
zarn_status _zarnSession_confirmNonTransacted(Session* session, Msg* message) {
    // Without acknowledgement nothing is recorded and nothing sent.
    if (message == nullptr || session->ackMode == ZARN_NO_ACKNOWLEDGE) return ZARN_OK;
    const bool mapped = keepsMap(session);
    std::vector<std::unique_ptr<MsgIdRec>> chosen;
    {
        MutexGuard dg(&session->deliveredLock);
        if (mapped) {
            // The message must still be in the map; acknowledging it twice gives
            // ZARN_ILLEGAL_STATE the second time.
            auto it = session->deliveredMap.find(message->cmid);
            if (it == session->deliveredMap.end()) {
                _zarnLocalErrorString_Write(kConfirmFunc, "%s", kMessageNotDeliveredText);
                return ZARN_ILLEGAL_STATE;
            }
            // Explicit modes acknowledge only the message given.
            chosen.push_back(std::move(it->second));
            session->deliveredMap.erase(it);
        } else {
            // Nothing delivered since the last acknowledgement: nothing sent.
            if (session->deliveredList.empty()) return ZARN_OK;
            // Acknowledging one message acknowledges every message the session has delivered so far.
            chosen.swap(session->deliveredList);
        }
    }
    const std::vector<MsgIdRec> ids = copiesOf(chosen);
    // DUPS_OK ids are only batched; the durables' stored ids are dropped at once.
    if (isDupsOk(session)) {
        clearDurableMids(session, ids);
        addToBatch(session, ids);
        return ZARN_OK;
    }

    // A reply is awaited in fault-tolerant mode or when any id came from a queue or durable
    // consumer.
    bool needReply = session->ftmode;
    for (const MsgIdRec& id : ids) needReply = needReply || id.needAck;
    Msg* ack = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&ack, typeCode(MsgType::kConfirm),
                                                       needReply ? _zarn_GetResponseID() : 0, kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(ack, "sessid", session->sessid);
    TakenFlow flow;
    if (s == ZARN_OK) {
        // The flow reply rides along, so no separate flow message is needed.
        flow = takeDueFlow(session, message);
        if (flow.consumer != nullptr) {
            s = _zarnMsg_setControlLong(ack, "consid", flow.consumer->consid);
            if (s == ZARN_OK) s = _zarnMsg_setControlInt(ack, "fcc", flow.consumed);
        }
    }
    if (s == ZARN_OK) s = setBytes(ack, "seqs", encodeSeqs(ids));
    Msg* reply = nullptr;
    bool answered = false;
    if (s == ZARN_OK) {
        if (needReply) {
            s = sendRequest(session, ack, nullptr, nullptr, &reply);
            // answered tells a server refusal apart from a send that never got a reply.
            answered = s == ZARN_OK && reply != nullptr;
            if (s == ZARN_OK && !isOk(reply)) s = recordReplyFailure(kConfirmFunc, reply);
        } else {
            s = sendOneWay(session, ack);
        }
    }
    if (ack != nullptr) _zarnMsg_destroy(ack);
    if (reply != nullptr) _zarnMsg_destroy(reply);
    // The flow counters come back only when nothing reached the server.
    if (s != ZARN_OK && !answered) putBackFlow(flow);
    // A server that says the session is gone (status 1) has nothing of them left to keep.
    if (s == ZARN_OK || (answered && s == ZARN_ILLEGAL_STATE)) {
        clearDurableMids(session, ids);
        return s;
    }
    // Failed acknowledgements keep their ids for a later one.
    restoreDelivered(session, &chosen);
    _zarnLocalErrorStack_Add(kConfirmFunc);
    return s;
}

// What the commit's reply callback needs: the session, and how many ids (the first of the list)
// the commit named.
struct CommitClosure {
    // count is the number of delivered ids the commit request carried.
    Session* session = nullptr;
    size_t count = 0;
};

// Reply callback of _COMMIT_SESSION_. Thread: the link's reader, before the next frame.
void _commitCB(void*, Msg* reply, void* closure) {
    // On OK only the first count list ids go; ids delivered after the request was built stay for
    // the next commit. Example: count 3 with 5 listed leaves 2.
    const auto* cb = static_cast<const CommitClosure*>(closure);
    Session* session = cb->session;
    if (isOk(reply)) {
        std::vector<std::unique_ptr<MsgIdRec>> committed;
        {
            MutexGuard dg(&session->deliveredLock);
            auto& list = session->deliveredList;
            const auto n = static_cast<std::ptrdiff_t>(std::min(cb->count, list.size()));
            std::move(list.begin(), list.begin() + n, std::back_inserter(committed));
            list.erase(list.begin(), list.begin() + n);
        }
        clearDurableMids(session, copiesOf(committed));
        session->tx_started = false;
        return;
    }
    zarn_long err = 0;
    // Only the server's rolled-back answer clears the record; any other refusal keeps it for a
    // retry.
    if (reply != nullptr && getLong(reply, "err", &err) == ZARN_OK && err == kTransactionRolledBack) {
        forgetDeliveredAndQueued(session);
        session->tx_started = false;
    }
}

// Commit. Locks: sessionLock held by the caller.
zarn_status _zarnSession_confirmTransacted(Session* session) {
    // ids is a snapshot; seqs is written only when there are ids.
    const std::vector<MsgIdRec> ids = deliveredIds(session);
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kCommitSession),
                                                       _zarn_GetResponseID(), kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    if (s == ZARN_OK && !ids.empty()) s = setBytes(request, "seqs", encodeSeqs(ids));
    // The closure lives in this frame for the blocking request.
    CommitClosure closure{session, ids.size()};
    Msg* reply = nullptr;
    if (s == ZARN_OK) s = sendRequest(session, request, _commitCB, &closure, &reply);
    if (request != nullptr) _zarnMsg_destroy(request);
    if (s == ZARN_OK && !isOk(reply)) {
        const char* text = nullptr;
        _zarn_buildException(reply, &text, &s);
        if (s == ZARN_OK) s = ZARN_EXCEPTION;
        std::string full = text != nullptr ? text : zarnStatus_GetText(s);
        // The server's cause is appended to the text.
        _zarnSession_addCauseToError(&full, reply);
        _zarnLocalErrorString_Write(kCommitFunc, "%s", full.c_str());
    } else if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kCommitFunc);
    }
    if (reply != nullptr) _zarnMsg_destroy(reply);
    return s;
}

// Reply callback of _RECOVER_SESSION_ and _ROLLBACK_SESSION_. Thread: the link's reader, before the
// next frame, so the messages the server now sends again are taken in and nothing older is kept.
void _recoverCB(void*, Msg* reply, void* closure) {
    auto* session = static_cast<Session*>(closure);
    // Cleared before the forget, so messages the server sends again are queued once this callback
    // returns.
    session->recover = false;
    if (isOk(reply)) forgetDeliveredAndQueued(session);
}

// Reply callback of _RECOVER_MSG_: the id the server took back leaves the delivered map.
void _recoverOneMsgCB(void*, Msg* reply, void* closure) {
    auto* session = static_cast<Session*>(closure);
    zarn_long seqno = 0;
    zarn_long consid = 0;
    // An answer without seqno removes nothing; one without consid matches any consumer.
    if (!isOk(reply) || getLong(reply, "seqno", &seqno) != ZARN_OK) return;
    if (getLong(reply, "consid", &consid) != ZARN_OK) consid = 0;
    MutexGuard dg(&session->deliveredLock);
    auto& map = session->deliveredMap;
    // Only the first matching entry is removed.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second->sequenceID == seqno && (consid == 0 || it->second->consumerID == consid)) {
            map.erase(it);
            return;
        }
    }
}

// Writes "ds": the distinct sequence numbers of the delivered messages, as longs.
zarn_status _zarnSession_insertDeliveredSet(Session* session, Msg* request) {
    Stream* stream = nullptr;
    zarn_status s = _zarnStream_create(&stream, 256);
    if (s != ZARN_OK) return s;
    std::vector<zarn_long> seqs;
    // Duplicates are skipped by linear search. Example: ids (c1, 5), (c2, 5), (c1, 7) give 5, 7.
    for (const MsgIdRec& id : deliveredIds(session)) {
        if (std::find(seqs.begin(), seqs.end(), id.sequenceID) == seqs.end()) seqs.push_back(id.sequenceID);
    }
    for (zarn_long seq : seqs) {
        if (s == ZARN_OK) s = _zarnStream_writeLong(stream, seq);
    }
    zarn_ubyte* data = nullptr;
    if (s == ZARN_OK) s = _zarnStream_getBuffer(stream, &data);
    if (s == ZARN_OK) s = _zarnMsg_setControlBytes(request, "ds", data, _zarnStream_getPosition(stream));
    _zarnStream_destroy(stream);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write("_zarnSession_insertDeliveredSet",
                                    "Unable to set the list of delivered messages: %d - %s", s,
                                    zarnStatus_GetText(s));
    }
    return s;
}

// Writes "rql": the connection's stored ids of the session's durables, each as two longs.
zarn_status _zarnSession_insertRequeueList(Session* session, Msg* request) {
    constexpr const char* kFunc = "_zarnSession_insertRequeueList";
    std::vector<MsgIdRec> merged;
    for (const std::string& name : durableNames(session)) {
        std::vector<MsgIdRec> stored;
        // Any failure to read the stored ids is reported as no memory.
        if (_zarnConnection_getDurableMids(session->_connection.get(), name.c_str(), &stored) != ZARN_OK) {
            _zarnLocalErrorString_Write(kFunc, "%s", "No memory.");
            return ZARN_NO_MEMORY;
        }
        // _zarnMsgId_addDurableMidToList: no two with the same consumer and sequence number.
        for (const MsgIdRec& id : stored) {
            const bool known = std::any_of(merged.begin(), merged.end(), [&](const MsgIdRec& m) {
                return m.consumerID == id.consumerID && m.sequenceID == id.sequenceID;
            });
            if (!known) merged.push_back(id);
        }
    }
    Stream* stream = nullptr;
    zarn_status s = _zarnStream_create(&stream, 256);
    // A failed stream creation leaves s set, so the writes are skipped.
    for (const MsgIdRec& id : merged) {
        if (s == ZARN_OK) s = _zarnStream_writeLong(stream, id.consumerID);
        if (s == ZARN_OK) s = _zarnStream_writeLong(stream, id.sequenceID);
    }
    zarn_ubyte* data = nullptr;
    if (s == ZARN_OK) s = _zarnStream_getBuffer(stream, &data);
    if (s == ZARN_OK) s = _zarnMsg_setControlBytes(request, "rql", data, _zarnStream_getPosition(stream));
    if (stream != nullptr) _zarnStream_destroy(stream);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "Unable to set the list of requeued messages: %d - %s", s,
                                    zarnStatus_GetText(s));
    }
    return s;
}

// Recover and rollback: nothing is handed out or taken in until the server has answered, and
// then only what it sends again. Locks: sessionLock held by the caller; takes dispatchLock after
// the reply to wake a dispatcher that waited for the answer.
zarn_status sendRecoverRequest(Session* session, MsgType type, const char* func) {
    // While set, postMessage queues nothing and the dispatcher only waits.
    session->recover = true;
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(type), _zarn_GetResponseID(),
                                                       kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnSession_insertDeliveredSet(session, request);
    Msg* reply = nullptr;
    if (s == ZARN_OK) s = sendRequest(session, request, _recoverCB, session, &reply);
    if (request != nullptr) _zarnMsg_destroy(request);
    if (s == ZARN_OK && !isOk(reply)) {
        s = recordReplyFailure(func, reply);
    } else if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(func);
    }
    if (reply != nullptr) _zarnMsg_destroy(reply);
    // Cleared here too, for a request that failed without its callback running.
    session->recover = false;
    DispatchLock dl(session);
    // Wakes a dispatcher waiting out a round of kRecoverWaitRound.
    _zarnClientLock_notifyAll(session->dispatchLock);
    return s;
}

void traceSessionCall(Session* session, const char* what) {
    if (const zarn_short target = traceTarget(session); target != 0) {
        _qenClientTrace(target, "%sSession %s conn=%lld sess=%lld", _zarnSession_GetType(session), what,
                        static_cast<long long>(connId(session)), static_cast<long long>(session->sessid));
    }
}

}  // namespace

// Allocated before deliveredLock is taken; in explicit modes a second id with the same client
// message id replaces the first.
zarn_status _zarnSession_addDeliveredMid(Session* session, const MsgIdRec& id) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    try {
        auto rec = std::make_unique<MsgIdRec>(id);
        MutexGuard g(&session->deliveredLock);
        if (keepsMap(session)) {
            session->deliveredMap[id.cmid] = std::move(rec);
        } else {
            session->deliveredList.push_back(std::move(rec));
        }
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

zarn_status _zarnSession_addDelivered(Session* session, MsgConsumer* consumer, Msg* message) {
    if (session == nullptr || consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    // A non-acknowledging session records nothing.
    if (!session->transacted && session->ackMode == ZARN_NO_ACKNOWLEDGE) return ZARN_OK;
    MsgIdRec id;
    id.consumerID = consumer->consid;
    id.sequenceID = message->sequenceID;
    id.cmid = message->cmid;
    // Only queue and durable ids make a non-DUPS_OK acknowledgement wait for the server's reply.
    id.needAck = consumer->isQueue || consumer->durableName != nullptr;
    return _zarnSession_addDeliveredMid(session, id);
}

// Every matching entry goes, from the list and from the map.
void _zarnSession_removeMidFromDelivered(Session* session, const MsgIdRec& id) {
    if (session == nullptr) return;
    MutexGuard g(&session->deliveredLock);
    const auto same = [&](const MsgIdRec& d) {
        return d.consumerID == id.consumerID && d.sequenceID == id.sequenceID;
    };
    auto& list = session->deliveredList;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return same(*d); }), list.end());
    for (auto it = session->deliveredMap.begin(); it != session->deliveredMap.end();) {
        it = same(*it->second) ? session->deliveredMap.erase(it) : std::next(it);
    }
}

zarn_status _zarnSession_confirm(Session* session, Msg* message) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&session->sessionLock);
    // Inside a transaction only the commit acknowledges.
    if (session->transacted && message != nullptr) return ZARN_OK;
    if (session->closed.load()) {
        _zarnLocalErrorString_Write("_zarnSession_confirm", "%s", kSessionClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    return session->transacted ? _zarnSession_confirmTransacted(session)
                               : _zarnSession_confirmNonTransacted(session, message);
}

zarn_status _zarnSession_commit(Session* session) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    traceSessionCall(session, "Commit");
    // Commit is a confirm with no message.
    const zarn_status s = _zarnSession_confirm(session, nullptr);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add("_zarnSession_commit");
    return s;
}

zarn_status _zarnSession_rollback(Session* session) {
    static constexpr const char* kFunc = "_zarnSession_rollback";
    if (session == nullptr) return ZARN_INVALID_ARG;
    traceSessionCall(session, "Rollback");
    MutexGuard g(&session->sessionLock);
    if (session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", kSessionClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    // Rollback shares recover's request path; the reply callback clears what the server sends
    // again.
    const zarn_status s = sendRecoverRequest(session, MsgType::kRollbackSession, kFunc);
    // Only a rollback the server accepted ends the transaction locally.
    if (s == ZARN_OK) session->tx_started = false;
    return s;
}

zarn_status _zarnSession_recover(Session* session) {
    static constexpr const char* kFunc = "_zarnSession_recover";
    if (session == nullptr) return ZARN_INVALID_ARG;
    traceSessionCall(session, "Recover");
    // Without acknowledgement there is nothing to recover.
    if (!session->transacted && session->ackMode == ZARN_NO_ACKNOWLEDGE) return ZARN_OK;
    MutexGuard g(&session->sessionLock);
    if (session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Session is closed");
        return ZARN_ILLEGAL_STATE;
    }
    // A recover already waiting for its answer makes a second call return at once.
    if (session->recover.load()) return ZARN_OK;
    // Pending DUPS_OK acknowledgements leave first, so acknowledged messages are not sent again.
    _processDupsOkAcks(session);
    return sendRecoverRequest(session, MsgType::kRecoverSession, kFunc);
}

zarn_status _zarnSession_recoverOneMsg(Session* session, Msg* message) {
    static constexpr const char* kFunc = "_zarnSession_recoverOneMsg";
    if (session == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    // Only explicit modes keep per-message ids that can be named.
    if (!keepsMap(session)) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Illegal acknowledge mode");
        return ZARN_ILLEGAL_STATE;
    }
    const bool topic = message->JMSDestination != nullptr &&
                       _zarnDestination_getType(message->JMSDestination) == ZARN_TOPIC;
    // Topic messages need a server major version of at least 6.
    if (topic && session->_connection && session->_connection->server_version_major < 6) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Server version does not support message recover on topic");
        return ZARN_ILLEGAL_STATE;
    }
    MutexGuard g(&session->sessionLock);
    if (session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Session is closed");
        return ZARN_ILLEGAL_STATE;
    }
    _processDupsOkAcks(session);
    MsgIdRec id;
    {
        MutexGuard dg(&session->deliveredLock);
        // The message is named by consumer and sequence number from its delivered record.
        auto it = session->deliveredMap.find(message->cmid);
        if (it == session->deliveredMap.end()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Message not delivered");
            return ZARN_EXCEPTION;
        }
        id = *it->second;
    }
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kRecoverMsg), _zarn_GetResponseID(),
                                                       kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "consid", id.consumerID);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "seqno", id.sequenceID);
    Msg* reply = nullptr;
    if (s == ZARN_OK) {
        s = sendRequest(session, request, _recoverOneMsgCB, session, &reply);
        if (s != ZARN_OK) _zarnLocalErrorString_Write(kFunc, "%s", "Unable to send the message recover request.");
    }
    if (request != nullptr) _zarnMsg_destroy(request);
    if (s == ZARN_OK && !isOk(reply)) s = recordReplyFailure(kFunc, reply);
    if (reply != nullptr) _zarnMsg_destroy(reply);
    return s;
}

// The connection's DUPS_OK sender; a closed session sends nothing.
zarn_status _zarnSession_processSessionDupsOkAcks(Session* session) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&session->sessionLock);
    if (session->closed.load()) return ZARN_OK;
    return _processDupsOkAcks(session);
}

zarn_status _zarnSession_doAutoAcknowledge(Session* session, Msg* message) {
    if (session == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    zarn_status status = ZARN_OK;
    // Only AUTO and DUPS_OK acknowledge here; other modes wait for the application.
    if (!session->transacted &&
        (session->ackMode == ZARN_AUTO_ACKNOWLEDGE || session->ackMode == ZARN_DUPS_OK_ACKNOWLEDGE)) {
        status = _zarnSession_confirm(session, message);
        if (const zarn_short target = traceTarget(session); target != 0) {
            _qenClientTrace(target, "%s acknowledge conn=%lld sess=%lld seqid=%llu msgid=%s exception=%s",
                            session->ackMode == ZARN_AUTO_ACKNOWLEDGE ? "auto" : "dupsok",
                            static_cast<long long>(connId(session)), static_cast<long long>(session->sessid),
                            static_cast<unsigned long long>(message->sequenceID), msgIdText(message),
                            status == ZARN_OK ? "none" : zarnStatus_GetText(status));
        }
    }
    // The flow reply is attempted whatever the mode; the acknowledgement's failure takes
    // precedence.
    const zarn_status flow = _zarnSession_replyToRid(session, message);
    if (status == ZARN_OK) status = flow;
    if (status != ZARN_OK) _zarnLocalErrorStack_Add("_zarnSession_doAutoAcknowledge");
    return status;
}

namespace {

// A message delivered before a switch-over and sent again after it: same sequence number and
// consumer among the ids delivered before (the redelivered map), or the delivered ids themselves
// when there was no map. Locks: takes deliveredLock.
zarn_bool _zarnSession_isRedelivered(Session* session, Msg* message, MsgConsumer* consumer) {
    // With a map, a single id must match both fields, and among several ids with that sequence
    // number the consumer decides.
    MutexGuard g(&session->deliveredLock);
    const zarn_long seq = message->sequenceID;
    const zarn_long consid = consumer->consid;
    if (session->redeliveredMap) {
        auto it = session->redeliveredMap->find(seq);
        if (it == session->redeliveredMap->end()) return ZARN_FALSE;
        const std::vector<MsgIdRec>& ids = it->second;
        if (ids.size() == 1) return ids[0].sequenceID == seq && ids[0].consumerID == consid ? ZARN_TRUE : ZARN_FALSE;
        return std::any_of(ids.begin(), ids.end(), [&](const MsgIdRec& id) { return id.consumerID == consid; })
                   ? ZARN_TRUE
                   : ZARN_FALSE;
    }
    const auto same = [&](const MsgIdRec& id) { return id.sequenceID == seq && id.consumerID == consid; };
    const bool inList = std::any_of(session->deliveredList.begin(), session->deliveredList.end(),
                                    [&](const auto& id) { return same(*id); });
    const bool inMap = std::any_of(session->deliveredMap.begin(), session->deliveredMap.end(),
                                   [&](const auto& entry) { return same(*entry.second); });
    return inList || inMap ? ZARN_TRUE : ZARN_FALSE;
}

// The server has moved past what was delivered before the switch-over. Locks: deliveredLock.
void dropRedeliveredMap(Session* session) {
    // The atomic flag is read without the lock, so ordinary posting takes no lock here.
    if (!session->redeliveredHeld.load()) return;
    MutexGuard g(&session->deliveredLock);
    session->redeliveredMap.reset();
    session->redeliveredHeld = false;
}

// *take: whether the message is taken under the no-prefetch rules of queue consumers.
// Locks: the consumer's lock (taken here).
zarn_status _zarnSession_processNoPrefetch(Session*, MsgConsumer* c, Msg* message, bool* take) {
    // No-prefetch rules for queue consumers: a non-negative responseID means normal delivery and
    // resets the state; the first negative one switches to no-prefetch. Afterwards a message is
    // taken only while receiving and, in the new mode, only with the current receive id.
    MutexGuard g(&c->lock);
    *take = true;
    if (!c->isQueue) return ZARN_OK;
    if (message->responseID >= 0) {
        c->receiving = true;
        c->receiveId = -1;
        c->noPrefetch = false;
        return ZARN_OK;
    }
    if (!c->noPrefetch) {
        c->noPrefetch = true;
        c->receiving = false;
        c->receiveId = message->responseID;
        return ZARN_OK;
    }
    if (!c->receiving || (c->newNoPrefetch && message->responseID != c->receiveId)) {
        *take = false;  // not asked for, or the answer to an older request
        return ZARN_OK;
    }
    // In the new mode the next receive uses a fresh id, so a late answer to this one is refused.
    if (c->newNoPrefetch) _zarnMsgConsumer_changeReceiveId(c);
    // One message per request: receiving ends until the next start.
    c->receiving = false;
    return ZARN_OK;
}

}  // namespace

// ==== posting ========================================================================================

zarn_status _zarnSession_clearConsumerMessages(Session* session, MsgConsumer* consumer) {
    if (session == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    // Under localLock, the order the consumer's lock follows.
    MutexGuard lg(&session->localLock);
    _zarnMsgConsumer_clearMessages(consumer);
    if (session->asyncQueue != nullptr) _zarnxDPQ_positionMember(session->asyncQueue, consumer, ZARN_FALSE);
    return ZARN_OK;
}

// Flow: redelivery check, then under dispatchLock the no-prefetch decision, queueing and
// dispatch-queue repositioning, a wake-up, and finally the event callback with no locks held.
zarn_status _zarnSession_postMessage(Session* session, MsgConsumer* consumer, Msg* message, bool kick) {
    if (session == nullptr || consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    if (const zarn_short target = traceTarget(session); target != 0) {
        _qenClientTrace(target, "post msg conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(connId(session)), static_cast<long long>(session->sessid),
                        static_cast<long long>(consumer->consid),
                        static_cast<unsigned long long>(message->sequenceID), msgIdText(message));
    }
    // Sent again after a switch-over and already handed out before it: dropped as expired.
    if (session->ftmode && static_cast<zarn_ulong>(message->sequenceID) <= session->maxSequence.load()) {
        // An expiration of 1 lies in the past, so the dispatcher or receive drops the message
        // unless the consumer keeps everything.
        if (_zarnSession_isRedelivered(session, message, consumer) != ZARN_FALSE) message->JMSExpiration = 1;
    } else {
        // The first message beyond what was delivered before ends redelivery detection.
        dropRedeliveredMap(session);
    }

    zarnMsgConsumerEventCallback event = nullptr;
    void* eventClosure = nullptr;
    zarn_status status = ZARN_OK;
    bool taken = false;
    bool inDispatchQueue = false;
    {
        DispatchLock dl(session);
        // During a recover, or for anything closed, the message is not queued and ZARN_OK is
        // returned.
        if (session->recover.load() || session->closed.load() || consumer->closed.load() ||
            (consumer->_session && consumer->_session->closed.load())) {
            return ZARN_OK;
        }
        {
            MutexGuard lg(&session->localLock);
            _zarnSession_processNoPrefetch(session, consumer, message, &taken);
            if (taken) {
                // Any message taken in starts the transaction.
                session->tx_started = true;
                status = _zarnMsgConsumer_addMessage(consumer, message);
                inDispatchQueue = consumer->DPQList != nullptr && session->asyncQueue != nullptr;
                if (status == ZARN_OK && inDispatchQueue) {
                    // Add mode sends the consumer to the end of its priority list, so consumers of
                    // equal priority take turns.
                    _zarnxDPQ_positionMember(session->asyncQueue, consumer, ZARN_TRUE);
                }
                MutexGuard cg(&consumer->lock);
                event = consumer->eventListener;
                eventClosure = consumer->eventListenerClosure;
            }
        }
        // Only a waiter that can use this message is woken: the receive on this consumer, or the
        // waiting dispatcher when the consumer is a member.
        if (taken && status == ZARN_OK && kick) {
            if (session->dispatchOwner == consumer ||
                (session->dispatchOwner == session && inDispatchQueue)) {
                _zarnClientLock_notify(session->dispatchLock);
            }
        }
    }
    if (!taken) {
        // A refused message empties the consumer's queue and repositions it.
        _zarnSession_clearConsumerMessages(session, consumer);
        return ZARN_OK;
    }
    // The event callback is the application's: called with no library lock held.
    if (status == ZARN_OK && event != nullptr) event(consumer->handle, ZARN_CONSUMER_EVENT_MESSAGE_ADDED, eventClosure);
    return status;
}

void _zarnSession_wakeDispatcher(Session* session) {
    if (session == nullptr) return;
    DispatchLock dl(session);
    // All waiters: stop and close wait on the same condition and must not take this wake-up.
    if (session->dispatchOwner != nullptr) _zarnClientLock_notifyAll(session->dispatchLock);
}

// ==== dispatcher =====================================================================================

zarn_status _zarnSession_replyToRid(Session* session, Msg* message) {
    // linkType picks the flow counter; a message without a consumer or with an unknown link needs
    // no flow reply.
    if (session == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    MsgConsumer* c = message->consumer;
    const zarn_int index = message->linkType;
    if (c == nullptr || index < 0 || index >= kFlowLinks) return ZARN_OK;
    zarn_int consumed = 0;
    {
        MutexGuard g(&c->lock);
        FlowCounter& fc = c->fc[static_cast<size_t>(index)];
        // Same due rule as takeDueFlow.
        if (fc.request < 1 || fc.request > fc.consumed) return ZARN_OK;
        consumed = fc.consumed;
        fc.consumed = 0;
        fc.request = 0;
    }
    // The multicast counters are still zeroed above.
    if (index != 0) return ZARN_OK;  // the multicast-daemon link is not used by this client
    Msg* reply = nullptr;
    zarn_status s =
        _zarnMsg_createWithTypeRidPriority(&reply, typeCode(MsgType::kResponseOk), 0, kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(reply, "consid", c->consid);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(reply, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnMsg_setControlInt(reply, "fcc", consumed);
    if (s == ZARN_OK) s = sendOneWay(session, reply);
    if (reply != nullptr) _zarnMsg_destroy(reply);
    // The server is gone for good: nobody is left to ask for more, and what it sent is still being
    // handed out before the loss is reported, so the dispatcher must not end on this.
    const Connection* conn = session->_connection.get();
    // Only while the connection is closing is a failed send ignored and its error text cleared.
    if (s != ZARN_OK && conn != nullptr && conn->closing.load()) {
        _zarnLocalErrorString_Clear();
        s = ZARN_OK;
    }
    return s;
}

namespace {

// The thread that is the session's current dispatcher. Locks: dispatchLock held.
bool isCurrentDispatcher(Session* session) {
    // False once close or a dispatcher stop has marked the thread invalid.
    return session->dispatcher != nullptr && session->dispatcherIsValid.load() &&
           _zarnThread_IsCurrentThread(session->dispatcher) != ZARN_FALSE;
}

bool isExpired(Session* session, const Msg* message) {
    // 0 means never expires.
    if (message->JMSExpiration == 0) return false;
    // Compared with the current time plus the connection's UTC offset; the addition saturates
    // instead of overflowing.
    const zarn_long now = _zarn_SaturatingAdd(_zarn_GetCurrentTimeMilliseconds(),
                                              _zarnConnection_getUTCoffset(session->_connection.get()));
    return message->JMSExpiration <= now;
}

// Drops an expired message after the flow reply it may owe.
// Not under sessionLock: callers hold dispatchLock, and a creating thread holds sessionLock while
// the reader (which needs dispatchLock to post) answers it.
void dropExpired(Session* session, Msg* message) {
    // The flow reply the message may owe is sent before it is dropped, so the server keeps
    // sending.
    _zarnSession_replyToRid(session, message);
    if (const zarn_short target = traceTarget(session); target != 0) {
        _qenClientTrace(target, "Msg Expired conn=%lld sess=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(connId(session)), static_cast<long long>(session->sessid),
                        static_cast<unsigned long long>(message->sequenceID), msgIdText(message));
    }
    _zarnMsg_destroy(message);
}

// The next message for a listener: highest priority first, expired ones dropped.
// Locks: dispatchLock held; takes localLock.
zarn_status _zarnSession_nextAsyncMessage(Session* session, Msg** message) {
    *message = nullptr;
    // Loops past expired messages; a stopped session or an empty dispatch queue gives a null
    // message with ZARN_OK.
    for (;;) {
        if (session->asyncQueue == nullptr || !session->started) return ZARN_OK;
        MsgConsumer* c = nullptr;
        Msg* m = nullptr;
        {
            MutexGuard lg(&session->localLock);
            // The consumer picked is the first in the highest non-empty priority list.
            _zarnxDPQ_getConsumer(session->asyncQueue, &c);
            if (c == nullptr) return ZARN_OK;
            _zarnMsgConsumer_getNextMessage(c, &m);
            // A member listed with messages but holding none is moved to the empty list and
            // reported.
            if (m == nullptr) {
                _zarnxDPQ_positionMember(session->asyncQueue, c, ZARN_FALSE);
                _zarnLocalErrorString_Write("_zarnSession_nextAsyncMessage", "%s", "Async Queue Error: no messages");
                return ZARN_EXCEPTION;
            }
            const auto seq = static_cast<zarn_ulong>(m->sequenceID);
            // Raised here, so a switch-over knows which sequence numbers were handed out.
            if (seq > session->deliveredMax.load()) session->deliveredMax = seq;
            // Repositioned by what is left in its queue.
            _zarnxDPQ_positionMember(session->asyncQueue, c, ZARN_FALSE);
        }
        bool keep = true;
        {
            MutexGuard g(&c->lock);
            // The undelivered-queue consumer and no-prefetch answers are never dropped as expired.
            keep = c->forUndelivered || m->responseID < 0;
        }
        if (!keep && isExpired(session, m)) {
            dropExpired(session, m);
            continue;
        }
        *message = m;
        return ZARN_OK;
    }
}

// Waits for the next message unless doNotWait. Locks: dispatchLock held exactly once.
zarn_status _zarnSession_getAsyncMessage(Session* session, bool doNotWait, Msg** message) {
    *message = nullptr;
    // Only the thread that is the current dispatcher takes messages here.
    if (!isCurrentDispatcher(session)) return ZARN_OK;
    // A receive waiting on dispatchLock marks itself owner; dispatch and receive cannot share a
    // session.
    if (session->dispatchOwner != nullptr) {
        _zarnLocalErrorString_Write("_zarnSession_getAsyncMessage", "%s",
                                    "Detected illegal concurrent user of session from multiple threads");
        return ZARN_ILLEGAL_STATE;
    }
    if (session->closed.load()) return ZARN_OK;
    zarn_status s = _zarnSession_nextAsyncMessage(session, message);
    if (s != ZARN_OK || *message != nullptr || doNotWait) return s;
    // Owner set to the session marks the dispatcher as waiting; posting, start, stop and close
    // wake it.
    session->dispatchOwner = session;
    _zarnClientLock_waitTimeout(session->dispatchLock, -1);
    // Cleared only when it is still ours.
    if (session->dispatchOwner == session) session->dispatchOwner = nullptr;
    if (!isCurrentDispatcher(session) || session->closed.load()) return ZARN_OK;
    return _zarnSession_nextAsyncMessage(session, message);
}

// One listener call. The listener is the application's: called with no library lock held.
zarn_status _zarnSession_submit(Session* session, MsgConsumer* consumer, zarnMsgCallback listener, Msg* message,
                               void* closure) {
    // The consumer stays while its listener runs, even if the listener closes it.
    ObjectRef<MsgConsumer> keep;
    // The extra message use covers the listener call, so a listener that destroys its message does
    // not free it here.
    ObjectRef<MsgConsumer>::retain(consumer, &keep);
    _zarnMsg_retain(message);
    // Set around the call, so stop and close can tell they run on this thread.
    session->dispatcherSubmitHandle = _zarnThread_Current();
    listener(consumer->handle, toHandle(message), closure);
    session->dispatcherSubmitHandle = 0;
    _zarnMsg_destroy(message);
    return ZARN_OK;
}

// What a dispatcher thread starts with, handed over as its raw argument: its full name, a use of
// its session and the library use its starter took.
struct DispatcherStart {
    // name is the thread's name; session keeps the session alive for the thread.
    std::string name;
    ObjectRef<Session> session;
    const ClientThreadRuntime* libraryUse = nullptr;
};

// Thread: the session's dispatcher. Locks: takes dispatchLock per step; none held while a
// listener runs.
void* dispatcherFunc(void* arg) {
    // The starter handed the record over raw; from here this thread owns it.
    std::unique_ptr<DispatcherStart> start(static_cast<DispatcherStart*>(arg));
    const ThreadScope scope(start->name, start->libraryUse);
    // Declared after the scope: the session's use goes before the library's.
    const ObjectRef<Session> use = std::move(start->session);
    start.reset();
    Session* session = use.get();
    CallbackInfoTag* info = nullptr;
    // Marks this thread as running message listeners of this session, which _checkLegalAPIUse
    // reads.
    if (_zarnListenerCallbackArgs_create(&info, nullptr, session, session->_connection.get(),
                                         kCallbackMessageListener) == ZARN_OK) {
        // Ends when the thread is no longer the current dispatcher or a step fails.
        for (;;) {
            bool mine = false;
            {
                DispatchLock dl(session);
                mine = isCurrentDispatcher(session);
            }
            if (!mine) break;
            bool did = false;
            if (_zarnSession_dispatchAsyncMessage(session, false, &did) != ZARN_OK) break;
        }
        _zarnListenerCallbackArgs_destroy(info);
    }
    return nullptr;
}

// One-shot unlock handler of dispatchLock: joins a stopped dispatcher once the lock is free.
void joinStoppedDispatcher(void* closure) {
    // Runs once dispatchLock is released, because the stopping dispatcher needs that lock to see
    // it is stopped.
    joinDispatcher(static_cast<_zarnThread>(closure));
}

}  // namespace

// One dispatch step: take a message under dispatchLock, record it as delivered, send its flow
// reply, run the listener with no lock held, acknowledge, and restart a no-prefetch receive.
zarn_status _zarnSession_dispatchAsyncMessage(Session* session, bool doNotWait, bool* didProcess) {
    static constexpr const char* kFunc = "_zarnSession_dispatchAsyncMessage";
    if (session == nullptr || didProcess == nullptr) return ZARN_INVALID_ARG;
    *didProcess = false;
    DispatchLock dl(session);
    if (session->closed.load()) return ZARN_OK;
    if (session->recover.load()) {
        // Nothing goes out until the server has answered the recover; its end wakes this wait,
        // the bound only keeps a lost wake-up from holding the dispatcher.
        if (!doNotWait) _zarnClientLock_waitTimeout(session->dispatchLock, kRecoverWaitRound);
        return ZARN_OK;
    }
    Msg* m = nullptr;
    zarn_status status = _zarnSession_getAsyncMessage(session, doNotWait, &m);
    if (status != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return status;
    }
    if (m == nullptr) return ZARN_OK;
    // m holds the queue's reference, which becomes the listener's; the step holds one more.
    _zarnMsg_retain(m);
    // After the expiry check, a no-prefetch answer is marked 0 like any delivered message.
    if (m->responseID < 0) m->responseID = 0;
    MsgConsumer* consumer = m->consumer;
    // A session listener takes precedence over the consumer's.
    zarnMsgCallback listener = session->listener;
    void* closure = session->listenerClosure;
    if (listener == nullptr && consumer != nullptr) {
        MutexGuard g(&consumer->lock);
        listener = consumer->listener;
        closure = consumer->listenerClosure;
    }
    // Both the queue's and the step's references are dropped; nothing was processed.
    if (listener == nullptr || consumer == nullptr) {
        dl.unlock();
        _zarnMsg_destroy(m);
        _zarnMsg_destroy(m);
        return ZARN_OK;
    }
    // A message of a consumer closed meanwhile is dropped and counted as processed.
    if (consumer->closed.load() || consumer->_session->closed.load()) {
        dl.unlock();
        _zarnMsg_destroy(m);
        _zarnMsg_destroy(m);
        *didProcess = true;
        return ZARN_OK;
    }
    // Set before dispatchLock is released: stop, close and closeConsumer wait on it.
    session->inConsumerSubmit = consumer;
    // Recorded before the listener runs, so an acknowledgement from inside the listener finds it.
    status = _zarnSession_addDelivered(session, consumer, m);
    if (status != ZARN_OK) {
        session->inConsumerSubmit = nullptr;
        _zarnClientLock_notifyAll(session->dispatchLock);
        dl.unlock();
        _zarnMsg_destroy(m);
        _zarnMsg_destroy(m);
        *didProcess = true;
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(status));
        return status;
    }
    dl.unlock();

    {
        MutexGuard g(&session->sessionLock);
        // The flow reply leaves before the listener runs, so the server keeps sending meanwhile.
        status = _zarnSession_replyToRid(session, m);
    }
    const zarn_short target = traceTarget(session);
    if (target != 0) {
        _qenClientTrace(target, "before onMessage conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(connId(session)), static_cast<long long>(session->sessid),
                        static_cast<long long>(consumer->consid), static_cast<unsigned long long>(m->sequenceID),
                        msgIdText(m));
    }
    _zarnSession_submit(session, consumer, listener, m, closure);
    if (target != 0) {
        _qenClientTrace(target, "after onMessage conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(connId(session)), static_cast<long long>(session->sessid),
                        static_cast<long long>(consumer->consid), static_cast<unsigned long long>(m->sequenceID),
                        msgIdText(m));
    }
    {
        MutexGuard g(&session->sessionLock);
        if (!session->closed.load()) {
            const zarn_status ack = _zarnSession_doAutoAcknowledge(session, m);
            // ZARN_ILLEGAL_STATE from the acknowledgement does not become the step's result.
            if (ack != ZARN_OK && ack != ZARN_ILLEGAL_STATE && status == ZARN_OK) status = ack;
        }
    }
    dl.relock();
    // notifyAll releases stop, close and closeConsumer waits.
    session->inConsumerSubmit = nullptr;
    _zarnClientLock_notifyAll(session->dispatchLock);
    dl.unlock();

    bool restart = false;
    {
        dl.relock();
        // Read under dispatchLock, which is released again before the consumer's lock is taken.
        const bool sessionListener = session->listener != nullptr;
        dl.unlock();
        MutexGuard g(&consumer->lock);
        // A no-prefetch consumer gets one message per start request, so a consumer still listening
        // asks for the next.
        restart = consumer->noPrefetch && !consumer->closed.load() &&
                  (consumer->listener != nullptr || sessionListener);
    }
    if (restart) _zarnSession_startConsumerReceive(session, consumer);
    // Drops the step's own reference.
    _zarnMsg_destroy(m);
    *didProcess = true;
    if (status != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    return status;
}

// Called with dispatchLock held. An empty dispatch queue stops the dispatcher, and without a
// session listener the queue itself is destroyed; a non-empty one starts a dispatcher when none
// runs.
zarn_status _zarnSession_processAsyncQueueChange(Session* session) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    const bool empty = _zarnxDPQ_size(session->asyncQueue) == 0;
    if (empty && session->listener == nullptr) {
        _zarnxDPQ_destroy(session->asyncQueue);
        session->asyncQueue = nullptr;
    }
    if (empty) {
        if (session->dispatcher == nullptr) return ZARN_OK;
        session->dispatcherIsValid = false;
        // A dispatcher waiting for messages is woken so it sees it is no longer current.
        if (session->dispatchOwner == session) _zarnClientLock_notifyAll(session->dispatchLock);
        // The join is deferred to the unlock handler, since the dispatcher needs this lock to
        // leave.
        _zarnClientLock_setUnlockHandler(session->dispatchLock, joinStoppedDispatcher, session->dispatcher);
        session->dispatcher = nullptr;
        return ZARN_OK;
    }
    if (session->dispatcher != nullptr) return ZARN_OK;
    session->dispatcherIsValid = true;
    std::unique_ptr<DispatcherStart> start;
    zarn_status s = ZARN_OK;
    try {
        start = std::make_unique<DispatcherStart>();
        char name[64];
        // The thread name carries the session id.
        std::snprintf(name, sizeof name, "VELKO QEN Session Dispatcher (%lld)",
                      static_cast<long long>(session->sessid));
        start->name = name;
    } catch (const std::bad_alloc&) {
        s = ZARN_NO_MEMORY;
    }
    // The thread's library use and session use are taken before it exists.
    if (s == ZARN_OK) s = ThreadScope::retainLibrary(&start->libraryUse);
    if (s == ZARN_OK) s = ObjectRef<Session>::retain(session, &start->session);
    // The record goes to the thread raw; dispatcherFunc adopts it.
    if (s == ZARN_OK) s = _zarnThread_Create(&session->dispatcher, dispatcherFunc, start.get());
    if (s == ZARN_OK) {
        // The thread owns the record now.
        start.release();
        return ZARN_OK;
    }
    session->dispatcher = nullptr;
    session->dispatcherIsValid = false;
    // The uses taken for a thread that never started are given back.
    if (start) {
        start->session.reset();
        ThreadScope::releaseLibrary(start->libraryUse);
    }
    _zarnLocalErrorString_Write("_zarnSession_startDispatcher", "%s", zarnStatus_GetText(s));
    return s;
}

// A session listener replaces the consumers' listeners: it is refused while a dispatch queue
// exists without one; setting it files every consumer, clearing it takes them all out.
zarn_status _zarnSession_setSessionListener(Session* session, zarnMsgCallback listener, void* closure) {
    static constexpr const char* kFunc = "_zarnSession_setSessionListener";
    if (session == nullptr) return ZARN_INVALID_ARG;
    DispatchLock dl(session);
    if (session->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", kSessionClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    MutexGuard lg(&session->localLock);
    if (session->listener == nullptr && listener != nullptr && session->asyncQueue != nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Can not set session listener when consumers have listeners");
        return ZARN_ILLEGAL_STATE;
    }
    if (listener != nullptr && session->listener == nullptr) {
        if (_zarnxDPQ_create(&session->asyncQueue) != ZARN_OK) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Cannot create async Queue.");
            return ZARN_NO_MEMORY;
        }
        for (const ObjectRef<MsgConsumer>& c : session->consumers) {
            if (_zarnxDPQ_add(session->asyncQueue, c.get()) != ZARN_OK) {
                _zarnLocalErrorString_Write(kFunc, "%s", "Could not add consumer to async queue.");
                return ZARN_NO_MEMORY;
            }
        }
    } else if (listener == nullptr && session->asyncQueue != nullptr) {
        for (const ObjectRef<MsgConsumer>& c : session->consumers)
            _zarnxDPQ_remove(session->asyncQueue, c.get());
    }
    session->listener = listener;
    session->listenerClosure = closure;
    // With the listener cleared the empty queue is destroyed and the dispatcher stopped.
    const zarn_status s = _zarnSession_processAsyncQueueChange(session);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    return s;
}

// Under dispatchLock: listener stored, the consumer filed into or taken out of the dispatch queue,
// the dispatcher started or stopped; then a receive starts for a new listener.
zarn_status _zarnSession_setListener(Session* session, MsgConsumer* consumer, zarnMsgCallback listener,
                                     void* closure) {
    static constexpr const char* kFunc = "_zarnSession_setMessageListener";
    if (session == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    bool hadListener = false;
    {
        DispatchLock dl(session);
        if (session->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", kSessionClosedText);
            return ZARN_ILLEGAL_STATE;
        }
        if (session->listener != nullptr) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Can not set consumer listener when session has a listener");
            return ZARN_ILLEGAL_STATE;
        }
        MutexGuard lg(&session->localLock);
        {
            MutexGuard cg(&consumer->lock);
            hadListener = consumer->listener != nullptr;
            consumer->listener = listener;
            consumer->listenerClosure = closure;
            // A cleared listener sets hadMessage.
            if (listener == nullptr) consumer->hadMessage = true;
        }
        if (listener != nullptr && !hadListener) {
            // A failure rolls the new listener back; the closure stays.
            if (session->asyncQueue == nullptr && _zarnxDPQ_create(&session->asyncQueue) != ZARN_OK) {
                _zarnLocalErrorString_Write(kFunc, "%s", "Cannot create async Queue.");
                MutexGuard cg(&consumer->lock);
                consumer->listener = nullptr;
                return ZARN_NO_MEMORY;
            }
            if (_zarnxDPQ_add(session->asyncQueue, consumer) != ZARN_OK) {
                _zarnLocalErrorString_Write(kFunc, "%s", "Could not add consumer to async queue.");
                MutexGuard cg(&consumer->lock);
                consumer->listener = nullptr;
                return ZARN_NO_MEMORY;
            }
        } else if (listener == nullptr && hadListener && session->asyncQueue != nullptr) {
            _zarnxDPQ_remove(session->asyncQueue, consumer);
        }
        const zarn_status s = _zarnSession_processAsyncQueueChange(session);
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kFunc);
            return s;
        }
    }
    bool receiving = false;
    {
        MutexGuard cg(&consumer->lock);
        receiving = consumer->receiving;
    }
    // Started after dispatchLock is released, since the start takes sessionLock.
    if (listener != nullptr && !receiving) return _zarnSession_startConsumerReceive(session, consumer);
    return ZARN_OK;
}

// ==== consumers ======================================================================================

zarn_status _zarnSession_processSelector(Msg* request, const char* text) {
    static constexpr const char* kFunc = "_zarnSession_processSelector";
    if (request == nullptr) return ZARN_INVALID_ARG;
    // An empty selector adds nothing to the request.
    if (text == nullptr || text[0] == '\0') return ZARN_OK;
    std::vector<uint8_t> selbytes;
    // A selector that does not compile is reported as ZARN_INVALID_SELECTOR whatever the compiler
    // returned.
    zarn_status s = Selector_compile(text, &selbytes);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return ZARN_INVALID_SELECTOR;
    }
    // The compiled form is attached only when non-empty; the text is always attached.
    if (!selbytes.empty()) {
        s = _zarnMsg_setControlBytes(request, "selbytes", selbytes.data(),
                                     static_cast<zarn_int>(selbytes.size()));
        if (s != ZARN_OK) return s;
    }
    return _zarnMsg_setControlString(request, "selector", text);
}

namespace {

// Carries the creation arguments to the reader thread and the new consumer back.
struct SessionConsumerCb {
    // Filled by the caller, then read and answered by _consumerCB on the reader thread while the
    // caller waits.
    Session* _session = nullptr;
    Destination* _dest = nullptr;
    const char* subscriptionName = nullptr;
    bool isDurable = false;
    bool isShared = false;
    const char* messageSelector = nullptr;
    bool noLocal = false;
    ObjectRef<MsgConsumer> _consumer;  // out, with the creator's use
    zarn_long consid = 0;              // out
    zarnMsgConsumerEventCallback eventListener = nullptr;
    void* eventListenerClosure = nullptr;
};

// The list entry of c, or the end. Locks: localLock held.
std::vector<ObjectRef<MsgConsumer>>::iterator findListed(Session* session, const MsgConsumer* c) {
    return std::find_if(session->consumers.begin(), session->consumers.end(),
                        [c](const ObjectRef<MsgConsumer>& listed) { return listed.get() == c; });
}

// Creates the record and files it in the session; *out gets the creator's use.
// Locks: takes localLock.
zarn_status _zarnSession_addConsumerLocally(SessionConsumerCb* cb, zarn_long consid,
                                            ObjectRef<MsgConsumer>* out) {
    Session* session = cb->_session;
    ObjectRef<MsgConsumer> c;
    zarn_status s = _zarnMsgConsumer_create(&c, session, cb->_dest, cb->messageSelector, cb->subscriptionName,
                                            cb->isDurable, cb->isShared, cb->noLocal, cb->eventListener,
                                            cb->eventListenerClosure);
    if (s != ZARN_OK) return s;
    c->consid = consid;
    // The undelivered queue's consumer keeps expired messages.
    c->forUndelivered = c->isQueue && cb->_dest->address != nullptr &&
                        std::strcmp(cb->_dest->address, "$sys.undelivered") == 0;
    MutexGuard lg(&session->localLock);
    // The list holds a use of its own, separate from the creator's.
    ObjectRef<MsgConsumer> listUse;  // the session's list holds a use
    ObjectRef<MsgConsumer>::retain(c.get(), &listUse);
    try {
        session->consumers.push_back(std::move(listUse));
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    // At creation only a session listener files the consumer into the dispatch queue; a consumer
    // listener does so when set.
    if (session->listener != nullptr && session->asyncQueue != nullptr) {
        _zarnxDPQ_add(session->asyncQueue, c.get());
    }
    // Counts consumers of a temporary destination.
    if (cb->_dest->isTemporary) {
        MutexGuard dg(&cb->_dest->obj.lock);
        ++cb->_dest->refcount;
    }
    *out = std::move(c);
    return ZARN_OK;
}

// Takes a consumer out of its session's list again (a creation that failed later); the list's
// use goes after localLock.
void removeFromSession(Session* session, MsgConsumer* c) {
    ObjectRef<MsgConsumer> listUse;
    MutexGuard lg(&session->localLock);
    auto it = findListed(session, c);
    if (it == session->consumers.end()) return;
    listUse = std::move(*it);
    session->consumers.erase(it);
    if (session->asyncQueue != nullptr) _zarnxDPQ_remove(session->asyncQueue, c);
}

// Reply callback of _INIT_CONSUMER_. Thread: connection reader, before the next frame is read,
// so the consumer is routable before any message for it arrives.
void _consumerCB(void* owner, Msg* reply, void* closure) {
    auto* cb = static_cast<SessionConsumerCb*>(closure);
    auto* conn = static_cast<Connection*>(owner);
    zarn_long consid = 0;
    if (!isOk(reply) || getLong(reply, "consid", &consid) != ZARN_OK) return;
    bool noPrefetch = false;
    bool routed = false;
    // nopre and isrouted are read as booleans; newnopre counts by its presence alone.
    if (hasProp(reply, "nopre")) getBool(reply, "nopre", &noPrefetch);
    const bool newNoPrefetch = hasProp(reply, "newnopre");
    if (hasProp(reply, "isrouted")) getBool(reply, "isrouted", &routed);

    ObjectRef<MsgConsumer> c;
    if (_zarnSession_addConsumerLocally(cb, consid, &c) != ZARN_OK) return;
    {
        MutexGuard g(&c->lock);
        c->noPrefetch = noPrefetch;
        c->newNoPrefetch = newNoPrefetch;
        c->routed = routed;
    }
    // If the handle or the connection's routing cannot be set up, the consumer is unlisted, marked
    // as having given back its creator's use, and freed when c goes.
    if (_zarnObjectId_Set(c.get(), &c->handle) != ZARN_OK ||
        (conn != nullptr && _zarnConnection_addConsumer(conn, consid, c.get()) != ZARN_OK)) {
        removeFromSession(cb->_session, c.get());
        c->creatorReleased = true;
        return;
    }
    if (cb->isDurable && cb->subscriptionName != nullptr) {
        MutexGuard lg(&cb->_session->localLock);
        auto& names = cb->_session->activeDurables;
        // Durable names are compared without regard to case, so each is listed once.
        const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return strcasecmp(n.c_str(), cb->subscriptionName) == 0;
        });
        try {
            if (!known) names.emplace_back(cb->subscriptionName);
        } catch (const std::bad_alloc&) {
            _zarnLocalErrorString_Write("_activeDurables_Add", "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        }
    }
    if (cb->isDurable && cb->subscriptionName != nullptr && conn != nullptr) {
        // What the durable's previous consumer left unacknowledged is this one's to acknowledge.
        std::vector<MsgIdRec> stored;
        // What the durable's previous consumer left unacknowledged is recorded as delivered, so
        // this consumer's acknowledgements cover it.
        if (_zarnConnection_loadDurable(conn, consid, cb->subscriptionName, &stored) == ZARN_OK) {
            for (const MsgIdRec& id : stored) _zarnSession_addDeliveredMid(cb->_session, id);
        }
    }
    cb->_consumer = std::move(c);
    cb->consid = consid;
}

}  // namespace

// Flow: validate, build the init-consumer request with the compiled selector, send it under
// sessionLock, and let _consumerCB create and register the consumer on the reader thread; a
// failure after the reply undoes that registration.
zarn_status _zarnSession_createConsumer(Session* session, MsgConsumer** consumer, Destination* destination,
                                        const char* subscriptionName, bool isDurable, bool isShared,
                                        const char* selector, bool noLocal,
                                        zarnMsgConsumerEventCallback eventListener, void* closure,
                                        const char* consumerTypeStr) {
    static constexpr const char* kFunc = "_zarnSession_createConsumer";
    if (session == nullptr || consumer == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid arg.");
        return ZARN_INVALID_ARG;
    }
    *consumer = nullptr;
    if (destination == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid destination.");
        return ZARN_INVALID_DESTINATION;
    }
    // Durable and shared consumers need a non-empty subscription name.
    if ((isDurable || isShared) && (subscriptionName == nullptr || subscriptionName[0] == '\0')) {
        _zarnLocalErrorString_Write(kFunc, "%s",
                                    isDurable ? "Durable name must be specified"
                                              : "Shared subscription name must be specified");
        return ZARN_INVALID_ARG;
    }
    const bool isQueue = destination->type == ZARN_QUEUE;
    if (isQueue && session->type == kSessionTypeTopic) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Session is a Topic Session.");
        return ZARN_ILLEGAL_STATE;
    }
    if (!isQueue && session->type == kSessionTypeQueue) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Session is a Queue Session.");
        return ZARN_ILLEGAL_STATE;
    }

    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kInitConsumer),
                                                       _zarn_GetResponseID(), kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlString(request, "dest", destination->address);
    // dtype is 1 for a queue and 2 for a topic.
    if (s == ZARN_OK) s = _zarnMsg_setControlByte(request, "dtype", isQueue ? 1 : 2);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    if (s == ZARN_OK && _zarnConnection_getProtocolVersion(session->_connection.get()) > 2) {
        bool sessionListener = false;
        {
            DispatchLock dl(session);
            sessionListener = session->listener != nullptr;
        }
        // Only above protocol version 2; delay is asked for when neither a session listener nor an
        // event listener is set.
        s = _zarnMsg_setControlBool(request, "delay", !sessionListener && eventListener == nullptr);
    }
    if (s == ZARN_OK && isDurable) s = _zarnMsg_setControlString(request, "dname", subscriptionName);
    // A shared durable carries dname plus a flag; a shared non-durable carries only its name as
    // shsubname.
    if (s == ZARN_OK && isDurable && isShared) s = _zarnMsg_setControlBool(request, "shsubisdur", true);
    if (s == ZARN_OK && isShared && !isDurable) {
        s = _zarnMsg_setControlString(request, "shsubname", subscriptionName);
    }
    if (s == ZARN_OK && noLocal) s = _zarnMsg_setControlBool(request, "nolocal", true);
    if (s != ZARN_OK) {
        if (request != nullptr) _zarnMsg_destroy(request);
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        return s;
    }
    // Compiled before anything is sent: a selector that does not compile never reaches the server.
    s = _zarnSession_processSelector(request, selector);
    if (s != ZARN_OK) {
        _zarnMsg_destroy(request);
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }

    SessionConsumerCb cb;
    cb._session = session;
    cb._dest = destination;
    cb.subscriptionName = subscriptionName;
    cb.isDurable = isDurable;
    cb.isShared = isShared;
    cb.messageSelector = selector;
    cb.noLocal = noLocal;
    cb.eventListener = eventListener;
    cb.eventListenerClosure = closure;
    Msg* reply = nullptr;
    {
        MutexGuard g(&session->sessionLock);
        if (session->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", kSessionClosedText);
            s = ZARN_ILLEGAL_STATE;
        } else if (destination->isTemporary && destination->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Deleted temporary destination.");
            s = ZARN_ILLEGAL_STATE;
        } else if (destination->isTemporary && session->_connection &&
                   session->_connection->compliantTempDests &&
                   destination->_connection != session->_connection.get()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Not a valid temporary destination");
            s = ZARN_INVALID_DESTINATION;
        } else {
            s = sendRequest(session, request, _consumerCB, &cb, &reply);
            if (s == ZARN_OK && !isOk(reply)) {
                s = recordReplyFailure(kFunc, reply);
            } else if (s == ZARN_OK && !cb._consumer) {
                _zarnLocalErrorString_Write(kFunc, "%s", "Failed to create consumer.");
                s = ZARN_EXCEPTION;
            }
            if (s == ZARN_OK) {
                const char* name = destination->address != nullptr ? destination->address : "";
                // A '>' or '*' in the address marks a wildcard consumer.
                cb._consumer->isWildcard = std::strpbrk(name, ">*") != nullptr;
            }
        }
    }
    _zarnMsg_destroy(request);
    if (reply != nullptr) _zarnMsg_destroy(reply);
    if (s != ZARN_OK) {
        if (cb._consumer) {
            // The reply came but the request failed afterwards: undo the registration; the
            // creator's use goes with cb.
            MsgConsumer* c = cb._consumer.get();
            // Routing and list entry are taken out; creatorReleased stops a later close from
            // giving the use back twice.
            if (session->_connection) _zarnConnection_removeConsumer(session->_connection.get(), c->consid);
            removeFromSession(session, c);
            c->creatorReleased = true;
            cb._consumer.reset();
        }
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    MsgConsumer* c = cb._consumer.get();
    if (const zarn_short target = traceTarget(session); target != 0) {
        const char* destName = destination->address != nullptr ? destination->address : "";
        const char* kind = isQueue ? "Queue" : "Topic";
        const char* sel = selector != nullptr ? selector : kNotSet;
        const auto cid = static_cast<long long>(c->consid);
        const auto sid = static_cast<long long>(session->sessid);
        const auto nid = static_cast<long long>(connId(session));
        if (isShared) {
            _qenClientTrace(target, "%sSession Create Shared %s conn=%lld sess=%lld cons=%lld dest=%s type=%s name=%s msgsel=[%s]",
                            _zarnSession_GetType(session), consumerTypeStr, nid, sid, cid, destName, kind,
                            subscriptionName, sel);
        } else if (isDurable) {
            _qenClientTrace(target,
                            "%sSession Create DurableSubscriber conn=%lld sess=%lld cons=%lld dest=%s type=%s durname=%s msgsel=[%s] nolocal=%s",
                            _zarnSession_GetType(session), nid, sid, cid, destName, kind, subscriptionName, sel,
                            boolText(noLocal));
        } else {
            _qenClientTrace(target, "%sSession Create %s conn=%lld sess=%lld cons=%lld dest=%s type=%s msgsel=[%s] nolocal=%s",
                            _zarnSession_GetType(session), consumerTypeStr, nid, sid, cid, destName, kind, sel,
                            boolText(noLocal));
        }
    }
    // The creator's use, kept raw for the consumer's handle until close gives it back.
    *consumer = cb._consumer.release();
    return ZARN_OK;
}

zarn_status _zarnSession_CreateConsumerEx(zarnSession session, zarnMsgConsumer* consumer,
                                          zarnDestination destination, const char* subscriptionName,
                                          bool isDurable, bool isShared, const char* selector, bool noLocal,
                                          zarnMsgConsumerEventCallback eventListener, void* closure,
                                          const char* consumerTypeStr) {
    static constexpr const char* kFunc = "_zarnSession_CreateConsumerEx";
    if (destination == 0) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Destination is null.");
        return ZARN_INVALID_DESTINATION;
    }
    if (consumer == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid consumer.");
        return ZARN_INVALID_ARG;
    }
    ObjectRef<Session> sref;
    if (ObjectRef<Session>::acquire(session, kSessionKind, false, &sref) != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid session.");
        return ZARN_INVALID_ARG;
    }
    ObjectRef<Destination> dref;
    if (ObjectRef<Destination>::acquire(destination, kDestinationKind, false, &dref) != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Invalid destination.");
        return ZARN_INVALID_DESTINATION;
    }
    // Shared subscriptions require a topic.
    if (isShared && dref->type == ZARN_QUEUE) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Destination must be a topic.");
        return ZARN_INVALID_DESTINATION;
    }
    MsgConsumer* c = nullptr;
    const zarn_status s = _zarnSession_createConsumer(sref.get(), &c, dref.get(), subscriptionName, isDurable,
                                                      isShared, selector, noLocal, eventListener, closure,
                                                      consumerTypeStr);
    if (s != ZARN_OK) return s;
    *consumer = c->handle;
    return ZARN_OK;
}

// Protocol 3 and above: marks the consumer activated and receiving, moves to the next receive id
// and sends a one-way start carrying it.
zarn_status _zarnSession_startConsumerReceive(Session* session, MsgConsumer* consumer) {
    static constexpr const char* kFunc = "_zarnSession_startConsumerReceive";
    if (session == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    {
        MutexGuard cg(&consumer->lock);
        // Checked without sessionLock first, then again under it.
        if (consumer->receiving) return ZARN_OK;
    }
    // Below protocol 3 no start message exists and nothing is done.
    if (_zarnConnection_getProtocolVersion(session->_connection.get()) < 3) return ZARN_OK;
    MutexGuard g(&session->sessionLock);
    zarn_int receiveId = 0;
    {
        MutexGuard cg(&consumer->lock);
        // Set before the closed checks, so it is set even when they refuse.
        consumer->activated = true;
        if (session->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", kSessionClosedText);
            return ZARN_ILLEGAL_STATE;
        }
        if (consumer->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Consumer is closed");
            return ZARN_ILLEGAL_STATE;
        }
        if (consumer->receiving) return ZARN_OK;
        consumer->receiving = true;
        _zarnMsgConsumer_changeReceiveId(consumer);
        receiveId = consumer->receiveId;
    }
    Msg* start = nullptr;
    zarn_status s =
        _zarnMsg_createWithTypeRidPriority(&start, typeCode(MsgType::kStartConsumer), 0, kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(start, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(start, "consid", consumer->consid);
    if (s == ZARN_OK) s = _zarnMsg_setControlInt(start, "cactid", receiveId);
    if (s == ZARN_OK) s = sendOneWay(session, start);
    if (start != nullptr) _zarnMsg_destroy(start);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    return s;
}

namespace {

// Ends a no-prefetch delivery that a receive gave up on.
void stopConsumerReceive(Session* session, MsgConsumer* consumer) {
    // Only for a consumer receiving in the new no-prefetch mode; receiving ends, so a late answer
    // to this receive id is refused.
    zarn_int receiveId = 0;
    {
        MutexGuard cg(&consumer->lock);
        if (!consumer->receiving || !consumer->newNoPrefetch || !consumer->noPrefetch) return;
        consumer->receiving = false;
        receiveId = consumer->receiveId;
    }
    Msg* stop = nullptr;
    zarn_status s =
        _zarnMsg_createWithTypeRidPriority(&stop, typeCode(MsgType::kStopConsumer), 0, kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(stop, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(stop, "consid", consumer->consid);
    if (s == ZARN_OK) s = _zarnMsg_setControlInt(stop, "cactid", receiveId);
    // The send result is not checked; the queue is emptied either way.
    if (s == ZARN_OK) sendOneWay(session, stop);
    if (stop != nullptr) _zarnMsg_destroy(stop);
    _zarnSession_clearConsumerMessages(session, consumer);
}

// Takes the consumer's next message for a receive, dropping expired ones.
// Locks: dispatchLock held.
Msg* takeForReceive(Session* session, MsgConsumer* consumer) {
    // A stopped session hands nothing out.
    while (session->started) {
        Msg* m = nullptr;
        _zarnMsgConsumer_getNextMessage(consumer, &m);
        if (m == nullptr) return nullptr;
        bool keep = false;
        {
            MutexGuard g(&consumer->lock);
            keep = consumer->forUndelivered || m->responseID < 0;
        }
        // Kept messages, and any not expired, are handed out; expired ones are dropped with their
        // flow reply and the next is tried.
        if (keep || !isExpired(session, m)) {
            // Handed out here as by the dispatcher: a switch-over tells its redeliveries by this.
            const auto seq = static_cast<zarn_ulong>(m->sequenceID);
            if (seq > session->deliveredMax.load()) session->deliveredMax = seq;
            return m;
        }
        dropExpired(session, m);
    }
    return nullptr;
}

}  // namespace

// Flow: refuse under a session listener, start the receive, then wait under dispatchLock until a
// message arrives, the consumer or session closes, the user interrupts or time runs out; timeout 0
// waits without limit.
zarn_status _zarnSession_receive(Session* session, MsgConsumer* consumer, zarn_long timeout, Msg** message) {
    static constexpr const char* kFunc = "_zarnSession_receive";
    if (session == nullptr || consumer == nullptr || message == nullptr) return ZARN_INVALID_ARG;
    *message = nullptr;
    {
        DispatchLock dl(session);
        if (session->listener != nullptr) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Illegal to call receive when session listener is set");
            return ZARN_ILLEGAL_STATE;
        }
    }
    // The start is sent before dispatchLock is taken, since it takes sessionLock.
    zarn_status s = _zarnSession_startConsumerReceive(session, consumer);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    Msg* m = nullptr;
    {
        DispatchLock dl(session);
        // Refused while another receive waits or while a dispatcher thread other than this one
        // exists.
        if (session->dispatchOwner != nullptr ||
            (session->dispatcher != nullptr && _zarnThread_IsCurrentThread(session->dispatcher) == ZARN_FALSE)) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Illegal use of receive API from multiple threads");
            return ZARN_ILLEGAL_STATE;
        }
        if (session->closed.load()) {
            _zarnLocalErrorString_Write(kFunc, "%s", "Session is closed");
            return ZARN_ILLEGAL_STATE;
        }
        // An interrupt from before this call is forgotten.
        consumer->userIntr = false;
        // A deadline only for a positive timeout.
        const zarn_long deadline = timeout > 0 ? _zarn_GetCurrentTimeMilliseconds() + timeout : 0;
        for (;;) {
            m = takeForReceive(session, consumer);
            if (m != nullptr) break;
            if (consumer->closed.load() || session->closed.load()) {
                const char* text = "Another thread closed this consumer or session.";
                if (session->disconnected.load() && session->_connection) {
                    text = _zarnConnection_getTerminatedText(session->_connection.get());
                }
                _zarnLocalErrorString_Write(kFunc, "%s", text);
                return ZARN_INTR;
            }
            if (consumer->userIntr.exchange(false)) {
                _zarnLocalErrorString_Write(kFunc, "%s", "Receive was terminated by the user.");
                return ZARN_USER_INTR;
            }
            // A negative timeout tries once and does not wait.
            if (timeout < 0) break;
            zarn_double wait = -1;
            if (timeout > 0) {
                const zarn_long left = deadline - _zarn_GetCurrentTimeMilliseconds();
                if (left <= 0) break;
                // Milliseconds to seconds: 1500 ms left gives a wait of 1.5.
                wait = static_cast<zarn_double>(left) / 1000.0;
            }
            // Owner set to the consumer, so posting to it wakes this thread.
            session->dispatchOwner = consumer;
            _zarnClientLock_waitTimeout(session->dispatchLock, wait);
            if (session->dispatchOwner == consumer) session->dispatchOwner = nullptr;
        }
    }
    if (m != nullptr) {
        if (m->responseID < 0) m->responseID = 0;
        s = _zarnSession_addDelivered(session, consumer, m);
        if (s == ZARN_OK) {
            MutexGuard g(&session->sessionLock);
            const zarn_status ack = _zarnSession_doAutoAcknowledge(session, m);
            // ZARN_ILLEGAL_STATE from the acknowledgement does not fail the receive.
            if (ack != ZARN_OK && ack != ZARN_ILLEGAL_STATE) s = ack;
        }
        if (s != ZARN_OK) {
            _zarnMsg_destroy(m);
            _zarnLocalErrorStack_Add(kFunc);
            return s;
        }
        *message = m;
        return ZARN_OK;
    }
    // No message: a no-prefetch delivery in flight is stopped.
    stopConsumerReceive(session, consumer);
    if (timeout < 0) {
        bool query = false;
        {
            MutexGuard g(&consumer->lock);
            // Asked only for a consumer that is not routed and needs a query.
            query = !consumer->routed && consumer->needQuery;
        }
        if (query && _zarnConnection_getProtocolVersion(session->_connection.get()) > 2) {
            Msg* request = nullptr;
            Msg* reply = nullptr;
            s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kRidFlowRequest),
                                                   _zarn_GetResponseID(), kControlPriority);
            ObjectRef<ClientLink> link;
            if (s == ZARN_OK) link = retainLink(session->_connection.get());
            if (link) {
                // The request waits in the flow-request rounds; a reply means the server has
                // answered, and the queue is looked at once more.
                s = _zarnClientLink_sendRequestMsgTimeout(link.get(), request, kRidFlowRequestTimeout,
                                                          &reply);
                link.reset();
            }
            if (request != nullptr) _zarnMsg_destroy(request);
            if (reply != nullptr) {
                _zarnMsg_destroy(reply);
                DispatchLock dl(session);
                m = takeForReceive(session, consumer);
            }
            if (m != nullptr) {
                if (m->responseID < 0) m->responseID = 0;
                // This second take ignores the delivered and acknowledgement results.
                _zarnSession_addDelivered(session, consumer, m);
                {
                    MutexGuard g(&session->sessionLock);
                    _zarnSession_doAutoAcknowledge(session, m);
                }
                *message = m;
                return ZARN_OK;
            }
        }
        // A receive that does not wait reports ZARN_NOT_FOUND; a timed one ZARN_TIMEOUT.
        return ZARN_NOT_FOUND;
    }
    return ZARN_TIMEOUT;
}

// ==== consumer close ===============================================================================

namespace {

zarn_status sendCloseConsumerRequest(Session* session, Msg* request) {
    const zarn_int rid = _zarn_GetResponseID();
    request->responseID = rid;
    // The token is registered before the map check, so a reply cannot arrive for an unregistered
    // id.
    const zarn_ulong token = registerCloseToken(session, rid);
    {
        MutexGuard g(&session->closeConsumerMapLock);
        if (!session->closeConsumerMap) {
            // The session is closing: its own destroy request covers the consumer.
            forgetCloseTokens(session);
            _zarnMsg_destroy(request);
            return ZARN_ILLEGAL_STATE;
        }
        auto rec = std::make_unique<CloseConsumerRec>();
        rec->request = request;
        rec->session = session;
        rec->responseId = rid;
        (*session->closeConsumerMap)[rid] = std::move(rec);
    }
    ObjectRef<ClientLink> link = retainLink(session->_connection.get());
    zarn_status s = ZARN_SERVER_NOT_CONNECTED;
    if (link) {
        // Sent asynchronously; the token, not the session, is the closure.
        s = _zarnClientLink_sendRequestEx(link.get(), request, nullptr, rid,
                                          session->_connection->requestTimeout, _zarnSession_CloseConsumerCB,
                                          reinterpret_cast<void*>(token), ZARN_FALSE, ZARN_FALSE, nullptr,
                                          nullptr, nullptr, nullptr);
        link.reset();
    }
    if (s != ZARN_OK) {
        int unused = 0;
        // The token is used up now, so a late reply finds nothing.
        takeCloseToken(token, &unused).reset();  // used up; no reply will come for it
        handleCloseConsumerRequestLost(session, request, rid);
    }
    return s;
}

// Reply callback of an asynchronous _DESTROY_CONSUMER_. Thread: connection reader.
void _zarnSession_CloseConsumerCB(void*, Msg* reply, void* closure) {
    // The token's session use keeps the session alive for this callback.
    zarn_int rid = 0;
    const ObjectRef<Session> use = takeCloseToken(reinterpret_cast<zarn_ulong>(closure), &rid);
    if (!use) return;
    Session* session = use.get();
    std::unique_ptr<CloseConsumerRec> rec;
    // A closed session's map is gone; its destroy covered the consumer.
    if (!session->closed.load()) {
        MutexGuard g(&session->closeConsumerMapLock);
        if (session->closeConsumerMap) {
            auto it = session->closeConsumerMap->find(rid);
            if (it != session->closeConsumerMap->end()) {
                rec = std::move(it->second);
                session->closeConsumerMap->erase(it);
            }
        }
    }
    if (rec) {
        if (isOk(reply)) {
            _zarnMsg_destroy(rec->request);
        } else {
            // Not confirmed: asked again under a fresh id; the record map owns the request again.
            sendCloseConsumerRequest(session, rec->request);
        }
    }
}

}  // namespace

// Traces the loss, then without a valid response id returns; otherwise the link forgets the id and
// the request is destroyed, from the map when listed.
void handleCloseConsumerRequestLost(Session* session, Msg* request, zarn_int responseId) {
    zarn_long consid = -1;
    if (request != nullptr && getLong(request, "consid", &consid) != ZARN_OK) consid = -1;
    _qenClientTrace(2,
                    "Close call for consumer consID=%lld on session sessID=%lld and connection connID=%lld may not "
                    "have reached the server. Call consumer close again or close the session to close the consumer",
                    static_cast<long long>(consid), static_cast<long long>(session->sessid),
                    static_cast<long long>(connId(session)));
    if (responseId < 0) return;
    if (const ObjectRef<ClientLink> link = retainLink(session->_connection.get()); link) {
        _zarnClientLink_removeResponse(link.get(), responseId);
    }
    std::unique_ptr<CloseConsumerRec> rec;
    {
        MutexGuard g(&session->closeConsumerMapLock);
        if (session->closeConsumerMap) {
            auto it = session->closeConsumerMap->find(responseId);
            if (it != session->closeConsumerMap->end()) {
                rec = std::move(it->second);
                session->closeConsumerMap->erase(it);
            }
        }
    }
    // The request is the map's while it is listed; otherwise the caller's to destroy here.
    _zarnMsg_destroy(rec ? rec->request : request);
}

// Flow: under dispatchLock wait for this consumer's listener, wake its receive and leave the
// dispatch queue and the connection's routing; under sessionLock flush DUPS_OK, unlist it, move
// its delivered ids out and send the destroy request.
zarn_status _zarnSession_closeConsumer(Session* session, MsgConsumer* consumer) {
    static constexpr const char* kFunc = "_zarnSession_closeConsumer";
    if (session == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    Connection* conn = session->_connection.get();
    ObjectRef<MsgConsumer> listUse;  // the session list's use, when the consumer was listed
    {
        DispatchLock dl(session);
        if (session->closed.load()) return ZARN_OK;
        // Waits for this consumer's listener unless on its own thread or the link is gone.
        while (session->inConsumerSubmit == consumer && !onListenerThread(session) && !linkDisconnected(conn)) {
            _zarnClientLock_waitTimeout(session->dispatchLock, -1);
        }
        // A receive waiting on this consumer is woken.
        if (session->dispatchOwner == consumer) _zarnClientLock_notifyAll(session->dispatchLock);
        {
            MutexGuard lg(&session->localLock);
            if (session->asyncQueue != nullptr && consumer->DPQList != nullptr) {
                _zarnxDPQ_remove(session->asyncQueue, consumer);
            }
            _zarnSession_processAsyncQueueChange(session);
        }
        if (conn != nullptr) _zarnConnection_removeConsumer(conn, consumer->consid);
    }
    MutexGuard g(&session->sessionLock);
    if (session->closed.load()) return ZARN_OK;
    // Pending DUPS_OK acknowledgements leave before the consumer's ids are taken out.
    _processDupsOkAcks(session);
    {
        MutexGuard lg(&session->localLock);
        if (auto it = findListed(session, consumer); it != session->consumers.end()) {
            listUse = std::move(*it);
            session->consumers.erase(it);
        }
    }
    // Delivered but unacknowledged messages of this consumer leave the session's record: a
    // durable's go to the connection for the durable's next consumer, or the server hears of them
    // in a "dlist" when the connection says consumers are compliant.
    std::vector<MsgIdRec> mine;
    {
        MutexGuard dg(&session->deliveredLock);
        // Matched by consumer id in both the list and the map.
        const auto ours = [&](const MsgIdRec& id) { return id.consumerID == consumer->consid; };
        auto& list = session->deliveredList;
        for (const auto& id : list)
            if (ours(*id)) mine.push_back(*id);
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& id) { return ours(*id); }), list.end());
        for (auto it = session->deliveredMap.begin(); it != session->deliveredMap.end();) {
            if (!ours(*it->second)) {
                ++it;
                continue;
            }
            mine.push_back(*it->second);
            it = session->deliveredMap.erase(it);
        }
    }
    std::vector<zarn_ubyte> dlist;
    bool withDlist = false;
    if (consumer->durableName != nullptr) {
        if (!mine.empty() && conn != nullptr) _zarnConnection_updateDurable(conn, consumer->durableName, mine);
    } else if (conn != nullptr && conn->compliantConsumers &&
               (session->transacted || session->ackMode != ZARN_NO_ACKNOWLEDGE)) {
        withDlist = true;
        for (const MsgIdRec& id : mine) {
            zarn_ubyte buf[8];
            // Each sequence number as 8 big-endian bytes: 5 becomes 00 00 00 00 00 00 00 05.
            writeBE64(buf, static_cast<zarn_ulong>(id.sequenceID));
            dlist.insert(dlist.end(), buf, buf + 8);
        }
    }
    {
        MutexGuard cg(&consumer->lock);
        if (consumer->_destination && consumer->_destination->isTemporary) {
            MutexGuard dg(&consumer->_destination->obj.lock);
            if (consumer->_destination->refcount > 0) --consumer->_destination->refcount;
        }
    }
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kDestroyConsumer),
                                                       _zarn_GetResponseID(), kControlPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "sessid", session->sessid);
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "consid", consumer->consid);
    if (s == ZARN_OK && withDlist) s = setBytes(request, "dlist", dlist);
    // ds is written empty.
    if (s == ZARN_OK) s = _zarnMsg_setControlBytes(request, "ds", nullptr, 0);
    if (s == ZARN_OK) {
        // A durable or a dlist request is waited for with time-out -1; any other goes
        // asynchronously through the pending map.
        if (consumer->durableName != nullptr || withDlist) {
            Msg* reply = nullptr;
            ObjectRef<ClientLink> link = retainLink(conn);
            s = ZARN_SERVER_NOT_CONNECTED;
            if (link) {
                s = _zarnClientLink_sendRequestMsgTimeout(link.get(), request, -1, &reply);
                link.reset();
            }
            if (s == ZARN_OK && !isOk(reply)) s = recordReplyFailure(kFunc, reply);
            if (reply != nullptr) _zarnMsg_destroy(reply);
            _zarnMsg_destroy(request);
        } else {
            // The request now belongs to the pending map (or was destroyed when lost).
            sendCloseConsumerRequest(session, request);
            s = ZARN_OK;
        }
    } else if (request != nullptr) {
        _zarnMsg_destroy(request);
    }
    listUse.reset();
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    return s;
}

// Each pending request is sent again under a new id and token; the link first forgets the old ids,
// and the map stays in place so the resends are accepted.
zarn_status resendPendingCloseConsumerRequests(Session* session) {
    if (session == nullptr) return ZARN_INVALID_ARG;
    std::unordered_map<zarn_int, std::unique_ptr<CloseConsumerRec>> pending;
    {
        MutexGuard g(&session->closeConsumerMapLock);
        if (!session->closeConsumerMap) return ZARN_OK;
        pending.swap(*session->closeConsumerMap);
    }
    forgetCloseTokens(session);
    ObjectRef<ClientLink> link = retainLink(session->_connection.get());
    for (auto& entry : pending) {
        if (link) _zarnClientLink_removeResponse(link.get(), entry.first);
    }
    link.reset();
    for (auto& entry : pending) sendCloseConsumerRequest(session, entry.second->request);
    return ZARN_OK;
}

}  // namespace qen

// ==== public operations =============================================================================

using qen::HandleLookup;
using qen::ObjectRef;
using qen::Session;
using qen::publicCall;

namespace {

// Resolved handles must be sessions; failure reads "Invalid session.".
HandleLookup sessionLookup(zarnSession session) {
    return HandleLookup{session, qen::kSessionKind, false, ZARN_INVALID_ARG, "Invalid session."};
}

// Acknowledge-mode and transacted getters refuse a closed session.
zarn_status checkOpen(const char* name, Session* s) {
    if (s->closed.load()) {
        qen::_zarnLocalErrorString_Write(name, "%s", qen::kSessionClosedText);
        return ZARN_ILLEGAL_STATE;
    }
    return ZARN_OK;
}

// The handle is resolved by publicCall; a null out-argument gives ZARN_INVALID_ARG, and a message
// whose creation failed is destroyed.
template <class Create>
zarn_status createMessage(const char* name, zarnSession session, zarnMsg* message, Create&& create) {
    return publicCall<Session>(name, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        if (message == nullptr) {
            qen::_zarnLocalErrorString_Write(name, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        qen::Msg* m = nullptr;
        const zarn_status s = create(ref.get(), &m);
        if (s != ZARN_OK) {
            if (m != nullptr) qen::_zarnMsg_destroy(m);
            return s;
        }
        *message = qen::toHandle(m);
        return ZARN_OK;
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnConnection_CreateSession(zarnConnection connection, zarnSession* session,
                                                  zarn_bool transacted, zarnAcknowledgeMode acknowledgeMode) {
    const HandleLookup how{connection, qen::kConnectionKind, false, ZARN_INVALID_ARG, "Invalid connection."};
    return publicCall<qen::Connection>(
        "zarnConnection_CreateSession", how, [&](ObjectRef<qen::Connection>& ref) -> zarn_status {
            if (session == nullptr) {
                qen::_zarnLocalErrorString_Write("zarnConnection_CreateSession", "%s", "Invalid arg.");
                return ZARN_INVALID_ARG;
            }
            Session* s = nullptr;
            // Public sessions are generic and never XA.
            zarn_status st = qen::_zarnConnection_createSession(ref.get(), qen::kSessionTypeGeneric,
                                                                transacted != ZARN_FALSE, acknowledgeMode, false, &s);
            if (st != ZARN_OK) return st;
            st = qen::_zarnObjectId_Set(s, &s->handle);
            if (st != ZARN_OK) {
                // A session whose handle cannot be set is closed, which gives back its creator's
                // use.
                qen::_zarnSession_close(s, false, false);
                return st;
            }
            *session = s->handle;
            return ZARN_OK;
        });
}

ZARN_API zarn_status zarnSession_Close(zarnSession session) {
    return publicCall<Session>("zarnSession_Close", sessionLookup(session), [&](ObjectRef<Session>& ref) {
        // Illegal in a completion listener, and in a message listener of this session unless
        // closing in callbacks is allowed.
        if (qen::_checkLegalAPIUse(ref.get(), qen::kActionCloseSession) != 0) return ZARN_ILLEGAL_STATE;
        return qen::_zarnSession_close(ref.get(), false, false);
    });
}

ZARN_API zarn_status zarnSession_GetAcknowledgeMode(zarnSession session, zarnAcknowledgeMode* acknowledgeMode) {
    static constexpr const char* kName = "zarnSession_GetAcknowledgeMode";
    return publicCall<Session>(kName, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        if (acknowledgeMode == nullptr) return ZARN_INVALID_ARG;
        if (const zarn_status s = checkOpen(kName, ref.get()); s != ZARN_OK) return s;
        *acknowledgeMode = ref->transacted ? ZARN_SESSION_TRANSACTED : static_cast<zarnAcknowledgeMode>(ref->ackMode);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnSession_GetTransacted(zarnSession session, zarn_bool* isTransacted) {
    static constexpr const char* kName = "zarnSession_GetTransacted";
    return publicCall<Session>(kName, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        if (isTransacted == nullptr) return ZARN_INVALID_ARG;
        if (const zarn_status s = checkOpen(kName, ref.get()); s != ZARN_OK) return s;
        *isTransacted = ref->transacted ? ZARN_TRUE : ZARN_FALSE;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnSession_GetId(zarnSession session, zarn_long* sessionId) {
    if (sessionId == nullptr) return ZARN_INVALID_ARG;
    ObjectRef<Session> ref;
    // Resolved without publicCall, so no error text is written on failure.
    if (ObjectRef<Session>::acquire(session, qen::kSessionKind, false, &ref) != ZARN_OK) return ZARN_INVALID_ARG;
    *sessionId = ref->sessid;
    return ZARN_OK;
}

ZARN_API zarn_status zarnSession_CreateMessage(zarnSession session, zarnMsg* message) {
    return createMessage("zarnSession_CreateMessage", session, message, [](Session* s, qen::Msg** m) {
        return qen::_zarnMsg_createWithSessionType(m, s, qen::typeCode(qen::MsgType::kDataMsg));
    });
}

ZARN_API zarn_status zarnSession_CreateBytesMessage(zarnSession session, zarnBytesMsg* message) {
    return createMessage("zarnSession_CreateBytesMessage", session, message, [](Session* s, qen::Msg** m) {
        return qen::_zarnMsg_createWithSessionType(m, s, qen::typeCode(qen::MsgType::kBytesMsg));
    });
}

ZARN_API zarn_status zarnSession_CreateMapMessage(zarnSession session, zarnMapMsg* message) {
    return createMessage("zarnSession_CreateMapMessage", session, message, [](Session* s, qen::Msg** m) {
        return qen::_zarnMsg_createWithSessionType(m, s, qen::typeCode(qen::MsgType::kMapMsg));
    });
}

ZARN_API zarn_status zarnSession_CreateStreamMessage(zarnSession session, zarnStreamMsg* message) {
    return createMessage("zarnSession_CreateStreamMessage", session, message, [](Session* s, qen::Msg** m) {
        return qen::_zarnMsg_createWithSessionType(m, s, qen::typeCode(qen::MsgType::kStreamMsg));
    });
}

ZARN_API zarn_status zarnSession_CreateTextMessage(zarnSession session, zarnTextMsg* message) {
    return createMessage("zarnSession_CreateTextMessage", session, message, [](Session* s, qen::Msg** m) {
        return qen::_zarnMsg_createWithSessionType(m, s, qen::typeCode(qen::MsgType::kTextMsg));
    });
}

ZARN_API zarn_status zarnSession_CreateTextMessageEx(zarnSession session, zarnTextMsg* message, const char* text) {
    const zarn_status s =
        createMessage("zarnSession_CreateTextMessageEx", session, message, [](Session* ss, qen::Msg** m) {
            return qen::_zarnMsg_createWithSessionType(m, ss, qen::typeCode(qen::MsgType::kTextMsg));
        });
    if (s != ZARN_OK) return s;
    // On a failed SetText the new message is destroyed, *message is nulled and SetText's status
    // returned.
    const zarn_status t = zarnTextMsg_SetText(*message, text);
    if (t != ZARN_OK) {
        zarnMsg_Destroy(*message);
        *message = nullptr;
        qen::_zarnLocalErrorStack_AddOnce("zarnSession_CreateTextMessageEx");
    }
    return t;
}

ZARN_API zarn_status zarnSession_Recover(zarnSession session) {
    static constexpr const char* kName = "zarnSession_Recover";
    return publicCall<Session>(kName, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        // Recover is for non-transacted sessions; transacted ones roll back.
        if (ref->transacted) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Illegal to call recover on transacted session");
            return ZARN_ILLEGAL_STATE;
        }
        return qen::_zarnSession_recover(ref.get());
    });
}

ZARN_API zarn_status zarnSession_Commit(zarnSession session) {
    static constexpr const char* kName = "zarnSession_Commit";
    return publicCall<Session>(kName, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        // Commit is allowed even from a message listener.
        if (qen::_checkLegalAPIUse(ref.get(), qen::kActionCommit) != 0) return ZARN_ILLEGAL_STATE;
        if (!ref->transacted) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Session not transacted");
            return ZARN_ILLEGAL_STATE;
        }
        return qen::_zarnSession_commit(ref.get());
    });
}

ZARN_API zarn_status zarnSession_Rollback(zarnSession session) {
    static constexpr const char* kName = "zarnSession_Rollback";
    return publicCall<Session>(kName, sessionLookup(session), [&](ObjectRef<Session>& ref) -> zarn_status {
        if (qen::_checkLegalAPIUse(ref.get(), qen::kActionRollback) != 0) return ZARN_ILLEGAL_STATE;
        // Rollback needs a transacted session.
        if (!ref->transacted) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Session not transacted");
            return ZARN_ILLEGAL_STATE;
        }
        return qen::_zarnSession_rollback(ref.get());
    });
}

}  // extern "C"
