// Certificates, certificate sets and private keys parsed by OpenSSL from PEM, DER, PKCS#7,
// PKCS#8 and PKCS#12 data, or kept as a URL (a PEM file name handed to OpenSSL when a context is
// built); the certificate texts of the TLS trace; host-name matching against a certificate.
// Threads: any; every record here belongs to one link's connection data. Locks: none.
// OpenSSL never prompts: a pass phrase is given by callback, and the empty one when there is none.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace.hpp"
#include "zarn/ssl.h"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct EVPKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

// One certificate: parsed, or (encoding URL) the name OpenSSL reads it from. Exactly one is set.
struct SSLCert {
    X509Ptr x509;
    std::optional<std::string> url;
};

// One private key: parsed, or a URL as for SSLCert.
struct SSLPrivateKey {
    EVPKeyPtr key;
    std::optional<std::string> url;
};

// Parsed certificates in the order loaded, or a URL (a CA file) in place of them.
struct SSLCertSet {
    std::vector<X509Ptr> certs;
    std::optional<std::string> url;
};

// A certificate from memory (size bytes). Encodings: PEM, DER (or BER), PKCS#12 (the file's own
// certificate, decrypted with password), URL (data is the name). ZARN_INVALID_ARG for no data;
// ZARN_INVALID_ENCODING for any other encoding; a parse failure gives the mapped OpenSSL error
// (default ZARN_INVALID_CERT_DATA).
zarn_status _zarnOpenSSLCert_Create(std::unique_ptr<SSLCert>* cert, const void* data, std::size_t size,
                                    zarn_uint encoding, const char* password);

// A private key from memory. PKCS#8 (PEM or DER low bits; encrypted, decrypted with password),
// DER (unencrypted), PKCS#12 (the file's key), PEM (decrypted with password when encrypted), URL.
// Any other encoding: ZARN_INVALID_PRIVATE_KEY; a parse or decryption failure gives the mapped
// OpenSSL error (default ZARN_INVALID_PRIVATE_KEY).
zarn_status _zarnOpenSSLPKey_Create(std::unique_ptr<SSLPrivateKey>* pkey, const void* data, std::size_t size,
                                    zarn_uint encoding, const char* password);

// Appends the certificates of data to set. PEM: every certificate; DER: the one; PKCS#7 (PEM when
// the low bit is 1, else binary): those of a signed container; PKCS#12: its CA certificates; URL:
// stored as the set's url. With skip_first the first certificate (not for PKCS#12) is dropped.
// ZARN_INVALID_ARG for no data; ZARN_INVALID_ENCODING for an unknown encoding; parse failures
// give the mapped OpenSSL error (default ZARN_INVALID_CERT_DATA).
zarn_status _zarnOpenSSL_LoadCerts(SSLCertSet* set, bool skip_first, const void* data, std::size_t size,
                                   zarn_uint encoding, const char* password);

// The same from a source given in memory (size > 0) or as a file (size 0: data is the name).
// Files: encoding 0 is decided from the name (ZARN_INVALID_ENCODING when it cannot be); a URL is
// kept as text; otherwise the whole file is read (_zarnSSL_ReadFile) and parsed.
zarn_status _zarnSSLCert_Create(std::unique_ptr<SSLCert>* cert, const void* data, zarn_int size, zarn_int encoding,
                                const char* password);
zarn_status _zarnSSLCert_CreateFromFile(std::unique_ptr<SSLCert>* cert, const char* filename, zarn_int encoding,
                                        const char* password);
zarn_status _zarnSSLPrivateKey_Create(std::unique_ptr<SSLPrivateKey>* pkey, const void* data, zarn_int size,
                                      zarn_int encoding, const char* password);
zarn_status _zarnSSLPrivateKey_CreateFromFile(std::unique_ptr<SSLPrivateKey>* pkey, const char* filename,
                                              zarn_int encoding, const char* password);
// An empty name gives ZARN_INVALID_ARG.
zarn_status _zarnSSLCertSet_LoadFromFile(SSLCertSet* set, bool skip_first, const char* filename, zarn_uint encoding,
                                         const char* password);

// The value of field_name ("CN", "O", ...) in the subject (issuer: the issuer) name's one-line
// form "/name=value/...", up to the next "/"; none when the field is absent.
std::optional<std::string> _zarnOpenSSLCert_GetField(X509* x509, bool issuer, const char* field_name);

// Trace lines describing a certificate, written in class mask (see _zarnSSL_Trace).
void _zarnOpenSSL_PrintX509(trace_item mask, X509* x509, bool showIssuer, bool cn_only);
void _zarnOpenSSL_PrintCert(trace_item mask, const SSLCert* cert, bool showIssuer, bool cn_only);

// True when fromCert, a name pattern from a certificate, names the host: equal ignoring case, or
// "*.rest" where the host's text from its first "." equals ".rest" and the first label is not
// empty. A bare "*", an empty pattern or host, and an asterisk anywhere else match nothing.
bool _zarnOpenSSL_HostNameMatches(const char* hostName, const char* fromCert);

// True when the certificate's CN names the host, or else one of its subject-alternative names
// (DNS names, and IP addresses in text form) does. Alternative names count only in v3 certificates.
bool _zarnOpenSSL_CertMatches(const char* hostName, X509* x509);

}  // namespace qen
