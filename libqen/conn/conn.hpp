// Connections: the connection record, its creation over the URL list (attempts, delays, the
// connect watchdog, the initialisation request and reply), start, stop and close, the inbound
// dispatch of every frame the link reads, the consumer and session tables, the process-wide list
// of live connections with its heart-beat checker, and the exception listener. Sessions and their
// consumers are opaque here: the connection holds uses of them and reaches them only through the
// SessionOps table their layer installs.
// Threads: application threads (create, start, stop, close, listener setting, sessions and
// consumers), the link's reader (inbound dispatch, reply callbacks, loss), the connect watchdog
// and the checker. Locks owned here: `lock`, `linkLock`, `processLock`, `connectionRequestsLock`,
// `sessionsLock`, `consumersLock`, `tempDestsLock`, `durablesLock`, `UTCoffsetLock`,
// `connectTimeoutLock`, and the process-wide list, checker and DUPS_OK sender locks (see
// docs/LOCKING.md). The DUPS_OK sender ("VELKO QEN DUPS_OK Sender") is one thread for the process:
// every 0.25 s it has each DUPS_OK session of every live connection send its batch of
// acknowledgements. The connection also keeps the ids that durable consumers left
// unacknowledged when they closed, by durable name, for the next consumer of that name.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "sd_mutex.hpp"
#include "uinthash.hpp"
#include "zarn/conn.h"
#include "zarn/ssl.h"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct ClientLink;
struct LinkEventHandler;
struct URL;
struct PropertyHash;
struct ProxyInfo;
struct CFImpl;
struct Session;
struct MsgConsumer;
struct SSLParams;
struct Msg;
struct Stream;
struct UIntHash;
struct StrHash;
struct Dpa;
struct ClientThread;
struct ClientLock;
struct ConnectionMetaData;
struct ConnectionFactoryView;
struct Destination;

// Largest mangled password kept by a connection, and so the longest password it takes.
inline constexpr zarn_int kMaxMangledPasswordSize = 4104;
inline constexpr zarn_int kMaxPasswordLength = 4096;
inline constexpr const char* kPasswordTooLongText = "Password is longer than 4096 characters";
// Request timeout of a connection after its initialisation, in ms.
inline constexpr zarn_long kConnectionRequestTimeout = 60000;

// Texts recorded on failures the connection reports itself.
inline constexpr const char* kConnWatchdogText = "Failed to initialize connection before timeout";
inline constexpr const char* kConnTerminatedByUserText = "Connection closed by user";
inline constexpr const char* kConnTerminatedHeartbeatText =
    "Connection has been terminated due to missing server heartbeats";
inline constexpr const char* kConnTerminatedText = "Connection has been terminated";

// Actions of the legality check that concern the connection; their texts come from
// _zarnCallbackThreadInfo_getActionString (the session's own actions are declared with it).
inline constexpr zarn_int kActionCloseConnection = 0;
inline constexpr zarn_int kActionStopConnection = 1;

// One delivered, not yet acknowledged message: the consumer and sequence number the server knows
// it by, and the client's own message id. Kept by sessions and, for durable subscriptions, by the
// connection.
struct MsgIdRec {
    zarn_long consumerID = 0;
    zarn_long sequenceID = 0;
    zarn_int cmid = 0;
    bool needAck = false;  // from a queue or a durable subscription: acknowledged with a reply
};

