// Connections: the connection record, its creation over the URL list (attempts, delays, the
// connect watchdog, the initialisation request and reply), start, stop and close, the inbound
// dispatch of every frame the link reads, the consumer and session tables, the process-wide list
// of live connections with its heart-beat checker, and the exception listener.
// Threads: application threads (create, start, stop, close, listener setting, sessions and
// consumers), the link's reader (inbound dispatch, reply callbacks, loss), the connect watchdog
// and the checker. Locks owned here: `lock`, `processLock`, `connectionRequestsLock`,
// `sessionsLock`, `consumersLock`, `tempDestsLock`, `durablesLock`, `UTCoffsetLock`,
// `connectTimeoutLock`, and the process-wide list and checker locks (see docs/LOCKING.md).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "sd_mutex.hpp"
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

// Largest mangled password kept by a connection.
inline constexpr zarn_int kMaxMangledPasswordSize = 4104;
// Request timeout of a connection after its initialisation, in ms.
inline constexpr zarn_long kConnectionRequestTimeout = 60000;

// Texts recorded on failures the connection reports itself.
inline constexpr const char* kConnWatchdogText = "Failed to initialize connection before timeout";
inline constexpr const char* kConnTerminatedByUserText = "Connection closed by user";
inline constexpr const char* kConnTerminatedHeartbeatText =
    "Connection has been terminated due to missing server heartbeats";
inline constexpr const char* kConnTerminatedText = "Connection has been terminated";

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
    UIntHash* sessions = nullptr;  // Session* by session id (low 32 bits), one use held each
    Mutex sessionsLock{LockRank::kConnSessions};
    UIntHash* dups_ok_sessions = nullptr;  // guarded by sessionsLock
    UIntHash* subscriptions = nullptr;
    UIntHash* consumers = nullptr;  // MsgConsumer* by consumer id (low 32 bits), one use held each
    Mutex consumersLock{LockRank::kConnConsumers};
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
    SSLParams* sslParams = nullptr;  // one use held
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
    std::vector<Session*> pendingKicks;
    StrHash* durables = nullptr;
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

// The connection's link with one more use (end it with _zarnObjectId_ReleaseEx), or
// ZARN_SERVER_NOT_CONNECTED when it has none any more. Locks: linkLock.
zarn_status _zarnConnection_getLink(Connection* conn, ClientLink** link);

// Local time and server time in ms -> UTC offset: the difference, 0 when within 100 ms.
zarn_long _zarnConnection_computeUTCoffset(zarn_long serverTime, zarn_long localTime);

// Whether the process-wide heart-beat checker runs. Locks: the checker lock. For tests.
bool _zarnConnection_isCheckerRunning();

// What the connection factory reads of a connection it made (declared in cfimpl.hpp).
zarn_status _zarnConnection_getFactoryView(zarnConnection conn, ConnectionFactoryView* view);

// ---- consumer and session tables ------------------------------------------------------------

// Enters consumer under the low 32 bits of consid; the table takes one use of it.
// A present id: ZARN_NOT_PERMITTED. Locks: consumersLock.
zarn_status _zarnConnection_addConsumer(Connection* conn, zarn_long consid, MsgConsumer* consumer);
// Takes the consumer out and drops the table's use; an absent id is ZARN_NOT_FOUND.
zarn_status _zarnConnection_removeConsumer(Connection* conn, zarn_long consid);
// The consumer with one more use (end it with _zarnConnection_releaseConsumer); ZARN_NOT_FOUND.
zarn_status _zarnConnection_getConsumer(Connection* conn, zarn_long consid, MsgConsumer** consumer);
zarn_status _zarnConnection_releaseConsumer(MsgConsumer* consumer);

// The tables hold one use of each session and consumer; whoever takes an entry out drops it.
// Removes the session from `sessions` (dropping the table's use), every consumer of the session
// from `consumers` (dropping their uses) and the session from `dups_ok_sessions` (which holds no
// use). Entries already gone are skipped: ZARN_OK. Locks: sessionsLock, then consumersLock, one
// at a time.
zarn_status _zarnConnection_closeSession(Connection* conn, Session* session);
// A new array of the sessions (the caller destroys it with _zarnDpa_Destroy); with retain each
// has one more use for the caller. Locks: sessionsLock.
zarn_status _zarnConnection_getAllSessions(Connection* conn, Dpa** array, zarn_bool retain);

}  // namespace qen
