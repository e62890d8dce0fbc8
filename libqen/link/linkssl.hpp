// The TLS transport of a client link: its transport table (kLinkSslTransport), built on the TCP
// transport (same socket, reader, framing and locks; TLS sits between the socket and the TCP
// part's read and write functions), and the choice of a new link's transport by the URL's
// protocol (_zarnClientLink_create, declared with the link).
//
// The TLS session does its socket I/O without blocking: a read or write that OpenSSL cannot
// finish comes back at once, and the calling thread then waits on the socket with no TLS lock
// held. So the reader waiting for the server never holds up a writer, and one TLS session is
// never inside OpenSSL on two threads at once.
//
// Threads: the connecting thread (connect, the TLS handshake inside the link's hello), the reader
// (reads, and reconnect inside the owner's reconnect callback), any sending thread (writes).
// Locks: writes run under the TCP part's writeLock; the TLS session's own lock is innermost.
// sslData and sslConnData change only under writeLock while no reader runs (connect, disconnect,
// reconnect on the reader itself).
#pragma once

#include <atomic>

#include "qenlink.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct SSLConnData;
struct SSLData;

// The TLS part of a link (proto.ssl).
struct ClientLinkSSL {
    SSLConnData* sslConnData = nullptr;  // built at connect from the link's TLS parameters
    SSLData* sslData = nullptr;          // the TLS state of the current connection
    bool auth_only = false;              // read from the parameters at connect
    std::atomic<bool> request_cancel_ssl{false};  // set by the connection before it asks to drop TLS
    std::atomic<bool> cancelled{false};  // TLS dropped: the link reads and writes plain TCP
};

inline constexpr const char* kTlsParamsMissingText = "zarnSSLParams have not been set";

// The TLS transport's table: its own create, free, connect, reconnect, disconnect and synchronous
// request (which may drop TLS after the write); the TCP entries for everything TLS rides on.
extern const LinkTransportOps kLinkSslTransport;

// Builds the TCP part and a zeroed TLS part (state unchanged).
zarn_status _zarnClientLinkSSL_create(ClientLink* lnk);
// Socket, TLS set-up, then the link's hello over TLS (the TLS handshake runs inside its first
// write). On failure the link is left disconnected with ssl_failed set; I/O and host-name
// failures give ZARN_SERVER_NOT_CONNECTED, others the failing step's status.
zarn_status _zarnClientLinkSSL_connect(ClientLink* lnk, URL* url);
// Disconnects the TCP part (its status is returned), then drops the TLS state and connection
// data. No TLS close notification is sent.
zarn_status _zarnClientLinkSSL_disconnect(ClientLink* lnk);
// Connects again to url (same protocol, else ZARN_INVALID_PROTOCOL); the old URL is kept on failure.
zarn_status _zarnClientLinkSSL_reconnect(ClientLink* lnk, URL* url);
// Frees the TLS part, then the TCP part, when the link record goes (see freeLinkTcp).
zarn_status _zarnClientLinkSSL_destroy(ClientLink* lnk);
// The TCP part's write function while TLS is in use (LinkWriteFunc): every byte, or a failure
// (ZARN_INVALID_IO_SOURCE for a broken TLS session). Locks: takes writeLock.
zarn_status _zarnClientLinkSSL_writeFunc(ClientLink* lnk, const char* buffer, zarn_int size);
// The TCP part's read function while TLS is in use (LinkReadFunc): at least one byte into buffer
// (*got), waiting on the socket while TLS has none; a failure or a closed TLS session gives
// ZARN_INVALID_IO_SOURCE. Thread: the reading thread.
zarn_status _zarnClientLinkSSL_read(ClientLink* lnk, void* buffer, zarn_int size, zarn_int* got);
// Asks that TLS be dropped right after the next synchronous request is written (the connection
// calls it before sending _SSL_RESET_TO_TCP_). ZARN_INVALID_ARG for a link that is not TLS.
zarn_status _zarnClientLinkSSL_requestCancel(ClientLink* lnk);
// Drops TLS when it was asked for, putting the plain TCP functions back. Locks: takes sendLock.
zarn_status _zarnClientLinkSSL_cancelSSL(ClientLink* lnk);
// Whether the link now runs plain TCP after authenticating with TLS. Any thread.
bool _zarnClientLinkSSL_isCancelled(const ClientLink* lnk);

}  // namespace qen