// What the connection asks of the sessions entered into it and of their consumers. The session
// layer fills one static table; the first session entered into a connection installs it
// (_zarnConnection_addSession) and every later one must bring the same table. One table per
// connection, not per session: all sessions of a connection come from the same layer, and a
// connection that never had a session never calls up. The connection keeps sessions and
// consumers as opaque pointers, with uses of them, and hands them back only through these.
struct SessionOps {
    // Queues a delivery for one consumer of the session: the session takes its own reference to
    // the message (the caller keeps and drops its own) and, with kick, wakes its dispatcher or
    // receiver. A closed session or consumer, or one in recovery, drops it (ZARN_OK).
    // Thread: link reader (or a caller handing a frame in). Locks: processLock held; takes the
    // session's dispatchLock, localLock and the consumer's lock.
    zarn_status (*postMessage)(Session* session, MsgConsumer* consumer, Msg* message, bool kick);
    // Wakes whoever waits for the session's messages, after deliveries posted without kick.
    // Thread: link reader, at the end of a batch. Locks: none of the connection's held; takes
    // dispatchLock.
    void (*wakeDispatcher)(Session* session);
    // Connection start and stop, for every session once the server has answered. stop returns
    // when a running listener of the session has returned (at once when called from it).
    // Thread: application. Locks: none of the connection's held.
    zarn_status (*start)(Session* session);
    zarn_status (*stop)(Session* session);
    // Closes the session as part of the connection's close: its consumers with it, its entries
    // taken out of the connection's tables (_zarnConnection_closeSession), its creator's use given
    // back. disconnected: the connection was lost, so a running listener is not waited for (and
    // with the link down nothing goes out). Thread: application, or the link reader after a loss.
    // Locks: none of the connection's held (nor the handle's).
    zarn_status (*closeForConnection)(Session* session, bool disconnected);
    // The session a consumer belongs to; fixed for the consumer's life. Any thread.
    // Locks: may be called with consumersLock held; takes none.
    Session* (*consumerSession)(MsgConsumer* consumer);
    // Whether the consumer no longer takes deliveries (closed, or without a session).
    // Any thread. Locks: takes none.
    bool (*consumerClosed)(MsgConsumer* consumer);

    // Fault-tolerant switch, on the link's reader while it reconnects (the link's sendLock held,
    // none of the connection's locks). The session's id when it is transacted with no transaction
    // in progress (the new server may take it over as is), else 0.
    zarn_long (*idleTransactionId)(Session* session);
    // Discards what the session holds for its consumers and appends their state to `consumers`
    // (the re-initialisation's "qcstate"). Locks: takes the session's localLock, consumer locks.
    zarn_status (*onFTSwitch)(Session* session, Stream* consumers);
    // After a successful switch: sends again the consumer closes the lost server never answered.
    zarn_status (*resendPendingCloses)(Session* session);

    // Messages the session holds for its consumers, not yet handed out. Thread: the link's
    // reader, at a batch end and after the final loss. Locks: takes the session's localLock and
    // consumer locks.
    zarn_uint (*backlog)(Session* session);

    // Sends the session's batch of DUPS_OK acknowledgements, unless it is closed. Thread: the
    // DUPS_OK sender. Locks: none of the connection's held; takes the session's sessionLock.
    zarn_status (*flushAcks)(Session* session);
    // Forgets the delivered ids equal to `id` in consumer and sequence number (a durable's stored
    // id the server was told about). Any thread. Locks: takes the session's deliveredLock.
    void (*removeDelivered)(Session* session, const MsgIdRec& id);
};

// Back-pressure for a server that ignores flow control: when a session the reader has just fed
// holds more than kReaderBacklogHigh messages, the reader stops reading the socket (so TCP holds
// the rest) until the session is down to kReaderBacklogLow, the connection closes, or a request
// waits for a reply, which may be behind the data in the socket.
inline constexpr zarn_uint kReaderBacklogHigh = 20000;
inline constexpr zarn_uint kReaderBacklogLow = 10000;
// How often a throttled reader looks again (ms).
inline constexpr zarn_int kReaderThrottleRound = 10;
// After the final loss of the server, the sessions' queued messages are still delivered while
// their number goes down; this long (ms) without a message taken gives the rest up.
inline constexpr zarn_long kLossDrainQuiet = 2000;

// Uses of handle-managed objects kept by key (the low 32 bits of an id). The table owns one use
// of each entry: uses come in and go out as ObjectRefs, and those still inside are given back when
// the table goes. Built on the chained hash, so entries keep its order. No lock: the owner guards
// it, and drops what it takes out after letting its guard go.
template <class T>
class UseTable {
  public:
    UseTable() = default;
    UseTable(const UseTable&) = delete;
    UseTable& operator=(const UseTable&) = delete;
    ~UseTable() {
        clear();
        _zarnUIntHash_Destroy(hash_);
    }

    // false when there is no memory for the table.
    bool create(zarn_uint slots) {
        hash_ = _zarnUIntHash_Create(slots);
        return hash_ != nullptr;
    }
    zarn_uint size() const { return hash_ != nullptr ? hash_->nU : 0; }

