// The TLS variant of the link operations. The TLS transport is not part of this build: a TLS link
// is created (its TCP part only) but connecting or writing refuses with ZARN_NOT_IMPLEMENTED,
// records why and marks the link's TLS as failed, so no socket is ever opened for a TLS URL.
// Threads and locks: those of the TCP part it calls.
#include "linkssl.hpp"

#include "linktcp.hpp"
#include "qenerr.hpp"

namespace qen {
namespace {

zarn_status notAvailable(const char* op) {
    _zarnLocalErrorString_Write(op, "%s", kTlsNotAvailableText);
    return ZARN_NOT_IMPLEMENTED;
}

}  // namespace

zarn_status _zarnClientLinkSSL_create(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    return ZARN_OK;  // the TCP part made by the link is all there is
}

zarn_status _zarnClientLinkSSL_connect(ClientLink* lnk, URL* url) {
    if (lnk == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    lnk->ssl_failed = true;
    return notAvailable("_zarnClientLinkSSL_connect");
}

zarn_status _zarnClientLinkSSL_disconnect(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    return _zarnClientLinkTcp_disconnect(lnk);
}

zarn_status _zarnClientLinkSSL_reconnect(ClientLink* lnk, URL* url) {
    if (lnk == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    lnk->ssl_failed = true;
    return notAvailable("_zarnClientLinkSSL_reconnect");
}

zarn_status _zarnClientLinkSSL_destroy(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    lnk->proto.ssl = nullptr;
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_writeFunc(ClientLink* lnk, const char* buffer, zarn_int size) {
    if (lnk == nullptr || buffer == nullptr || size < 0) return ZARN_INVALID_ARG;
    return notAvailable("_zarnClientLinkSSL_writeFunc");
}

zarn_status _zarnClientLinkSSL_cancelSSL(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_read(ClientLink* lnk, void* buffer, zarn_int size, zarn_int* got) {
    if (got != nullptr) *got = 0;
    if (lnk == nullptr || buffer == nullptr || size < 0 || got == nullptr) return ZARN_INVALID_ARG;
    return notAvailable("_zarnClientLinkSSL_read");
}

}  // namespace qen
