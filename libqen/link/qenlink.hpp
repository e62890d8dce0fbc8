// The client link: one transport connection to a server as its owner (a connection) sees it.
// Holds the link record, the owner's event-handler table, the transport operations table through
// which every transport operation is driven (the transports fill it: linktcp for TCP, linkssl for
// TLS), the pending-request table with blocking, one-way and resend requests, reply routing, and
// the message-trace switches.
//
// Threads: the owner's threads (create, connect, requests, setters, destroy), the link's reader
// thread (replies, loss, reconnection), the pinger threads. Locks owned here, outer to inner:
// `sendLock` (client lock: senders, state changes, reconnection) -> `lock` (fields and
// `responses`) -> a pending record's lock. `closingLock` guards `closing` alone.
#pragma once

#include <atomic>

#include "resp.hpp"
#include "sd_clthread.hpp"
#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct URL;
struct ProxyInfo;
struct SSLParams;
struct PropertyHash;
struct Msg;
struct Stream;
struct UIntHash;
struct ClientLinkTcp;
struct ClientLink;

// Link states.
inline constexpr zarn_int kLinkNotConnected = 0;
inline constexpr zarn_int kLinkConnected = 1;
inline constexpr zarn_int kLinkClosed = 3;

// Protocol numbers a link serves (the URL's protocol).
inline constexpr zarn_int kLinkProtocolTcp = 1;
inline constexpr zarn_int kLinkProtocolSsl = 2;
inline constexpr zarn_int kLinkProtocolTcp2 = 12;

// Resend modes of a send. 1: opening requests (no reconnection); 2: a resend request (after a
// fault-tolerant switch the send fails, the request is sent again by its requester); 3: any other
// request (after a switch nothing is written again); 0 (or anything else): plain messages,
// written again on the new socket.
inline constexpr zarn_int kResendPlain = 0;
inline constexpr zarn_int kResendSync = 1;
inline constexpr zarn_int kResendRequest = 2;
inline constexpr zarn_int kResendNoRewrite = 3;

// The owner's callbacks. `obj` is always `handlerObj`.
using LinkDisconnectedFunc = void (*)(void* obj, zarn_bool closedByOwner, zarn_status status);
// bytes: the whole frame, header included; valid only during the call.
using LinkProcessMessageFunc = zarn_status (*)(void* obj, zarn_ubyte* bytes, zarn_int size);
// Returns 1 when the link was connected again (to any server of the owner's list).
using LinkReconnectFunc = zarn_int (*)(void* obj);
using LinkTerminatedTextFunc = const char* (*)(void* obj);
using LinkObjFunc = void (*)(void* obj);
// Called by the link's reader when it has handled every whole frame it holds, before it may
// block for more: the owner wakes whoever the frames just handled were for.
using LinkBatchEndFunc = void (*)(void* obj);

struct LinkEventHandler {
    void* handlerObj = nullptr;
    LinkDisconnectedFunc onEventDisconnected = nullptr;
    LinkProcessMessageFunc onEventProcessMessage = nullptr;
    LinkReconnectFunc onEventReconnect = nullptr;
    LinkTerminatedTextFunc getTerminatedText = nullptr;
    LinkObjFunc retainObj = nullptr;
    LinkObjFunc releaseObj = nullptr;
    LinkBatchEndFunc onEventBatchEnd = nullptr;  // optional
};

// The link's protocol parts; `ssl` is the TLS part, `proxy` is never set by the client.
struct LinkProto {
    ClientLinkTcp* tcp = nullptr;
    void* ssl = nullptr;
    void* proxy = nullptr;
};

