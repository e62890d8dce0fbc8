// Connections: creation over the URL list with the connect watchdog and the initialisation
// request, start, stop and close, inbound dispatch of every frame the link reads, the consumer
// and session tables, the list of live connections with its heart-beat checker, and the
// exception listener. Sessions and consumers are reached only through the SessionOps table of
// the connection (installed by its first session); every use of a handle-managed object held
// here is an ObjectRef (or an entry of a UseTable).
//
// Threads: application threads (public operations), the link's reader (processMessage, reply
// callbacks, loss), the connect watchdog ("VELKO QEN Connect Timeout Thread") and the
// process-wide checker ("VELKO QEN Connection Checker").
// Locks owned here (see docs/LOCKING.md): the connection's `lock`, `processLock`, `linkLock`,
// `connectionRequestsLock`, `sessionsLock`, `consumersLock`, `tempDestsLock`, `UTCoffsetLock`,
// `connectTimeoutLock`; process-wide the live-list lock, the host lock and the checker lock.
// Application callbacks (the exception listener) are called with none of them held; the session
// table's operations are called as SessionOps says.
#include "conn.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bufutil.hpp"
#include "cfact.hpp"
#include "cfimpl.hpp"
#include "dest.hpp"
#include "dpa.hpp"
#include "jmsssl.hpp"
#include "mem.hpp"
#include "msg.hpp"
#include "msgpof.hpp"
#include "msgreply.hpp"
#include "protocol.hpp"
#include "proxy.hpp"
#include "qenerr.hpp"
#include "linkssl.hpp"
#include "qenlink.hpp"
#include "qenstrm.hpp"
#include "qenurl.hpp"
#include "sd_clthread.hpp"
#include "sd_sock.hpp"
#include "sd_ssl.hpp"
#include "sd_string.hpp"
#include "sd_time.hpp"
#include "strhash.hpp"
#include "tmpdest.hpp"
#include "trace.hpp"
#include "uinthash.hpp"
#include "zarn.hpp"
#include "zarn/lib.h"
#include "zarnp.hpp"

namespace qen {
namespace {

// Client version sent in the initialisation request.
constexpr zarn_short kClientMajor = 10;
constexpr zarn_short kClientMinor = 1;
constexpr zarn_short kClientUpdate = 0;
constexpr zarn_short kClientBuild = 4;

constexpr zarn_long kUTCOffsetTolerance = 100;  // ms
constexpr zarn_int kActiveUrlSize = 160;
constexpr zarn_int kHostNameSize = 129;
constexpr const char* kNotSet = "{not set}";

// Request-timeout argument that waits without limit.
constexpr zarn_long kWaitForever = -1;

constexpr const char* kCheckerThreadName = "VELKO QEN Connection Checker";
constexpr const char* kDupsOkThreadName = "VELKO QEN DUPS_OK Sender";
// How often the DUPS_OK sender sends the sessions' batches, in seconds.
constexpr zarn_double kDupsOkPeriod = 0.25;
constexpr const char* kWatchdogThreadName = "VELKO QEN Connect Timeout Thread";

// Statuses that end all connect attempts at once.
bool endsAllAttempts(zarn_status s) {
    switch (s) {
        case ZARN_INVALID_CLIENT_ID:
        case ZARN_SECURITY_EXCEPTION:
        case ZARN_NO_MEMORY:
        case ZARN_SERVER_LIMIT:
        case ZARN_NOT_PERMITTED:
        case ZARN_DESTINATION_LIMIT_EXCEEDED:
        case ZARN_MEM_LIMIT_EXCEEDED:
            return true;
        default:
            return false;
    }
}

// ---- process-wide state -------------------------------------------------------------------

struct ProcessState {
    RankedMutex listLock{LockRank::kConnLiveList};  // guards `connections`
    std::vector<Connection*> connections;  // live connections; no use held (close removes)
    RankedMutex hostLock{LockRank::kConnHost};
    bool hostFilled = false;
    char hostName[kHostNameSize] = {};
    RankedMutex checkerLock{LockRank::kConnChecker};  // guards `checker`
    ClientThread* checker = nullptr;
    RankedMutex dupsOkLock{LockRank::kConnDupsOkSender};  // guards `dupsOkSender`
    ClientThread* dupsOkSender = nullptr;
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

// The local host name, or null when it cannot be had. Locks: hostLock.
const char* localHostName() {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.hostLock);
    if (!ps.hostFilled) {
        ps.hostFilled = true;
        if (_zarn_GetHostName(ps.hostName, sizeof ps.hostName) != ZARN_OK) ps.hostName[0] = '\0';
    }
    return ps.hostName[0] != '\0' ? ps.hostName : nullptr;
}

// Reserves the list's room once. Locks: listLock.
zarn_status initConnectionList() {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.listLock);
    try {
        if (ps.connections.capacity() < 16) ps.connections.reserve(16);
    } catch (const std::bad_alloc&) {
        return ZARN_NOT_INITIALIZED;
    }
    return ZARN_OK;
}

zarn_status addLiveConnection(Connection* conn) {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.listLock);
    try {
        ps.connections.push_back(conn);
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

// Removes conn; true when it was there and the list is now empty. Locks: listLock.
bool removeLiveConnection(Connection* conn, bool* found) {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.listLock);
    *found = false;
    for (auto it = ps.connections.begin(); it != ps.connections.end(); ++it) {
        if (*it == conn) {
            ps.connections.erase(it);
            *found = true;
            break;
        }
    }
    return ps.connections.empty();
}

// The live connections, each with one more use. Locks: listLock.
std::vector<ObjectRef<Connection>> liveSnapshot() {
    ProcessState& ps = state();
    std::vector<ObjectRef<Connection>> out;
    std::scoped_lock lk(ps.listLock);
    try {
        out.reserve(ps.connections.size());
    } catch (const std::bad_alloc&) {
        return out;
    }
    for (Connection* c : ps.connections) {
        ObjectRef<Connection> use;
        if (ObjectRef<Connection>::retain(c, &use) == ZARN_OK) out.push_back(std::move(use));
    }
    return out;
}

// ---- small helpers ------------------------------------------------------------------------

bool tracing(const Connection* conn) { return conn->traceTarget.load() != 0; }

// Tables of plain pointers (no uses held), such as dups_ok_sessions.
void clearWithoutUses(UIntHash* table) {
    if (table == nullptr) return;
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(table, &it);
    while (_zarnUIntHash_Next(&it, nullptr, nullptr) == ZARN_TRUE) _zarnUIntHash_RemoveCurrent(&it);
}

void removeWithoutUse(UIntHash* table, const void* obj) {
    if (table == nullptr) return;
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(table, &it);
    void* value = nullptr;
    while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
        if (value == obj) _zarnUIntHash_RemoveCurrent(&it);
    }
}

const char* statusWord(zarn_status status) {
    if (status == ZARN_SERVER_RECONNECTING) return "Reconnecting";
    if (status == ZARN_SERVER_RECONNECTED) return "Reconnected";
    return "Disconnected";
}

zarn_int urlCount(const Connection* conn) { return conn->urls != nullptr ? conn->urls->nU : 0; }

URL* urlAt(const Connection* conn, zarn_int index) {
    if (conn->urls == nullptr || index < 0 || index >= conn->urls->nU) return nullptr;
    return static_cast<URL*>(conn->urls->a[index]);
}

// Wipes and frees a secret.
void freeSecret(void* p, size_t len) {
    if (p == nullptr) return;
    volatile auto* bytes = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < len; ++i) bytes[i] = 0;
    memFree(p);
}

// "ssl://host:port" or "tcp://host:port" of the current server, or empty when the connection is
// closed or has no URL.
std::string activeUrlText(const Connection* conn) {
    const URL* url = urlAt(conn, conn->urlIndex.load());
    if (conn->closed.load() || url == nullptr) return {};
    char buf[kActiveUrlSize];
    const char* host = _zarnURL_getHost(url);
    _zarn_snprintf(buf, sizeof buf, _zarnURL_getProtocol(url) == kProtocolSsl ? "ssl://%s:%d" : "tcp://%s:%d",
                   host != nullptr ? host : "", static_cast<int>(_zarnURL_getPort(url)));
    return buf;
}

// ---- reply fields --------------------------------------------------------------------------------
// Read without the public property calls, which would clear the thread's error context in the
// middle of a connection operation.

// Reads of reply fields: ZARN_NOT_FOUND when absent, ZARN_CONVERSION_FAILED for a value of
// another kind; neither writes an error text.
zarn_status getField(Msg* m, const char* name, MsgPOF** pof) {
    const zarn_status s = _zarnMsg_getProperty(m, name, pof);
    if (s != ZARN_OK) return ZARN_NOT_FOUND;
    return ZARN_OK;
}

zarn_status getBool(Msg* m, const char* name, bool* value) {
    MsgPOF* pof = nullptr;
    const zarn_status s = getField(m, name, &pof);
    if (s != ZARN_OK) return s;
    if (pof->type != kPofBoolean) return ZARN_CONVERSION_FAILED;
    *value = pof->data.boolValue != ZARN_FALSE;
    return ZARN_OK;
}

zarn_status getLong(Msg* m, const char* name, zarn_long* value) {
    MsgPOF* pof = nullptr;
    const zarn_status s = getField(m, name, &pof);
    if (s != ZARN_OK) return s;
    switch (pof->type) {
        case kPofByte: *value = pof->data.byteValue; return ZARN_OK;
        case kPofShort: *value = pof->data.shortValue; return ZARN_OK;
        case kPofInt: *value = pof->data.intValue; return ZARN_OK;
        case kPofLong: *value = pof->data.longValue; return ZARN_OK;
        default: return ZARN_CONVERSION_FAILED;
    }
}

zarn_status getShort(Msg* m, const char* name, zarn_short* value) {
    zarn_long v = 0;
    const zarn_status s = getLong(m, name, &v);
    if (s != ZARN_OK) return s;
    if (v < INT16_MIN || v > INT16_MAX) return ZARN_CONVERSION_FAILED;
    *value = static_cast<zarn_short>(v);
    return ZARN_OK;
}

zarn_status getInt(Msg* m, const char* name, zarn_int* value) {
    zarn_long v = 0;
    const zarn_status s = getLong(m, name, &v);
    if (s != ZARN_OK) return s;
    if (v < INT32_MIN || v > INT32_MAX) return ZARN_CONVERSION_FAILED;
    *value = static_cast<zarn_int>(v);
    return ZARN_OK;
}

zarn_status getString(Msg* m, const char* name, const char** value) {
    MsgPOF* pof = nullptr;
    const zarn_status s = getField(m, name, &pof);
    if (s != ZARN_OK) return s;
    if (pof->type != kPofString || pof->data.utf8Value == nullptr) return ZARN_CONVERSION_FAILED;
    *value = pof->data.utf8Value;
    return ZARN_OK;
}

// Drops the caller's reference to a reply (the shared OK reply counts its holders too).
void destroyMsg(Msg* m) {
    if (m != nullptr) _zarnMsg_destroy(m);
}

// Records status and text of an absent or non-OK reply under `func`; 27 becomes 6 when asked.
zarn_status replyFailure(const char* func, Msg* reply, bool mapNotPermitted, std::string* textOut = nullptr) {
    const char* text = nullptr;
    zarn_status status = ZARN_EXCEPTION;
    _zarn_buildException(reply, &text, &status);
    if (mapNotPermitted && status == ZARN_NOT_PERMITTED) status = ZARN_SECURITY_EXCEPTION;
    if (text == nullptr) text = zarnStatus_GetText(status);
    if (textOut != nullptr) *textOut = text;
    _zarnLocalErrorString_Write(func, "%s", text);
    return status;
}

// ---- connection requests table --------------------------------------------------------------

// Takes a fresh request id and enters it in connectionRequests unless the connection is closing.
// Locks: connectionRequestsLock.
zarn_status enterConnectionRequest(Connection* conn, zarn_int* id) {
    MutexGuard g(&conn->connectionRequestsLock);
    if (conn->closing.load()) return ZARN_ILLEGAL_STATE;
    const zarn_int rid = _zarn_GetResponseID();
    const zarn_status s = _zarnUIntHash_Set(conn->connectionRequests, static_cast<zarn_uint>(rid), nullptr);
    if (s != ZARN_OK) return s;
    *id = rid;
    return ZARN_OK;
}

// enterConnectionRequest for start and stop: a failure's text is written for `func`.
zarn_status enterStartStopRequest(Connection* conn, const char* func, zarn_int* id) {
    const zarn_status s = enterConnectionRequest(conn, id);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(func, "%s", s == ZARN_ILLEGAL_STATE ? "Connection is being closed"
                                                                         : zarnStatus_GetText(s));
    }
    return s;
}

void leaveConnectionRequest(Connection* conn, zarn_int id) {
    MutexGuard g(&conn->connectionRequestsLock);
    _zarnUIntHash_Remove(conn->connectionRequests, static_cast<zarn_uint>(id), nullptr);
}

// Marks the connection closing and ends its waiting start, stop and destroy requests.
// Locks: connectionRequestsLock (the link's locks are taken inside it, as the link requires).
void markClosingAndEndConnectionRequests(Connection* conn) {
    ObjectRef<ClientLink> link;
    _zarnConnection_getLink(conn, &link);
    MutexGuard g(&conn->connectionRequestsLock);
    conn->closing.store(true);
    if (link) {
        _zarnClientLink_pushConnectionRequests(link.get(), kResponseLost, conn->connectionRequests);
        link.reset();
    }
}

// ---- UTC offset ---------------------------------------------------------------------------

void setUTCoffsetFromServer(Connection* conn, zarn_long serverTime) {
    const zarn_long offset = _zarnConnection_computeUTCoffset(serverTime, _zarn_GetCurrentTimeMilliseconds());
    MutexGuard g(&conn->UTCoffsetLock);
    conn->UTCoffset = offset;
}

// ---- the connect watchdog -----------------------------------------------------------------

