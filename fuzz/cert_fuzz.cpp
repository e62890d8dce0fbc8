// Loads arbitrary bytes as a certificate, a private key and a certificate set in every encoding
// the loaders accept, from memory, and runs the name routines on whatever parses. Every parser
// must fail cleanly on hostile data and leave no OpenSSL error behind.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ossl.hpp"
#include "osslcert.hpp"

namespace {

constexpr zarn_uint kEncodings[] = {1, 2, 4, 16, 17, 18, 20, 32, 33, 34, 64, 1024, 8};

void useCert(X509* x) {
    if (x == nullptr) return;
    (void)qen::_zarnOpenSSLCert_GetField(x, false, "CN");
    (void)qen::_zarnOpenSSLCert_GetField(x, true, "O");
    (void)qen::_zarnOpenSSL_CertMatches("localhost", x);
    (void)qen::_zarnOpenSSL_CertMatches("127.0.0.1", x);
    (void)qen::_zarnOpenSSL_CertMatches("a.b.c", x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = qen::_zarnOpenSSL_Init() == ZARN_OK;
    if (!ready || size == 0) return 0;
    for (zarn_uint encoding : kEncodings) {
        std::unique_ptr<qen::SSLCert> cert;
        if (qen::_zarnOpenSSLCert_Create(&cert, data, size, encoding, "pass") == ZARN_OK && cert != nullptr)
            useCert(cert->x509.get());
        std::unique_ptr<qen::SSLPrivateKey> key;
        (void)qen::_zarnOpenSSLPKey_Create(&key, data, size, encoding, "pass");
        qen::SSLCertSet set;
        if (qen::_zarnOpenSSL_LoadCerts(&set, (size & 1) != 0, data, size, encoding, nullptr) == ZARN_OK) {
            for (const qen::X509Ptr& x : set.certs) useCert(x.get());
        }
        if (ERR_peek_error() != 0) __builtin_trap();  // every failure must empty the queue
    }
    return 0;
}
