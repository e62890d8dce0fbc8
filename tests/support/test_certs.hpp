// Throw-away TLS material for tests, made with the `openssl` command-line tool the first time a
// test process of a build tree asks for it, into tests/certs-<script hash> of the build tree, and
// reused by every later test process of that build. Nothing of it is committed.
//
// What there is (every leaf signed by `ca` unless said otherwise):
//   ca            the CA, CN "Zarn Test CA"
//   server        CN "localhost", SAN DNS:localhost and IP:127.0.0.1 (RSA 2048, so RSA-only
//                 TLS 1.2 suites work)
//   wildcard      CN "*.b.c", no SAN
//   noCn          no CN; SAN DNS:localhost and IP:127.0.0.1
//   expired       CN "localhost" with SANs, expired a day ago
//   otherHost     CN and SAN DNS "other.example"
//   client        CN "Zarn Test Client", for client authentication
//   intermediate  a CA signed by `ca`; viaIntermediate: CN "localhost" with SANs, signed by it
//   untrusted     CN "localhost" with SANs, signed by a CA that nothing trusts (untrustedCa)
// Each identity comes in every form the loaders read, see CertFiles. Encrypted forms use
// `password`.
//
// Use: `const zarntest::TestCerts& certs = zarntest::TestCerts::get(); ASSERT_TRUE(certs.ok);`
// get() records a test failure that says why (for instance that `openssl` is missing) in every
// test that asks while the material could not be made; it never skips.
// Threads: get() may be called from any thread; the material is made once.
#pragma once

#include <string>

namespace zarntest {

// Paths of one identity in each form.
struct CertFiles {
    std::string pem;          // the certificate, PEM
    std::string der;          // the certificate, DER
    std::string keyPem;       // the private key, PEM, unencrypted
    std::string keyEncPem;    // the private key, PEM, encrypted with the password
    std::string keyDer;       // the private key, DER, unencrypted
    std::string keyP8;        // the private key, encrypted PKCS#8, PEM (".p8")
    std::string keyP8b;       // the private key, encrypted PKCS#8, DER (".p8b")
    std::string chainPem;     // the certificate followed by its issuers up to the root, PEM
    std::string identityPem;  // the certificate, its issuers and its unencrypted key in one PEM file
    std::string p7;           // PKCS#7 of the chain, PEM (".p7")
    std::string p7b;          // PKCS#7 of the chain, DER (".p7b")
    std::string p12;          // PKCS#12 with certificate, key and issuers, encrypted with the password
    int chainLength = 0;      // certificates in chainPem
};

struct TestCerts {
    bool ok = false;
    std::string error;     // why not, when !ok
    std::string dir;       // the directory holding everything (shared by the build's test processes)
    std::string password;  // of every encrypted key and PKCS#12 file; made per process
    CertFiles ca;
    CertFiles server;
    CertFiles wildcard;
    CertFiles noCn;
    CertFiles expired;
    CertFiles otherHost;
    CertFiles client;
    CertFiles intermediate;
    CertFiles viaIntermediate;
    CertFiles untrustedCa;
    CertFiles untrusted;

    // The material, made on the first call. Records a test failure while it is not ok.
    static const TestCerts& get();
};

}  // namespace zarntest