// Thread: connect watchdog. Waits the attempt's time-out unless stopped; on expiry, an attempt
// that has not completed gets status 5 and its socket closed, which ends the blocked connect or
// reply read. Locks: connectTimeoutLock's condLock for the whole run (the creator only notifies).
zarn_status watchdogWork(void* arg) {
    auto* conn = static_cast<Connection*>(arg);
    ClientLock* l = conn->connectTimeoutLock;
    _zarnClientLock_lock(l);
    ConnAttemptInfo& info = conn->attemptInfo;
    zarn_status w = ZARN_OK;
    if (!info.stopped) {
        info.waiting = true;
        w = _zarnClientLock_waitTimeout(l, static_cast<zarn_double>(info.timeout) / 1000.0);
        info.waiting = false;
    }
    if (!info.stopped && w == ZARN_TIMEOUT) {
        // The creator joins this thread before it replaces or destroys the link.
        ClientLink* link = conn->link;
        const bool connected = link != nullptr && link->state.load() == kLinkConnected;
        if (!connected || (!info.connectComplete && !info.ignoreFailure)) {
            info.connectFailure = true;
            info.exceptionCausedByTimeoutThread = ZARN_EXCEPTION;
            _zarn_StringCopy(info.exceptionText, sizeof info.exceptionText, kConnWatchdogText, 0);
            if (link != nullptr) _zarnClientLink_closeSocket(link);
        }
    }
    _zarnClientLock_unlock(l);
    // A non-OK result ends the client thread's loop after this one run.
    return ZARN_TIMEOUT;
}

// Wakes a reconnection pausing between attempts (after `closed` was set).
void wakeReconnectPause(Connection* conn) {
    if (conn->reconnectWaitLock == nullptr) return;
    _zarnClientLock_lock(conn->reconnectWaitLock);
    _zarnClientLock_notifyAll(conn->reconnectWaitLock);
    _zarnClientLock_unlock(conn->reconnectWaitLock);
}

// ---- the connection checker ---------------------------------------------------------------

// Thread: checker, once a second. Closes the socket of every live connection whose server has
// been silent for its client time-out; the reader then reports the loss.
// Locks: the live-list lock to copy the list, then each link's `lock` briefly.
zarn_status checkerWork(void*) {
    std::vector<ObjectRef<Connection>> snapshot = liveSnapshot();
    const zarn_long now = _zarn_GetCurrentTimeMilliseconds();
    for (ObjectRef<Connection>& entry : snapshot) {
        // Each connection's use goes at the end of its own round.
        const ObjectRef<Connection> conn = std::move(entry);
        const zarn_int shbc = conn->serverHeartbeatClient.load();
        const zarn_int ctms = conn->clientTimeoutServer.load();
        ObjectRef<ClientLink> link;
        if (!conn->closed.load() && shbc >= 1 && ctms >= 1 &&
            _zarnConnection_getLink(conn.get(), &link) == ZARN_OK) {
            bool silent = false;
            {
                MutexGuard g(&link->lock);
                silent = link->state.load() == kLinkConnected &&
                         now - link->lastActiveTime.load() >= static_cast<zarn_long>(ctms) * 1000;
                if (silent) {
                    conn->timedout.store(true);
                    conn->closedReason.store(ZARN_CLOSED_TIMEOUT);
                }
            }
            // Outside the link's lock: closing the socket may take the link's send path locks.
            if (silent) _zarnClientLink_closeSocket(link.get());
        }
    }
    return ZARN_OK;
}

// Interrupts, joins and frees a client thread (null: nothing).
void endClientThread(ClientThread* t) {
    if (t == nullptr) return;
    _zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE);
    _zarnClientThread_destroy(t);
}

// Starts a named client thread running `work` every `period` seconds; on failure nothing is left
// running and `*out` is untouched.
zarn_status startPeriodicThread(ClientThread** out, ClientWorkFunc work, zarn_double period, const char* name) {
    ClientThread* t = nullptr;
    zarn_status s = _zarnClientThread_create(&t, work, nullptr, ZARN_FALSE, period);
    if (s == ZARN_OK) s = _zarnClientThread_setName(t, name);
    if (s == ZARN_OK) s = _zarnClientThread_start(t);
    if (s != ZARN_OK) {
        endClientThread(t);
        return s;
    }
    *out = t;
    return ZARN_OK;
}

// Takes a process-wide thread out of its slot under the slot's lock and ends it without the lock
// (the thread's last round may need it).
void stopProcessThread(RankedMutex& lock, ClientThread*& slot) {
    ClientThread* t = nullptr;
    {
        std::scoped_lock lk(lock);
        t = slot;
        slot = nullptr;
    }
    endClientThread(t);
}

// Stops the checker thread. Locks: checkerLock briefly; the join runs without it.
void stopChecker() {
    ProcessState& ps = state();
    stopProcessThread(ps.checkerLock, ps.checker);
}

// Thread: the DUPS_OK sender, every kDupsOkPeriod. Each DUPS_OK session of every live connection
// sends its batch. Locks: the live-list lock to copy the list, each connection's sessionsLock to
// copy its DUPS_OK sessions (with uses), then none while the sessions send.
zarn_status dupsOkWork(void*) {
    std::vector<ObjectRef<Connection>> snapshot = liveSnapshot();
    for (ObjectRef<Connection>& entry : snapshot) {
        const ObjectRef<Connection> conn = std::move(entry);
        const SessionOps* ops = conn->sessionOps.load(std::memory_order_acquire);
        if (conn->closed.load() || ops == nullptr) continue;
        std::vector<ObjectRef<Session>> sessions;
        {
            MutexGuard g(&conn->sessionsLock);
            if (conn->dups_ok_sessions == nullptr) continue;
            UIntHashIterator it;
            _zarnUIntHash_IteratorInit(conn->dups_ok_sessions, &it);
            void* value = nullptr;
            // An entry leaves this table before the session table drops its use, so it is alive here.
            while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
                ObjectRef<Session> use;
                if (ObjectRef<Session>::retain(static_cast<Session*>(value), &use) != ZARN_OK) continue;
                try {
                    sessions.push_back(std::move(use));
                } catch (const std::bad_alloc&) {
                    break;  // the rest go next round
                }
            }
        }
        for (ObjectRef<Session>& session : sessions) ops->flushAcks(session.get());
    }
    return ZARN_OK;
}

// Stops the DUPS_OK sender. Locks: its lock briefly; the join runs without it.
void stopDupsOkSender() {
    ProcessState& ps = state();
    stopProcessThread(ps.dupsOkLock, ps.dupsOkSender);
}

// The threads that serve all connections end with the last of them.
void stopProcessThreads() {
    stopChecker();
    stopDupsOkSender();
}

// ---- link set-up --------------------------------------------------------------------------

// Destroys the connection's link (if any). Locks: `lock` and linkLock to swap the pointer; the
// destroy runs without them.
void dropLink(Connection* conn) {
    ClientLink* old = nullptr;
    {
        MutexGuard g(&conn->lock);
        MutexGuard lg(&conn->linkLock);
        old = conn->link;
        conn->link = nullptr;
    }
    if (old != nullptr) _zarnClientLink_destroy(old);
}

// A new link for url with the connection's settings. Thread: the creating thread.
zarn_status prepareLink(Connection* conn, URL* url) {
    dropLink(conn);
    ClientLink* link = nullptr;
    zarn_status s = _zarnClientLink_create(conn->serverLinkEventHandler, url, &link);
    if (s != ZARN_OK) return s;
    // The mangled password is bytes, not text: it travels only in the initialisation request.
    s = _zarnClientLink_setUserNamePassword(link, conn->userName, nullptr);
    if (s == ZARN_OK) s = _zarnClientLink_setProxyInfo(link, conn->proxy);
    if (s == ZARN_OK) s = _zarnClientLink_setReconnect(link, urlCount(conn) >= 2 ? ZARN_TRUE : ZARN_FALSE);
    if (s == ZARN_OK) s = _zarnClientLink_setProperties(link, conn->properties);
    if (s == ZARN_OK) s = _zarnClientLink_setSSLParams(link, conn->sslParams.get(), conn->pk_password);
    if (s == ZARN_OK) s = _zarnClientLink_setTraceTarget(link, conn->traceTarget.load());
    if (s != ZARN_OK) {
        _zarnClientLink_destroy(link);
        return s;
    }
    MutexGuard g(&conn->lock);
    MutexGuard lg(&conn->linkLock);
    conn->link = link;
    return ZARN_OK;
}

// ---- the initialisation request -----------------------------------------------------------

// Adds "tmpq%d" / "tmpt%d" for every temporary destination. Locks: tempDestsLock.
zarn_status putTempDests(Connection* conn, Msg* request) {
    MutexGuard g(&conn->tempDestsLock);
    StrHashIterator it;
    _zarnStrHash_IteratorInit(conn->tempDests, &it);
    const char* key = nullptr;
    void* value = nullptr;
    zarn_int queues = 0;
    zarn_int topics = 0;
    while (_zarnStrHash_Next(&it, &key, &value) == ZARN_TRUE) {
        auto* dest = static_cast<Destination*>(value);
        char name[32];
        if (_zarnDestination_getType(dest) == ZARN_QUEUE) {
            _zarn_snprintf(name, sizeof name, "tmpq%d", queues++);
        } else {
            _zarn_snprintf(name, sizeof name, "tmpt%d", topics++);
        }
        const zarn_status s = _zarnMsg_setControlString(request, name, _zarnDestination_getName(dest));
        if (s != ZARN_OK) return s;
    }
    return ZARN_OK;
}

zarn_status putStream(Msg* request, const char* name, Stream* stream) {
    zarn_ubyte* data = nullptr;
    _zarnStream_getBuffer(stream, &data);
    return _zarnMsg_setBytesProperty(request, name, data, _zarnStream_getPosition(stream), ZARN_TRUE);
}

// The request's fields in their order.
zarn_status buildInitRequest(Connection* conn, ClientLink* link, bool firstConnect, Stream* txok, Stream* qcstate,
                             Msg* request) {
    const bool tls = _zarnURL_getProtocol(link->linkURL) == kProtocolSsl;
    const bool authOnly = tls && conn->sslParams && _zarnSSLParams_GetAuthOnly(conn->sslParams.get());
    zarn_status s = ZARN_OK;
    if (tls) s = _zarnMsg_setControlBool(request, "cssl", true);
    if (s == ZARN_OK && authOnly) s = _zarnMsg_setControlBool(request, "cau", true);
    if (s == ZARN_OK) s = _zarnMsg_setControlShort(request, "major", kClientMajor);
    if (s == ZARN_OK) s = _zarnMsg_setControlShort(request, "minor", kClientMinor);
    if (s == ZARN_OK) s = _zarnMsg_setControlShort(request, "update", kClientUpdate);
    if (s == ZARN_OK) s = _zarnMsg_setControlShort(request, "vbuild", kClientBuild);
    if (s == ZARN_OK) s = _zarnMsg_setControlString(request, "cltype", "C");
    if (s == ZARN_OK) {
        s = _zarnMsg_setControlString(request, "user",
                                      conn->userName != nullptr ? conn->userName : "anonymous");
    }
    if (s == ZARN_OK) s = _zarnMsg_setControlBool(request, "conft", urlCount(conn) >= 2);
    if (s == ZARN_OK) s = _zarnMsg_setControlBool(request, "newtmp", conn->newTempDests);
    if (s == ZARN_OK && conn->isAdmin) s = _zarnMsg_setControlBool(request, "admin", true);
    if (s == ZARN_OK && conn->isXA) s = _zarnMsg_setControlBool(request, "cxa", true);
    if (s == ZARN_OK && conn->isXA) s = _zarnMsg_setControlBool(request, "cxanp", true);
    if (s == ZARN_OK && multicastEnabled(conn->properties) != ZARN_FALSE) {
        s = _zarnMsg_setControlBool(request, "mc_enabled", true);
    }
    if (!firstConnect) {
        if (s == ZARN_OK) {
            s = _zarnMsg_setControlBool(request, "cstarted", authOnly ? false : conn->started.load());
        }
        if (s == ZARN_OK && txok != nullptr && _zarnStream_getPosition(txok) > 0) s = putStream(request, "txok", txok);
        if (s == ZARN_OK && qcstate != nullptr) s = putStream(request, "qcstate", qcstate);
        if (s == ZARN_OK && conn->newTempDests) s = putTempDests(conn, request);
    }
    if (s == ZARN_OK && conn->password != nullptr) {
        s = _zarnMsg_setBytesProperty(request, "pass", conn->password, conn->pwdLength, ZARN_TRUE);
    }
    if (s == ZARN_OK && conn->clientID != nullptr && conn->clientID[0] != '\0') {
        s = _zarnMsg_setControlString(request, "clid", conn->clientID);
    }
    if (s == ZARN_OK) {
        zarn_int ctype = 0;
        if (conn->type == ZARN_QUEUE_CONNECTION || conn->type == ZARN_XA_QUEUE_CONNECTION) ctype = 1;
        if (conn->type == ZARN_TOPIC_CONNECTION || conn->type == ZARN_XA_TOPIC_CONNECTION) ctype = 2;
        s = _zarnMsg_setControlInt(request, "ctype", ctype);
    }
    if (const char* host = localHostName(); s == ZARN_OK && host != nullptr) {
        s = _zarnMsg_setControlString(request, "host", host);
    }
    if (s == ZARN_OK && conn->connid.load() != 0) {
        s = _zarnMsg_setControlLong(request, "conid", conn->connid.load());
    }
    if (s == ZARN_OK) s = _zarnMsg_setControlLong(request, "cltutc", _zarn_GetCurrentTimeMilliseconds());
    return s;
}

// Empties the temporary-destination table, dropping its use of each after the lock.
// Locks: tempDestsLock.
void releaseTempDests(Connection* conn) {
    std::vector<ObjectRef<Destination>> dests;
    {
        MutexGuard g(&conn->tempDestsLock);
        StrHashIterator it;
        _zarnStrHash_IteratorInit(conn->tempDests, &it);
        const char* key = nullptr;
        void* value = nullptr;
        while (_zarnStrHash_Next(&it, &key, &value) == ZARN_TRUE) {
            // The table's entry held the use; it comes out with the entry.
            dests.push_back(ObjectRef<Destination>::adopt(static_cast<Destination*>(value), false));
            _zarnStrHash_RemoveCurrent(&it);
        }
    }
}

