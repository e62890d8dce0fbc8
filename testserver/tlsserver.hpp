// The simulator's TLS: one server context built from PEM files, and one TLS session per accepted
// client driven through memory BIOs, so the event loop decides exactly which socket bytes OpenSSL
// sees. That is what lets a client drop TLS at a frame boundary: whatever socket bytes OpenSSL has
// not consumed when the switch is decided come back out untouched and go to the plain frame parser.
//
// Threads: the context is built before the loop starts and only read afterwards; every session is
// used by the loop thread alone. No call here blocks.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarnsim {

// TLS on the listening port: on when `certFile` is set.
struct TlsOptions {
    std::string certFile;  // PEM: the server certificate (and chain)
    std::string keyFile;   // PEM: its private key, unencrypted
    std::string caFile;    // PEM: when set, clients must present a certificate signed by this CA
    bool enabled() const { return !certFile.empty(); }
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
struct SslFree {
    void operator()(SSL* ssl) const;
};

class TlsServerContext {
public:
    // Loads the certificate, key and (optional) CA. Null with a reason in *error on failure.
    static std::unique_ptr<TlsServerContext> create(const TlsOptions& options, std::string* error);
    SSL_CTX* get() const { return ctx_.get(); }
    bool requiresClientCert() const { return requireClientCert_; }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    bool requireClientCert_ = false;
};

// The server side of one client's TLS session. Ciphertext goes in with feed() and comes out with
// takeOutput(); plaintext comes out of read() and goes in with write().
class TlsSession {
public:
    enum class Result {
        kOk,      // progress made (handshake finished, or plaintext appended)
        kWant,    // needs more bytes from the peer
        kClosed,  // the peer sent its close notification
        kFailed,  // protocol or verification failure; *why says what
    };

    static std::unique_ptr<TlsSession> create(const TlsServerContext& context, std::string* error);

    // Socket bytes from the client.
    void feed(const std::uint8_t* bytes, std::size_t size);
    // Advances the handshake; kOk once it is complete (then again on every call).
    Result handshake(std::string* why);
    bool handshakeDone() const { return handshakeDone_; }
    // Decrypts at most one record and appends its plaintext to *out.
    Result read(std::vector<std::uint8_t>* out, std::string* why);
    // Encrypts plaintext for the client; held back until the handshake is done. False on failure.
    bool write(const std::uint8_t* bytes, std::size_t size, std::string* why);
    // Moves the ciphertext OpenSSL produced (records, handshake messages, alerts) to *out.
    void takeOutput(std::vector<std::uint8_t>* out);
    // Takes the socket bytes OpenSSL has not consumed. After the switch to plain TCP these are the
    // client's first plain bytes.
    std::vector<std::uint8_t> takeUnconsumed();
    // "TLSv1.3 TLS_AES_256_GCM_SHA384", plus the client certificate's subject when it sent one.
    std::string describe() const;

private:
    bool flushPending(std::string* why);

    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    bool handshakeDone_ = false;
    std::vector<std::uint8_t> pending_;  // plaintext written before the handshake finished
};

}  // namespace zarnsim