// What the generic link asks of its transport. The generic link (qenlink.cpp) knows no transport:
// every operation that touches the socket, the reader or the pingers goes through this table.
// A transport fills one static table (kLinkTcpTransport in linktcp; kLinkSslTransport in linkssl,
// which keeps the TCP entries TLS rides on), and the table is chosen once, when the link is made,
// by _zarnClientLink_create from the URL's protocol. The files stack qenlink <- linktcp <- linkssl
// (TLS is built on the TCP part), so the choice lives in linkssl.cpp, the one file that sees both
// tables: no file includes a header above its own, and the owner's creation call stays the same.
// Every entry is set; each gets the link the table belongs to.
struct LinkTransportOps {
    // Builds the transport's parts of a new link (state stays 0). Thread: the creating thread.
    zarn_status (*create)(ClientLink* link);
    // Frees those parts when the record goes: its threads have ended, or the calling thread is its
    // reader about to end. No lock held.
    void (*freeParts)(ClientLink* link);
    // The owner lets go: closes the socket, stops reader and per-link pinger (joined, or detached
    // on the reader itself), leaves the shared pinger. Never with sendLock or lock held.
    zarn_status (*destroy)(ClientLink* link);
    // Socket (and TLS set-up), handshake with the link's URL; state 1 on success.
    zarn_status (*connect)(ClientLink* link);
    // Connects this link to url (same protocol); the old URL is kept on failure.
    // Thread: the reader, inside onEventReconnect. Locks: sendLock held.
    zarn_status (*reconnect)(ClientLink* link, URL* url);
    // Closes the socket, state 3, waits for the reader to end (not on the reader itself).
    zarn_status (*disconnect)(ClientLink* link);
    // Closes the socket only, to unblock a read. Any thread.
    zarn_status (*closeSocket)(ClientLink* link);
    // Starts the reader thread, which holds a use of the link, of the owner and of the library
    // until it ends.
    zarn_status (*start)(ClientLink* link);
    // Frames and writes message (or callerStream's ready bytes) with the resend mode.
    // Locks: takes sendLock.
    zarn_status (*send)(ClientLink* link, Msg* message, Stream* callerStream, zarn_int resend,
                        zarn_bool reconnect);
    // Before start only: writes request and reads its reply on the calling thread.
    zarn_status (*syncSendRequest)(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply);
    // Per-link pinger every `seconds` (> 0; 0 or less does nothing).
    zarn_status (*setPing)(ClientLink* link, zarn_int seconds);
    // Writes the 9-byte flow-response frame.
    zarn_status (*sendFlowResponse)(ClientLink* link);
    // Whether the owner's reconnect callback is running (a closed link is not final then).
    bool (*reconnecting)(const ClientLink* link);
};

// A handle-managed record (kind 21). Made only by _zarnClientLink_create; freed when its last
// use goes (_zarnClientLink_destroy drops the owner's use).
struct ClientLink {
    ObjectIdRec header;                 // first: the object-handle header
    URL* linkURL = nullptr;             // own clone
    UIntHash* responses = nullptr;      // pending Response records by request id; under `lock`
    std::atomic<zarn_int> state{kLinkNotConnected};
    Mutex lock{LockRank::kLinkState};
    ClientLock* sendLock = nullptr;
    bool debug = false;
    bool debugPrintBrief = false;
    zarn_int traceLevel = 0;
    std::atomic<bool> ssl_failed{false};
    std::atomic<zarn_long> lastActiveTime{0};  // ms; time of the last frame header read
    LinkProto proto;
    const LinkTransportOps* transport = nullptr;  // chosen at creation, never changed
    zarn_int connectAttemptTimeout = 0;  // ms
    zarn_int protocolVersion = -1;
    char* userName = nullptr;   // owned copy, null for none
    char* password = nullptr;   // owned copy, null for none
    ProxyInfo* proxyInfo = nullptr;      // borrowed from the owner
    SSLParams* sslParams = nullptr;      // borrowed
    const char* pk_password = nullptr;   // borrowed
    PropertyHash* properties = nullptr;  // borrowed
    char* linkId = nullptr;              // owned copy ("Server-%lld")
    bool shouldReconnect = false;
    LinkEventHandler* eventHandler = nullptr;  // own copy of the owner's table, or null
    std::atomic<zarn_short> traceTarget{0};
    Mutex closingLock{LockRank::kLinkClosing};
    bool closing = false;  // under closingLock
    zarn_int type = -1;

    ClientLink() = default;
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;
};
using _zarnClientLink = ClientLink*;

// ---- event handler ------------------------------------------------------------------------------

// A new table (free with _zarnLinkEventHandler_destroy). The link keeps its own copy, so the
// owner may destroy its table once the link is created.
zarn_status _zarnLinkEventHandler_create(void* handlerObj, LinkDisconnectedFunc onEventDisconnected,
                                         LinkProcessMessageFunc onEventProcessMessage,
                                         LinkReconnectFunc onEventReconnect,
                                         LinkTerminatedTextFunc getTerminatedText, LinkObjFunc retainObj,
                                         LinkObjFunc releaseObj, LinkEventHandler** handler);
zarn_status _zarnLinkEventHandler_destroy(LinkEventHandler* handler);

// ---- life cycle and transport -------------------------------------------------------------------

// New link for url (cloned) with a copy of handler (may be null), state 0. Protocols 1 and 12 get
// the TCP transport, 2 the TLS transport (which fails to connect with ZARN_NOT_IMPLEMENTED and
// sets ssl_failed until TLS is available); others ZARN_INVALID_PROTOCOL. The owner holds one use.
// Defined with the transports (linkssl.cpp), which pick the table; the rest is
// _zarnClientLink_createWithTransport.
zarn_status _zarnClientLink_create(LinkEventHandler* handler, URL* url, ClientLink** link);
// The same with the transport table given (a static table that outlives the link); failures are
// recorded as _zarnClientLink_create's, whose body this is.
zarn_status _zarnClientLink_createWithTransport(LinkEventHandler* handler, URL* url,
                                                const LinkTransportOps* transport, ClientLink** link);