// Reads an OK reply into the record. *failText gets the text of a failure.
zarn_status readInitReply(Connection* conn, ClientLink* link, Msg* reply, std::string* failText) {
    constexpr const char* kFunc = "_zarnConnection_doInitMsg";
    zarn_short ctrc = 0;
    if (getShort(reply, "ctrc", &ctrc) == ZARN_OK && !conn->noTrace) conn->traceTarget.store(ctrc);
    _zarnClientLink_setTraceTarget(link, conn->traceTarget.load());
    bool flag = false;
    if (getBool(reply, "ctrmillis", &flag) == ZARN_OK) _qenTrace_SetDoMillis(flag ? ZARN_TRUE : ZARN_FALSE);
    zarn_long lval = 0;
    if (getLong(reply, "svrutc", &lval) == ZARN_OK) setUTCoffsetFromServer(conn, lval);

    const char* version = nullptr;
    zarn_short major = 0, minor = 0, update = 0;
    zarn_status s = getString(reply, "version", &version);
    if (s == ZARN_OK) s = getShort(reply, "major", &major);
    if (s == ZARN_OK) s = getShort(reply, "minor", &minor);
    if (s == ZARN_OK) s = getShort(reply, "update", &update);
    if (s != ZARN_OK) {
        conn->server_version = "<unknown>";
        conn->server_version_major = conn->server_version_minor = conn->server_version_update = 0;
        conn->server_version_build = 0;
        *failText = "Invalid server response";
        _zarnLocalErrorString_Write(kFunc, "%s", failText->c_str());
        return s;
    }
    conn->server_version = version;
    conn->server_version_major = major;
    conn->server_version_minor = minor;
    conn->server_version_update = update;
    zarn_short sval = 0;
    if (getShort(reply, "vbuild", &sval) == ZARN_OK) conn->server_version_build = sval;
    if (getBool(reply, "compc", &flag) == ZARN_OK) conn->compliantConsumers = flag;
    // Only this server's answer counts: one that does not say "sau" has not agreed to drop TLS.
    conn->ssl_auth_only = getBool(reply, "sau", &flag) == ZARN_OK && flag;
    zarn_long connid = conn->connid.load();
    if (getLong(reply, "conid", &lval) == ZARN_OK) connid = lval;
    if (connid == 0) {
        *failText = "Invalid server response, no connection id.";
        _zarnLocalErrorString_Write(kFunc, "%s", failText->c_str());
        return ZARN_INVALID_CONNECTION;
    }
    conn->connid.store(connid);
    zarn_int ival = 0;
    if (getInt(reply, "pit", &ival) == ZARN_OK) conn->pingInterval.store(ival);
    zarn_int shbc = 0, ctms = 0;
    if (getInt(reply, "shbc", &shbc) == ZARN_OK && getInt(reply, "ctms", &ctms) == ZARN_OK) {
        conn->serverHeartbeatClient.store(shbc);
        conn->clientTimeoutServer.store(ctms);
    }
    if (getLong(reply, "conns", &lval) == ZARN_OK) conn->metric_connections = lval;
    if (getLong(reply, "bytes", &lval) == ZARN_OK) conn->metric_byte_rate = lval;
    if (getBool(reply, "secure", &flag) == ZARN_OK) conn->secure = flag;
    if (getBool(reply, "pfc", &flag) == ZARN_OK) conn->flowControl = flag;
    if (getBool(reply, "ctd", &flag) == ZARN_OK) conn->compliantTempDests = flag;
    if (getInt(reply, "npsmd", &ival) == ZARN_OK) conn->npsend_mode = ival;
    if (getInt(reply, "maxcmsg", &ival) == ZARN_OK) conn->maxMsgSize = ival;
    if (getInt(reply, "xadtmout", &ival) == ZARN_OK) conn->xaDefaultTimeout = ival;
    if (getBool(reply, "xanp", &flag) == ZARN_OK) conn->xaNewProtocol = flag;
    if (getBool(reply, "j20dc", &flag) == ZARN_OK) conn->jms20CompliantDeliveryCount.store(flag);
    bool newtmp = false;
    const bool hasNewtmp = getBool(reply, "newtmp", &newtmp) == ZARN_OK;
    if (conn->newTempDests && (!hasNewtmp || !newtmp)) {
        conn->newTempDests = false;
        releaseTempDests(conn);
    }

    char linkId[64];
    _zarn_snprintf(linkId, sizeof linkId, "Server-%lld", static_cast<long long>(connid));
    _zarnClientLink_setLinkId(link, linkId);
    _zarnClientLink_setType(link, 0);
    {
        MutexGuard g(&conn->lock);
        if (conn->clientID == nullptr) conn->canChangeID = true;
    }
    conn->requestTimeout = kConnectionRequestTimeout;
    if (conn->metaData != nullptr) {
        _zarnConnectionMetaData_setServerVersion(conn->metaData, conn->server_version.c_str(),
                                                 conn->server_version_major, conn->server_version_minor);
    }
    return ZARN_OK;
}

// Sends one opening request of `type` (priority 4) and waits for any reply, before the reader runs.
zarn_status syncOpeningRequest(Connection* conn, ClientLink* link, MsgType type) {
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(type), _zarn_GetResponseID(), 4);
    if (s != ZARN_OK) return s;
    std::unique_ptr<Msg, void (*)(Msg*)> req(request, destroyMsg);
    Msg* reply = nullptr;
    s = _zarnClientLink_syncSendRequest(link, request, conn->requestTimeout, &reply);
    if (reply != nullptr) destroyMsg(reply);
    return s;
}

// On a TLS link whose parameters ask for authentication only, and with a server that agreed
// ("sau"): the link drops TLS right after the switch request is written, so its reply and
// everything after it travel in plain TCP. A started connection coming back this way starts
// again, since its request said "cstarted" false.
zarn_status dropTlsAfterLogin(Connection* conn, ClientLink* link, bool firstConnect) {
    if (_zarnURL_getProtocol(link->linkURL) != kProtocolSsl || !conn->ssl_auth_only || !conn->sslParams ||
        !_zarnSSLParams_GetAuthOnly(conn->sslParams.get()))
        return ZARN_OK;
    zarn_status s = _zarnClientLinkSSL_requestCancel(link);
    if (s == ZARN_OK) s = syncOpeningRequest(conn, link, MsgType::kSslResetToTcp);
    if (s == ZARN_OK && !firstConnect && conn->started.load())
        s = syncOpeningRequest(conn, link, MsgType::kStartConnection);
    return s;
}

// doInitMsg with the failure text handed back (empty when the status text applies).
zarn_status doInitMsgEx(Connection* conn, bool firstConnect, Stream* txok, Stream* qcstate, Msg** replyOut,
                        std::string* failText) {
    constexpr const char* kFunc = "_zarnConnection_doInitMsg";
    *replyOut = nullptr;
    // The caller's thread is the link's only reader now (the creator, or the reader reconnecting);
    // the use keeps the link whatever the application does meanwhile.
    ObjectRef<ClientLink> linkUse;
    _zarnConnection_getLink(conn, &linkUse);
    ClientLink* link = linkUse.get();
    if (link == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(ZARN_SERVER_NOT_CONNECTED));
        return ZARN_SERVER_NOT_CONNECTED;
    }
    if (conn->type >= ZARN_XA_CONNECTION && conn->type <= ZARN_XA_TOPIC_CONNECTION) conn->isXA = true;
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kInitConnection),
                                                       _zarn_GetResponseID(), 4);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    std::unique_ptr<Msg, void (*)(Msg*)> req(request, destroyMsg);
    s = buildInitRequest(conn, link, firstConnect, txok, qcstate, request);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        return s;
    }
    Msg* reply = nullptr;
    s = _zarnClientLink_syncSendRequest(link, request, conn->requestTimeout, &reply);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    if (reply != nullptr && reply->type == typeCode(MsgType::kResponseOk)) {
        s = readInitReply(conn, link, reply, failText);
        if (s != ZARN_OK) {
            destroyMsg(reply);
            return s;
        }
        s = dropTlsAfterLogin(conn, link, firstConnect);
        if (s != ZARN_OK) {
            destroyMsg(reply);
            _zarnLocalErrorStack_Add(kFunc);
            return s;
        }
    }
    *replyOut = reply;
    return ZARN_OK;
}

// ---- connect attempts ---------------------------------------------------------------------

enum class FailKind { None, Prepare, Link, Server, Watchdog };

struct AttemptResult {
    zarn_status status = ZARN_OK;
    FailKind kind = FailKind::None;
    std::string text;  // the error text of this failure (server's, watchdog's or ours); may be empty
    zarn_int urlIndex = 0;
    bool sslFailed = false;  // the TLS layer marked the link as failed
};

// Reads and clears the watchdog's verdict and stops it. Thread: the creating thread.
bool stopWatchdog(Connection* conn, bool connected, bool ignoreFailure) {
    bool fired = false;
    if (conn->connectTimeoutLock != nullptr) {
        _zarnClientLock_lock(conn->connectTimeoutLock);
        fired = conn->attemptInfo.exceptionCausedByTimeoutThread == ZARN_EXCEPTION;
        _zarnClientLock_unlock(conn->connectTimeoutLock);
    }
    _zarnConnection_notifyConnectTimeoutThread(conn, ignoreFailure ? ZARN_TRUE : ZARN_FALSE,
                                               connected ? ZARN_TRUE : ZARN_FALSE);
    return fired;
}

// One attempt at the URL of `index`. ZARN_OK: the connection is logged in and running.
zarn_status attemptOne(Connection* conn, zarn_int index, AttemptResult* result) {
    URL* url = urlAt(conn, index);
    result->urlIndex = index;
    result->text.clear();
    result->sslFailed = false;
    if (url == nullptr) {
        result->kind = FailKind::Prepare;
        result->text = "Could not find url.";
        return result->status = ZARN_NOT_FOUND;
    }
    zarn_status s = prepareLink(conn, url);
    if (s != ZARN_OK) {
        result->kind = FailKind::Prepare;
        return result->status = s;
    }
    ClientLink* link = conn->link;
    bool watchdog = false;
    if (conn->connectAttemptTimeout > 0) {
        s = _zarnConnection_startConnectTimeoutThread(conn, conn->connectAttemptTimeout);
        if (s != ZARN_OK) {
            result->kind = FailKind::Prepare;
            return result->status = s;
        }
        watchdog = true;
    }
    auto failLink = [&](zarn_status status, FailKind kind) {
        result->sslFailed = link->ssl_failed.load();
        if (watchdog && stopWatchdog(conn, false, false)) {
            kind = FailKind::Watchdog;
            result->text = kConnWatchdogText;
        }
        _zarnClientLink_disconnect(link);
        result->kind = kind;
        return result->status = status;
    };

    _zarnClientLink_setConnectAttemptTimeout(link, conn->connectAttemptTimeout);
    s = _zarnClientLink_connect(link);
    if (s != ZARN_OK) return failLink(s, FailKind::Link);
    Msg* reply = nullptr;
    std::string failText;
    s = doInitMsgEx(conn, true, nullptr, nullptr, &reply, &failText);
    if (s != ZARN_OK) {
        result->text = failText;
        return failLink(s, failText.empty() ? FailKind::Link : FailKind::Server);
    }
    if (reply == nullptr || reply->type != typeCode(MsgType::kResponseOk)) {
        s = replyFailure("_zarnConnection_create", reply, true, &result->text);
        destroyMsg(reply);
        return failLink(s, FailKind::Server);
    }
    destroyMsg(reply);
    _zarnClientLink_setPing(link, conn->pingInterval.load());

    // A watchdog that fired just before completion has already closed the socket.
    if (watchdog && stopWatchdog(conn, true, false)) {
        result->text = kConnWatchdogText;
        _zarnClientLink_disconnect(link);
        result->kind = FailKind::Watchdog;
        return result->status = ZARN_EXCEPTION;
    }
    s = addLiveConnection(conn);
    if (s == ZARN_OK) {
        s = _zarnClientLink_start(link);
        if (s != ZARN_OK) {
            bool found = false;
            if (removeLiveConnection(conn, &found) && found) stopProcessThreads();
        }
    }
    if (s != ZARN_OK) {
        _zarnClientLink_disconnect(link);
        result->kind = FailKind::Prepare;
        return result->status = s;
    }
    _zarnConnection_createChecker(conn);
    return ZARN_OK;
}

// The attempts over the URL list, and the choice of the final status and text.
zarn_status connectAttempts(Connection* conn, const char* listText) {
    const zarn_int count = urlCount(conn);
    AttemptResult last;
    bool stop = false;
    for (zarn_int round = 0; round < conn->connect_attempt_count && !stop; ++round) {
        if (round > 0) _zarn_Sleep(conn->connect_attempt_delay + _zarn_rand() % 100);
        for (zarn_int i = 0; i < count; ++i) {
            conn->urlIndex.store(i);
            _zarnLocalErrorStorage_Clear();
            if (attemptOne(conn, i, &last) == ZARN_OK) return ZARN_OK;
            if (endsAllAttempts(last.status)) {
                stop = true;
                break;
            }
        }
    }
    dropLink(conn);

    zarn_status status = last.status;
    std::string text;
    char* fullUrl = nullptr;
    if (count >= 2 && (last.kind == FailKind::Link || last.kind == FailKind::Server)) {
        _zarnURL_getFullURL(urlAt(conn, last.urlIndex), &fullUrl);
        const char* errText = !last.text.empty() ? last.text.c_str() : zarnStatus_GetText(status);
        char buf[4096];
        _zarn_snprintf(buf, sizeof buf, "Failed to connect to any server at: %s [Error: %s: url that returned this status = %s]",
                       listText, errText, fullUrl != nullptr ? fullUrl : "NULL");
        text = buf;
    } else if (last.kind == FailKind::Watchdog) {
        if (count >= 2) {
            status = ZARN_SERVER_NOT_CONNECTED;
            char buf[4096];
            _zarn_snprintf(buf, sizeof buf, "Failed to connect to any server at: %s [Error: %s]", listText,
                           kConnWatchdogText);
            text = buf;
        } else {
            status = ZARN_EXCEPTION;
            text = kConnWatchdogText;
        }
    } else if (last.kind == FailKind::Prepare) {
        if (!last.sslFailed) status = ZARN_SERVER_NOT_CONNECTED;
        if (!last.text.empty()) text = last.text;
    } else if (last.kind == FailKind::Server) {
        text = last.text;
    }
    std::free(fullUrl);
    if (status == ZARN_OK) status = ZARN_SERVER_NOT_CONNECTED;
    if (text.empty()) text = zarnStatus_GetText(status);
    _zarnLocalErrorString_Clear();
    _zarnLocalErrorString_Write("_zarnConnection_create", "%s", text.c_str());
    return status;
}

// ---- record life cycle --------------------------------------------------------------------

