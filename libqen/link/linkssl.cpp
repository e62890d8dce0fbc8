// The TLS transport of a client link, and the choice of transport for a new link. The TLS
// transport is not part of this build: a TLS link is created (its TCP part only) but connecting
// or writing refuses with ZARN_NOT_IMPLEMENTED, records why and marks the link's TLS as failed,
// so no socket is ever opened for a TLS URL.
// Threads and locks: those of the TCP part it calls.
#include "linkssl.hpp"

#include "linktcp.hpp"
#include "qenerr.hpp"
#include "qenurl.hpp"

namespace qen {
namespace {

zarn_status notAvailable(const char* op) {
    _zarnLocalErrorString_Write(op, "%s", kTlsNotAvailableText);
    return ZARN_NOT_IMPLEMENTED;
}

zarn_status connectToLinkUrl(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    return _zarnClientLinkSSL_connect(lnk, lnk->linkURL);
}

void freeLinkSsl(ClientLink* lnk) {
    _zarnClientLinkSSL_destroy(lnk);
}

// The reply of an opening request is read after TLS was dropped, when that was asked for.
zarn_status syncSendRequest(ClientLink* lnk, Msg* request, zarn_long timeout, Msg** reply) {
    return _zarnClientLinkTcp_syncSendRequestEx(lnk, request, timeout, _zarnClientLinkSSL_cancelSSL, reply);
}

// The table for a URL's protocol, or null for a protocol no link serves.
const LinkTransportOps* transportFor(zarn_int protocol) {
    switch (protocol) {
        case kLinkProtocolTcp:
        case kLinkProtocolTcp2:
            return &kLinkTcpTransport;
        case kLinkProtocolSsl:
            return &kLinkSslTransport;
        default:
            return nullptr;
    }
}

}  // namespace

const LinkTransportOps kLinkSslTransport{
    _zarnClientLinkSSL_create,
    freeLinkSsl,
    _zarnClientLinkTcp_destroy,
    connectToLinkUrl,
    _zarnClientLinkSSL_reconnect,
    _zarnClientLinkSSL_disconnect,
    _zarnClientLinkTcp_closeSocket,
    _zarnClientLinkTcp_start,
    _zarnClientLinkTcp_sendData,
    syncSendRequest,
    _zarnClientLinkTcp_setPing,
    _zarnClientLinkTcp_sendFlowResponse,
    _zarnClientLinkTcp_isReconnecting,
};

zarn_status _zarnClientLink_create(LinkEventHandler* handler, URL* url, ClientLink** link) {
    if (url == nullptr || link == nullptr) return ZARN_INVALID_ARG;
    *link = nullptr;
    const LinkTransportOps* transport = transportFor(_zarnURL_getProtocol(url));
    if (transport == nullptr) {
        _zarnLocalErrorStack_Add("_zarnClientLink_create");
        return ZARN_INVALID_PROTOCOL;
    }
    return _zarnClientLink_createWithTransport(handler, url, transport, link);
}

zarn_status _zarnClientLinkSSL_create(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    return _zarnClientLinkTcp_create(lnk);  // the TCP part is all there is until TLS is built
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
    freeLinkTcp(lnk);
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
