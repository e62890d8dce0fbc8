// HTTP proxy settings record of a connection factory and its duplicates in connections, and the
// tunnel request a TLS link sends through the proxy. Any thread enters; no locks here (the owner
// guards its record; the tunnel runs on the connecting thread before the socket is shared).
// Passwords and the credentials made from them are overwritten before their memory is released.
#include "proxy.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "buf.hpp"
#include "qenerr.hpp"
#include "sd_sock.hpp"

namespace qen {

namespace {

void wipe(std::optional<std::string>& text) {
    if (text && !text->empty()) explicit_bzero(text->data(), text->size());
    text.reset();
}

constexpr const char* kProxyConnectCtx = "_zarnLink_ProxyConnect";
constexpr const char* kProxyCodeText = "Proxy response code %d";
constexpr zarn_int kProxyTunnelOpen = 200;
constexpr zarn_int kProxyAuthRequired = 407;
// Some proxies refuse credentials they do not accept with 401 rather than ask again with 407:
// either way the proxy user is the problem, not the server.
constexpr zarn_int kProxyUnauthorized = 401;
constexpr int kBase64Set = 1;  // RFC 2045 alphabet

// Bytes that may hold a secret: zeroed when they go out of scope, however the scope is left.
template <std::size_t N>
struct WipedBuffer {
    std::array<char, N> bytes{};
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Index just past the empty line that ends the header in the first size bytes, or -1. The
// header ends at a line feed followed by another, or by a carriage return and a line feed. The
// search starts at from (bytes before it are known not to end the header).
zarn_int headerEnd(const char* buffer, zarn_int size, zarn_int from = 0) {
    for (zarn_int i = from; i + 1 < size; ++i) {
        if (buffer[i] != '\n') continue;
        if (buffer[i + 1] == '\n') return i + 2;
        if (buffer[i + 1] == '\r' && i + 2 < size && buffer[i + 2] == '\n') return i + 3;
    }
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Formats one request piece into a fresh buffer and writes it; tooLong when it does not fit.
zarn_status sendLine(int socket, zarn_status tooLong, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
zarn_status sendLine(int socket, zarn_status tooLong, const char* fmt, ...) {
    std::array<char, kProxyBufferSize> line{};
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line.data(), line.size(), fmt, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(line.size())) return tooLong;
    return _zarnLink_ProxySend(socket, line.data(), n);
}

// Receives exactly length bytes that a peek has already seen queued.
zarn_status consume(int socket, char* buffer, zarn_int length) {
    zarn_int got = 0;
    while (got < length) {
        const ssize_t r = _zarnSock_Recv(socket, buffer + got, static_cast<std::size_t>(length - got), 0);
        if (r < 0 && _zarnSock_LastError() == EINTR) continue;
        if (r <= 0) return ZARN_IO_FAILED;
        got += static_cast<zarn_int>(r);
    }
    return ZARN_OK;
}

// The Proxy-Authorization line: "user:password" (or "user:" without a password) in Base64.
zarn_status sendCredentials(int socket, const char* user, const char* password) {
    WipedBuffer<kProxyCredentialsSize> plain;
    const int n = std::snprintf(plain.bytes.data(), plain.bytes.size(), "%s:%s", user,
                                password != nullptr ? password : "");
    if (n < 0 || n >= static_cast<int>(plain.bytes.size())) return ZARN_INSUFFICIENT_BUFFER;
    WipedBuffer<kProxyCredentialsSize * 4 / 3 + 8> encoded;
    zarn_uint encodedLength = 0;
    zarn_status s = _zarn_BytesToPaddedBase64String(plain.bytes.data(), static_cast<zarn_uint>(n),
                                                    encoded.bytes.data(), encoded.bytes.size(), &encodedLength,
                                                    kBase64Set);
    if (s != ZARN_OK) return s;
    static constexpr char kLead[] = "Proxy-Authorization: Basic ";
    s = _zarnLink_ProxySend(socket, kLead, sizeof kLead - 1);
    if (s == ZARN_OK) s = _zarnLink_ProxySend(socket, encoded.bytes.data(), static_cast<zarn_int>(encodedLength));
    if (s == ZARN_OK) s = _zarnLink_ProxySend(socket, "\r\n", 2);
    return s;
}

}  // namespace

ProxyInfo::~ProxyInfo() {
    wipe(password);
}

zarn_status _zarnProxyInfo_Create(ProxyInfo** info, const char* host, zarn_ushort port, const char* user,
                                  const char* password) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    *info = nullptr;
    std::unique_ptr<ProxyInfo> record(new (std::nothrow) ProxyInfo());
    if (!record) return ZARN_NO_MEMORY;
    if (const zarn_status s = _zarnProxyInfo_Set(record.get(), host, port, user, password); s != ZARN_OK) return s;
    *info = record.release();
    return ZARN_OK;
}

zarn_status _zarnProxyInfo_Set(ProxyInfo* info, const char* host, zarn_ushort port, const char* user,
                               const char* password) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    try {
        // Copies first, so a failed copy leaves the record as it was.
        std::optional<std::string> newHost = info->host;
        std::optional<std::string> newUser = info->user;
        std::optional<std::string> newPassword;
        if (host != nullptr) newHost.emplace(host);
        if (user != nullptr) newUser.emplace(user);
        if (password != nullptr) newPassword.emplace(password);
        info->host = std::move(newHost);
        info->user = std::move(newUser);
        if (password != nullptr) {
            wipe(info->password);
            info->password = std::move(newPassword);
        }
        if (port != 0) info->port = htons(port);
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

zarn_status _zarnProxyInfo_Dup(const ProxyInfo* from, ProxyInfo** info) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    *info = nullptr;
    if (from == nullptr) return ZARN_OK;
    try {
        std::unique_ptr<ProxyInfo> copy(new ProxyInfo());
        copy->host = from->host;
        copy->port = from->port;
        copy->user = from->user;
        copy->password = from->password;
        *info = copy.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

void _zarnProxyInfo_Destroy(ProxyInfo* info) {
    delete info;
}

const char* _zarnProxyInfo_getHost(const ProxyInfo* info) {
    return info != nullptr && info->host ? info->host->c_str() : nullptr;
}

zarn_ushort _zarnProxyInfo_getPort(const ProxyInfo* info) {
    return info != nullptr ? ntohs(info->port) : 0;
}

const char* _zarnProxyInfo_getUser(const ProxyInfo* info) {
    return info != nullptr && info->user ? info->user->c_str() : nullptr;
}

const char* _zarnProxyInfo_getPassword(const ProxyInfo* info) {
    return info != nullptr && info->password ? info->password->c_str() : nullptr;
}

// ---- the tunnel ----------------------------------------------------------------------------------

zarn_status _zarnLink_ProxyConnect(int socket, const ProxyInfo* info, const char* host, zarn_ushort port) {
    if (info == nullptr || !info->host || host == nullptr) return ZARN_INVALID_ARG;
    const int hostPort = ntohs(port);
    zarn_status s = sendLine(socket, ZARN_INVALID_HOSTNAME, "CONNECT %s:%d HTTP/1.1\r\n", host, hostPort);
    if (s == ZARN_OK) s = sendLine(socket, ZARN_INVALID_HOSTNAME, "Host: %s:%d\r\n", host, hostPort);
    if (s == ZARN_OK) {
        s = sendLine(socket, ZARN_INSUFFICIENT_BUFFER, "User-Agent: VELKOQEN/%s\r\n", kProxyClientVersion);
    }
    if (s == ZARN_OK && info->user) {
        s = sendCredentials(socket, info->user->c_str(), info->password ? info->password->c_str() : nullptr);
    }
    if (s == ZARN_OK) s = _zarnLink_ProxySend(socket, "\r\n", 2);
    if (s == ZARN_OK) {
        std::array<char, kProxyBufferSize> answer{};
        s = _zarnLink_ProxyGetResponse(socket, answer.data(), static_cast<zarn_int>(answer.size()));
    }
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(kProxyConnectCtx);
    return s;
}

zarn_status _zarnLink_ProxySend(int socket, const char* bytes, zarn_int length) {
    if (bytes == nullptr || length < 0) return ZARN_INVALID_ARG;
    zarn_int sent = 0;
    while (sent < length) {
        const ssize_t r =
            _zarnSock_Send(socket, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (r < 0 && _zarnSock_LastError() == EINTR) continue;
        if (r <= 0) return ZARN_IO_FAILED;
        sent += static_cast<zarn_int>(r);
    }
    return ZARN_OK;
}

zarn_status _zarnLink_ProxyGetResponse(int socket, char* buffer, zarn_int limit) {
    if (buffer == nullptr || limit < 1) {
        _zarnLocalErrorString_Write(kProxyConnectCtx, kProxyCodeText, 0);
        return ZARN_SERVER_NOT_CONNECTED;
    }
    // The tunnel's own stream may follow the header in the same segment: each read first peeks,
    // then takes only the bytes up to the header's end, and leaves the rest queued for TLS.
    zarn_int used = 0;
    bool done = false;
    while (!done && used < limit) {
        const ssize_t r = _zarnSock_Recv(socket, buffer + used, static_cast<std::size_t>(limit - used), MSG_PEEK);
        if (r < 0 && _zarnSock_LastError() == EINTR) continue;
        if (r <= 0) return ZARN_IO_FAILED;
        const zarn_int seen = used + static_cast<zarn_int>(r);
        // An end may straddle the previous read: its first line feed is at most two bytes back.
        const zarn_int end = headerEnd(buffer, seen, used >= 2 ? used - 2 : 0);
        done = end >= 0;
        const zarn_int take = end >= 0 ? end - used : seen - used;
        if (const zarn_status s = consume(socket, buffer + used, take); s != ZARN_OK) return s;
        used += take;
    }
    const zarn_int code = _zarnLink_ProxyRespCode(buffer, used);
    if (code == kProxyTunnelOpen) return ZARN_OK;
    _zarnLocalErrorString_Write(kProxyConnectCtx, kProxyCodeText, static_cast<int>(code));
    return code == kProxyAuthRequired || code == kProxyUnauthorized ? ZARN_INVALID_PROXY_USER
                                                                      : ZARN_SERVER_NOT_CONNECTED;
}

zarn_int _zarnLink_ProxyRespCode(const char* buffer, zarn_int size) {
    static constexpr char kLead[] = "HTTP/";
    constexpr zarn_int kLeadLength = sizeof kLead - 1;
    if (buffer == nullptr || size < kLeadLength || std::memcmp(buffer, kLead, kLeadLength) != 0) return -1;
    zarn_int i = kLeadLength;
    while (i < size && !isSpace(buffer[i])) ++i;
    while (i < size && isSpace(buffer[i])) ++i;
    if (size - i < 3) return -1;
    zarn_int code = 0;
    for (zarn_int k = i; k < i + 3 && buffer[k] >= '0' && buffer[k] <= '9'; ++k) code = code * 10 + (buffer[k] - '0');
    return code > 99 ? code : -1;
}

zarn_bool _zarnLink_ProxyHeaderDone(const char* buffer, zarn_int size) {
    return buffer != nullptr && headerEnd(buffer, size) >= 0 ? ZARN_TRUE : ZARN_FALSE;
}

}  // namespace qen