    // Enters the use under key. A present key gives ZARN_NOT_PERMITTED, no memory ZARN_NO_MEMORY;
    // the use then stays with the caller.
    zarn_status add(zarn_uint key, ObjectRef<T>* use) {
        if (hash_ == nullptr) return ZARN_NO_MEMORY;
        const zarn_status s = _zarnUIntHash_Set(hash_, key, use->get());
        if (s == ZARN_OK) use->release();  // the hash's entry holds it from here
        return s;
    }
    // The entry under key, borrowed: valid while the owner's guard is held. Null when absent.
    T* find(zarn_uint key) const {
        void* value = nullptr;
        if (hash_ == nullptr || _zarnUIntHash_Get(hash_, key, &value) != ZARN_OK) return nullptr;
        return static_cast<T*>(value);
    }
    // One more use of the entry under key; ZARN_NOT_FOUND when absent.
    zarn_status retain(zarn_uint key, ObjectRef<T>* out) const {
        void* value = nullptr;
        if (hash_ == nullptr || _zarnUIntHash_Get(hash_, key, &value) != ZARN_OK) return ZARN_NOT_FOUND;
        return ObjectRef<T>::retain(static_cast<T*>(value), out);
    }
    // Takes the entry under key out, with the table's use; empty when absent.
    ObjectRef<T> take(zarn_uint key) {
        void* value = nullptr;
        if (hash_ == nullptr || _zarnUIntHash_Remove(hash_, key, &value) != ZARN_OK) return ObjectRef<T>();
        return ObjectRef<T>::adopt(static_cast<T*>(value), false);
    }
    // Takes out (with the table's use, in table order) every entry for which take(T*) is true.
    template <class Pred>
    std::vector<ObjectRef<T>> takeIf(Pred take) {
        std::vector<ObjectRef<T>> out;
        if (hash_ == nullptr) return out;
        UIntHashIterator it;
        _zarnUIntHash_IteratorInit(hash_, &it);
        void* value = nullptr;
        while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
            auto* obj = static_cast<T*>(value);
            if (!take(obj)) continue;
            out.push_back(ObjectRef<T>::adopt(obj, false));
            _zarnUIntHash_RemoveCurrent(&it);
        }
        return out;
    }
    std::vector<ObjectRef<T>> takeAll() {
        return takeIf([](T*) { return true; });
    }
    // Every entry with one more use, in table order.
    std::vector<ObjectRef<T>> snapshot() const {
        std::vector<ObjectRef<T>> out;
        if (hash_ == nullptr) return out;
        out.reserve(hash_->nU);
        UIntHashIterator it;
        _zarnUIntHash_IteratorInit(hash_, &it);
        void* value = nullptr;
        while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
            ObjectRef<T> use;
            if (ObjectRef<T>::retain(static_cast<T*>(value), &use) == ZARN_OK) out.push_back(std::move(use));
        }
        return out;
    }
    // Gives back every use at once (without allocating: also run by the destructor).
    void clear() {
        if (hash_ == nullptr) return;
        UIntHashIterator it;
        _zarnUIntHash_IteratorInit(hash_, &it);
        void* value = nullptr;
        while (_zarnUIntHash_Next(&it, nullptr, &value) == ZARN_TRUE) {
            _zarnUIntHash_RemoveCurrent(&it);
            ObjectRef<T>::adopt(static_cast<T*>(value), false).reset();
        }
    }

  private:
    UIntHash* hash_ = nullptr;
};

// State of one connect attempt shared with the connect watchdog. Guarded by connectTimeoutLock.
struct ConnAttemptInfo {
    bool connectComplete = false;
    bool connectFailure = false;
    bool ignoreFailure = false;
    bool stopped = false;
    zarn_status exceptionCausedByTimeoutThread = ZARN_OK;
    char exceptionText[2048] = {};
    zarn_long timeout = 0;  // ms
    bool waiting = false;
};

// The connection record (object kind kConnectionKind). Fields written by one thread and read by
// others without a lock are atomics; the rest are guarded as noted.
struct Connection {
    ObjectIdRec obj;  // first: the handle header

