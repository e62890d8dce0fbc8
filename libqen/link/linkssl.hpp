// The TLS variant of the client link's operations. The link dispatches protocol 2 here; the TLS
// transport itself is not part of this build yet: a TLS link can be created, but connect and
// reconnect fail with ZARN_NOT_IMPLEMENTED, record kTlsNotAvailableText and set `ssl_failed`, so a
// TLS URL never half-opens a connection.
// Threads and locks: as the TCP link's operations that call them.
#pragma once

#include "qenlink.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

inline constexpr const char* kTlsNotAvailableText = "TLS links are not available in this build";

zarn_status _zarnClientLinkSSL_create(ClientLink* lnk);
zarn_status _zarnClientLinkSSL_connect(ClientLink* lnk, URL* url);
zarn_status _zarnClientLinkSSL_disconnect(ClientLink* lnk);
zarn_status _zarnClientLinkSSL_reconnect(ClientLink* lnk, URL* url);
zarn_status _zarnClientLinkSSL_destroy(ClientLink* lnk);
zarn_status _zarnClientLinkSSL_writeFunc(ClientLink* lnk, const char* buffer, zarn_int size);
zarn_status _zarnClientLinkSSL_cancelSSL(ClientLink* lnk);
// Reads up to size bytes from the TLS session into buffer; *got receives the count.
zarn_status _zarnClientLinkSSL_read(ClientLink* lnk, void* buffer, zarn_int size, zarn_int* got);

}  // namespace qen
