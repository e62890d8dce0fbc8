// TLS reads, writes and handshake steps as the link drives them: the session's socket I/O never
// blocks, so after a call that moved nothing the caller waits on the socket for what OpenSSL
// asked, then calls again. Every wait is bounded (waitBound); a bound that runs out returns the
// last status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "ossl.hpp"
#include "sd_sock.hpp"
#include "timeouts.hpp"

namespace zarntest {

// A connected (blocking) socket to 127.0.0.1:port, or -1.
inline int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const auto bound = zarntest::scaled(std::chrono::milliseconds(10000));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool waitSocket(int fd, qen::SSLWait wait) {
    return qen::_zarnSocket_Wait(fd, wait == qen::SSLWait::kWritable, static_cast<int>(waitBound().count())) ==
           ZARN_OK;
}

// Handshake steps until the handshake ends, well or badly.
inline zarn_status handshakeWaiting(qen::SSLData* ssl, int fd) {
    for (;;) {
        const zarn_status s = qen::_zarnOpenSSL_Handshake(ssl);
        if (s != ZARN_EOF) return s;
        const bool writing = SSL_want_write(ssl->data.ssl.get()) != 0;
        if (!waitSocket(fd, writing ? qen::SSLWait::kWritable : qen::SSLWait::kReadable)) return s;
    }
}

// A write (the handshake first, when it is not done) that moves bytes or fails.
inline zarn_status writeWaiting(qen::SSLData* ssl, int fd, const void* data, zarn_int size, zarn_int* sent) {
    for (;;) {
        qen::SSLWait wait = qen::SSLWait::kNone;
        const zarn_status s = qen::_zarnSSL_Write(ssl, data, size, sent, &wait);
        if (s != ZARN_NOT_PERMITTED || !waitSocket(fd, wait)) return s;
    }
}

// A read that returns bytes or fails.
inline zarn_status readWaiting(qen::SSLData* ssl, int fd, char* buffer, zarn_int size, zarn_int* got) {
    for (;;) {
        qen::SSLWait wait = qen::SSLWait::kNone;
        const zarn_status s = qen::_zarnSSL_Read(ssl, buffer, size, got, &wait);
        if (s != ZARN_NOT_PERMITTED || !waitSocket(fd, wait)) return s;
    }
}

}  // namespace zarntest
