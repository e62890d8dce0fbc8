// The socket seam: connect, send and recv through a replaceable table.
// Threads: any. Locks: none (the table pointer is atomic).
#include "sd_sock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sd_time.hpp"

namespace qen {
namespace {

// Routes a socket's connect, send and recv through an atomically swappable table of function
// pointers that starts out as the system calls, so each call uses whatever table is in force at
// that moment. The remaining functions serve the client link. They resolve a host into at most two
// addresses, IPv6 first, and create and configure sockets. They also connect under a deadline by
// going non-blocking, polling for writability, checking SO_ERROR and then restoring the blocking
// mode. The address helpers read and write SockAddr records by family; the table pointer is the
// only state shared between threads.
int systemConnect(int fd, const struct sockaddr* addr, unsigned int addrlen) {
    return ::connect(fd, addr, static_cast<socklen_t>(addrlen));
}
ssize_t systemSend(int fd, const void* buf, std::size_t len, int flags) {
    return ::send(fd, buf, len, flags);
}
ssize_t systemRecv(int fd, void* buf, std::size_t len, int flags) {
    return ::recv(fd, buf, len, flags);
}

// The fallback table: _zarnSock_SetOps installs it in place of null, so activeOps never holds null
// and the wrappers can dereference it without a check.
const SockOps systemOps{systemConnect, systemSend, systemRecv};
std::atomic<const SockOps*> activeOps{&systemOps};

}  // namespace

const SockOps* _zarnSock_SetOps(const SockOps* ops) {
    // The previous table is returned so a test can put it back; acq_rel pairs with the acquire
    // load in _zarnSock_Ops, so a thread that sees the new pointer also sees the table it points
    // to.
    return activeOps.exchange(ops != nullptr ? ops : &systemOps, std::memory_order_acq_rel);
}

const SockOps* _zarnSock_Ops() {
    return activeOps.load(std::memory_order_acquire);
}

int _zarnSock_Connect(int fd, const struct sockaddr* addr, unsigned int addrlen) {
    // The table is read afresh on each call; a swap affects the next call, not one already
    // running.
    return _zarnSock_Ops()->connect(fd, addr, addrlen);
}

ssize_t _zarnSock_Send(int fd, const void* buf, std::size_t len, int flags) {
    return _zarnSock_Ops()->send(fd, buf, len, flags);
}

ssize_t _zarnSock_Recv(int fd, void* buf, std::size_t len, int flags) {
    return _zarnSock_Ops()->recv(fd, buf, len, flags);
}

// ---- addresses and sockets of the client link ---------------------------------------------------

namespace {

void storeAddr(SockAddr* out, const struct addrinfo* ai) {
    // The storage is zeroed first, so bytes past the copied length are zero, and
    // _zarnSockAddr_Copy, which copies the whole storage, carries no stale bytes.
    std::memset(&out->addr, 0, sizeof out->addr);
    const std::size_t n = std::min<std::size_t>(ai->ai_addrlen, sizeof out->addr);
    std::memcpy(&out->addr, ai->ai_addr, n);
    out->len = static_cast<unsigned char>(n);
}

}  // namespace

zarn_status _zarnSockAddr_GetAllByName(const char* host, SockAddr* addr1, SockAddr* addr2, zarn_int* count) {
    if (host == nullptr || addr1 == nullptr || addr2 == nullptr || count == nullptr) return ZARN_INVALID_ARG;
    *count = 0;
    std::string name(host);
    // "[::1]" becomes "::1"; "[]" becomes an empty name, which getaddrinfo then judges.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // No service is given, so every stored port is zero until _zarnSockAddr_SetPort fills it in.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return ZARN_INVALID_HOSTNAME;
    const struct addrinfo* v6 = nullptr;
    const struct addrinfo* v4 = nullptr;
    // Only the first result of each family is kept; other families and later duplicates are
    // skipped.
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && v6 == nullptr) v6 = ai;
        if (ai->ai_family == AF_INET && v4 == nullptr) v4 = ai;
    }
    SockAddr* slots[2] = {addr1, addr2};
    // Both families found: addr1 gets IPv6, addr2 gets IPv4, count 2. Only IPv4 found: it goes
    // into addr1 and count is 1.
    if (v6 != nullptr) storeAddr(slots[(*count)++], v6);
    if (v4 != nullptr) storeAddr(slots[(*count)++], v4);
    ::freeaddrinfo(res);
    // Count stays 0 when every result had another family.
    return *count > 0 ? ZARN_OK : ZARN_INVALID_HOSTNAME;
}

