// TLS parameters record and its internal operations.
//
// The record is handle-managed (kind kSSLParamsKind). Public operations (zarn/ssl.h) look it up
// with its lock held and run the internal operation of the same name on it; the internal
// functions below take no lock of their own, except _zarnSSLParams_toString. The connection
// creation holds the object's lock while it reads the parameters through the getters.
#pragma once

#include "zarn/ssl.h"

namespace qen {

struct Dpa;

// One certificate or key source. With size 0, data is a zero-terminated file name; otherwise
// it holds size bytes given in memory. encoding is a ZARN_SSL_ENCODING_* bit set, 0 = decide
// from the file name when loading.
struct SSLCK {
    unsigned char* data = nullptr;
    zarn_int size = 0;
    zarn_int encoding = 0;
};

// Defined with its object header in jmsssl.cpp.
struct SSLParams;

// A copy of data (size bytes; size 0: a zero-terminated file name); null when out of memory.
SSLCK* _zarnSSLCK_create(const void* data, zarn_int size, zarn_int encoding);
void _zarnSSLCK_destroy(SSLCK* ck);

// Release action registered with the handle: frees every owned value, the password wiped.
void _zarnSSLParams_free(void* params);

// Setters on the record (the public forms check the handle and then call these).
zarn_status _zarnSSLParams_SetVerifyHost(SSLParams* params, zarn_bool verify);
zarn_status _zarnSSLParams_SetVerifyHostName(SSLParams* params, zarn_bool verify);
zarn_status _zarnSSLParams_SetExpectedHostName(SSLParams* params, const char* expected_hostname);
zarn_status _zarnSSLParams_SetHostNameVerifier(SSLParams* params, zarnSSLHostNameVerifier verifier,
                                               const void* closure);
zarn_status _zarnSSLParams_SetCiphers(SSLParams* params, const char* ciphers);
zarn_status _zarnSSLParams_SetAuthOnly(SSLParams* params, zarn_bool auth_only);
zarn_status _zarnSSLParams_AddTrustedCertFile(SSLParams* params, const char* filename, zarn_int encoding);
zarn_status _zarnSSLParams_AddTrustedCert(SSLParams* params, const void* data, zarn_int size,
                                          zarn_int encoding);
zarn_status _zarnSSLParams_AddIssuerCertFile(SSLParams* params, const char* filename, zarn_int encoding);
zarn_status _zarnSSLParams_AddIssuerCert(SSLParams* params, const void* data, zarn_int size,
                                         zarn_int encoding);
zarn_status _zarnSSLParams_SetIdentityFile(SSLParams* params, const char* filename, zarn_int encoding);
zarn_status _zarnSSLParams_SetIdentity(SSLParams* params, const void* data, zarn_int size, zarn_int encoding);
zarn_status _zarnSSLParams_SetPrivateKeyFile(SSLParams* params, const char* filename, zarn_int encoding);
zarn_status _zarnSSLParams_SetPrivateKey(SSLParams* params, const void* data, zarn_int size,
                                         zarn_int encoding);

// Stores a copy of a non-empty password (null or "" clears); the old one is wiped first.
zarn_status _zarnSSLParams_SetPassword(SSLParams* params, const char* password);

// Getters return the stored field itself, not a copy.
const char* _zarnSSLParams_GetPassword(const SSLParams* params);
zarn_bool _zarnSSLParams_GetAuthOnly(const SSLParams* params);
zarn_bool _zarnSSLParams_GetDisableVerifyHost(const SSLParams* params);
zarn_bool _zarnSSLParams_GetDisableVerifyHostname(const SSLParams* params);
const char* _zarnSSLParams_GetExpectedHostname(const SSLParams* params);
const char* _zarnSSLParams_GetCiphers(const SSLParams* params);
SSLCK* _zarnSSLParams_GetIdentityData(const SSLParams* params);
SSLCK* _zarnSSLParams_GetPrivateKeyData(const SSLParams* params);
// Arrays of SSLCK*, in the order added; null until the first add.
Dpa* _zarnSSLParams_GetTrusted(const SSLParams* params);
Dpa* _zarnSSLParams_GetIssuers(const SSLParams* params);
// The application's host-name verifier (null when none); *closure (optional) gets its closure.
zarnSSLHostNameVerifier _zarnSSLParams_GetHostNameVerifier(const SSLParams* params, void** closure);

// One-line description for connection tracing, "name=value" pairs joined by ","; the password
// is never included. The caller frees *toString with std::free. Takes the object's lock.
zarn_status _zarnSSLParams_toString(SSLParams* params, char** toString);

// The process-wide TLS trace switches, for the TLS context code.
bool _zarnSSL_GetTraceFlag();
bool _zarnSSL_GetDebugTraceFlag();

}  // namespace qen
