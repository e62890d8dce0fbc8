// The TCP transport of a client link: its transport table (kLinkTcpTransport), socket opening,
// the 12-byte opening handshake, framing with a 32 KiB read-ahead buffer and the pure frame-header
// parse, the reader thread, serialised writes with the resend modes, sender- and reader-side
// reconnection, the shared pinger and the per-link pinger. It knows no TLS: a TLS link (linkssl)
// rides on this part and swaps its read and write functions.
//
// Threads: the owner's threads (connect, send, disconnect), the reader "VELKO QEN TCPLink Reader
// (%s)", the shared pinger "VELKO QEN Connections Pinger", the per-link pinger "VELKO QEN Pinger
// for connection %s", and any thread closing the socket (watchdog, checker).
// Locks (outer to inner): the link's sendLock -> the link's lock -> writeLock -> fdLock.
// shutdownLock guards reader start and stop (the handshake holds it); the shared pinger's list
// lock and thread lock are process-wide; localPingerLock guards the per-link pinger.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "qenlink.hpp"
#include "sd_clthread.hpp"
#include "sd_mutex.hpp"
#include "sd_thread.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Stream;

// Largest frame the link accepts from a server; a larger announced length is a protocol error
// (ZARN_CORRUPT_MSG) rather than an allocation.
inline constexpr zarn_uint kLinkMaxFrameSize = 64u * 1024u * 1024u;
inline constexpr zarn_int kLinkReadAheadCapacity = 32768;
inline constexpr zarn_int kLinkReadBufInitial = 2048;
// A frame larger than the buffer is read in steps of at least this size (see readWireMsg).
inline constexpr std::size_t kLinkReadGrowStep = 64u * 1024u;
inline constexpr zarn_int kLinkSendStreamInitial = 20480;
inline constexpr zarn_int kLinkSendStreamShrinkAbove = 102400;

// Writes raw bytes on the link's transport; the TCP writer, or the TLS writer on a TLS link.
using LinkWriteFunc = zarn_status (*)(ClientLink* link, const char* bytes, zarn_int length);
// Receives at most `size` bytes, blocking until there is one: ZARN_OK with *got above 0, ZARN_OK
// with *got 0 when the peer closed, another status on failure. The TCP reader, or the TLS reader
// on a TLS link. Thread: the reading thread.
using LinkReadFunc = zarn_status (*)(ClientLink* link, void* buffer, zarn_int size, zarn_int* got);
// Runs between the write and the read of a synchronous request (the TLS link drops TLS there).
using LinkAfterSendFunc = zarn_status (*)(ClientLink* link);

struct ClientLinkTcp {
    _zarnThread linkReader = nullptr;       // under shutdownLock
    std::atomic<bool> needPing{false};      // idle detection; a lost update costs one ping
    std::atomic<bool> readerStarted{false}; // changed under shutdownLock
    std::atomic<bool> reconnecting{false};
    ClientLock* shutdownLock = nullptr;
    Mutex writeLock{LockRank::kLinkWrite};  // one socket write at a time
    bool blocking = false;
    std::vector<zarn_ubyte> FCToken;        // 9-byte flow-response frame
    ClientThread* localPinger = nullptr;    // under localPingerLock
    Mutex localPingerLock{LockRank::kLinkLocalPinger};
    zarn_long localPingerIvl = 60000;       // ms
    std::vector<zarn_ubyte> pingToken;      // 8-byte ping frame
    std::atomic<int> socket{-1};            // -1 when closed
    std::vector<zarn_ubyte> readBuf;        // frame buffer, reused; owned by the reading thread
    // Read-ahead, `capacity` bytes once used; with mark and limit owned by the reading thread
    // (the connecting thread before a reader starts, or anyone once the reader has ended).
    std::vector<zarn_ubyte> blindBuffer;
    zarn_int mark = 0;
    zarn_int limit = 0;
    zarn_int capacity = kLinkReadAheadCapacity;
    std::atomic<LinkWriteFunc> writeFunction{nullptr};
    std::atomic<LinkReadFunc> readFunction{nullptr};
    Stream* sendStream = nullptr;           // under sendLock

    // Descriptors shut down while the reading thread may still be inside recv on them: closed
    // only by the reading thread (or once no reader runs), and under writeLock, so neither a recv
    // nor a send ever lands on a reused descriptor number. Under fdLock.
    RankedMutex fdLock{LockRank::kLinkFd};
    std::vector<int> deadSockets;
    std::string readerName;                 // the reader thread's full name; under shutdownLock
    // The library use the starter took for the reader (ThreadScope::retainLibrary), handed to the
    // reader's scope. Under shutdownLock.
    const ClientThreadRuntime* readerLibraryUse = nullptr;
    std::string pingerName;
    std::atomic<unsigned long> readerThreadId{0};  // platform id of the running reader, 0 when none
    std::atomic<bool> magicFailed{false};   // set by the frame reader before it disconnects
    bool registered = false;                // in the shared pinger's list (under its lock)
};
using _zarnClientLinkTcp = ClientLinkTcp*;

// The TCP transport's table; the TLS transport reuses the entries it rides on.
extern const LinkTransportOps kLinkTcpTransport;

// Parsed 8-byte frame header.
struct FrameHeader {
    zarn_uint length = 0;  // total length as announced, header included
    bool magicOk = false;
    // A frame of the header alone (length 8 or less): a ping, nothing to deliver.
    bool ping() const;
    // Announces more than the link accepts (kLinkMaxFrameSize).
    bool tooLarge() const;
};
// Pure: reads the kFrameHeaderSize bytes at p (the caller has them all).
FrameHeader parseFrameHeader(const zarn_ubyte* p);
// Pure: the socket connect wait in seconds for a connect attempt time-out in ms: 2 for 0, else
// the whole seconds, at least 1.
zarn_int connectTimeoutSeconds(zarn_int connectAttemptTimeout);