// Release action of the handle: runs once, when the last use goes, with no lock held.
void freeConnection(void* obj) {
    std::unique_ptr<Connection> conn(static_cast<Connection*>(obj));
    if (conn->connectTimeoutThread != nullptr) {
        _zarnClientThread_interrupt(conn->connectTimeoutThread, nullptr, nullptr, ZARN_TRUE);
        _zarnClientThread_destroy(conn->connectTimeoutThread);
    }
    if (conn->link != nullptr) _zarnClientLink_destroy(conn->link);
    if (conn->serverLinkEventHandler != nullptr) _zarnLinkEventHandler_destroy(conn->serverLinkEventHandler);
    conn->pendingKicks.clear();
    conn->consumers.clear();
    conn->sessions.clear();
    _zarnUIntHash_Destroy(conn->dups_ok_sessions);
    _zarnUIntHash_Destroy(conn->subscriptions);
    _zarnUIntHash_Destroy(conn->connectionRequests);
    if (conn->tempDests != nullptr) {
        releaseTempDests(conn.get());
        _zarnStrHash_Destroy(conn->tempDests);
    }
    _zarnStream_destroy(conn->msgParser);
    _zarnStream_destroy(conn->wireParser);
    _zarnStream_destroy(conn->headerParser);
    if (conn->userName != nullptr) memFree(conn->userName);
    freeSecret(conn->password, static_cast<size_t>(conn->pwdLength));
    _zarnPropertyHash_destroy(conn->properties);
    destroyURLList(conn->urls);
    if (conn->clientID != nullptr) memFree(conn->clientID);
    _zarnProxyInfo_Destroy(conn->proxy);
    _zarnConnectionMetaData_destroy(conn->metaData);
    conn->sslParams.reset();
    if (conn->pk_password != nullptr) freeSecret(conn->pk_password, std::strlen(conn->pk_password));
    if (conn->connectTimeoutLock != nullptr) _zarnClientLock_destroy(conn->connectTimeoutLock);
    if (conn->reconnectWaitLock != nullptr) _zarnClientLock_destroy(conn->reconnectWaitLock);
}

// Allocates the record with its handle, tables, locks and parsers. *out gets the creator's use,
// raw: it becomes the handle's (see _zarnConnection_create).
zarn_status allocateConnection(Connection** out) {
    std::unique_ptr<Connection> conn;
    try {
        conn = std::make_unique<Connection>();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    _zarnObjectId_Init(&conn->obj, kConnectionKind, nullptr, freeConnection);
    // From here the record goes with its last use.
    ObjectRef<Connection> creator = ObjectRef<Connection>::adopt(conn.release(), false);
    Connection* c = creator.get();
    const bool sessionsMade = c->sessions.create(8);
    const bool consumersMade = c->consumers.create(16);
    c->dups_ok_sessions = _zarnUIntHash_Create(2);
    c->subscriptions = _zarnUIntHash_Create(2);
    c->connectionRequests = _zarnUIntHash_Create(4);
    c->tempDests = _zarnStrHash_Create(4);
    zarn_status s = ZARN_OK;
    if (!sessionsMade || !consumersMade || c->dups_ok_sessions == nullptr || c->subscriptions == nullptr ||
        c->connectionRequests == nullptr || c->tempDests == nullptr) {
        s = ZARN_NO_MEMORY;
    }
    if (s == ZARN_OK) s = _zarnStream_createParser(&c->msgParser, nullptr, 0);
    if (s == ZARN_OK) s = _zarnStream_createParser(&c->wireParser, nullptr, 0);
    if (s == ZARN_OK) s = _zarnStream_createParser(&c->headerParser, nullptr, 0);
    if (s == ZARN_OK) s = _zarnClientLock_create(&c->connectTimeoutLock, LockRank::kConnTimeout);
    if (s == ZARN_OK) s = _zarnClientLock_create(&c->reconnectWaitLock, LockRank::kConnReconnectWait);
    if (s == ZARN_OK) {
        s = _zarnLinkEventHandler_create(c, _serverLink_onEventDisconnected, _serverLink_onEventProcessMessage,
                                         _serverLink_onEventReconnect, _serverLink_getTerminatedText,
                                         _serverLink_retainConnection, _serverLink_releaseConnection,
                                         &c->serverLinkEventHandler);
        if (s == ZARN_OK) c->serverLinkEventHandler->onEventBatchEnd = _serverLink_onEventBatchEnd;
    }
    zarn_uint id = 0;
    if (s == ZARN_OK) s = _zarnObjectId_Set(c, &id);
    if (s != ZARN_OK) return s;
    *out = creator.release();
    return ZARN_OK;
}

// Unregisters a connection that never became the caller's and takes back its creator's use.
void discardConnection(Connection* conn) {
    _zarnObjectId_RemoveObject(conn);
    ObjectRef<Connection>::adopt(conn, false).reset();
}

// ---- inbound dispatch ---------------------------------------------------------------------

// Parses a received frame into a message owned by the caller.
zarn_status parseFrame(Connection* conn, const zarn_ubyte* bytes, Msg** msg, bool useConnParsers) {
    return _zarnMsg_CreateFromBytes(msg, bytes, useConnParsers ? conn->wireParser : nullptr,
                                    useConnParsers ? conn->headerParser : nullptr);
}

// Gives the message its link type and the session it names.
void attachSession(Connection* conn, ClientLink* link, Msg* msg) {
    msg->linkType = link != nullptr && link->type >= 0 ? link->type : 0;
    MutexGuard g(&conn->sessionsLock);
    // The message's use of the session is taken before the table lock goes.
    if (Session* session = conn->sessions.find(static_cast<zarn_uint>(msg->sessid)); session != nullptr) {
        _zarnMsg_setSession(msg, session);
    }
}

// Files the session to be woken at the reader's batch end (see _serverLink_onEventBatchEnd);
// false when it could not be filed, so the caller wakes it at once. Locks: processLock held.
bool deferKick(Connection* conn, Session* session) {
    for (const ObjectRef<Session>& pending : conn->pendingKicks) {
        if (pending.get() == session) return true;
    }
    ObjectRef<Session> use;
    if (ObjectRef<Session>::retain(session, &use) != ZARN_OK) return false;
    try {
        conn->pendingKicks.push_back(std::move(use));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Routes a data message to the consumers its list names. Thread: link reader (or a caller
// handing in a frame itself), processLock held. fromReader: posted by the link's reader, which
// wakes the sessions once it has handled every frame it holds, so a dispatcher takes a run of
// messages per wake-up instead of one.
zarn_status routeDataMessage(Connection* conn, ClientLink* link, const zarn_ubyte* bytes, zarn_int size,
                             bool fromReader) {
    DataSections sections;
    zarn_status s = scanDataSections(bytes, size, &sections);
    if (s != ZARN_OK) return s;
    const zarn_long sequence = sections.sequence;

    Msg* msg = nullptr;
    s = parseFrame(conn, bytes, &msg, true);
    if (s != ZARN_OK) return s;
    const char* msgId = msg->JMSMessageID != nullptr ? msg->JMSMessageID : kNotSet;
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "received msg from daemon conn=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(conn->connid.load()), static_cast<unsigned long long>(sequence), msgId);
    }
    if (sections.consumerList == nullptr) {
        // The server always names the consumers; a message without them cannot be delivered.
        const zarn_short target = tracing(conn) ? conn->traceTarget.load() : static_cast<zarn_short>(2);
        _qenClientTrace(target, "dropped msg without consumer list conn=%lld seqid=%llu msgid=%s",
                        static_cast<long long>(conn->connid.load()), static_cast<unsigned long long>(sequence), msgId);
        _zarnMsg_destroy(msg);
        return ZARN_OK;
    }
    attachSession(conn, link, msg);

    // The live, open consumers named, in list order, each with one use and its session. Without
    // a session table no consumer was ever entered.
    struct Target {
        ObjectRef<MsgConsumer> consumer;
        Session* session;  // kept alive by the consumer's own use of it
    };
    const SessionOps* ops = conn->sessionOps.load(std::memory_order_acquire);
    // Nearly every message goes to one consumer: its target is kept without an allocation.
    Target first{};
    std::vector<Target> more;
    size_t count = 0;
    ConsumerIdReader ids(sections);
    for (zarn_long id = 0; ops != nullptr && ids.next(&id);) {
        ObjectRef<MsgConsumer> consumer;
        if (_zarnConnection_getConsumer(conn, id, &consumer) != ZARN_OK) continue;
        if (ops->consumerClosed(consumer.get())) continue;
        Session* session = ops->consumerSession(consumer.get());
        if (count == 0) {
            first = Target{std::move(consumer), session};
        } else {
            more.push_back(Target{std::move(consumer), session});
        }
        ++count;
    }
    s = ZARN_OK;
    for (size_t i = 0; i < count; ++i) {
        // Each consumer's use goes at the end of its own round.
        const Target target = std::move(i == 0 ? first : more[i - 1]);
        Msg* toPost = msg;
        if (i + 1 < count && s == ZARN_OK) {
            // Every consumer but the last gets its own copy, read again from the same frame.
            s = parseFrame(conn, bytes, &toPost, false);
            if (s == ZARN_OK) attachSession(conn, link, toPost);
        }
        if (s == ZARN_OK) {
            const bool later = fromReader && deferKick(conn, target.session);
            ops->postMessage(target.session, target.consumer.get(), toPost, !later);
            if (toPost != msg) _zarnMsg_destroy(toPost);
        }
    }
    _zarnMsg_destroy(msg);
    return s;
}

// A reply: handed to the waiting request. Thread: link reader, processLock held.
zarn_status dispatchReply(Connection* conn, ClientLink* link, zarn_int type, const zarn_ubyte* bytes,
                          zarn_int size) {
    if (size < kFrameHeaderSize + 5) return ZARN_MSG_EOF;
    const zarn_int id = static_cast<zarn_int>(readBE32(bytes + kFrameHeaderSize + 1));
    Msg* reply = nullptr;
    if (type == typeCode(MsgType::kResponseOk) && size == kFrameHeaderSize + 5 &&
        _zarn_getZarnx().response_ok != nullptr) {
        reply = static_cast<Msg*>(_zarn_getZarnx().response_ok);
    } else {
        const zarn_status s = parseFrame(conn, bytes, &reply, true);
        if (s != ZARN_OK) return s;
    }
    if (id >= 1) _zarnClientLink_processResponse(link, reply, id);
    // The shared reply was lent, not taken: only a parsed one is this call's to drop.
    if (reply != static_cast<Msg*>(_zarn_getZarnx().response_ok)) _zarnMsg_destroy(reply);
    return ZARN_OK;
}

zarn_status dispatchAsyncCommand(Connection* conn, ClientLink* link, const zarn_ubyte* bytes) {
    Msg* cmd = nullptr;
    const zarn_status s = parseFrame(conn, bytes, &cmd, true);
    if (s != ZARN_OK) {
        std::fputs("_ASYNC_CLIENT_CMD_, Invalid message!\n", stderr);
        return s;
    }
    zarn_short ctrc = 0;
    if (getShort(cmd, "ctrc", &ctrc) == ZARN_OK && !conn->noTrace) {
        conn->traceTarget.store(ctrc);
        _zarnClientLink_setTraceTarget(link, ctrc);
    }
    zarn_long serverTime = 0;
    if (getLong(cmd, "svrutc", &serverTime) == ZARN_OK) setUTCoffsetFromServer(conn, serverTime);
    _zarnMsg_destroy(cmd);
    return ZARN_OK;
}

// ---- start and stop -----------------------------------------------------------------------

// Reply callback of _START_CONNECTION_: any reply marks the connection started.
// Thread: link reader (the request's lock held).
void startCallback(void* owner, Msg*, void*) { static_cast<Connection*>(owner)->started.store(true); }

// The sessions, each with one use for the caller (none when the snapshot cannot be had), and
// the table that reaches them.
struct SessionSnapshot {
    std::vector<ObjectRef<Session>> sessions;
    const SessionOps* ops = nullptr;
};

SessionSnapshot sessionSnapshot(Connection* conn) {
    SessionSnapshot out;
    if (_zarnConnection_getAllSessions(conn, &out.sessions) != ZARN_OK) out.sessions.clear();
    out.ops = conn->sessionOps.load(std::memory_order_acquire);
    if (out.ops == nullptr) out.sessions.clear();  // none can have been entered
    return out;
}

// Sends a blocking connection-level request and turns its reply into a status.
zarn_status connectionRequest(Connection* conn, const char* func, MsgType type, zarn_int priority,
                              zarn_int id, bool resend, ResponseCallback callback) {
    ObjectRef<ClientLink> link;
    zarn_status s = _zarnConnection_getLink(conn, &link);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(func, "%s", _zarnConnection_getTerminatedText(conn));
        return ZARN_ILLEGAL_STATE;
    }
    Msg* request = nullptr;
    s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(type), id, priority);
    if (s == ZARN_OK) {
        Msg* reply = nullptr;
        s = _zarnClientLink_sendRequestEx(link.get(), request, nullptr, id, kWaitForever, callback, nullptr,
                                          resend ? ZARN_TRUE : ZARN_FALSE, ZARN_TRUE, nullptr, nullptr,
                                          nullptr, &reply);
        if (s == ZARN_OK && (reply == nullptr || reply->type != typeCode(MsgType::kResponseOk))) {
            s = replyFailure(func, reply, false);
        } else if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(func);
        }
        destroyMsg(reply);
        _zarnMsg_destroy(request);
    }
    return s;
}

}  // namespace

// ===========================================================================================
// Internal operations
// ===========================================================================================

zarn_long _zarnConnection_computeUTCoffset(zarn_long serverTime, zarn_long localTime) {
    const zarn_long offset = _zarn_SaturatingSub(serverTime, localTime);
    if (offset <= kUTCOffsetTolerance && offset >= -kUTCOffsetTolerance) return 0;
    return offset;
}

zarn_long _zarnConnection_getUTCoffset(Connection* conn) {
    if (conn == nullptr) return 0;
    MutexGuard g(&conn->UTCoffsetLock);
    return conn->UTCoffset;
}

const char* _zarnConnection_getTypeStr(const Connection* conn) {
    if (conn == nullptr) return "";
    switch (conn->type) {
        case ZARN_QUEUE_CONNECTION: return "Queue";
        case ZARN_TOPIC_CONNECTION: return "Topic";
        case ZARN_XA_CONNECTION: return "XA";
        case ZARN_XA_QUEUE_CONNECTION: return "XAQueue";
        case ZARN_XA_TOPIC_CONNECTION: return "XATopic";
        default: return "";
    }
}

zarn_int _zarnConnection_getProtocolVersion(Connection* conn) {
    ObjectRef<ClientLink> link;
    if (conn == nullptr || _zarnConnection_getLink(conn, &link) != ZARN_OK) return -1;
    return link->protocolVersion;
}

