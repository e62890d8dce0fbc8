// Loads arbitrary bytes as a certificate, a private key or a certificate set in one of the
// encodings the loaders accept, from memory, and runs the name routines on whatever parses. Every
// parser must fail cleanly on hostile data and leave no OpenSSL error behind.
// The input's last byte picks the loader and the encoding: the parsers ignore what follows a
// whole object, so one appended or changed byte takes a seed to every loader, and each run pays
// for one parse instead of all of them (OpenSSL's decoders cost a fraction of a millisecond each).
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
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
    constexpr std::size_t kEncodingCount = std::size(kEncodings);
    const std::size_t pick = data[size - 1] % (3 * kEncodingCount);
    const zarn_uint encoding = kEncodings[pick % kEncodingCount];
    switch (pick / kEncodingCount) {
        case 0: {
            std::unique_ptr<qen::SSLCert> cert;
            if (qen::_zarnOpenSSLCert_Create(&cert, data, size, encoding, "pass") == ZARN_OK && cert != nullptr)
                useCert(cert->x509.get());
            break;
        }
        case 1: {
            std::unique_ptr<qen::SSLPrivateKey> key;
            (void)qen::_zarnOpenSSLPKey_Create(&key, data, size, encoding, "pass");
            break;
        }
        default: {
            qen::SSLCertSet set;
            if (qen::_zarnOpenSSL_LoadCerts(&set, (size & 1) != 0, data, size, encoding, nullptr) == ZARN_OK) {
                for (const qen::X509Ptr& x : set.certs) useCert(x.get());
            }
            break;
        }
    }
    if (ERR_peek_error() != 0) __builtin_trap();  // every failure must empty the queue
    return 0;
}