// Builds the TCP part of `link` (state unchanged), with the plain TCP writer and reader.
zarn_status _zarnClientLinkTcp_create(ClientLink* link);
// Frees the TCP part when the link itself is freed (its threads have ended, or the calling
// thread is its reader about to end). Tolerates a part never built.
void freeLinkTcp(ClientLink* link);
// Closes the socket, stops reader (joined, or detached on the reader itself) and per-link pinger,
// leaves the shared pinger. The part stays until freeLinkTcp.
zarn_status _zarnClientLinkTcp_destroy(ClientLink* link);
// Opens the socket to the proxy (when set) or the URL's host: IPv6 first, then IPv4, connect
// time-out from connectAttemptTimeout. state 0. Statuses 17, 11, 68.
zarn_status _zarnClientLinkTcp_createSocket(ClientLink* link);
// The 12-byte exchange; sslMode false on a plain link. Short answer 7, I/O failure 11; the
// socket is closed on failure. Registers the link with the shared pinger. Locks: shutdownLock.
zarn_status _zarnClientLinkTcp_doHandshake(ClientLink* link, zarn_bool sslMode);
// The entries of kLinkTcpTransport; their contracts are the table's (qenlink.hpp).
// createSocket + doHandshake(false); state 1 on success.
zarn_status _zarnClientLinkTcp_connect(ClientLink* link);
// Thread: the reader, inside onEventReconnect. Locks: sendLock held.
zarn_status _zarnClientLinkTcp_reconnect(ClientLink* link, URL* url);
// Locks: takes sendLock, then waits on shutdownLock without it.
zarn_status _zarnClientLinkTcp_disconnect(ClientLink* link);
// Locks: fdLock only; any thread.
zarn_status _zarnClientLinkTcp_closeSocket(ClientLink* link);
// Locks: takes shutdownLock.
zarn_status _zarnClientLinkTcp_start(ClientLink* link);
// Locks: takes localPingerLock; joins a replaced pinger without it.
zarn_status _zarnClientLinkTcp_setPing(ClientLink* link, zarn_int seconds);
// Locks: takes writeLock (through the write function).
zarn_status _zarnClientLinkTcp_sendFlowResponse(ClientLink* link);
// Whether the owner's reconnect callback runs (reconnecting). Any thread.
bool _zarnClientLinkTcp_isReconnecting(const ClientLink* link);
// Before the reader starts: writes request (resend mode 1, no reconnection), then reads frames on
// the calling thread until one is not a ping and parses it into *reply (the caller destroys it).
zarn_status _zarnClientLinkTcp_syncSendRequest(ClientLink* link, Msg* request, zarn_long timeout, Msg** reply);
// The same with afterSend (may be null) run once the request is written, before the reply is read.
zarn_status _zarnClientLinkTcp_syncSendRequestEx(ClientLink* link, Msg* request, zarn_long timeout,
                                                 LinkAfterSendFunc afterSend, Msg** reply);
// Puts the plain TCP writer and reader back (TLS dropped after authentication).
// Locks: takes sendLock.
zarn_status _zarnClientLinkTcp_setDriverCalls(ClientLink* link);
// The plain TCP reader (LinkReadFunc): recv, retried on EINTR and on ENOBUFS with smaller sizes.
zarn_status _zarnClientLinkTcp_recvFunc(ClientLink* link, void* buffer, zarn_int size, zarn_int* got);

// Exactly `size` bytes into buffer, through the read-ahead buffer. Peer closed or failure:
// ZARN_IO_FAILED. Thread: the reading thread only (connecting thread, then the reader).
zarn_status _zarnClientLinkTcpAndSSL_readFunc(ClientLink* link, void* buffer, zarn_int size);
// One frame: *bytes (the link's buffer, header included, valid until the next read) and *size;
// null and 0 for a ping or a closed link. Invalid magic: "TcpLink Error: invalid magic in the
// message (url=%s)" on standard error, link disconnected, ZARN_EXCEPTION. A length above
// kLinkMaxFrameSize: ZARN_CORRUPT_MSG. Thread: the reading thread.
zarn_status _zarnClientLinkTcp_readWireMsg(ClientLink* link, const zarn_ubyte** bytes, zarn_int* size);
// Writes every byte under writeLock; length below 1: ZARN_INVALID_ARG; failure ZARN_IO_FAILED.
zarn_status _zarnClientLinkTcp_writeFunc(ClientLink* link, const char* bytes, zarn_int length);
// Frames and writes message (or callerStream's bytes) under sendLock, with the resend mode.
zarn_status _zarnClientLinkTcp_sendData(ClientLink* link, Msg* message, Stream* callerStream, zarn_int resend,
                                        zarn_bool reconnect);
// The reconnection step. Locks: sendLock held.
zarn_status _zarnClientLinkTcp_doReconnect(ClientLink* link, zarn_bool fromSender);

// Wakes every thread waiting on the link's sendLock (senders waiting for a new socket).
void _zarnClientLinkTcp_wakeSenders(ClientLink* link);

// Shared pinger list, for tests: whether `link` is registered, and whether the thread runs.
bool _zarnClientLinkTcp_isPingRegistered(ClientLink* link);
bool _zarnClientLinkTcp_sharedPingerRunning();

}  // namespace qen