const char* _zarnConnection_getTerminatedText(Connection* conn) {
    if (conn == nullptr) return kConnTerminatedText;
    {
        // Set at most once (a server's refusal on reconnection), so the text stays put.
        MutexGuard g(&conn->lock);
        if (!conn->closedReasonString.empty()) return conn->closedReasonString.c_str();
    }
    switch (conn->closedReason.load()) {
        case ZARN_CLOSED_USER: return kConnTerminatedByUserText;
        case ZARN_CLOSED_TIMEOUT: return kConnTerminatedHeartbeatText;
        default: return kConnTerminatedText;
    }
}

zarn_status _zarnConnection_getLink(Connection* conn, ObjectRef<ClientLink>* link) {
    if (conn == nullptr || link == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&conn->linkLock);
    if (conn->link == nullptr) return ZARN_SERVER_NOT_CONNECTED;
    return ObjectRef<ClientLink>::retain(conn->link, link);
}

// ---- creation ------------------------------------------------------------------------------

zarn_status _zarnConnection_startConnectTimeoutThread(Connection* conn, zarn_int timeout) {
    if (conn == nullptr || timeout <= 0) return ZARN_INVALID_ARG;
    // One watchdog at a time.
    if (conn->connectTimeoutThread != nullptr) _zarnConnection_notifyConnectTimeoutThread(conn, ZARN_TRUE, ZARN_FALSE);
    _zarnClientLock_lock(conn->connectTimeoutLock);
    conn->attemptInfo = ConnAttemptInfo{};
    conn->attemptInfo.timeout = timeout;
    _zarnClientLock_unlock(conn->connectTimeoutLock);
    ClientThread* t = nullptr;
    zarn_status s = _zarnClientThread_create(&t, watchdogWork, conn, ZARN_FALSE, 0);
    if (s == ZARN_OK) s = _zarnClientThread_setName(t, kWatchdogThreadName);
    if (s == ZARN_OK) s = _zarnClientThread_start(t);
    if (s != ZARN_OK) {
        if (t != nullptr) {
            _zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE);
            _zarnClientThread_destroy(t);
        }
        _zarnLocalErrorString_Write("_zarnConnection_startConnectTimeoutThread", "%s", zarnStatus_GetText(s));
        return s;
    }
    conn->connectTimeoutThread = t;
    return ZARN_OK;
}

zarn_status _zarnConnection_notifyConnectTimeoutThread(Connection* conn, zarn_bool ignoreFailure,
                                                       zarn_bool connected) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    ClientThread* t = conn->connectTimeoutThread;
    if (t == nullptr) return ZARN_OK;
    _zarnClientLock_lock(conn->connectTimeoutLock);
    ConnAttemptInfo& info = conn->attemptInfo;
    info.ignoreFailure = ignoreFailure != ZARN_FALSE;
    if (connected != ZARN_FALSE) info.connectComplete = true;
    info.stopped = true;
    if (connected == ZARN_FALSE) info.exceptionCausedByTimeoutThread = ZARN_OK;
    if (info.waiting) _zarnClientLock_notify(conn->connectTimeoutLock);
    _zarnClientLock_unlock(conn->connectTimeoutLock);
    _zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE);
    _zarnClientThread_destroy(t);
    conn->connectTimeoutThread = nullptr;
    return ZARN_OK;
}

zarn_status _zarnConnection_doInitMsg(Connection* conn, zarn_bool firstConnect, Stream* txok, Stream* qcstate,
                                      Msg** reply) {
    if (conn == nullptr || reply == nullptr) return ZARN_INVALID_ARG;
    std::string failText;
    return doInitMsgEx(conn, firstConnect != ZARN_FALSE, txok, qcstate, reply, &failText);
}

zarn_status _zarnConnection_create(Connection** connection, CFImpl* factory, const char* urls,
                                   const char* clientId, const char* userName, const char* password,
                                   PropertyHash* properties, zarn_int type, SSLParams* sslParams,
                                   const char* pk_password) {
    constexpr const char* kFunc = "_zarnConnection_create";
    if (connection == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    if (initConnectionList() != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Connection initialization failed.");
        return ZARN_NOT_INITIALIZED;
    }
    // Temporary destinations are deleted on the server through their connection.
    _zarnTempDestination_setDestroyHook(_zarnConnection_destroyTempDest);
    Connection* conn = nullptr;
    zarn_status s = allocateConnection(&conn);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        return s;
    }
    auto fail = [&](zarn_status status, const char* text) {
        _zarnLocalErrorString_Write(kFunc, "%s", text != nullptr ? text : zarnStatus_GetText(status));
        discardConnection(conn);
        return status;
    };

    ConnectSettings settings;
    readConnectSettings(properties, &settings);
    conn->connect_attempt_count = settings.connect_attempt_count;
    conn->connect_attempt_delay = settings.connect_attempt_delay;
    conn->connectAttemptTimeout = settings.connectAttemptTimeout;
    conn->reconnect_attempt_count = settings.reconnect_attempt_count;
    conn->reconnect_attempt_delay = settings.reconnect_attempt_delay;
    conn->reconnectAttemptTimeout = settings.reconnectAttemptTimeout;
    conn->type = type;

    // The factory's settings: the caller's, or a default one for this call only.
    CFImpl* cf = factory;
    std::unique_ptr<CFImpl, void (*)(CFImpl*)> ownCf(nullptr, _zarnCFImpl_destroy);
    if (cf == nullptr) {
        s = _zarnCFImpl_create(&cf, urls, clientId, properties);
        if (s != ZARN_OK) return fail(s, nullptr);
        ownCf.reset(cf);
    }
    conn->isAdmin = _zarnCFImpl_isAdmin(cf) != ZARN_FALSE;
    s = _zarnPropertyHash_clone(&conn->properties, properties);
    if (s != ZARN_OK) return fail(s, nullptr);

    resolveFactoryCredentials(properties, &userName, &password);

    const char* factoryClientId = nullptr;
    _zarnCFImpl_getClientID(cf, &factoryClientId);
    const char* cid = factoryClientId != nullptr ? (factoryClientId[0] != '\0' ? factoryClientId : nullptr)
                                                 : (clientId != nullptr && clientId[0] != '\0' ? clientId : nullptr);
    if (cid != nullptr) {
        conn->clientID = memStrdup(cid);
        if (conn->clientID == nullptr) return fail(ZARN_NO_MEMORY, nullptr);
    }
    conn->canChangeID = cid == nullptr;

    // The server list.
    const char* listText = urls;
    if (listText != nullptr && std::strncmp(listText, kAdminUrlPrefix, std::strlen(kAdminUrlPrefix)) == 0) {
        conn->isAdmin = true;
        listText += std::strlen(kAdminUrlPrefix);
    }
    if (listText != nullptr && listText[0] == '\0') return fail(ZARN_INVALID_NAME, nullptr);
    s = _zarnURL_parseMultiple(listText, &conn->urls);
    if (s == ZARN_INVALID_NAME) s = _zarnURL_parseMultiple(kDefaultServerUrl, &conn->urls);
    if (s != ZARN_OK) return fail(s, nullptr);
    if (listText == nullptr) listText = kDefaultServerUrl;
    for (zarn_int i = 1; i < urlCount(conn); ++i) {
        if (_zarnURL_getProtocol(urlAt(conn, i)) != _zarnURL_getProtocol(urlAt(conn, 0))) {
            return fail(ZARN_INVALID_PROTOCOL,
                        "Illegal to use different protocols when multiple URLs are specified.");
        }
    }

    // Credentials: the plain password is mangled at once and never kept.
    if (userName != nullptr) {
        conn->userName = memStrdup(userName);
        if (conn->userName == nullptr) return fail(ZARN_NO_MEMORY, nullptr);
    }
    if (password != nullptr) {
        auto* buf = static_cast<unsigned char*>(memAlloc(kMaxMangledPasswordSize));
        if (buf == nullptr) return fail(ZARN_NO_MEMORY, nullptr);
        size_t len = 0;
        s = _zarn_ManglePassword(password, buf, kMaxMangledPasswordSize, &len);
        if (s != ZARN_OK) {
            freeSecret(buf, kMaxMangledPasswordSize);
            return fail(s, s == ZARN_INSUFFICIENT_BUFFER ? kPasswordTooLongText : nullptr);
        }
        conn->password = buf;
        conn->pwdLength = static_cast<zarn_int>(len);
    }
    ProxyInfo* proxy = nullptr;
    _zarnCFImpl_getProxy(cf, &proxy);
    s = _zarnProxyInfo_Dup(proxy, &conn->proxy);
    if (s != ZARN_OK) return fail(s, nullptr);
    if (sslParams != nullptr) {
        s = ObjectRef<SSLParams>::retain(sslParams, &conn->sslParams);
        if (s != ZARN_OK) return fail(s, nullptr);
    }
    if (pk_password != nullptr) {
        conn->pk_password = memStrdup(pk_password);
        if (conn->pk_password == nullptr) return fail(ZARN_NO_MEMORY, nullptr);
    }
    s = _zarnConnectionMetaData_create(&conn->metaData, _zarnObjectId_GetId(conn), nullptr, 0, 0);
    if (s != ZARN_OK) return fail(s, nullptr);
    conn->clear.store(true);

    s = connectAttempts(conn, listText);
    if (s != ZARN_OK) {
        discardConnection(conn);
        return s;
    }
    *connection = conn;
    return ZARN_OK;
}

zarn_status _zarnConnection_CreateWithFactory(zarnConnection* handle, const char* urls, const char* clientId,
                                              const char* userName, const char* password, CFImpl* factory,
                                              PropertyHash* properties, zarn_int type, SSLParams* sslParams,
                                              const char* pk_password) {
    constexpr const char* kFunc = "_zarnConnection_CreateWithFactory";
    if (handle == nullptr) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    zarn_status s = _zarn_Allocate();
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        return s;
    }
    Connection* conn = nullptr;
    s = _zarnConnection_create(&conn, factory, urls, clientId, userName, password, properties, type, sslParams,
                               pk_password);
    if (s != ZARN_OK) {
        if (endsAllAttempts(s)) {
            _zarnLocalErrorStack_Add(kFunc);
        } else {
            _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        }
        return s;
    }
    *handle = _zarnObjectId_GetId(conn);
    return ZARN_OK;
}

zarn_status _zarnConnection_CreateWithDefaultFactory(zarnConnection* connection, const char* url,
                                                     const char* clientId, const char* userName,
                                                     const char* password, zarn_int type,
                                                     SSLParams* sslParams, const char* pk_password,
                                                     zarn_bool fromSSLCreate) {
    constexpr const char* kFunc = "_zarnConnection_CreateUsingDefaultFactory";
    ConnectionFactory* factory = nullptr;
    zarn_status s = _zarnConnectionFactory_Create(&factory, url, clientId, nullptr);
    if (s != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
        return s;
    }
    if (type < ZARN_QUEUE_CONNECTION || type > ZARN_XA_TOPIC_CONNECTION) type = ZARN_GENERIC_CONNECTION;
    if (type != ZARN_GENERIC_CONNECTION) s = _zarnConnectionFactory_SetType(factory, type);
    if (s == ZARN_OK) {
        s = _zarnConnectionFactory_CreateConnection(factory, connection, userName, password, sslParams,
                                                    pk_password, fromSSLCreate);
    }
    _zarnConnectionFactory_free(factory);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(kFunc);
    return s;
}

zarn_status _zarnConnection_getFactoryView(zarnConnection handle, ConnectionFactoryView* view) {
    if (view == nullptr) return ZARN_INVALID_ARG;
    ObjectRef<Connection> ref;
    if (ObjectRef<Connection>::acquire(handle, kConnectionKind, false, &ref) != ZARN_OK) return ZARN_INVALID_ARG;
    Connection* conn = ref.get();
    view->urlCount = urlCount(conn) > 0 ? urlCount(conn) : 1;
    view->serverMajor = conn->server_version_major;
    view->metricConnections = conn->metric_connections;
    view->metricByteRate = conn->metric_byte_rate;
    view->traceTarget = conn->traceTarget.load();
    view->connid = conn->connid.load();
    view->type = conn->type;
    view->utcOffset = _zarnConnection_getUTCoffset(conn);
    URL* url = urlAt(conn, conn->urlIndex.load());
    view->tlsLink = url != nullptr && _zarnURL_getProtocol(url) == kProtocolSsl;
    if (conn->userName != nullptr) view->userName = std::string(conn->userName);
    if (std::string active = activeUrlText(conn); !active.empty()) view->activeUrl = std::move(active);
    return ZARN_OK;
}

// ---- runtime -------------------------------------------------------------------------------

zarn_status _zarnConnection_start(Connection* conn) {
    constexpr const char* kFunc = "_zarnConnection_Start";
    if (conn == nullptr) return ZARN_INVALID_ARG;
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "%sConnection Start conn=%lld", _zarnConnection_getTypeStr(conn),
                        static_cast<long long>(conn->connid.load()));
    }
    if (conn->started.load() && !conn->closed.load() && !conn->closing.load()) return ZARN_OK;
    zarn_int id = 0;
    zarn_status s = enterStartStopRequest(conn, kFunc, &id);
    if (s != ZARN_OK) return s;
    {
        MutexGuard g(&conn->lock);
        if (conn->closed.load()) {
            leaveConnectionRequest(conn, id);
            _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
            return ZARN_ILLEGAL_STATE;
        }
        if (conn->started.load()) {
            leaveConnectionRequest(conn, id);
            return ZARN_OK;
        }
        conn->clear.store(false);
    }
    // The lock is not held while the reply is awaited: a close from another thread must be able
    // to end the wait.
    s = connectionRequest(conn, kFunc, MsgType::kStartConnection, 8, id, true, startCallback);
    if (s == ZARN_OK) {
        SessionSnapshot snapshot = sessionSnapshot(conn);
        for (ObjectRef<Session>& session : snapshot.sessions) {
            snapshot.ops->start(session.get());
            session.reset();
        }
    }
    leaveConnectionRequest(conn, id);
    return s;
}

