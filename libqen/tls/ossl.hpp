// One link's TLS state over OpenSSL: the client context and TLS object built from the connection
// data, the socket BIO that makes OpenSSL read and write through the owner's functions, the
// handshake with its certificate and host-name checks, TLS reads and writes, and the mapping of
// OpenSSL's error queue to statuses.
// Threads: the connecting thread builds and hands over; after connect one writer (under the
// link's writeLock) and the link reader use the TLS object, at most one of each at a time.
// Locks: none of its own. Process-wide: OpenSSL's initialisation and the BIO method, made once.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cssl.hpp"
#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct SSLCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct BIOFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// The owner's socket functions the BIO calls: read up to size bytes (*received), write size
// bytes (*sent). owner is the descriptor.
using SSLOwnerReadFunc = zarn_status (*)(std::intptr_t owner, char* buffer, zarn_int size, zarn_int* received);
using SSLOwnerWriteFunc = zarn_status (*)(std::intptr_t owner, const char* buffer, zarn_int size, zarn_int* sent);

// OpenSSL side of one link. The TLS object owns the BIO once it is attached (bioOwned is then
// empty); the members go in the order ssl, bio, ctx.
struct OpenSSLData {
    SSLCtxPtr ctx;
    BIOPtr bioOwned;  // the BIO until the TLS object takes it
    SSLPtr ssl;
    BIO* bio = nullptr;
    int sessionIdContext = 1;
    bool sslVerificationPassed = false;  // neither set nor read by a client

    ~OpenSSLData();
};

// What a TLS read or write that moved no bytes waits for before it is tried again.
enum class SSLWait { kNone, kReadable, kWritable };

// The TLS state of one connection.
struct SSLData {
    // One call into OpenSSL at a time: a TLS object may not be used by two threads at once, and
    // the reader and a writer share it. Its socket I/O never blocks, so the lock is held briefly.
    RankedMutex ioLock{LockRank::kTlsSession};
    std::intptr_t sslowner = -1;
    SSLOwnerReadFunc sslowner_read = nullptr;
    SSLOwnerWriteFunc sslowner_write = nullptr;
    SSLConnData* conndata = nullptr;  // the link's; not owned
    bool server = false;
    bool connected = false;  // the first handshake has completed
    OpenSSLData data;
    bool valid = false;  // a socket has been attached
    std::string peerName;
};

// Frees the TLS object, the BIO and the context. Null-safe. Never sends close_notify (the
// context is in quiet-shutdown mode).
void _zarnSSLData_Destroy(SSLData* data);

// Initialises OpenSSL once per process (no configuration file, no exit handler) and checks that
// the random generator is seeded (ZARN_NOT_ENOUGH_RANDOM when it cannot be).
zarn_status _zarnOpenSSL_Init();
zarn_status _zarnOpenSSL_Randomize();

// A client context: TLS 1.2 at least, quiet shutdown, no renegotiation, the cipher list of
// ciphers (see _zarnSSL_ContextCipherList), the fixed TLS 1.3 suites, fixed DH parameters, a
// session cache of 64. ZARN_EXCEPTION when OpenSSL cannot make one.
zarn_status _zarnOpenSSL_CreateClientContext(SSLCtxPtr* pCTX, int* sessionIdContext,
                                             const std::optional<std::string>& ciphers);
// Builds ssldata->data from conndata: context, trusted store, identity and key, issuers, the
// socket BIO and the TLS object (verifying the server unless disable_verify_host). On failure
// ssldata->data holds nothing.
zarn_status _zarnOpenSSL_CreateClientSSL(SSLData* ssldata, SSLConnData* conndata);

// Attaches the socket: owner = sock, reads and writes through _zarnSSL_ReadSocket/_WriteSocket;
// valid for a descriptor of 0 or more. ZARN_INVALID_ARG for a null data.
zarn_status _zarnSSL_SetupSocketSSL(SSLData* data, int sock);
// Puts the TLS object in client state.
zarn_status _zarnOpenSSL_SetConnectState(SSLData* data);

// Writes size bytes, running the handshake first while it is not finished. ZARN_OK with *sent
// above 0; ZARN_NOT_PERMITTED when no application bytes moved (handshake in progress, OpenSSL
// wants more); ZARN_INVALID_IO_SOURCE on failure (handshake refused, peer closed TLS, TLS error).
// *wait (optional) says what to wait for on the socket after ZARN_NOT_PERMITTED. Takes ioLock.
zarn_status _zarnSSL_Write(SSLData* data, const void* buffer, zarn_int size, zarn_int* sent,
                           SSLWait* wait = nullptr);
// Reads up to size bytes; while the handshake is not finished makes one step and returns no
// bytes. Statuses as _zarnSSL_Write; a null data or negative size is ZARN_INVALID_IO_SOURCE.
zarn_status _zarnSSL_Read(SSLData* data, char* buffer, zarn_int size, zarn_int* received,
                          SSLWait* wait = nullptr);
// One handshake step. ZARN_EOF: not finished, call again. On completion checks the server's host
// name (unless verification is off): a refusal is ZARN_INVALID_IO_SOURCE with a trace line.
// Other failures give the mapped OpenSSL error (default ZARN_SSL_ERROR).
zarn_status _zarnOpenSSL_Handshake(SSLData* data);

// The owner functions for a socket: recv/send without blocking, retried on EINTR. Nothing to
// read or no room to write gives 0 bytes and ZARN_NOT_PERMITTED (the BIO asks OpenSSL to retry).
// Read: 0 bytes (peer closed) or an error give -1 and ZARN_INVALID_IO_SOURCE. Write: an error
// -1 and ZARN_EXCEPTION, 0 bytes 0 and ZARN_EXCEPTION.
zarn_status _zarnSSL_ReadSocket(std::intptr_t socketArg, char* buffer, zarn_int size, zarn_int* p_received);
zarn_status _zarnSSL_WriteSocket(std::intptr_t socketArg, const char* buffer, zarn_int size, zarn_int* p_sent);

// The status for OpenSSL's first queued error (by its library, and reason for X509), else
// defaultError. Empties the queue, into the TLS debug trace when that is on (with c_file's base
// name and line_num).
zarn_status _zarnOpenSSL_Error(zarn_status defaultError, const char* c_file, int line_num);

// The socket BIO's method table (type BIO_TYPE_SOCKET, "socket"), made on first use.
const BIO_METHOD* _zarnOpenSSL_SocketBIOMethod();

}  // namespace qen
