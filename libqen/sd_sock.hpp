// The socket seam: the system calls the link makes on a socket, through a table that tests may
// replace to inject faults (interruptions, short writes, 0-byte reads).
// Threads: any. Locks: none (the table pointer is atomic).
#pragma once

#include <sys/types.h>

#include <cstddef>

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

}  // namespace qen