zarn_status _zarnConnection_stop(Connection* conn) {
    constexpr const char* kFunc = "_zarnConnection_Stop";
    if (conn == nullptr) return ZARN_INVALID_ARG;
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "%sConnection Stop conn=%lld", _zarnConnection_getTypeStr(conn),
                        static_cast<long long>(conn->connid.load()));
    }
    zarn_int id = 0;
    zarn_status s = enterStartStopRequest(conn, kFunc, &id);
    if (s != ZARN_OK) return s;
    {
        MutexGuard g(&conn->lock);
        if (conn->closed.load()) {
            leaveConnectionRequest(conn, id);
            _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
            return ZARN_ILLEGAL_STATE;
        }
        if (!conn->started.load()) {
            leaveConnectionRequest(conn, id);
            return ZARN_OK;
        }
        conn->stopping = true;
    }
    s = connectionRequest(conn, kFunc, MsgType::kStopConnection, 0, id, true, nullptr);
    if (s == ZARN_OK) {
        conn->started.store(false);
        SessionSnapshot snapshot = sessionSnapshot(conn);
        for (ObjectRef<Session>& session : snapshot.sessions) {
            snapshot.ops->stop(session.get());
            session.reset();
        }
    }
    {
        MutexGuard g(&conn->lock);
        conn->stopping = false;
    }
    leaveConnectionRequest(conn, id);
    return s;
}

zarn_status _zarnConnection_close(Connection* conn, zarn_bool disconnected, zarn_bool isObjectLocked) {
    constexpr const char* kFunc = "_zarnConnection_close";
    if (conn == nullptr) return ZARN_INVALID_ARG;
    const bool lost = disconnected != ZARN_FALSE;
    if (!lost && tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "%sConnection Close conn=%lld", _zarnConnection_getTypeStr(conn),
                        static_cast<long long>(conn->connid.load()));
    }
    // The caller's use may be the last; this call keeps the record until it is done.
    ObjectRef<Connection> keep;
    if (ObjectRef<Connection>::retain(conn, &keep) != ZARN_OK) return ZARN_INVALID_ARG;
    zarn_status result = ZARN_OK;
    {
        MutexGuard g(&conn->lock);
        if (conn->closed.load()) return ZARN_OK;
        conn->closed.store(true);
        conn->clear.store(false);
        if (!lost) conn->closedReason.store(ZARN_CLOSED_USER);
    }
    ObjectRef<ClientLink> link;
    _zarnConnection_getLink(conn, &link);
    if (lost && link) _zarnClientLink_pushRequests(link.get(), kResponseClosed);

    SessionSnapshot snapshot = sessionSnapshot(conn);
    conn->started.store(false);
    if (isObjectLocked != ZARN_FALSE) _zarnObjectId_Unlock(conn);
    // A reconnection under way gives up: its pause ends now, and an attempt in progress loses its
    // socket. Until it has, the requests below wait for the link's sendLock; with the switch
    // abandoned there is no server left to tell, so their failures do not count.
    const bool abandonsSwitch = !lost && link && _zarnClientLink_isReconnecting(link.get()) != ZARN_FALSE;
    if (!lost) wakeReconnectPause(conn);
    if (abandonsSwitch) _zarnClientLink_closeSocket(link.get());
    for (ObjectRef<Session>& session : snapshot.sessions) {
        const zarn_status s = snapshot.ops->closeForConnection(session.get(), lost);
        if (s != ZARN_OK && !abandonsSwitch) result = s;
        session.reset();
    }
    // What the sessions left in the tables (a lost connection keeps them) goes now, each batch
    // after its lock.
    std::vector<ObjectRef<MsgConsumer>> consumersLeft;
    {
        MutexGuard g(&conn->consumersLock);
        consumersLeft = conn->consumers.takeAll();
    }
    consumersLeft.clear();
    std::vector<ObjectRef<Session>> sessionsLeft;
    {
        MutexGuard g(&conn->sessionsLock);
        sessionsLeft = conn->sessions.takeAll();
        clearWithoutUses(conn->dups_ok_sessions);
    }
    sessionsLeft.clear();
    releaseTempDests(conn);

    if (!lost && link) {
        zarn_int id = 0;
        if (enterConnectionRequest(conn, &id) == ZARN_OK) {
            _zarnClientLink_setClosing(link.get(), ZARN_TRUE);
            const zarn_status s =
                connectionRequest(conn, kFunc, MsgType::kDestroyConnection, 9, id, false, nullptr);
            if (s != ZARN_OK && !abandonsSwitch) result = s;
            leaveConnectionRequest(conn, id);
        }
        _zarnClientLink_disconnect(link.get());
        _zarnClientLink_pushRequests(link.get(), kResponseClosed);
    }
    // Given back before the link is destroyed below.
    link.reset();

    bool found = false;
    if (removeLiveConnection(conn, &found) && found) stopProcessThreads();

    conn->started.store(false);
    dropLink(conn);
    if (isObjectLocked != ZARN_FALSE) _zarnObjectId_Lock(conn);
    return result;
}

zarn_status _invokeOnExceptionCallback(Connection* conn, zarn_status status) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    zarnExceptionCallback listener = nullptr;
    void* closure = nullptr;
    {
        MutexGuard g(&conn->lock);
        listener = conn->exceptionListener;
        closure = conn->exceptionListenerClosure;
    }
    if (listener == nullptr) return ZARN_OK;
    const long long connid = conn->connid.load();
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "before exception callback conn=%lld status=%s", connid,
                        statusWord(status));
    }
    listener(_zarnObjectId_GetId(conn), status, closure);
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "after exception callback conn=%lld status=%s", connid,
                        statusWord(status));
    }
    return ZARN_OK;
}

zarn_status _zarnConnection_createChecker(Connection* conn) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    if (conn->serverHeartbeatClient.load() < 1 || conn->clientTimeoutServer.load() < 1) return ZARN_OK;
    ProcessState& ps = state();
    std::scoped_lock lk(ps.checkerLock);
    if (ps.checker != nullptr) return ZARN_OK;
    const zarn_status s = startPeriodicThread(&ps.checker, checkerWork, 1.0, kCheckerThreadName);
    if (s != ZARN_OK) _zarnLocalErrorString_Write("_zarnConnection_createChecker", "%s", zarnStatus_GetText(s));
    return s;
}

bool _zarnConnection_isCheckerRunning() {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.checkerLock);
    return ps.checker != nullptr;
}

namespace {

zarn_status processFrame(Connection* conn, ClientLink* link, const zarn_ubyte* bytes, zarn_int size,
                         bool fromReader) {
    constexpr const char* kFunc = "_zarnConnection_processMessage";
    if (conn == nullptr || link == nullptr || bytes == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&conn->processLock);
    if (size <= kFrameHeaderSize) {
        _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(ZARN_MSG_EOF));
        return ZARN_MSG_EOF;
    }
    const zarn_int type = bytes[kFrameHeaderSize];
    zarn_status s = ZARN_OK;
    switch (static_cast<MsgType>(type)) {
        case MsgType::kBytesMsg:
        case MsgType::kStreamMsg:
        case MsgType::kTextMsg:
        case MsgType::kObjectMsg:
        case MsgType::kMapMsg:
        case MsgType::kDataMsg:
            s = routeDataMessage(conn, link, bytes, size, fromReader);
            break;
        case MsgType::kResponseOk:
        case MsgType::kResponseErr:
            s = dispatchReply(conn, link, type, bytes, size);
            break;
        case MsgType::kFlowRequest:
            s = _zarnClientLink_sendFlowResponse(link);
            break;
        case MsgType::kAsyncClientCmd:
            s = dispatchAsyncCommand(conn, link, bytes);
            break;
        case MsgType::kSslRenegotiatePrerequest:
        case MsgType::kFtInfo:
        case MsgType::kMdaemonStats:
        case MsgType::kMulticastDaemonStatus:
        default:
            break;
    }
    if (s != ZARN_OK) _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
    return s;
}

}  // namespace

zarn_status _zarnConnection_processMessage(Connection* conn, ClientLink* link, const zarn_ubyte* bytes,
                                           zarn_int size) {
    return processFrame(conn, link, bytes, size, false);
}

namespace {

// Runs on the reader once the server is gone for good, before the sessions close: what the server
// sent before it went is still handed to the listeners, so nothing that arrived is lost with the
// connection (the reader may have held back for this backlog, so it can be large). Only on a
// started connection, and only while the backlog shrinks: when no message is taken for
// kLossDrainQuiet (a listener that is stuck, a consumer the application never reads), the rest
// goes with the close. Requests were ended before, so a listener that sends one is not held up.
// Locks: none held; the backlog is counted as in holdBackForBacklog.
void deliverBacklogBeforeLoss(Connection* conn) {
    if (!conn->started.load()) return;
    const SessionSnapshot snapshot = sessionSnapshot(conn);
    const auto backlog = [&] {
        zarn_ulong total = 0;
        for (const ObjectRef<Session>& session : snapshot.sessions) total += snapshot.ops->backlog(session.get());
        return total;
    };
    zarn_ulong left = backlog();
    zarn_long lastProgress = _zarn_GetCurrentTimeMilliseconds();
    while (left > 0 && !conn->closed.load()) {
        _zarn_Sleep(kReaderThrottleRound);
        const zarn_ulong now = backlog();
        const zarn_long time = _zarn_GetCurrentTimeMilliseconds();
        if (now < left) {
            lastProgress = time;
        } else if (time - lastProgress >= kLossDrainQuiet) {
            break;
        }
        left = now;
    }
}

}  // namespace

zarn_status _zarnConnection_onDisconnected(Connection* conn, zarn_status status) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    // The record outlives the close and the listener call.
    ObjectRef<Connection> keep;
    if (ObjectRef<Connection>::retain(conn, &keep) != ZARN_OK) return ZARN_INVALID_ARG;
    markClosingAndEndConnectionRequests(conn);
    deliverBacklogBeforeLoss(conn);
    _zarnConnection_close(conn, ZARN_TRUE, ZARN_FALSE);
    bool hasListener = false;
    {
        MutexGuard g(&conn->lock);
        hasListener = conn->exceptionListener != nullptr;
    }
    // A loss that races with the application's own close is not reported: the application
    // already let the connection go.
    if (conn->closedReason.load() == ZARN_CLOSED_USER) hasListener = false;
    if (hasListener) {
        if (conn->timedout.load()) {
            _zarnLocalErrorString_Clear();
            _zarnLocalErrorString_Write("_zarnConnection_onDisconnected", "%s",
                                        _zarnConnection_getTerminatedText(conn));
        }
        _invokeOnExceptionCallback(conn, status);
    }
    return ZARN_OK;
}

// ---- fault-tolerant reconnection -----------------------------------------------------------

