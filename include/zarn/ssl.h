/* TLS parameters: the settings a TLS connection to the server is made with (verification,
 * expected host name, ciphers, trusted and issuer certificates, identity and private key).
 * Values are only stored here; files are read and parsed when a connection is made.
 * Also the process-wide TLS trace switches. C-compatible.
 *
 * Lifetime: the object is the caller's from zarnSSLParams_Create until zarnSSLParams_Destroy.
 * Connections and factories given it keep their own use, so it may be destroyed once handed over;
 * changes made afterwards may or may not reach them, so set it up completely first. Texts and
 * data given to it are copied. */
#ifndef ZARN_SSL_H
#define ZARN_SSL_H

#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric handle of a TLS parameters object; 0 is no object. */
typedef zarn_uint zarnSSLParams;

/* Application host-name check; returns ZARN_OK to accept the server. */
typedef zarn_status (*zarnSSLHostNameVerifier)(const char* connected_hostname, const char* expected_hostname,
                                               const char* certificate_name, void* closure);

/* Encodings of certificate and key data: a bit set. 0 decides from the file name. */
#define ZARN_SSL_ENCODING_AUTO 0
#define ZARN_SSL_ENCODING_PEM 0x0001
#define ZARN_SSL_ENCODING_DER 0x0002
#define ZARN_SSL_ENCODING_BER 0x0004
#define ZARN_SSL_ENCODING_PKCS7 0x0010
#define ZARN_SSL_ENCODING_PKCS8 0x0020
#define ZARN_SSL_ENCODING_PKCS12 0x0040
#define ZARN_SSL_ENCODING_URL 0x0400
/* The combinations a file-name extension stands for. */
#define ZARN_SSL_ENCODING_PKCS7_PEM (ZARN_SSL_ENCODING_PKCS7 | ZARN_SSL_ENCODING_PEM)
#define ZARN_SSL_ENCODING_PKCS7_BER (ZARN_SSL_ENCODING_PKCS7 | ZARN_SSL_ENCODING_BER)
#define ZARN_SSL_ENCODING_PKCS8_PEM (ZARN_SSL_ENCODING_PKCS8 | ZARN_SSL_ENCODING_PEM)
#define ZARN_SSL_ENCODING_PKCS8_DER (ZARN_SSL_ENCODING_PKCS8 | ZARN_SSL_ENCODING_DER)

/* A new object with every check on; 0 on failure. */
ZARN_API zarnSSLParams zarnSSLParams_Create(void);
ZARN_API void zarnSSLParams_Destroy(zarnSSLParams params);

ZARN_API zarn_status zarnSSLParams_SetVerifyHost(zarnSSLParams params, zarn_bool verify);
ZARN_API zarn_status zarnSSLParams_SetVerifyHostName(zarnSSLParams params, zarn_bool verify);
ZARN_API zarn_status zarnSSLParams_SetExpectedHostName(zarnSSLParams params, const char* expected_hostname);
ZARN_API zarn_status zarnSSLParams_SetHostNameVerifier(zarnSSLParams params, zarnSSLHostNameVerifier verifier,
                                                       const void* closure);
ZARN_API zarn_status zarnSSLParams_SetCiphers(zarnSSLParams params, const char* ciphers);
ZARN_API zarn_status zarnSSLParams_SetAuthOnly(zarnSSLParams params, zarn_bool auth_only);

ZARN_API zarn_status zarnSSLParams_AddTrustedCertFile(zarnSSLParams params, const char* filename,
                                                      zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_AddTrustedCert(zarnSSLParams params, const void* data, zarn_int size,
                                                  zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_AddIssuerCertFile(zarnSSLParams params, const char* filename,
                                                     zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_AddIssuerCert(zarnSSLParams params, const void* data, zarn_int size,
                                                 zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_SetIdentityFile(zarnSSLParams params, const char* filename,
                                                   zarn_int encoding);
/* A size of 0 takes data as a zero-terminated file name. */
ZARN_API zarn_status zarnSSLParams_SetIdentity(zarnSSLParams params, const void* data, zarn_int size,
                                               zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_SetPrivateKeyFile(zarnSSLParams params, const char* filename,
                                                     zarn_int encoding);
ZARN_API zarn_status zarnSSLParams_SetPrivateKey(zarnSSLParams params, const void* data, zarn_int size,
                                                 zarn_int encoding);
/* The stored data stays owned by the object. */
ZARN_API zarn_status zarnSSLParams_GetIdentity(zarnSSLParams params, const void** data, zarn_int* size,
                                               zarn_int* encoding);
ZARN_API zarn_status zarnSSLParams_GetPrivateKey(zarnSSLParams params, const void** data, zarn_int* size,
                                                 zarn_int* encoding);
ZARN_API zarn_status zarnSSLParams_SetUserData(zarnSSLParams params, const void* userdata);
ZARN_API zarn_status zarnSSLParams_GetUserData(zarnSSLParams params, const void** userdata);

/* Not supported: ZARN_NOT_IMPLEMENTED. */
ZARN_API zarn_status zarnSSLParams_SetCRLPath(zarnSSLParams params, const char* crl_path);
ZARN_API zarn_status zarnSSLParams_SetCRLUpdateInterval(zarnSSLParams params, zarn_int hours);

/* Kept for compatibility: accept anything, change nothing. */
ZARN_API zarn_status zarnSSLParams_SetPassword(zarnSSLParams params, const char* password);
ZARN_API zarn_status zarnSSLParams_SetVendor(zarnSSLParams params, const char* vendor);
ZARN_API zarn_status zarnSSLParams_SetRenegotiateSize(zarnSSLParams params, zarn_long size);
ZARN_API zarn_status zarnSSLParams_SetRenegotiateInterval(zarnSSLParams params, zarn_long milliseconds);
ZARN_API zarn_status zarnSSLParams_SetRandFile(zarnSSLParams params, const char* rand_file);
ZARN_API zarn_status zarnSSLParams_SetRandEGD(zarnSSLParams params, const char* egd_path);
ZARN_API zarn_status zarnSSLParams_SetRandData(zarnSSLParams params, const char* data, zarn_int size);

/* Process-wide TLS trace switches. */
ZARN_API void zarnSSL_SetTrace(zarn_bool trace);
ZARN_API void zarnSSL_SetDebugTrace(zarn_bool trace);
ZARN_API zarn_bool zarnSSL_GetTrace(void);
ZARN_API zarn_bool zarnSSL_GetDebugTrace(void);

/* The run-time OpenSSL version ("3.0.13", "1.1.1w") in buffer, which is returned; the constant
 * "<insufficient buffer>" when the text and its terminator do not fit bufsize. */
ZARN_API const char* zarnSSL_OpenSSLVersion(char* buffer, zarn_int bufsize);

#ifdef __cplusplus
}
#endif

#endif