zarn_status _zarnSockAddr_CreateSocket(const SockAddr* addr, int type, int protocol, zarn_bool keepalive,
                                       int* sock) {
    if (addr == nullptr || sock == nullptr) return ZARN_INVALID_ARG;
    *sock = -1;
    const int family = addr->addr.ss_family;
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ZARN_OS_ERROR;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (type == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepalive == ZARN_TRUE) ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    *sock = fd;
    return ZARN_OK;
}

zarn_status _zarnSocket_SetBlockingMode(int sock, zarn_bool blocking) {
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0) return ZARN_OS_ERROR;
    const int wanted = blocking == ZARN_TRUE ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(sock, F_SETFL, wanted) < 0) return ZARN_OS_ERROR;
    return ZARN_OK;
}

zarn_status _zarnSockAddr_Connect(int sock, SockAddr* addr, zarn_ushort port, zarn_int timeoutSeconds,
                                  zarn_bool blockingOnEntry) {
    if (sock < 0 || addr == nullptr) return ZARN_INVALID_ARG;
    zarn_status s = _zarnSockAddr_SetPort(addr, port);
    // Both early returns come before any mode change has taken effect, so the socket keeps its
    // mode.
    if (s == ZARN_OK) s = _zarnSocket_SetBlockingMode(sock, ZARN_FALSE);
    if (s != ZARN_OK) return s;
    // Every later exit passes through here: blockingOnEntry false restores non-blocking, any other
    // value leaves the socket blocking.
    const auto leave = [&](zarn_status result) {
        _zarnSocket_SetBlockingMode(sock, blockingOnEntry == ZARN_FALSE ? ZARN_FALSE : ZARN_TRUE);
        return result;
    };
    int rc;
    do {
        rc = _zarnSock_Connect(sock, reinterpret_cast<const struct sockaddr*>(&addr->addr), addr->len);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return leave(ZARN_OK);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is a refusal or
    // failure.
    if (errno != EINPROGRESS) return leave(ZARN_SERVER_NOT_CONNECTED);
    // With timeoutSeconds 5 the deadline is now + 5000 ms; 0 or a negative value makes left ≤ 0 on
    // the first pass, giving ZARN_TIMEOUT without a poll.
    const zarn_long deadline = _zarn_GetCurrentTimeMilliseconds() + zarn_long{timeoutSeconds} * 1000;
    for (;;) {
        const zarn_long left = deadline - _zarn_GetCurrentTimeMilliseconds();
        if (left <= 0) return leave(ZARN_TIMEOUT);
        struct pollfd pfd {};
        pfd.fd = sock;
        pfd.events = POLLOUT;
        // Each poll waits at most one hour, so the int conversion cannot overflow; an interruption
        // or an empty poll loops back to recompute what is left.
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<zarn_long>(left, 1000L * 3600)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return leave(ZARN_SERVER_NOT_CONNECTED);
        }
        if (n == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says the attempt ended; SO_ERROR says whether it succeeded.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
            return leave(ZARN_SERVER_NOT_CONNECTED);
        return leave(ZARN_OK);
    }
}

zarn_status _zarnLink_SetBufferSizes(int sock, zarn_int receiveSize, zarn_int sendSize) {
    if (sock < 0) return ZARN_INVALID_ARG;
    if (receiveSize >= 0) {
        // A size of 0 becomes 32768, and a negative size skips the option; setsockopt results are
        // ignored, so a valid socket always gets ZARN_OK.
        int v = receiveSize == 0 ? 32768 : receiveSize;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
    if (sendSize >= 0) {
        int v = sendSize == 0 ? 32768 : sendSize;
        ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
    return ZARN_OK;
}

zarn_status _zarnSockAddr_SetPort(SockAddr* addr, zarn_ushort port) {
    if (addr == nullptr) return ZARN_INVALID_ARG;
    if (addr->addr.ss_family == AF_INET6) {
        // htons stores the port in network byte order; families other than these two are rejected.
        reinterpret_cast<struct sockaddr_in6*>(&addr->addr)->sin6_port = htons(port);
    } else if (addr->addr.ss_family == AF_INET) {
        reinterpret_cast<struct sockaddr_in*>(&addr->addr)->sin_port = htons(port);
    } else {
        return ZARN_INVALID_ARG;
    }
    return ZARN_OK;
}

zarn_status _zarnSockAddr_GetPort(const SockAddr* addr, zarn_ushort* port) {
    if (addr == nullptr || port == nullptr) return ZARN_INVALID_ARG;
    if (addr->addr.ss_family == AF_INET6) {
        *port = ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr->addr)->sin6_port);
    } else if (addr->addr.ss_family == AF_INET) {
        *port = ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr->addr)->sin_port);
    } else {
        return ZARN_INVALID_ARG;
    }
    return ZARN_OK;
}

