// The TLS transport of a client link: its transport table (kLinkSslTransport), built on the TCP
// transport (same socket, reader, framing and locks; TLS sits between the socket and the TCP
// part's read and write functions), and the choice of a new link's transport by the URL's
// protocol (_zarnClientLink_create, declared with the link). The TLS transport itself is not part
// of this build yet: a TLS link can be created, but connect and reconnect fail with
// ZARN_NOT_IMPLEMENTED, record kTlsNotAvailableText and set `ssl_failed`, so a TLS URL never
// half-opens a connection.
// Threads and locks: those of the TCP operations that call them or that they call.
#pragma once

#include "qenlink.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

inline constexpr const char* kTlsNotAvailableText = "TLS links are not available in this build";

// The TLS transport's table: its own create, free, connect, reconnect, disconnect and synchronous
// request (which may drop TLS after the write); the TCP entries for everything TLS rides on.
extern const LinkTransportOps kLinkSslTransport;

// Builds the TCP part and the TLS part (state unchanged).
zarn_status _zarnClientLinkSSL_create(ClientLink* lnk);
zarn_status _zarnClientLinkSSL_connect(ClientLink* lnk, URL* url);
// Disconnects the TCP part (its status is returned), then drops the TLS state.
zarn_status _zarnClientLinkSSL_disconnect(ClientLink* lnk);
zarn_status _zarnClientLinkSSL_reconnect(ClientLink* lnk, URL* url);
// Frees the TLS part, then the TCP part, when the link record goes (see freeLinkTcp).
zarn_status _zarnClientLinkSSL_destroy(ClientLink* lnk);
// The TCP part's write function while TLS is in use (LinkWriteFunc). Locks: takes writeLock.
zarn_status _zarnClientLinkSSL_writeFunc(ClientLink* lnk, const char* buffer, zarn_int size);
// Drops TLS when it was asked for, putting the plain TCP functions back. Locks: takes sendLock.
zarn_status _zarnClientLinkSSL_cancelSSL(ClientLink* lnk);
// The TCP part's read function while TLS is in use (LinkReadFunc): up to size bytes from the TLS
// session into buffer; *got receives the count. Thread: the reading thread.
zarn_status _zarnClientLinkSSL_read(ClientLink* lnk, void* buffer, zarn_int size, zarn_int* got);

}  // namespace qen