namespace {

constexpr const char* kReconnectFunc = "_zarnConnection_reconnect";
constexpr zarn_int kReconnectStreamSize = 256;

bool reportFTEvents() { return zarn_GetExceptionOnFTEvents() != ZARN_FALSE; }
bool reportFTSwitch() { return reportFTEvents() || zarn_getExceptionOnFTSwitch() != ZARN_FALSE; }

// The pause before an attempt; false when the application closed the connection meanwhile (its
// close wakes the wait). Locks: reconnectWaitLock.
bool pauseBeforeAttempt(Connection* conn, zarn_long milliseconds) {
    ClientLock* l = conn->reconnectWaitLock;
    const zarn_long deadline = _zarn_GetCurrentTimeMilliseconds() + milliseconds;
    _zarnClientLock_lock(l);
    while (!conn->closed.load()) {
        const zarn_long left = deadline - _zarn_GetCurrentTimeMilliseconds();
        if (left <= 0) break;
        _zarnClientLock_waitTimeout(l, static_cast<zarn_double>(left) / 1000.0);
    }
    _zarnClientLock_unlock(l);
    return !conn->closed.load();
}

struct StreamDeleter {
    void operator()(Stream* s) const { _zarnStream_destroy(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

// The re-initialisation's "txok" (null while no session qualifies) and "qcstate", written by the
// sessions, whose queued messages go with the switch.
zarn_status buildReconnectStreams(Connection* conn, StreamPtr* txok, StreamPtr* qcstate) {
    Stream* raw = nullptr;
    zarn_status s = _zarnStream_create(&raw, kReconnectStreamSize);
    if (s != ZARN_OK) return s;
    qcstate->reset(raw);
    SessionSnapshot snapshot = sessionSnapshot(conn);
    for (ObjectRef<Session>& session : snapshot.sessions) {
        const zarn_long idle = snapshot.ops->idleTransactionId(session.get());
        if (idle != 0) {
            if (!*txok) {
                s = _zarnStream_create(&raw, kReconnectStreamSize);
                if (s != ZARN_OK) return s;
                txok->reset(raw);
            }
            s = _zarnStream_writeVarLong(txok->get(), idle);
            if (s != ZARN_OK) return s;
        }
        s = snapshot.ops->onFTSwitch(session.get(), qcstate->get());
        if (s != ZARN_OK) return s;
    }
    return ZARN_OK;
}

enum class AttemptOutcome { kResumed, kNext, kRefused };

// One server of the walk: the link connected to it and the re-initialisation sent. A refusal
// with a "cause" keeps the cause as the connection's terminated text.
AttemptOutcome resumeOn(Connection* conn, ClientLink* link, zarn_int index, Stream* txok, Stream* qcstate) {
    bool watchdog = false;
    if (conn->reconnectAttemptTimeout > 0) {
        if (_zarnConnection_startConnectTimeoutThread(conn, conn->reconnectAttemptTimeout) != ZARN_OK)
            return AttemptOutcome::kNext;
        watchdog = true;
    }
    const auto next = [&] {
        if (watchdog) stopWatchdog(conn, false, false);
        _zarnClientLink_disconnect(link);
        return AttemptOutcome::kNext;
    };
    _zarnClientLink_setConnectAttemptTimeout(link, conn->reconnectAttemptTimeout);
    if (_zarnClientLink_reconnect(link, urlAt(conn, index)) != ZARN_OK) return next();
    Msg* raw = nullptr;
    std::string failText;
    const zarn_status s = doInitMsgEx(conn, false, txok, qcstate, &raw, &failText);
    std::unique_ptr<Msg, void (*)(Msg*)> reply(raw, destroyMsg);
    if (s != ZARN_OK || reply == nullptr) return next();
    if (reply->type != typeCode(MsgType::kResponseOk)) {
        const char* cause = nullptr;
        if (getString(reply.get(), "cause", &cause) != ZARN_OK || cause == nullptr) return next();
        {
            MutexGuard g(&conn->lock);
            if (conn->closedReasonString.empty()) conn->closedReasonString = cause;
        }
        _zarnLocalErrorString_Write(kReconnectFunc, "%s", cause);
        if (watchdog) stopWatchdog(conn, false, false);
        return AttemptOutcome::kRefused;
    }
    // A watchdog that fired just before the reply came has closed the new socket already.
    if (watchdog && stopWatchdog(conn, true, false)) {
        _zarnClientLink_disconnect(link);
        return AttemptOutcome::kNext;
    }
    return AttemptOutcome::kResumed;
}

// What follows an accepted re-initialisation: pings, the listener, the requests the lost server
// never answered, the checker, the sessions' pending consumer closes.
void afterResume(Connection* conn, ClientLink* link) {
    _zarnClientLink_setPing(link, conn->pingInterval.load());
    // A loss the checker caused is behind us: a later one must not report missing heart-beats.
    conn->timedout.store(false);
    zarn_int reason = ZARN_CLOSED_TIMEOUT;
    conn->closedReason.compare_exchange_strong(reason, 0);
    if (reportFTSwitch()) _invokeOnExceptionCallback(conn, ZARN_SERVER_RECONNECTED);
    _zarnClientLink_pushRequests(link, kResponseFtSwitch);
    _zarnConnection_createChecker(conn);
    SessionSnapshot snapshot = sessionSnapshot(conn);
    for (ObjectRef<Session>& session : snapshot.sessions) snapshot.ops->resendPendingCloses(session.get());
}

}  // namespace

zarn_status _zarnConnection_reconnect(Connection* conn) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    ObjectRef<Connection> keep;
    if (ObjectRef<Connection>::retain(conn, &keep) != ZARN_OK) return ZARN_INVALID_ARG;
    // The checker leaves the connection alone until the new server sets heart-beats again.
    conn->serverHeartbeatClient.store(0);
    conn->clientTimeoutServer.store(0);
    const auto giveUp = [&](const char* why) {
        if (why != nullptr) {
            _zarnLocalErrorString_Write(kReconnectFunc, "%s", why);
        } else {
            _zarnLocalErrorStack_Add(kReconnectFunc);
        }
        return ZARN_SERVER_NOT_CONNECTED;
    };
    const zarn_int count = urlCount(conn);
    if (count < 2) return giveUp(zarnStatus_GetText(ZARN_SERVER_NOT_CONNECTED));
    ObjectRef<ClientLink> linkUse;
    if (_zarnConnection_getLink(conn, &linkUse) != ZARN_OK || conn->closed.load())
        return giveUp(_zarnConnection_getTerminatedText(conn));
    ClientLink* link = linkUse.get();

    if (reportFTEvents()) _invokeOnExceptionCallback(conn, ZARN_SERVER_DISCONNECTED);
    StreamPtr txok;
    StreamPtr qcstate;
    if (const zarn_status s = buildReconnectStreams(conn, &txok, &qcstate); s != ZARN_OK)
        return giveUp(zarnStatus_GetText(s));
    if (conn->reconnect_attempt_count < 1) return giveUp(zarnStatus_GetText(ZARN_SERVER_NOT_CONNECTED));

    const zarn_int start = conn->urlIndex.load();
    for (zarn_int attempt = 0; attempt < conn->reconnect_attempt_count; ++attempt) {
        if (!pauseBeforeAttempt(conn, conn->reconnect_attempt_delay + _zarn_rand() % 100))
            return giveUp(_zarnConnection_getTerminatedText(conn));
        // The server just lost comes last.
        for (zarn_int step = 1; step <= count; ++step) {
            if (conn->closed.load()) return giveUp(_zarnConnection_getTerminatedText(conn));
            const zarn_int index = (start + step) % count;
            conn->urlIndex.store(index);
            _zarnLocalErrorStorage_Clear();
            if (reportFTEvents()) _invokeOnExceptionCallback(conn, ZARN_SERVER_RECONNECTING);
            switch (resumeOn(conn, link, index, txok.get(), qcstate.get())) {
                case AttemptOutcome::kResumed:
                    afterResume(conn, link);
                    return ZARN_OK;
                case AttemptOutcome::kRefused:
                    return giveUp(nullptr);
                case AttemptOutcome::kNext:
                    break;
            }
        }
    }
    return giveUp(nullptr);
}

// ---- reader back-pressure -----------------------------------------------------------------

namespace {

// Runs on the reader at a batch end, before it reads again: while a session it has just fed holds
// more than the high mark, it waits (in short rounds, looking again each time) until that session
// is down to the low mark, the connection is closing, or any request waits for a reply (the reply
// may sit behind the data in the socket, so the reader must go on). The server's socket data then
// stays in TCP's buffers, which is what pushes back on a server that ignores flow control. A
// server that is merely not read from is not silent: the link's activity time is kept fresh
// meanwhile, so the heart-beat checker does not give up on it.
void holdBackForBacklog(Connection* conn, const SessionOps* ops, const std::vector<ObjectRef<Session>>& fed) {
    Session* heavy = nullptr;
    for (const ObjectRef<Session>& session : fed) {
        if (ops->backlog(session.get()) > kReaderBacklogHigh) {
            heavy = session.get();
            break;
        }
    }
    if (heavy == nullptr) return;
    ObjectRef<ClientLink> link;
    if (_zarnConnection_getLink(conn, &link) != ZARN_OK) return;
    const auto mustRead = [&] {
        return conn->closed.load() || conn->closing.load() || link->state.load() != kLinkConnected ||
               _zarnClientLink_pendingRequests(link.get()) > 0 || ops->backlog(heavy) <= kReaderBacklogLow;
    };
    if (mustRead()) return;
    conn->readerThrottled.store(true);
    if (tracing(conn)) {
        _qenClientTrace(conn->traceTarget.load(), "reader holds back conn=%lld backlog=%u",
                        static_cast<long long>(conn->connid.load()), ops->backlog(heavy));
    }
    do {
        link->lastActiveTime = _zarn_GetCurrentTimeMilliseconds();
        _zarn_Sleep(kReaderThrottleRound);
    } while (!mustRead());
    link->lastActiveTime = _zarn_GetCurrentTimeMilliseconds();
    conn->readerThrottled.store(false);
}

}  // namespace

bool _zarnConnection_isReaderThrottled(Connection* conn) {
    return conn != nullptr && conn->readerThrottled.load();
}

// ---- link callbacks ------------------------------------------------------------------------

zarn_status _serverLink_onEventProcessMessage(void* obj, zarn_ubyte* bytes, zarn_int size) {
    auto* conn = static_cast<Connection*>(obj);
    ObjectRef<ClientLink> link;
    if (_zarnConnection_getLink(conn, &link) != ZARN_OK) return ZARN_OK;  // closed meanwhile
    return processFrame(conn, link.get(), bytes, size, true);
}

void _serverLink_onEventBatchEnd(void* obj) {
    auto* conn = static_cast<Connection*>(obj);
    std::vector<ObjectRef<Session>> woken;
    {
        MutexGuard g(&conn->processLock);
        if (conn->pendingKicks.empty()) return;
        woken.swap(conn->pendingKicks);
    }
    // Sessions are filed only after one was entered, so the table is there.
    const SessionOps* ops = conn->sessionOps.load(std::memory_order_acquire);
    for (ObjectRef<Session>& session : woken) ops->wakeDispatcher(session.get());
    holdBackForBacklog(conn, ops, woken);
    for (ObjectRef<Session>& session : woken) session.reset();
    // The emptied list's storage comes back for the next batch.
    MutexGuard g(&conn->processLock);
    if (conn->pendingKicks.empty()) {
        woken.clear();
        conn->pendingKicks.swap(woken);
    }
}

void _serverLink_onEventDisconnected(void* obj, zarn_bool closedByOwner, zarn_status status) {
    auto* conn = static_cast<Connection*>(obj);
    if (conn == nullptr) return;
    if (closedByOwner != ZARN_FALSE) {
        markClosingAndEndConnectionRequests(conn);
        return;
    }
    _zarnConnection_onDisconnected(conn, status);
}

zarn_int _serverLink_onEventReconnect(void* obj) {
    auto* conn = static_cast<Connection*>(obj);
    return conn != nullptr && _zarnConnection_reconnect(conn) == ZARN_OK ? 1 : 0;
}

const char* _serverLink_getTerminatedText(void* obj) {
    return _zarnConnection_getTerminatedText(static_cast<Connection*>(obj));
}

// The link keeps a plain pointer to its owner: the use it asks for here is handed over raw and
// comes back through _serverLink_releaseConnection.
void _serverLink_retainConnection(void* obj) {
    ObjectRef<Connection> use;
    if (ObjectRef<Connection>::retain(static_cast<Connection*>(obj), &use) == ZARN_OK) use.release();
}

void _serverLink_releaseConnection(void* obj) {
    ObjectRef<Connection>::adopt(static_cast<Connection*>(obj), false).reset();
}

// ---- consumer and session tables -----------------------------------------------------------

zarn_status _zarnConnection_addSession(Connection* conn, zarn_long sessid, Session* session,
                                       const SessionOps* ops) {
    if (conn == nullptr || session == nullptr || ops == nullptr) return ZARN_INVALID_ARG;
    const SessionOps* installed = nullptr;
    if (!conn->sessionOps.compare_exchange_strong(installed, ops, std::memory_order_acq_rel) &&
        installed != ops) {
        return ZARN_INVALID_ARG;
    }
    ObjectRef<Session> use;
    zarn_status s = ObjectRef<Session>::retain(session, &use);
    if (s != ZARN_OK) return s;
    MutexGuard g(&conn->sessionsLock);
    // Refused: the use goes after the lock, with `use`.
    return conn->sessions.add(static_cast<zarn_uint>(sessid), &use);
}

zarn_status _zarnConnection_addConsumer(Connection* conn, zarn_long consid, MsgConsumer* consumer) {
    if (conn == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    if (conn->sessionOps.load(std::memory_order_acquire) == nullptr) return ZARN_NOT_INITIALIZED;
    ObjectRef<MsgConsumer> use;
    zarn_status s = ObjectRef<MsgConsumer>::retain(consumer, &use);
    if (s != ZARN_OK) return s;
    MutexGuard g(&conn->consumersLock);
    return conn->consumers.add(static_cast<zarn_uint>(consid), &use);
}

zarn_status _zarnConnection_removeConsumer(Connection* conn, zarn_long consid) {
    if (conn == nullptr) return ZARN_INVALID_ARG;
    const auto key = static_cast<zarn_uint>(consid);
    ObjectRef<MsgConsumer> removed;
    {
        MutexGuard g(&conn->consumersLock);
        removed = conn->consumers.take(key);
    }
    return removed ? ZARN_OK : ZARN_NOT_FOUND;
}

zarn_status _zarnConnection_getConsumer(Connection* conn, zarn_long consid,
                                        ObjectRef<MsgConsumer>* consumer) {
    if (conn == nullptr || consumer == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&conn->consumersLock);
    return conn->consumers.retain(static_cast<zarn_uint>(consid), consumer);
}

zarn_status _zarnConnection_closeSession(Connection* conn, Session* session) {
    if (conn == nullptr || session == nullptr) return ZARN_INVALID_ARG;
    std::vector<ObjectRef<Session>> removed;
    {
        MutexGuard g(&conn->sessionsLock);
        removed = conn->sessions.takeIf([session](Session* s) { return s == session; });
        removeWithoutUse(conn->dups_ok_sessions, session);
    }
    std::vector<ObjectRef<MsgConsumer>> consumers;
    const SessionOps* ops = conn->sessionOps.load(std::memory_order_acquire);
    if (ops != nullptr) {
        MutexGuard g(&conn->consumersLock);
        consumers =
            conn->consumers.takeIf([&](MsgConsumer* c) { return ops->consumerSession(c) == session; });
    }
    // The consumers' uses go first, then the session's.
    consumers.clear();
    removed.clear();
    return ZARN_OK;
}

zarn_status _zarnConnection_getAllSessions(Connection* conn, std::vector<ObjectRef<Session>>* sessions) {
    if (conn == nullptr || sessions == nullptr) return ZARN_INVALID_ARG;
    MutexGuard g(&conn->sessionsLock);
    try {
        *sessions = conn->sessions.snapshot();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

// ---- DUPS_OK acknowledgements ---------------------------------------------------------------

zarn_status _zarnConnection_addDupsOkSession(Connection* conn, zarn_long sessid, Session* session) {
    constexpr const char* kFunc = "_zarnConnection_startDOT";
    if (conn == nullptr || session == nullptr) return ZARN_INVALID_ARG;
    {
        ProcessState& ps = state();
        std::scoped_lock lk(ps.dupsOkLock);
        if (ps.dupsOkSender == nullptr) {
            const zarn_status s = startPeriodicThread(&ps.dupsOkSender, dupsOkWork, kDupsOkPeriod, kDupsOkThreadName);
            if (s != ZARN_OK) {
                _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
                return s;
            }
        }
    }
    MutexGuard g(&conn->sessionsLock);
    const zarn_status s = _zarnUIntHash_Set(conn->dups_ok_sessions, static_cast<zarn_uint>(sessid), session);
    if (s != ZARN_OK) _zarnLocalErrorString_Write(kFunc, "%s", zarnStatus_GetText(s));
    return s;
}

bool _zarnConnection_isDupsOkSenderRunning() {
    ProcessState& ps = state();
    std::scoped_lock lk(ps.dupsOkLock);
    return ps.dupsOkSender != nullptr;
}

// ---- durable subscriptions' unacknowledged ids ----------------------------------------------

namespace {

bool sameMid(const MsgIdRec& a, const MsgIdRec& b) { return a.sequenceID == b.sequenceID && a.cmid == b.cmid; }

// _findMidIndex: the first stored id matching `id`, or the end.
std::vector<MsgIdRec>::iterator findMid(std::vector<MsgIdRec>& ids, const MsgIdRec& id) {
    return std::find_if(ids.begin(), ids.end(), [&](const MsgIdRec& stored) { return sameMid(stored, id); });
}

}  // namespace

zarn_status _zarnConnection_updateDurable(Connection* conn, const char* name, const std::vector<MsgIdRec>& ids) {
    if (conn == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    try {
        MutexGuard g(&conn->durablesLock);
        std::vector<MsgIdRec>& stored = conn->durables[name];
        for (const MsgIdRec& id : ids) {
            if (findMid(stored, id) == stored.end()) stored.push_back(id);
        }
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

zarn_status _zarnConnection_loadDurable(Connection* conn, zarn_long consumerId, const char* name,
                                        std::vector<MsgIdRec>* ids) {
    const zarn_status s = _zarnConnection_getDurableMids(conn, name, ids);
    if (s == ZARN_OK) {
        for (MsgIdRec& id : *ids) id.consumerID = consumerId;
    }
    return s;
}

zarn_status _zarnConnection_getDurableMids(Connection* conn, const char* name, std::vector<MsgIdRec>* ids) {
    if (conn == nullptr || name == nullptr || ids == nullptr) return ZARN_INVALID_ARG;
    ids->clear();
    try {
        MutexGuard g(&conn->durablesLock);
        if (auto it = conn->durables.find(name); it != conn->durables.end()) *ids = it->second;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

void _zarnConnection_clearDurableMids(Connection* conn, const char* name, const std::vector<MsgIdRec>& ids) {
    if (conn == nullptr || name == nullptr) return;
    MutexGuard g(&conn->durablesLock);
    auto entry = conn->durables.find(name);
    if (entry == conn->durables.end()) return;
    std::vector<MsgIdRec>& stored = entry->second;
    for (const MsgIdRec& id : ids) {
        auto it = findMid(stored, id);
        if (it == stored.end()) continue;
        // The last element fills the gap: the stored order means nothing.
        *it = stored.back();
        stored.pop_back();
    }
}

zarn_status _zarnConnection_updateAllSentLists(Connection* conn, const char* name) {
    if (conn == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    std::vector<MsgIdRec> stored;
    zarn_status s = _zarnConnection_getDurableMids(conn, name, &stored);
    if (s != ZARN_OK || stored.empty()) return s;
    const SessionOps* ops = conn->sessionOps.load(std::memory_order_acquire);
    std::vector<ObjectRef<Session>> sessions;
    s = _zarnConnection_getAllSessions(conn, &sessions);
    if (s != ZARN_OK || ops == nullptr) return s;
    for (ObjectRef<Session>& session : sessions) {
        for (const MsgIdRec& id : stored) ops->removeDelivered(session.get(), id);
    }
    return ZARN_OK;
}

void _zarnConnection_emptyDurable(Connection* conn, const char* name) {
    if (conn == nullptr || name == nullptr) return;
    MutexGuard g(&conn->durablesLock);
    if (auto it = conn->durables.find(name); it != conn->durables.end()) it->second.clear();
}

void _zarnConnection_removeDurable(Connection* conn, const char* name) {
    if (conn == nullptr || name == nullptr) return;
    MutexGuard g(&conn->durablesLock);
    conn->durables.erase(name);
}

// ---- temporary destinations -----------------------------------------------------------------

zarn_status _zarnConnection_destroyTempDest(void* obj, Destination* tempDest) {
    constexpr const char* kFunc = "_zarnConnection_destroyTempDest";
    auto* conn = static_cast<Connection*>(obj);
    if (conn == nullptr || tempDest == nullptr) return ZARN_INVALID_ARG;
    if (conn->closed.load()) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
        return ZARN_ILLEGAL_STATE;
    }
    zarn_short users = 0;
    {
        MutexGuard g(&tempDest->obj.lock);
        users = tempDest->refcount;
    }
    if (users > 0) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Temporary destination is in use");
        return ZARN_ILLEGAL_STATE;
    }
    ObjectRef<ClientLink> link;
    if (_zarnConnection_getLink(conn, &link) != ZARN_OK) {
        _zarnLocalErrorString_Write(kFunc, "%s", "Connection is closed");
        return ZARN_ILLEGAL_STATE;
    }
    const char* name = _zarnDestination_getName(tempDest);
    Msg* request = nullptr;
    zarn_status s = _zarnMsg_createWithTypeRidPriority(&request, typeCode(MsgType::kTmpDestDestroy),
                                                       _zarn_GetResponseID(), conn->requestPriority);
    if (s == ZARN_OK) s = _zarnMsg_setControlString(request, "dest", name != nullptr ? name : "");
    if (s == ZARN_OK) {
        const zarn_byte dtype = _zarnDestination_getType(tempDest) == ZARN_QUEUE ? 1 : 2;
        s = _zarnMsg_setControlByte(request, "dtype", dtype);
    }
    Msg* reply = nullptr;
    if (s == ZARN_OK) s = _zarnClientLink_sendRequestMsgTimeout(link.get(), request, conn->requestTimeout, &reply);
    link.reset();
    destroyMsg(request);
    std::unique_ptr<Msg, void (*)(Msg*)> replyHolder(reply, destroyMsg);
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kFunc);
        return s;
    }
    if (reply == nullptr || reply->type != typeCode(MsgType::kResponseOk)) return replyFailure(kFunc, reply, false);
    // The connection's table no longer names it (a reconnection would announce it again).
    ObjectRef<Destination> tableUse;
    {
        MutexGuard g(&conn->tempDestsLock);
        void* value = nullptr;
        if (name != nullptr && _zarnStrHash_RemoveEx(conn->tempDests, name, &value) == ZARN_OK && value != nullptr) {
            tableUse = ObjectRef<Destination>::adopt(static_cast<Destination*>(value), false);
        }
    }
    return ZARN_OK;
}

}  // namespace qen

// ===========================================================================================
// Public operations
// ===========================================================================================

using qen::Connection;
using qen::HandleLookup;
using qen::ObjectRef;
using qen::publicCall;

namespace {

constexpr const char* kInvalidConnectionText = "Invalid connection.";

HandleLookup connLookup(zarnConnection handle) {
    return HandleLookup{handle, qen::kConnectionKind, false, ZARN_INVALID_ARG, kInvalidConnectionText};
}

zarn_status createConnection(const char* name, zarnConnection* connection, const char* url, const char* clientId,
                             const char* userName, const char* password, zarnSSLParams sslParams,
                             const char* pkPassword, bool fromSSL) {
    return publicCall(name, [&]() -> zarn_status {
        if (connection == nullptr) {
            qen::_zarnLocalErrorString_Write(name, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        *connection = 0;
        zarn_status s = qen::_zarn_Allocate();
        if (s != ZARN_OK) {
            qen::_zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(s));
            return s;
        }
        ObjectRef<qen::SSLParams> params;
        if (sslParams != 0 &&
            ObjectRef<qen::SSLParams>::acquire(sslParams, qen::kSSLParamsKind, false, &params) != ZARN_OK) {
            qen::_zarnLocalErrorString_Write(name, "%s", "Invalid params.");
            return ZARN_INVALID_ARG;
        }
        return qen::_zarnConnection_CreateWithDefaultFactory(connection, url, clientId, userName, password,
                                                             ZARN_GENERIC_CONNECTION, params.get(), pkPassword,
                                                             fromSSL ? ZARN_TRUE : ZARN_FALSE);
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnConnection_CreateSSL(zarnConnection* connection, const char* url, const char* clientId,
                                              const char* userName, const char* password, zarnSSLParams sslParams,
                                              const char* pkPassword) {
    return createConnection("zarnConnection_CreateSSL", connection, url, clientId, userName, password, sslParams,
                            pkPassword, true);
}

ZARN_API zarn_status zarnConnection_Create(zarnConnection* connection, const char* url, const char* clientId,
                                           const char* userName, const char* password) {
    return createConnection("zarnConnection_Create", connection, url, clientId, userName, password, 0, nullptr,
                            false);
}

ZARN_API zarn_status zarnConnection_Start(zarnConnection connection) {
    return publicCall<Connection>("zarnConnection_Start", connLookup(connection),
                                  [](ObjectRef<Connection>& ref) { return qen::_zarnConnection_start(ref.get()); });
}

ZARN_API zarn_status zarnConnection_Stop(zarnConnection connection) {
    return publicCall<Connection>("zarnConnection_Stop", connLookup(connection),
                                  [](ObjectRef<Connection>& ref) { return qen::_zarnConnection_stop(ref.get()); });
}

ZARN_API zarn_status zarnConnection_Close(zarnConnection connection) {
    static constexpr const char* kName = "zarnConnection_Close";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        Connection* conn = ref.get();
        if (const qen::CallbackInfoTag* info = qen::_zarnListenerCallbackArgs_get();
            info != nullptr && info->_connection == conn) {
            const char* action = qen::_zarnCallbackThreadInfo_getActionString(qen::kActionCloseConnection);
            if (info->callbackType == qen::kCallbackCompletionListener) {
                qen::_zarnLocalErrorString_Write(kName, "Illegal to %s in a completion listener.", action);
                return ZARN_ILLEGAL_STATE;
            }
            if (info->callbackType == qen::kCallbackMessageListener &&
                qen::_zarn_getZarnx().allowCallbackClose.load() == ZARN_FALSE) {
                qen::_zarnLocalErrorString_Write(kName, "Illegal to %s from a consumer's callback.", action);
                return ZARN_ILLEGAL_STATE;
            }
        }
        const zarn_status s = qen::_zarnConnection_close(conn, ZARN_FALSE, ZARN_FALSE);
        // The handle ends here: unregistering it drops its use (the lookup's use keeps the record
        // until this call returns), and the lookup's own use goes with `ended`. A racing close
        // finds it gone.
        ObjectRef<Connection> ended;
        ObjectRef<Connection>::acquire(connection, qen::kConnectionKind, false, &ended, 1);
        return s;
    });
}

ZARN_API zarn_status zarnConnection_SetExceptionListener(zarnConnection connection, zarnExceptionCallback listener,
                                                         const void* closure) {
    static constexpr const char* kName = "zarnConnection_SetExceptionListener";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        Connection* conn = ref.get();
        {
            qen::MutexGuard g(&conn->lock);
            if (conn->closed.load()) {
                qen::_zarnLocalErrorString_Write(kName, "%s", "Connection is closed");
                return ZARN_ILLEGAL_STATE;
            }
            conn->exceptionListener = listener;
            conn->exceptionListenerClosure = const_cast<void*>(closure);
            conn->clear.store(false);
        }
        if (conn->traceTarget.load() != 0) {
            qen::_qenClientTrace(conn->traceTarget.load(), "Connection SetExceptionListener conn=%lld Listener=%s",
                                 static_cast<long long>(conn->connid.load()),
                                 listener != nullptr ? "{set}" : "{not set}");
        }
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_GetExceptionListener(zarnConnection connection, zarnExceptionCallback* listener,
                                                         void** closure) {
    static constexpr const char* kName = "zarnConnection_GetExceptionListener";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (listener == nullptr || closure == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        qen::MutexGuard g(&ref->lock);
        *listener = ref->exceptionListener;
        *closure = ref->exceptionListenerClosure;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_IsDisconnected(zarnConnection connection, zarn_bool* disconnected) {
    static constexpr const char* kName = "zarnConnection_IsDisconnected";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (disconnected == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        ObjectRef<qen::ClientLink> link;
        if (qen::_zarnConnection_getLink(ref.get(), &link) != ZARN_OK) {
            *disconnected = ZARN_TRUE;
            return ZARN_OK;
        }
        zarn_bool closed = ZARN_TRUE;
        qen::_zarnClientLink_isClosed(link.get(), &closed);
        link.reset();
        *disconnected = closed;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_GetActiveURL(zarnConnection connection, char** serverURL) {
    static constexpr const char* kName = "zarnConnection_GetActiveURL";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (serverURL == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        *serverURL = nullptr;
        const std::string active = qen::activeUrlText(ref.get());
        if (active.empty()) return ZARN_OK;
        *serverURL = strdup(active.c_str());
        if (*serverURL == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
            return ZARN_NO_MEMORY;
        }
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_getUrlCount(zarnConnection connection, zarn_int* count) {
    static constexpr const char* kName = "zarnConnection_getUrlCount";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (count == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        const zarn_int n = qen::urlCount(ref.get());
        *count = n > 0 ? n : 1;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_GetClientId(zarnConnection connection, const char** clientId) {
    static constexpr const char* kName = "zarnConnection_GetClientId";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (clientId == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        qen::MutexGuard g(&ref->lock);
        *clientId = ref->clientID;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnection_SetClientId(zarnConnection connection, const char* clientId) {
    static constexpr const char* kName = "zarnConnection_SetClientId";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        Connection* conn = ref.get();
        if (clientId == nullptr || clientId[0] == '\0') {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        {
            qen::MutexGuard g(&conn->lock);
            if (conn->closed.load()) {
                qen::_zarnLocalErrorString_Write(kName, "%s", "Connection closed");
                return ZARN_ILLEGAL_STATE;
            }
            if (!conn->canChangeID) {
                qen::_zarnLocalErrorString_Write(kName, "%s", "Can not change client ID");
                return ZARN_ILLEGAL_STATE;
            }
        }
        ObjectRef<qen::ClientLink> link;
        zarn_status s = qen::_zarnConnection_getLink(conn, &link);
        if (s != ZARN_OK) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Connection closed");
            return ZARN_ILLEGAL_STATE;
        }
        qen::Msg* request = nullptr;
        qen::Msg* reply = nullptr;
        s = qen::_zarnMsg_createWithTypeRidPriority(&request, qen::typeCode(qen::MsgType::kSetClientId),
                                                    qen::_zarn_GetResponseID(), conn->requestPriority);
        if (s == ZARN_OK) s = qen::_zarnMsg_setControlString(request, "clid", clientId);
        if (s == ZARN_OK) {
            s = qen::_zarnClientLink_sendRequestMsgTimeout(link.get(), request, conn->requestTimeout, &reply);
        }
        if (s == ZARN_OK && (reply == nullptr || reply->type != qen::typeCode(qen::MsgType::kResponseOk))) {
            s = qen::replyFailure(kName, reply, false);
        } else if (s != ZARN_OK) {
            qen::_zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(s));
        }
        if (s == ZARN_OK) {
            char* copy = qen::memStrdup(clientId);
            qen::MutexGuard g(&conn->lock);
            if (copy == nullptr) {
                s = ZARN_NO_MEMORY;
            } else {
                if (conn->clientID != nullptr) qen::memFree(conn->clientID);
                conn->clientID = copy;
                conn->canChangeID = false;
            }
        }
        qen::destroyMsg(reply);
        if (request != nullptr) qen::_zarnMsg_destroy(request);
        link.reset();
        return s;
    });
}

ZARN_API zarn_status zarnConnection_GetMetaData(zarnConnection connection, zarnConnectionMetaData* metaData) {
    static constexpr const char* kName = "zarnConnection_GetMetaData";
    return publicCall<Connection>(kName, connLookup(connection), [&](ObjectRef<Connection>& ref) -> zarn_status {
        if (metaData == nullptr) {
            qen::_zarnLocalErrorString_Write(kName, "%s", "Invalid arg.");
            return ZARN_INVALID_ARG;
        }
        *metaData = qen::toPublicMetaData(ref->metaData);
        return ZARN_OK;
    });
}

}  // extern "C"