zarn_status _zarnSockAddr_ToString(const SockAddr* addr, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    // A null address or a failed lookup still returns ZARN_OK with the placeholder text.
    if (addr == nullptr ||
        ::getnameinfo(reinterpret_cast<const struct sockaddr*>(&addr->addr), addr->len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        std::snprintf(buf, size, "%s", kSockAddrUnknownText);
        return ZARN_OK;
    }
    if (addr->addr.ss_family == AF_INET6) {
        // Brackets keep the colons of an IPv6 address apart from the port; snprintf truncates to
        // size and terminates.
        std::snprintf(buf, size, "[%s]:%s", host, serv);
    } else {
        std::snprintf(buf, size, "%s:%s", host, serv);
    }
    return ZARN_OK;
}

zarn_status _zarnSockAddr_Equal(const SockAddr* a, const SockAddr* b, zarn_bool* equal) {
    if (a == nullptr || b == nullptr || equal == nullptr) return ZARN_INVALID_ARG;
    *equal = (a->len == b->len && std::memcmp(&a->addr, &b->addr, a->len) == 0) ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnSockAddr_Copy(SockAddr* to, const SockAddr* from) {
    if (to == nullptr || from == nullptr) return ZARN_INVALID_ARG;
    std::memcpy(&to->addr, &from->addr, sizeof to->addr);
    to->len = from->len;
    return ZARN_OK;
}

zarn_status _zarnSockAddr_GetHostName(const SockAddr* addr, char* buf, std::size_t size) {
    if (addr == nullptr || buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    // NI_NAMEREQD makes the lookup fail when no name exists, instead of returning the numeric
    // form.
    if (::getnameinfo(reinterpret_cast<const struct sockaddr*>(&addr->addr), addr->len, buf,
                      static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) != 0) {
        buf[0] = '\0';
        return ZARN_NOT_FOUND;
    }
    return ZARN_OK;
}

zarn_status _zarn_GetHostName(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    if (::gethostname(buf, size) != 0) {
        buf[0] = '\0';
        return ZARN_OS_ERROR;
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    buf[size - 1] = '\0';
    return ZARN_OK;
}

zarn_status _zarnSocket_Shutdown(int sock) {
    if (sock < 0) return ZARN_INVALID_ARG;
    return ::shutdown(sock, SHUT_RDWR) == 0 ? ZARN_OK : ZARN_OS_ERROR;
}

zarn_status _zarnSocket_Wait(int sock, bool forWrite, int timeoutMs) {
    if (sock < 0) return ZARN_INVALID_ARG;
    pollfd p{};
    p.fd = sock;
    p.events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        // The same timeoutMs is passed again after each EINTR, so the total wait can exceed it.
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return ZARN_OK;
        if (r == 0) return ZARN_TIMEOUT;
        if (errno != EINTR) return ZARN_OS_ERROR;
    }
}

zarn_status _zarnSocket_Close(int sock) {
    if (sock < 0) return ZARN_INVALID_ARG;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(sock) == 0 ? ZARN_OK : ZARN_OS_ERROR;
}

int _zarnSock_LastError() {
    // Read this right after the failed call, before another call can overwrite errno.
    return errno;
}

}  // namespace qen