// Stops the per-link pinger and the reader (closing the socket first; joined, or detached when
// called on the reader itself), leaves the shared pinger, and drops the owner's use. The last use
// frees pending records, locks, URL and texts. Never call with sendLock or lock held.
zarn_status _zarnClientLink_destroy(ClientLink* link);
// Socket (and TLS set-up), handshake; state 1 on success. Failure text:
// "Failed to connect to the server at %s".
zarn_status _zarnClientLink_connect(ClientLink* link);
// Starts the reader thread. Retains the link, the owner (retainObj) and the library until the
// reader ends.
zarn_status _zarnClientLink_start(ClientLink* link);
// Closes the socket, state 3, waits for the reader to end (unless called on the reader, or while
// a reconnection runs). Leaves the shared pinger, stops the per-link pinger.
zarn_status _zarnClientLink_disconnect(ClientLink* link);
// Closes the socket only (time-outs use it to unblock a blocked read). Any thread.
zarn_status _zarnClientLink_closeSocket(ClientLink* link);
// Connects this link to url (same protocol, else ZARN_INVALID_PROTOCOL with "Invalid Protocol in
// reconnect URL %s"). On failure "Connect failed with %s, URL=" and the old URL is kept.
// Thread: the reader, inside onEventReconnect. Locks: sendLock held.
zarn_status _zarnClientLink_reconnect(ClientLink* link, URL* url);
// Starts the per-link pinger every `seconds` (> 0); 0 or less does nothing.
zarn_status _zarnClientLink_setPing(ClientLink* link, zarn_int seconds);
// Writes the 9-byte flow-response frame.
zarn_status _zarnClientLink_sendFlowResponse(ClientLink* link);

// ---- sending ------------------------------------------------------------------------------------
// message: serialised into the link's send stream; or callerStream: its bytes from the start to
// its position are written as they are (a ready frame). priority is accepted for the callers'
// sake; frames leave in the order they are sent. Closed link: ZARN_ILLEGAL_STATE with the owner's
// terminated text. Locks: takes sendLock.

zarn_status _zarnClientLink_sendEx(ClientLink* link, Msg* message, Stream* callerStream, zarn_int priority,
                                   zarn_int resend, zarn_bool reconnect);
// resend mode 0, with sender-side reconnection.
zarn_status _zarnClientLink_sendBasic(ClientLink* link, Msg* message, zarn_int priority);
// The given resend mode, with sender-side reconnection.
zarn_status _zarnClientLink_sendWithResendEx(ClientLink* link, Msg* message, Stream* callerStream,
                                             zarn_int priority, zarn_int resend);
// resend mode 0, no sender-side reconnection (a failed write is left for the reader to find).
zarn_status _zarnClientLink_sendNoReconnect(ClientLink* link, Msg* message, zarn_int priority);

// ---- requests -----------------------------------------------------------------------------------

// Called on the reader thread with the reply when it arrives (record lock held: must not send
// requests that wait). owner is the handler's handlerObj.
using ResponseCallback = ResponseCallbackFunc;
// Runs with sendLock and lock held, before the record enters the table; a failure fails the
// request (nothing sent).
using RequestPreSendFunc = zarn_status (*)(Response* response, void* closure);
// Runs when the write failed while the record was still pending, before it is destroyed.
using RequestSendErrorFunc = void (*)(Response* response, void* closure);

// The general request. requestId is written into the request (ids come from _zarn_GetResponseID;
// below 1 a fresh one is taken). resend: sent with mode 2 and no sender-side reconnection,
// otherwise mode 3 with it. blocking: wait for the reply (timeout: -1 or more waits without
// limit; below -1 waits in rounds of its absolute value in seconds, again after each round).
// *reply (blocking only, may be null) receives the reply, which the caller destroys with
// _zarnMsg_destroy, or null when the connection closed or was lost meanwhile (ZARN_OK then:
// the caller reports it with _zarn_buildException). Errors: 11 "Connection is closed", "Couldn't
// set hash.", the write's status with "Error in send.", 19 "Could not create response.",
// 11 "Send failed due to fault-tolerant switch".
// Locks: takes sendLock -> lock -> record lock; must not hold any of them when blocking.
zarn_status _zarnClientLink_sendRequestEx(ClientLink* link, Msg* request, Stream* callerStream,
                                          zarn_int requestId, zarn_long timeout, ResponseCallback callback,
                                          void* closure, zarn_bool resend, zarn_bool blocking,
                                          RequestPreSendFunc preSend, RequestSendErrorFunc sendError,
                                          void* callbackClosure, Msg** reply);