    zarn_int protocolVersion = 0;
    std::string server_version = "<unknown>";
    zarn_short server_version_major = 0;
    zarn_short server_version_minor = 0;
    zarn_short server_version_update = 0;
    zarn_short server_version_build = 0;
    zarn_int server_version_numeric = 0;
    char* userName = nullptr;         // owned, null when none
    unsigned char* password = nullptr;  // owned mangled bytes, null when no password was given
    zarn_int pwdLength = 0;
    PropertyHash* properties = nullptr;  // owned clone of the factory's
    std::atomic<zarn_long> connid{0};
    Dpa* urls = nullptr;  // owned URL records
    std::atomic<zarn_int> urlIndex{0};
    char* clientID = nullptr;  // owned, null when none; guarded by `lock`
    bool canChangeID = false;
    ConnectionMetaData* metaData = nullptr;  // owned
    zarnExceptionCallback exceptionListener = nullptr;  // guarded by `lock`
    void* exceptionListenerClosure = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> clear{false};
    bool secure = false;
    bool flowControl = false;
    bool compliantConsumers = false;
    bool ssl_auth_only = false;
    zarn_int npsend_mode = 0;
    zarn_int maxMsgSize = 0;
    bool xaNewProtocol = false;
    zarn_int xaDefaultTimeout = 0;
    std::atomic<bool> jms20CompliantDeliveryCount{false};
    bool compliantTempDests = false;
    bool newTempDests = true;
    StrHash* tempDests = nullptr;  // guarded by tempDestsLock
    Mutex tempDestsLock{LockRank::kConnTempDests};
    // Owned; replaced only during creation, set to null by close. Other threads that need it
    // beyond a call take a use of it under linkLock (see _zarnConnection_getLink).
    ClientLink* link = nullptr;
    Mutex linkLock{LockRank::kConnLink};
    Mutex lock{LockRank::kConnState};  // start, stop, close and session creation
    bool inProcessing = false;
    bool stopping = false;
    UseTable<Session> sessions;  // by session id (low 32 bits); guarded by sessionsLock
    Mutex sessionsLock{LockRank::kConnSessions};
    UIntHash* dups_ok_sessions = nullptr;  // Session* without a use; guarded by sessionsLock
    UIntHash* subscriptions = nullptr;
    UseTable<MsgConsumer> consumers;  // by consumer id (low 32 bits); guarded by consumersLock
    Mutex consumersLock{LockRank::kConnConsumers};
    // Installed by the first session entered (see SessionOps); never changed afterwards.
    std::atomic<const SessionOps*> sessionOps{nullptr};
    zarn_long requestTimeout = 0;
    zarn_int requestPriority = 0;
    bool isAdmin = false;
    zarn_int connect_attempt_count = 2;
    zarn_int connect_attempt_delay = 500;
    zarn_int reconnect_attempt_count = 4;
    zarn_int reconnect_attempt_delay = 500;
    zarn_int connectAttemptTimeout = 0;
    zarn_int reconnectAttemptTimeout = 0;
    ClientThread* connectTimeoutThread = nullptr;
    ClientLock* connectTimeoutLock = nullptr;
    // The pause before a reconnect attempt waits on it, so a close by the application ends it.
    ClientLock* reconnectWaitLock = nullptr;
    ConnAttemptInfo attemptInfo;  // guarded by connectTimeoutLock
    std::atomic<zarn_int> pingInterval{0};           // s
    std::atomic<zarn_int> serverHeartbeatClient{0};  // s
    std::atomic<zarn_int> clientTimeoutServer{0};    // s
    std::atomic<bool> timedout{false};
    std::atomic<zarn_short> traceTarget{0};
    zarn_long metric_connections = 0;
    zarn_long metric_byte_rate = 0;
    bool noTrace = false;
    bool isXA = false;
    ProxyInfo* proxy = nullptr;  // owned duplicate of the factory's
    Mutex UTCoffsetLock{LockRank::kConnUtcOffset};
    zarn_long UTCoffset = 0;  // ms, guarded by UTCoffsetLock
    std::atomic<zarn_int> closedReason{0};  // a zarnClosedReason, 0 while open
    std::string closedReasonString;         // guarded by `lock`
    zarn_int type = ZARN_GENERIC_CONNECTION;
    ObjectRef<SSLParams> sslParams;  // the caller's, when given
    char* pk_password = nullptr;     // owned copy
    std::atomic<bool> closing{false};
    UIntHash* connectionRequests = nullptr;  // request ids of start, stop and destroy
    Mutex connectionRequestsLock{LockRank::kConnRequests};
    Stream* msgParser = nullptr;
    Stream* wireParser = nullptr;
    Stream* headerParser = nullptr;
    LinkEventHandler* serverLinkEventHandler = nullptr;
    Mutex processLock{LockRank::kConnProcess};  // held for the dispatch of one inbound frame
    // Sessions given messages by the link reader without a wake-up yet, each with a use of its
    // own; woken together when the reader has handled all it holds. Guarded by processLock.
    std::vector<ObjectRef<Session>> pendingKicks;
    std::atomic<bool> readerThrottled{false};  // the reader holds back for a backlog
    // Ids durable consumers left unacknowledged at their close, by durable name; an entry
    // stays (empty) once made. Guarded by durablesLock.
    std::unordered_map<std::string, std::vector<MsgIdRec>> durables;
    Mutex durablesLock{LockRank::kConnDurables};

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// ---- creation ------------------------------------------------------------------------------

// Makes a default factory for url and clientId, sets its type (outside 1..5: 0), creates the
// connection through it and destroys the factory. Failures are recorded under
// "_zarnConnection_CreateUsingDefaultFactory".
zarn_status _zarnConnection_CreateWithDefaultFactory(zarnConnection* connection, const char* url,
                                                     const char* clientId, const char* userName,
                                                     const char* password, zarn_int type,
                                                     SSLParams* sslParams, const char* pk_password,
                                                     zarn_bool fromSSLCreate);

// Opens the library, creates the connection and gives it a handle (*handle holds its one use).
// Called by the factory for each load-balanced URL list.
zarn_status _zarnConnection_CreateWithFactory(zarnConnection* handle, const char* urls, const char* clientId,
                                              const char* userName, const char* password, CFImpl* factory,
                                              PropertyHash* properties, zarn_int type, SSLParams* sslParams,
                                              const char* pk_password);

// The whole creation: settings, URL list, attempts. *connection gets the record with its one use
// (already registered as a handle).
zarn_status _zarnConnection_create(Connection** connection, CFImpl* factory, const char* urls,
                                   const char* clientId, const char* userName, const char* password,
                                   PropertyHash* properties, zarn_int type, SSLParams* sslParams,
                                   const char* pk_password);

// Builds and sends _INIT_CONNECTION_ with syncSendRequest and reads the reply into the record.
// txok and qcstate (reconnection only) may be null. *reply is the caller's.
// Thread: the creating thread, or the link's reader when reconnecting.
zarn_status _zarnConnection_doInitMsg(Connection* conn, zarn_bool firstConnect, Stream* txok, Stream* qcstate,
                                      Msg** reply);

// The connect watchdog: started with `timeout` ms; notify stops and joins it.
zarn_status _zarnConnection_startConnectTimeoutThread(Connection* conn, zarn_int timeout);
zarn_status _zarnConnection_notifyConnectTimeoutThread(Connection* conn, zarn_bool ignoreFailure,
                                                       zarn_bool connected);

// ---- runtime -------------------------------------------------------------------------------

// Start sends _START_CONNECTION_ once (a started connection succeeds at once) and starts every
// session; stop sends _STOP_CONNECTION_ and stops every session. Failures are recorded under
// "_zarnConnection_Start" / "_zarnConnection_Stop".
// Thread: application. Locks: `lock` and connectionRequestsLock briefly; none while the reply is
// awaited, so a close from another thread ends the wait.
zarn_status _zarnConnection_start(Connection* conn);
zarn_status _zarnConnection_stop(Connection* conn);
// Closes by the application (disconnected false: sessions closed, _DESTROY_CONNECTION_ awaited,
// link disconnected) or after a loss (sessions closed, pending requests ended, nothing sent).
// A closed connection: ZARN_OK at once. The handle stays registered (zarnConnection_Close ends
// it). isObjectLocked: the caller holds the handle's lock (released around the session closing).
// Thread: application, or the link's reader after a loss. Locks: none held on entry but the
// handle's (see isObjectLocked).
zarn_status _zarnConnection_close(Connection* conn, zarn_bool disconnected, zarn_bool isObjectLocked);

// Calls the exception listener (when set) with the status. Never with a connection lock held.
zarn_status _invokeOnExceptionCallback(Connection* conn, zarn_status status);

// Starts the process-wide checker when the connection has heart-beat settings.
zarn_status _zarnConnection_createChecker(Connection* conn);

// Handles one inbound frame (header included). Thread: link reader. Locks: takes processLock.
zarn_status _zarnConnection_processMessage(Connection* conn, ClientLink* link, const zarn_ubyte* bytes,
                                           zarn_int size);

// Closes after a loss and tells the exception listener. Thread: link reader.
zarn_status _zarnConnection_onDisconnected(Connection* conn, zarn_status status);

// The fault-tolerant switch: walks the URL list (the lost server last) until a server accepts the
// re-initialisation that carries the connection's state; 0, or ZARN_SERVER_NOT_CONNECTED when
// every attempt failed, a server refused the resumption with a "cause" (then the terminated
// text), the list has fewer than two URLs, or the application closed the connection meanwhile.
// Thread: the link's reader. Locks: the link's sendLock held throughout (senders wait on it);
// none of the connection's on entry. The exception listener hears 23, 24 and 28 as the library's
// switches say, on this thread.
zarn_status _zarnConnection_reconnect(Connection* conn);

// "Connection closed by user", the heart-beat text, the server's cause, or
// "Connection has been terminated". Valid while the connection lives.
const char* _zarnConnection_getTerminatedText(Connection* conn);

// "Queue", "Topic", "XA", "XAQueue", "XATopic" or "" for the connection's type.
const char* _zarnConnection_getTypeStr(const Connection* conn);

// The link's protocol version from the handshake (-1 without link).
zarn_int _zarnConnection_getProtocolVersion(Connection* conn);

// Server clock minus local clock, ms. Locks: UTCoffsetLock.
zarn_long _zarnConnection_getUTCoffset(Connection* conn);

// ---- link callbacks (the connection's LinkEventHandler) -------------------------------------
// obj is the Connection*.

zarn_status _serverLink_onEventProcessMessage(void* obj, zarn_ubyte* bytes, zarn_int size);
void _serverLink_onEventDisconnected(void* obj, zarn_bool closedByOwner, zarn_status status);
// Reconnection over the URL list; 1 on success. Without fault-tolerant reconnection: 0.
zarn_int _serverLink_onEventReconnect(void* obj);
const char* _serverLink_getTerminatedText(void* obj);
void _serverLink_retainConnection(void* obj);
void _serverLink_releaseConnection(void* obj);
// Wakes the dispatchers of the sessions the reader's last frames were posted to.
void _serverLink_onEventBatchEnd(void* obj);

// The connection's link with one more use, or ZARN_SERVER_NOT_CONNECTED when it has none any
// more. Locks: linkLock.
zarn_status _zarnConnection_getLink(Connection* conn, ObjectRef<ClientLink>* link);

// Local time and server time in ms -> UTC offset: the difference, 0 when within 100 ms.
zarn_long _zarnConnection_computeUTCoffset(zarn_long serverTime, zarn_long localTime);

// Whether the process-wide heart-beat checker runs. Locks: the checker lock. For tests.
bool _zarnConnection_isCheckerRunning();
// Whether the connection's reader is holding back for a session's backlog. For tests.
bool _zarnConnection_isReaderThrottled(Connection* conn);

// What the connection factory reads of a connection it made (declared in cfimpl.hpp).
zarn_status _zarnConnection_getFactoryView(zarnConnection conn, ConnectionFactoryView* view);

// ---- consumer and session tables ------------------------------------------------------------
// The tables hold one use of each session and consumer; whoever takes an entry out drops it,
// after the table's lock is released.

// Enters session under the low 32 bits of sessid with a use for the table. The first session
// installs ops (see SessionOps); a later one with another table: ZARN_INVALID_ARG. A present id:
// ZARN_NOT_PERMITTED; nothing entered on failure. Locks: sessionsLock.
zarn_status _zarnConnection_addSession(Connection* conn, zarn_long sessid, Session* session,
                                       const SessionOps* ops);
// Enters consumer under the low 32 bits of consid; the table takes one use of it. Its session
// must have been entered first (ZARN_NOT_INITIALIZED otherwise). A present id: ZARN_NOT_PERMITTED.
// Locks: consumersLock.
zarn_status _zarnConnection_addConsumer(Connection* conn, zarn_long consid, MsgConsumer* consumer);
// Takes the consumer out and drops the table's use; an absent id is ZARN_NOT_FOUND.
// Locks: consumersLock.
zarn_status _zarnConnection_removeConsumer(Connection* conn, zarn_long consid);
// The consumer with one more use; ZARN_NOT_FOUND. Locks: consumersLock.
zarn_status _zarnConnection_getConsumer(Connection* conn, zarn_long consid, ObjectRef<MsgConsumer>* consumer);

// Removes the session from `sessions`, every consumer of the session from `consumers` and the
// session from `dups_ok_sessions` (which holds no use). Entries already gone are skipped: ZARN_OK.
// Locks: sessionsLock, then consumersLock, one at a time (the table's consumerSession runs
// inside consumersLock).
zarn_status _zarnConnection_closeSession(Connection* conn, Session* session);
// Every session with one more use for the caller, in table order. Locks: sessionsLock.
zarn_status _zarnConnection_getAllSessions(Connection* conn, std::vector<ObjectRef<Session>>* sessions);

// ---- DUPS_OK acknowledgements ---------------------------------------------------------------

// Enters a DUPS_OK session (entered with _zarnConnection_addSession before; no use is taken:
// _zarnConnection_closeSession takes it out) and makes sure the process's DUPS_OK sender runs.
// A sender that cannot start: its status, recorded under "_zarnConnection_startDOT", and the
// session is not entered. Locks: sessionsLock, then the sender's lock.
zarn_status _zarnConnection_addDupsOkSession(Connection* conn, zarn_long sessid, Session* session);
// Whether the DUPS_OK sender thread runs. Locks: its lock. For tests.
bool _zarnConnection_isDupsOkSenderRunning();

// ---- durable subscriptions' unacknowledged ids ----------------------------------------------
// Ids are matched by sequence number and client message id. Locks: durablesLock (each call).

// Appends copies of the ids not yet stored under `name` (the entry is made when missing).
zarn_status _zarnConnection_updateDurable(Connection* conn, const char* name, const std::vector<MsgIdRec>& ids);
// Copies of the stored ids with their consumer id replaced by `consumerId` (none for an unknown name).
zarn_status _zarnConnection_loadDurable(Connection* conn, zarn_long consumerId, const char* name,
                                        std::vector<MsgIdRec>* ids);
// Copies of the stored ids (none for an unknown name).
zarn_status _zarnConnection_getDurableMids(Connection* conn, const char* name, std::vector<MsgIdRec>* ids);
// Removes from the entry every id that is among `ids` (acknowledged, committed or given back).
void _zarnConnection_clearDurableMids(Connection* conn, const char* name, const std::vector<MsgIdRec>& ids);
// For every stored id of the name, removes the matching ids from the delivered sets of all the
// connection's sessions (SessionOps::removeDelivered). Locks: durablesLock, then sessionsLock,
// one at a time.
zarn_status _zarnConnection_updateAllSentLists(Connection* conn, const char* name);
// Forgets the stored ids and keeps the empty entry; removeDurable also drops the entry.
void _zarnConnection_emptyDurable(Connection* conn, const char* name);
void _zarnConnection_removeDurable(Connection* conn, const char* name);

// ---- temporary destinations -----------------------------------------------------------------

// Deletes a temporary destination of this connection on the server (_TMPDEST_DESTROY_ with
// "dest" and "dtype", awaited with the request time-out) and takes it out of the connection's
// table. A closed connection: ZARN_ILLEGAL_STATE "Connection is closed"; a destination that
// consumers still use: ZARN_ILLEGAL_STATE "Temporary destination is in use"; a refusal: the
// reply's status and text. The temporary destination layer calls it through its hook (obj is
// the Connection*). Thread: application. Locks: tempDestsLock briefly; none while waiting.
zarn_status _zarnConnection_destroyTempDest(void* obj, Destination* tempDest);

}  // namespace qen
