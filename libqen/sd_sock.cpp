// The socket seam: connect, send and recv through a replaceable table.
// Threads: any. Locks: none (the table pointer is atomic).
#include "sd_sock.hpp"

#include <sys/socket.h>

#include <atomic>

namespace qen {
namespace {

// Narrows the length to socklen_t for the system call; every other argument passes through
// unchanged.
int systemConnect(int fd, const struct sockaddr* addr, unsigned int addrlen) {
    return ::connect(fd, addr, static_cast<socklen_t>(addrlen));
}
ssize_t systemSend(int fd, const void* buf, std::size_t len, int flags) {
    return ::send(fd, buf, len, flags);
}
ssize_t systemRecv(int fd, void* buf, std::size_t len, int flags) {
    return ::recv(fd, buf, len, flags);
}

// Has static storage duration, so the pointer to it stays valid for the life of the process.
const SockOps systemOps{systemConnect, systemSend, systemRecv};
std::atomic<const SockOps*> activeOps{&systemOps};

}  // namespace

// A null argument installs the system table, so the active pointer is never null. Only the pointer
// is kept, so an installed table must outlive its use.
const SockOps* _zarnSock_SetOps(const SockOps* ops) {
    return activeOps.exchange(ops != nullptr ? ops : &systemOps, std::memory_order_acq_rel);
}

const SockOps* _zarnSock_Ops() {
    return activeOps.load(std::memory_order_acquire);
}

// The table is loaded on every call, so a swap takes effect for calls that start after it.
int _zarnSock_Connect(int fd, const struct sockaddr* addr, unsigned int addrlen) {
    return _zarnSock_Ops()->connect(fd, addr, addrlen);
}

ssize_t _zarnSock_Send(int fd, const void* buf, std::size_t len, int flags) {
    return _zarnSock_Ops()->send(fd, buf, len, flags);
}

ssize_t _zarnSock_Recv(int fd, void* buf, std::size_t len, int flags) {
    return _zarnSock_Ops()->recv(fd, buf, len, flags);
}

}  // namespace qen
