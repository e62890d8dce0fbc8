// The session record and the session operations: creation on the server (_INIT_SESSION_), start,
// stop and close (_DESTROY_SESSION_), the legality check for calls from inside a listener, the
// fault-tolerant switch-over, consumer creation and closing, the posting of inbound messages into
// consumer queues and the dispatcher thread that calls listeners. The connection below reaches
// these only through the SessionOps table each session enters it with.
// Threads: application threads (create, close, listeners, receive), the connection's reader thread
// (posting, reply callbacks), the session's dispatcher thread ("VELKO QEN Session Dispatcher
// (%lld)", under a ThreadScope). Locks, outer to inner: dispatchLock -> localLock -> a consumer's
// lock; sessionLock -> deliveredLock -> ackMsgLock; sessionLock -> a consumer's lock;
// closeConsumerMapLock innermost. dispatchLock is released before sessionLock is taken. A consumer's
// lock is outer to deliveredLock: the flow counters an acknowledgement carries are taken after the
// delivered ids are chosen, not inside.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "conn.hpp"
#include "msg.hpp"
#include "qenxdpq.hpp"
#include "sd_clthread.hpp"
#include "sd_mutex.hpp"
#include "sd_thread.hpp"
#include "zarn/consumer.h"
#include "zarn/sess.h"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct Connection;
struct MsgConsumer;
struct Stream;
struct Destination;

// Session types (the "stype" request field).
inline constexpr zarn_int kSessionTypeGeneric = 0;
inline constexpr zarn_int kSessionTypeQueue = 1;
inline constexpr zarn_int kSessionTypeTopic = 2;

// Actions of the legality check (_checkLegalAPIUse); the connection's own (close and stop, 0 and
// 1) are declared with the connection.
inline constexpr zarn_int kActionCloseSession = 2;
inline constexpr zarn_int kActionCommit = 3;
inline constexpr zarn_int kActionRollback = 4;

// A close-consumer request waiting for its reply, keyed by response id in closeConsumerMap.
struct CloseConsumerRec {
    Msg* request = nullptr;
    Session* session = nullptr;
    zarn_int responseId = 0;
};

