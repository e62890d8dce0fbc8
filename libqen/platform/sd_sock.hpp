// The socket seam: the system calls the link makes on a socket, through a table that tests may
// replace to inject faults (interruptions, short writes, 0-byte reads).
// Threads: any. Locks: none (the table pointer is atomic).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "zarn/status.h"
#include "zarn/types.h"

struct sockaddr;

namespace qen {

struct SockOps {
    int (*connect)(int fd, const struct sockaddr* addr, unsigned int addrlen);
    ssize_t (*send)(int fd, const void* buf, std::size_t len, int flags);
    ssize_t (*recv)(int fd, void* buf, std::size_t len, int flags);
};

// Installs ops (null restores the system calls); returns the table it replaces.
const SockOps* _zarnSock_SetOps(const SockOps* ops);
// The table in force.
const SockOps* _zarnSock_Ops();

int _zarnSock_Connect(int fd, const struct sockaddr* addr, unsigned int addrlen);
ssize_t _zarnSock_Send(int fd, const void* buf, std::size_t len, int flags);
ssize_t _zarnSock_Recv(int fd, void* buf, std::size_t len, int flags);

// ---- addresses and sockets of the client link ---------------------------------------------------
// Only the link's TCP part calls these. Threads: any. Locks: none.


// A socket address and its length.
struct SockAddr {
    struct sockaddr_storage addr;
    unsigned char len = 0;
};

// Text for an address that cannot be shown.
inline constexpr const char* kSockAddrUnknownText = "<unable to get address information>";

// Resolves host (stream sockets; square brackets around it are removed first) into at most two
// addresses: the first IPv6 result into addr1, then the first IPv4 result into the next slot
// (addr1 when there is no IPv6 result, else addr2). *count: how many were filled.
// Resolution failure or no usable address: ZARN_INVALID_HOSTNAME.
zarn_status _zarnSockAddr_GetAllByName(const char* host, SockAddr* addr1, SockAddr* addr2, zarn_int* count);
// A close-on-exec socket of addr's family with SO_REUSEADDR, IPV6_V6ONLY for IPv6, TCP_NODELAY
// for stream sockets and SO_KEEPALIVE when asked. ZARN_OS_ERROR when it cannot be made.
zarn_status _zarnSockAddr_CreateSocket(const SockAddr* addr, int type, int protocol, zarn_bool keepalive,
                                       int* sock);
// Connects sock to addr at port (host byte order), waiting for writability at most
// timeoutSeconds (poll, so any descriptor number works) and confirming with SO_ERROR. The socket
// is non-blocking during the wait and left blocking (or as on entry when blockingOnEntry is
// false). ZARN_TIMEOUT when the time ran out, ZARN_SERVER_NOT_CONNECTED when refused or failed.
zarn_status _zarnSockAddr_Connect(int sock, SockAddr* addr, zarn_ushort port, zarn_int timeoutSeconds,
                                  zarn_bool blockingOnEntry);
zarn_status _zarnSocket_SetBlockingMode(int sock, zarn_bool blocking);
// Receive and send buffer sizes: 0 means 32768; a negative size sets nothing.
zarn_status _zarnLink_SetBufferSizes(int sock, zarn_int receiveSize, zarn_int sendSize);
// Port in host byte order.
zarn_status _zarnSockAddr_SetPort(SockAddr* addr, zarn_ushort port);
zarn_status _zarnSockAddr_GetPort(const SockAddr* addr, zarn_ushort* port);
// Numeric "host:port" ("[host]:port" for IPv6), or kSockAddrUnknownText.
zarn_status _zarnSockAddr_ToString(const SockAddr* addr, char* buf, std::size_t size);
zarn_status _zarnSockAddr_Equal(const SockAddr* a, const SockAddr* b, zarn_bool* equal);
zarn_status _zarnSockAddr_Copy(SockAddr* to, const SockAddr* from);
// The host name for an address (host-by-address look-up); ZARN_NOT_FOUND when none.
zarn_status _zarnSockAddr_GetHostName(const SockAddr* addr, char* buf, std::size_t size);
// This machine's host name (gethostname), always terminated. ZARN_OS_ERROR on failure.
zarn_status _zarn_GetHostName(char* buf, std::size_t size);
// Stops both directions (wakes a thread blocked in recv on it) without releasing the number.
zarn_status _zarnSocket_Shutdown(int sock);
// Waits until sock is readable (or, with forWrite, writable), at most timeoutMs (-1: no limit);
// a socket shut down or in error counts as ready, so the caller's next call reports it.
// ZARN_TIMEOUT when the time ran out; ZARN_OS_ERROR when the wait itself failed.
zarn_status _zarnSocket_Wait(int sock, bool forWrite, int timeoutMs);
zarn_status _zarnSocket_Close(int sock);
// The calling thread's errno after a failed seam call.
int _zarnSock_LastError();

}  // namespace qen