// Blocking resend request with the id already in the request.
zarn_status _zarnClientLink_sendRequestMsgTimeout(ClientLink* link, Msg* request, zarn_long timeout,
                                                  Msg** reply);
// The same with a reply callback.
zarn_status _zarnClientLink_sendRequestMsgTimeoutReply(ClientLink* link, Msg* request, zarn_long timeout,
                                                       ResponseCallback callback, void* closure,
                                                       Msg** reply);
// Before start only: writes the request (mode 1, no reconnection) and reads frames on the calling
// thread until one is not a ping, parsed as *reply (the caller destroys it). The time-out is not
// used: closing the socket (the connect watchdog) ends the wait with a read failure.
zarn_status _zarnClientLink_syncSendRequest(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply);
// The reply path (reader thread): ends the pending request `id` with reply (retained when
// stored; the caller keeps its own reference). Unknown id: dropped, ZARN_OK.
zarn_status _zarnClientLink_processResponse(ClientLink* link, Msg* reply, zarn_int id);
// Ends every pending request with status mode (2 closed, 4 fault-tolerant switch) and wakes its
// waiter. Locks: takes lock, then each record's lock.
zarn_status _zarnClientLink_pushRequests(ClientLink* link, zarn_short mode);
// The same for the ids that are keys of `ids` (the owner's connection-request table) only.
zarn_status _zarnClientLink_pushConnectionRequests(ClientLink* link, zarn_short mode, UIntHash* ids);
// Drops and destroys one pending record; ZARN_NOT_FOUND when absent.
zarn_status _zarnClientLink_removeResponse(ClientLink* link, zarn_int id);

// ---- state --------------------------------------------------------------------------------------

// state 1.
zarn_status _zarnClientLink_isConnected(ClientLink* link, zarn_bool* connected);
// state 3 and no reconnection under way.
zarn_status _zarnClientLink_isClosed(ClientLink* link, zarn_bool* closed);
// Requests waiting for their reply. Locks: lock.
zarn_uint _zarnClientLink_pendingRequests(ClientLink* link);
// Whether the owner's reconnection runs on the link's reader now.
zarn_bool _zarnClientLink_isReconnecting(const ClientLink* link);
// The owner's `closing` mark.
zarn_status _zarnClientLink_isClosing(ClientLink* link, zarn_bool* closing);
zarn_status _zarnClientLink_setClosing(ClientLink* link, zarn_bool closing);

// ---- setters (under lock) -----------------------------------------------------------------------

zarn_status _zarnClientLink_setConnectAttemptTimeout(ClientLink* link, zarn_int milliseconds);
// Keeps copies; empty texts become null.
zarn_status _zarnClientLink_setUserNamePassword(ClientLink* link, const char* userName, const char* password);
// Borrowed: the owner keeps them alive while the link lives.
zarn_status _zarnClientLink_setProxyInfo(ClientLink* link, ProxyInfo* proxyInfo);
zarn_status _zarnClientLink_setReconnect(ClientLink* link, zarn_bool shouldReconnect);
zarn_status _zarnClientLink_setProperties(ClientLink* link, PropertyHash* properties);
zarn_status _zarnClientLink_setSSLParams(ClientLink* link, SSLParams* sslParams, const char* pk_password);
zarn_status _zarnClientLink_setTraceTarget(ClientLink* link, zarn_short traceTarget);
// Keeps a copy (thread and trace names use it).
zarn_status _zarnClientLink_setLinkId(ClientLink* link, const char* linkId);
zarn_status _zarnClientLink_setType(ClientLink* link, zarn_int type);
zarn_status _zarnClientLink_setProtocolVersion(ClientLink* link, zarn_int protocolVersion);

// ---- message trace ------------------------------------------------------------------------------

// 1 inbound, 2 outbound, 3 both, anything else off; switching on prints
// "-=* ENABLING MESSAGE TRACING: %d *=-\n" on standard output.
zarn_status _zarnLink_TraceMsg(zarn_int level);
// 1 standard output, anything else standard error.
zarn_status _zarnLink_TraceMsgTarget(zarn_int target);
// Whether inbound / outbound frames are traced, and the client-trace target to use.
bool _zarnLink_TraceIn();
bool _zarnLink_TraceOut();
zarn_short _zarnLink_TraceTarget();
// One "[MSG IN]" / "[MSG OUT]" client-trace line: message, or (null) "_PING_".
void _zarnLink_logMsg(ClientLink* link, bool inbound, Msg* message);
// The same for a received frame (parsed for printing; "_PING_" for a frame of 8 bytes or less).
void _zarnLink_logFrame(ClientLink* link, const zarn_ubyte* bytes, zarn_int size);

}  // namespace qen