struct Session {
    ObjectIdRec obj;                         // kind 14, free callback _zarnSession_Free
    ObjectRef<Connection> _connection;       // the owning connection
    bool transacted = false;
    std::atomic<bool> tx_started{false};
    zarn_int ackMode = 0;                    // as the application gave it
    bool isExplicit = false;
    std::string uniqueid;                    // "msgid" of the reply
    std::string msgid;                       // "ID:" + uniqueid + ":"
    zarn_long sessid = 0;
    bool ftmode = false;
    std::atomic<zarn_ulong> maxSequence{0};
    std::atomic<zarn_ulong> deliveredMax{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> disconnected{false};
    bool started = false;                    // under dispatchLock
    std::atomic<bool> recover{false};
    zarnMsgCallback listener = nullptr;      // session-wide listener; under dispatchLock
    void* listenerClosure = nullptr;
    std::vector<ObjectRef<MsgConsumer>> consumers;  // under localLock
    XDPQ* asyncQueue = nullptr;              // consumers with listeners; under localLock
    Mutex deliveredLock{LockRank::kSessionDelivered};
    // Delivered, not yet acknowledged: in delivery order, or (explicit modes) by client message id.
    std::vector<std::unique_ptr<MsgIdRec>> deliveredList;  // under deliveredLock
    std::unordered_map<zarn_int, std::unique_ptr<MsgIdRec>> deliveredMap;  // under deliveredLock
    // After a switch-over, the ids delivered before it by sequence number, so that the server's
    // second delivery of them is told apart; null when none. Under deliveredLock; redeliveredHeld
    // lets the reader skip the lock while there is none.
    std::unique_ptr<std::unordered_map<zarn_long, std::vector<MsgIdRec>>> redeliveredMap;
    std::atomic<bool> redeliveredHeld{false};
    // The DUPS_OK batch: (consumer id, sequence number) var-long pairs not yet sent, and their count.
    Mutex ackMsgLock{LockRank::kSessionAckBatch};
    std::vector<zarn_ubyte> ackMsgSeqs;  // under ackMsgLock
    zarn_int ackCount = 0;               // under ackMsgLock
    _zarnThread dispatcher = nullptr;        // under dispatchLock
    std::atomic<bool> dispatcherIsValid{false};
    std::atomic<unsigned long> dispatcherSubmitHandle{0};  // thread id while inside a listener
    void* dispatchOwner = nullptr;           // the session or a consumer waiting; under dispatchLock
    ClientLock* dispatchLock = nullptr;
    Mutex sessionLock{LockRank::kSessionState};  // guards closed and session-level requests
    Mutex localLock{LockRank::kSessionLocal};  // guards consumers and asyncQueue
    MsgConsumer* inConsumerSubmit = nullptr; // under dispatchLock
    bool jms20CompliantDeliveryCount = false;
    zarn_int type = kSessionTypeGeneric;
    bool xa = false;
    std::vector<std::string> activeDurables; // under localLock
    Mutex closeConsumerMapLock{LockRank::kSessionCloseMap};
    std::unique_ptr<std::unordered_map<zarn_int, std::unique_ptr<CloseConsumerRec>>> closeConsumerMap;
    zarn_uint handle = 0;                    // the handle given to the application
};

// ---- sessions ----------------------------------------------------------------------------------

// The whole creation: _INIT_SESSION_ request, record, registration in the connection (with the
// session table of this layer). *session gets the creator's use, raw: it stays with the session's
// handle until _zarnSession_close gives it back.
// Thread: application. Locks: the connection's `lock` (released while the reply is awaited),
// then its sessionsLock.
zarn_status _zarnConnection_createSession(Connection* connection, zarn_int type, bool transacted,
                                          zarn_int acknowledgeMode, bool xa, Session** session);
// Builds the record only; *session gets its first use. Takes a use of the connection.
zarn_status _zarnSession_Create(ObjectRef<Session>* session, Connection* connection, zarn_long sessid,
                                zarn_int acknowledgeMode, bool isExplicit, bool transacted, bool xa);
// Free callback of the object header.
void _zarnSession_Free(void* obj);

// Called by connection start and stop for every session (through SessionOps). stop returns after a
// running listener of the session has returned (unless called from it). Locks: take dispatchLock.
zarn_status _zarnSession_start(Session* session);
zarn_status _zarnSession_stop(Session* session);
// Closes the session. The application passes (false, false); connection close passes
// closingConnection true and disconnected when the connection was lost (then a running listener
// is not waited for). The session leaves the connection's tables (the tables' uses are dropped),
// its consumers are closed with it, and the creator's use is given back. On a closed session:
// ZARN_OK and nothing sent. Locks: dispatchLock, then sessionLock, never together; none of the
// connection's held on entry.
zarn_status _zarnSession_close(Session* session, bool disconnected, bool closingConnection);
// After a fault-tolerant switch-over: clears the queues and appends the consumer state of queue
// consumers to `consids`. Locks: localLock (taken here).
zarn_status _zarnSession_onFTSwitch(Session* session, Stream* consids);
// 0 when `action` is allowed on the calling thread, else 1 with the reason recorded.
zarn_int _checkLegalAPIUse(Session* session, zarn_int action);
// Trace label: "", "Queue", "Topic", "XA", "XAQueue", "XATopic".
const char* _zarnSession_GetType(Session* session);

// ---- inbound delivery --------------------------------------------------------------------------

// Thread: connection reader (SessionOps::postMessage). Queues the message for the consumer (the
// session takes its own reference; the caller keeps and drops its own) and wakes the dispatcher or
// a receiver when `kick`. Dropped silently (ZARN_OK) for a closed session or consumer or during a
// recover. Locks: the connection's processLock may be held; takes dispatchLock, localLock, the
// consumer's lock.
zarn_status _zarnSession_postMessage(Session* session, MsgConsumer* consumer, Msg* message, bool kick);
// Wakes whoever waits for the session's messages (its dispatcher or a receive), for messages
// posted without a kick. Locks: takes dispatchLock.
void _zarnSession_wakeDispatcher(Session* session);
// One dispatch step; *didProcess tells whether a message was taken.
zarn_status _zarnSession_dispatchAsyncMessage(Session* session, bool doNotWait, bool* didProcess);
// Sends the flow reply ("consid", "sessid", "fcc") when one is due for the message's link.
zarn_status _zarnSession_replyToRid(Session* session, Msg* message);
// Starts or stops the dispatcher thread after the dispatch queue changed. Locks: localLock held,
// and dispatchLock held by the caller (the join of a stopped thread runs when it is released).
zarn_status _zarnSession_processAsyncQueueChange(Session* session);
// Session-wide listener (null removes it). Locks: takes dispatchLock.
zarn_status _zarnSession_setSessionListener(Session* session, zarnMsgCallback listener, void* closure);
// Discards a consumer's queued messages and re-files it in the dispatch queue.
// Locks: localLock (taken here), then the consumer's lock.
zarn_status _zarnSession_clearConsumerMessages(Session* session, MsgConsumer* consumer);

// ---- consumers ---------------------------------------------------------------------------------

// Compiles `text` and sets "selbytes" (when there is a compiled form) and "selector" on the
// request. Null or empty text: nothing set. A selector that does not compile:
// ZARN_INVALID_SELECTOR with the reason recorded.
zarn_status _zarnSession_processSelector(Msg* request, const char* text);
// All creation variants; the result carries a handle. consumerTypeStr is the trace word.
zarn_status _zarnSession_CreateConsumerEx(zarnSession session, zarnMsgConsumer* consumer,
                                          zarnDestination destination, const char* subscriptionName,
                                          bool isDurable, bool isShared, const char* selector, bool noLocal,
                                          zarnMsgConsumerEventCallback eventListener, void* closure,
                                          const char* consumerTypeStr);
// Creates the consumer on the server; *consumer gets one use (the creator's, dropped by close).
zarn_status _zarnSession_createConsumer(Session* session, MsgConsumer** consumer, Destination* destination,
                                        const char* subscriptionName, bool isDurable, bool isShared,
                                        const char* selector, bool noLocal,
                                        zarnMsgConsumerEventCallback eventListener, void* closure,
                                        const char* consumerTypeStr);
// Asks the server to deliver (_START_CONSUMER_ with the next receive id), unless receiving.
zarn_status _zarnSession_startConsumerReceive(Session* session, MsgConsumer* consumer);
// Server side of a consumer close (_DESTROY_CONSUMER_, asynchronous unless durable).
zarn_status _zarnSession_closeConsumer(Session* session, MsgConsumer* consumer);
// After a reconnection: sends again every close-consumer request still waiting for its reply.
zarn_status resendPendingCloseConsumerRequests(Session* session);

// Synchronous receive behind _zarnMsgConsumer_receiveInternal (timeout: 0 without limit, -1 no
// wait, else ms). ZARN_TIMEOUT / ZARN_NOT_FOUND without a message.
zarn_status _zarnSession_receive(Session* session, MsgConsumer* consumer, zarn_long timeout, Msg** message);
// Consumer listener setting (null removes it). Locks: takes dispatchLock, then localLock.
zarn_status _zarnSession_setListener(Session* session, MsgConsumer* consumer, zarnMsgCallback listener,
                                     void* closure);

// ---- delivered messages ------------------------------------------------------------------------

// Records a message handed to the application (nothing in ZARN_NO_ACKNOWLEDGE mode unless
// transacted): in deliveredMap under its cmid for the explicit modes, else at the end of
// deliveredList. Locks: takes deliveredLock.
zarn_status _zarnSession_addDelivered(Session* session, MsgConsumer* consumer, Msg* message);
// Records an existing id the same way (a durable's stored ids for its new consumer).
zarn_status _zarnSession_addDeliveredMid(Session* session, const MsgIdRec& id);
// After a listener or receive: acknowledgement in modes 1 and 3, then any flow reply due.
// Locks: sessionLock held by the caller.
zarn_status _zarnSession_doAutoAcknowledge(Session* session, Msg* message);
// Acknowledgement of the delivered messages (message given) or, on a transacted session, commit
// (none). Sends _CONFIRM_ (awaited when a chosen id needs it or the connection is a fault-tolerant
// pair, and carrying a due flow reply), adds to the DUPS_OK batch, or sends _COMMIT_SESSION_.
// Thread: application or dispatcher. Locks: takes sessionLock (held while a reply is awaited),
// deliveredLock, ackMsgLock, a consumer's lock, one at a time.
zarn_status _zarnSession_confirm(Session* session, Msg* message);
// Commit and rollback of a transacted session, recover of a session and of one message (explicit
// modes), with their traces. Recover in ZARN_NO_ACKNOWLEDGE mode does nothing. The server's
// answer is handled on the reader before the next frame: the delivered ids are forgotten and the
// consumers' queues emptied, since the server sends the messages again.
// Locks: take sessionLock (held while the reply is awaited).
zarn_status _zarnSession_commit(Session* session);
zarn_status _zarnSession_rollback(Session* session);
zarn_status _zarnSession_recover(Session* session);
zarn_status _zarnSession_recoverOneMsg(Session* session, Msg* message);
// Sends the DUPS_OK batch unless the session is closed (the DUPS_OK sender's entry). A batch that
// cannot be sent stays, ahead of the pairs added since. Locks: takes sessionLock, ackMsgLock.
zarn_status _zarnSession_processSessionDupsOkAcks(Session* session);
// Forgets the delivered ids equal to `id` in consumer and sequence number. Locks: deliveredLock.
void _zarnSession_removeMidFromDelivered(Session* session, const MsgIdRec& id);

// Installs the message hooks and the dispatch queue's consumer operations (idempotent).
void _zarnSession_installHooks();

}  // namespace qen
