// TLS reads, writes and handshake steps as the link drives them: the session's socket I/O never
// blocks, so after a call that moved nothing the caller waits on the socket for what OpenSSL
// asked, then calls again. Every wait is bounded (waitBound); a bound that runs out returns the
// last status.
#pragma once

#include <openssl/ssl.h>

#include "ossl.hpp"
#include "sd_sock.hpp"
#include "timeouts.hpp"

namespace zarntest {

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
