// The TLS transport of a client link, and the choice of transport for a new link.
// Threads and locks: see linkssl.hpp.
#include "linkssl.hpp"

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <utility>

#include "cssl.hpp"
#include "jmsssl.hpp"
#include "linktcp.hpp"
#include "ossl.hpp"
#include "proxy.hpp"
#include "qenerr.hpp"
#include "qenurl.hpp"
#include "sd_sock.hpp"
#include "trace.hpp"

namespace qen {
namespace {

// Takes the server URL's text.
constexpr const char* kFailedServerText = "Failed to connect to the server at %s";
// Takes the proxy host and port.
constexpr const char* kFailedProxyText = "Failed to connect to the proxy server at %s:%d";

ClientLinkSSL* tlsPart(const ClientLink* lnk) {
    // A null link, or one without a TLS part, gives null.
    return lnk != nullptr ? static_cast<ClientLinkSSL*>(lnk->proto.ssl) : nullptr;
}

const char* urlText(const URL* url) {
    const char* text = nullptr;
    if (url != nullptr) _zarnURL_getURL(url, &text);
    // "NULL" stands in when there is no URL or it yields no text.
    return text != nullptr ? text : "NULL";
}

// The TLS state and connection data go; the caller holds writeLock (or no other thread can write).
void dropTlsState(ClientLinkSSL* tls) {
    // Each field is nulled as it is handed over. The write and read paths then see a null sslData
    // and return ZARN_INVALID_IO_SOURCE instead of using destroyed state.
    _zarnSSLData_Destroy(std::exchange(tls->sslData, nullptr));
    _zarnSSLConnData_Destroy(std::exchange(tls->sslConnData, nullptr));
}

// Waits on the socket the TLS session uses for what OpenSSL asked. The descriptor stays open
// while this thread may use it: retired sockets are closed by the reader, or under writeLock.
zarn_status waitForSocket(ClientLinkTcp* tcp, SSLWait wait) {
    // The descriptor is read once; a negative value means the socket was retired.
    const int fd = tcp->socket.load();
    if (fd < 0) return ZARN_INVALID_IO_SOURCE;
    // SSLWait::kWritable asks for a wait until the socket is writable; any other value asks for a
    // wait until it is readable. Every wait failure is reported as ZARN_INVALID_IO_SOURCE.
    const zarn_status s = _zarnSocket_Wait(fd, wait == SSLWait::kWritable, -1);
    return s == ZARN_OK ? ZARN_OK : ZARN_INVALID_IO_SOURCE;
}

zarn_status connectToLinkUrl(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    // Used as the table's connect entry. It always connects to the stored URL, so connect does not
    // clone it again.
    return _zarnClientLinkSSL_connect(lnk, lnk->linkURL);
}

void freeLinkSsl(ClientLink* lnk) {
    _zarnClientLinkSSL_destroy(lnk);
}

// The reply of an opening request is read after TLS was dropped, when that was asked for.
zarn_status syncSendRequest(ClientLink* lnk, Msg* request, zarn_long timeout, Msg** reply) {
    // The TLS cancel hook is handed to the shared TCP request path, which switches the link back
    // to TCP when a cancel was requested.
    return _zarnClientLinkTcp_syncSendRequestEx(lnk, request, timeout, _zarnClientLinkSSL_cancelSSL, reply);
}

// The table for a URL's protocol, or null for a protocol no link serves.
const LinkTransportOps* transportFor(zarn_int protocol) {
    // Both TCP protocols share one table; an unknown protocol gives null, and create turns that
    // into ZARN_INVALID_PROTOCOL.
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

// Steps 3 to 6 of a connect: socket, TLS state, the hello over TLS.
zarn_status openTls(ClientLink* lnk, ClientLinkSSL* tls, URL* url) {
    ClientLinkTcp* tcp = lnk->proto.tcp;
    zarn_status s = _zarnClientLinkTcp_createSocket(lnk);
    if (s != ZARN_OK) return s;
    const char* host = _zarnURL_getHost(url);
    // The socket reaches the proxy: the tunnel to the server comes before any TLS byte.
    if (const ProxyInfo* proxy = lnk->proxyInfo; proxy != nullptr && _zarnProxyInfo_getPort(proxy) != 0) {
        // The server port goes to the proxy in network byte order.
        s = _zarnLink_ProxyConnect(tcp->socket.load(), proxy, host, htons(_zarnURL_getPort(url)));
        if (s != ZARN_OK) return s;
    }
    {
        // Under writeLock no writer can run while the TLS state is half built. The read and write
        // calls are switched only after sslData and the socket are set up.
        MutexGuard guard(&tcp->writeLock);
        s = _zarnSSL_InitClientLink(&tls->sslData, host, &tls->sslConnData, lnk->sslParams, lnk->pk_password);
        if (s != ZARN_OK) return s;
        tls->auth_only = _zarnSSLParams_GetAuthOnly(lnk->sslParams) == ZARN_TRUE;
        s = _zarnSSL_SetupSocketSSL(tls->sslData, tcp->socket.load());
        if (s == ZARN_OK) s = _zarnOpenSSL_SetConnectState(tls->sslData);
        if (s != ZARN_OK) return s;
        tcp->writeFunction = _zarnClientLinkSSL_writeFunc;
        tcp->readFunction = _zarnClientLinkSSL_read;
    }
    lnk->state = kLinkConnected;
    return _zarnClientLinkTcp_doHandshake(lnk, ZARN_TRUE);
}

}  // namespace

// Positional initialisation, so the entries must follow LinkTransportOps' member order. TLS
// differs from TCP only in create, free, connect, reconnect, disconnect and the request send.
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
    // The TCP part comes first; the TLS record is added beside it in proto.ssl.
    zarn_status s = _zarnClientLinkTcp_create(lnk);
    if (s != ZARN_OK) return s;
    auto* tls = new (std::nothrow) ClientLinkSSL;
    if (tls == nullptr) return ZARN_NO_MEMORY;
    lnk->proto.ssl = tls;
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_connect(ClientLink* lnk, URL* url) {
    constexpr const char* kCtx = "_zarnClientLinkSSL_connect";
    ClientLinkSSL* tls = tlsPart(lnk);
    // A null link also makes tls null, so this one check covers both.
    if (lnk == nullptr || url == nullptr || tls == nullptr) {
        _zarnLocalErrorString_Write(kCtx, "%s", "Invalid argument");
        return ZARN_INVALID_ARG;
    }
    if (lnk->proto.tcp == nullptr) return ZARN_NOT_INITIALIZED;
    if (lnk->sslParams == nullptr) {
        _zarnLocalErrorString_Write(kCtx, "%s", kTlsParamsMissingText);
        return ZARN_SSL_ERROR;
    }
    // A different URL replaces the stored one, swapped under the link's lock. Passing the stored
    // URL itself keeps it as it is.
    if (url != lnk->linkURL) {
        URL* fresh = nullptr;
        const zarn_status s = _zarnURL_clone(&fresh, url);
        if (s != ZARN_OK) return s;
        MutexGuard guard(&lnk->lock);
        _zarnURL_destroy(std::exchange(lnk->linkURL, fresh));
    }
    // Cancel and failure marks from an earlier connection are reset so they do not affect this
    // attempt.
    tls->request_cancel_ssl = false;
    tls->cancelled = false;
    lnk->ssl_failed = false;

    zarn_status s = openTls(lnk, tls, lnk->linkURL);
    if (s == ZARN_OK) return ZARN_OK;

    // As a failed TCP connect: the socket is retired (a reconnecting reader closes it), the link
    // stays registered nowhere, and a later attempt starts from nothing.
    _zarnClientLinkTcp_closeSocket(lnk);
    {
        MutexGuard guard(&lnk->proto.tcp->writeLock);
        dropTlsState(tls);
    }
    // Puts back the driver read and write calls in place of the TLS ones openTls installed.
    _zarnClientLinkTcp_setDriverCalls(lnk);
    lnk->state = kLinkNotConnected;
    lnk->ssl_failed = true;
    // Socket-level failures are reported as ZARN_SERVER_NOT_CONNECTED; every other status passes
    // through unchanged.
    if (s == ZARN_IO_FAILED || s == ZARN_INVALID_IO_SOURCE) s = ZARN_SERVER_NOT_CONNECTED;
    const ProxyInfo* proxy = lnk->proxyInfo;
    // The proxy text is chosen whenever a proxy host is set, even when its port is 0.
    if (proxy != nullptr && proxy->host.has_value()) {
        _zarnLocalErrorString_Write(kCtx, kFailedProxyText, proxy->host->c_str(),
                                    static_cast<int>(_zarnProxyInfo_getPort(proxy)));
    } else {
        _zarnLocalErrorString_Write(kCtx, kFailedServerText, urlText(lnk->linkURL));
    }
    return s;
}

zarn_status _zarnClientLinkSSL_disconnect(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    // The TCP disconnect runs first, and its status is the one returned; the TLS state is dropped
    // afterwards in either case.
    const zarn_status s = _zarnClientLinkTcp_disconnect(lnk);
    ClientLinkSSL* tls = tlsPart(lnk);
    if (tls != nullptr && lnk->proto.tcp != nullptr) {
        MutexGuard guard(&lnk->proto.tcp->writeLock);
        dropTlsState(tls);
    }
    return s;
}

zarn_status _zarnClientLinkSSL_reconnect(ClientLink* lnk, URL* url) {
    constexpr const char* kCtx = "_zarnClientLinkSSL_reconnect";
    if (lnk == nullptr || lnk->proto.tcp == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    // A reconnect may not change the protocol, for example from TLS to TCP.
    if (_zarnURL_getProtocol(url) != _zarnURL_getProtocol(lnk->linkURL)) {
        const char* text = nullptr;
        _zarnURL_getURL(url, &text);
        _zarnLocalErrorString_Write(kCtx, "Invalid Protocol in reconnect URL %s", text != nullptr ? text : "NULL");
        return ZARN_INVALID_PROTOCOL;
    }
    URL* kept = nullptr;
    // A copy of the current URL, because connect replaces linkURL with the new one. On failure the
    // copy is put back.
    zarn_status s = _zarnURL_clone(&kept, lnk->linkURL);
    if (s != ZARN_OK) return s;
    // What the last connection left: its TLS state belongs to a socket that is gone.
    {
        MutexGuard guard(&lnk->proto.tcp->writeLock);
        dropTlsState(tlsPart(lnk));
    }
    s = _zarnClientLinkSSL_connect(lnk, url);
    if (s != ZARN_OK) {
        {
            MutexGuard guard(&lnk->lock);
            _zarnURL_destroy(std::exchange(lnk->linkURL, kept));
        }
        _zarnLocalErrorString_Write(kCtx, "Connect failed with %s, URL=", zarnStatus_GetText(s));
        return s;
    }
    _zarnURL_destroy(kept);
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_destroy(ClientLink* lnk) {
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    // Ownership is taken and proto.ssl is cleared before the TCP part is freed.
    std::unique_ptr<ClientLinkSSL> tls(tlsPart(lnk));
    lnk->proto.ssl = nullptr;
    freeLinkTcp(lnk);  // the reader has ended: nothing uses the TLS state any more
    if (tls) dropTlsState(tls.get());
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_writeFunc(ClientLink* lnk, const char* buffer, zarn_int size) {
    constexpr const char* kCtx = "_zarnClientLinkSSL_writeFunc";
    ClientLinkSSL* tls = tlsPart(lnk);
    if (lnk == nullptr || buffer == nullptr || tls == nullptr || lnk->proto.tcp == nullptr || size < 0) {
        _zarnLocalErrorString_Write(kCtx, "%s", "Invalid Arg.");
        return ZARN_INVALID_ARG;
    }
    ClientLinkTcp* tcp = lnk->proto.tcp;
    // Serialises writers and keeps sslData and the socket stable for the whole buffer.
    MutexGuard guard(&tcp->writeLock);
    // The session's socket is still this link's: a retired one may already be closed.
    if (tls->sslData == nullptr || tcp->socket.load() < 0) return ZARN_INVALID_IO_SOURCE;
    zarn_int done = 0;
    // Partial writes add up: with size 1000 and 600 sent, the next call is asked for the remaining
    // 400 from offset 600.
    while (done < size) {
        zarn_int sent = 0;
        SSLWait wait = SSLWait::kNone;
        zarn_status s = _zarnSSL_Write(tls->sslData, buffer + done, size - done, &sent, &wait);
        if (s == ZARN_OK) {
            done += sent;
            continue;
        }
        // ZARN_NOT_PERMITTED means OpenSSL must wait on the socket, after which the write is
        // retried. Any other failure ends the write.
        if (s == ZARN_NOT_PERMITTED) s = waitForSocket(tcp, wait);
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kCtx);
            return s;
        }
    }
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_read(ClientLink* lnk, void* buffer, zarn_int size, zarn_int* got) {
    // Zeroed first, so every failure reports nothing read.
    if (got != nullptr) *got = 0;
    ClientLinkSSL* tls = tlsPart(lnk);
    if (lnk == nullptr || buffer == nullptr || size < 1 || got == nullptr || tls == nullptr ||
        lnk->proto.tcp == nullptr)
        return ZARN_INVALID_ARG;
    ClientLinkTcp* tcp = lnk->proto.tcp;
    for (;;) {
        // Changed only while no reader runs, or by this thread.
        SSLData* data = tls->sslData;
        if (data == nullptr) return ZARN_INVALID_IO_SOURCE;
        SSLWait wait = SSLWait::kNone;
        zarn_status s = _zarnSSL_Read(data, static_cast<char*>(buffer), size, got, &wait);
        // A successful read of zero bytes is treated like a need to wait and is retried after the
        // socket wait.
        if (s == ZARN_OK && *got > 0) return ZARN_OK;
        if (s == ZARN_OK || s == ZARN_NOT_PERMITTED) s = waitForSocket(tcp, wait);
        // Every read failure is reported to the reader as ZARN_INVALID_IO_SOURCE.
        if (s != ZARN_OK) return ZARN_INVALID_IO_SOURCE;
    }
}

zarn_status _zarnClientLinkSSL_requestCancel(ClientLink* lnk) {
    ClientLinkSSL* tls = tlsPart(lnk);
    if (tls == nullptr) return ZARN_INVALID_ARG;
    // Only marks the request; the switch to TCP happens when cancelSSL runs during a request send.
    tls->request_cancel_ssl = true;
    return ZARN_OK;
}

zarn_status _zarnClientLinkSSL_cancelSSL(ClientLink* lnk) {
    ClientLinkSSL* tls = tlsPart(lnk);
    if (lnk == nullptr) return ZARN_INVALID_ARG;
    // Without a pending request nothing changes.
    if (tls == nullptr || !tls->request_cancel_ssl.load()) return ZARN_OK;
    _zarnClientLinkTcp_setDriverCalls(lnk);
    tls->request_cancel_ssl = false;
    tls->cancelled = true;
    if (_zarnSSL_ShouldTrace(0, static_cast<zarn_int>(kSSLTraceMask))) {
        const zarn_short target = lnk->traceTarget.load();
        // A zero trace target falls back to target 2.
        _qenClientTrace(target != 0 ? target : static_cast<zarn_short>(2), "TLS reset to TCP for linkID=%s, user='%s'",
                        lnk->linkId != nullptr ? lnk->linkId : "", lnk->userName != nullptr ? lnk->userName : "???");
    }
    return ZARN_OK;
}

bool _zarnClientLinkSSL_isCancelled(const ClientLink* lnk) {
    const ClientLinkSSL* tls = tlsPart(lnk);
    // True only after cancelSSL switched the link back to TCP, until the next connect clears it.
    return tls != nullptr && tls->cancelled.load();
}

}  // namespace qen
