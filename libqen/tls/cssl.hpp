// TLS connection data: what one link's TLS connection is made with, built from the TLS
// parameters at every connect (ciphers translated, certificates and keys read and parsed). Also
// the cipher-suite table, the encoding taken from a file name, file reading, and the TLS trace.
// Threads: the connecting thread of a link. Locks: none; the link owns its connection data and
// uses it under its own locks. The cipher table is built once per process on first use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "osslcert.hpp"
#include "trace.hpp"
#include "zarn/ssl.h"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct SSLParams;  // jmsssl.hpp
struct SSLData;    // ossl.hpp

// Trace classes of TLS lines: always written, written while the TLS trace is on, written while
// the TLS debug trace is on. Loading messages use kSSLTraceAnyMask (either switch).
inline constexpr trace_item kSSLTraceAlways = ~trace_item{0};
inline constexpr trace_item kSSLTraceMask = 256;
inline constexpr trace_item kSSLDebugMask = 512;
inline constexpr trace_item kSSLTraceAnyMask = kSSLTraceMask | kSSLDebugMask;

// The TLS 1.3 suites every context offers, strongest last as OpenSSL reads them.
inline constexpr const char* kTls13Suites =
    "TLS_AES_128_CCM_8_SHA256:TLS_AES_128_CCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:"
    "TLS_AES_128_GCM_SHA256";

// A password copy that is overwritten before its memory goes back.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(const char* text);
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();
    // Null when there is none (an empty password counts as none).
    const char* get() const { return text_.empty() ? nullptr : text_.c_str(); }

  private:
    std::string text_;
};

// One link's TLS connection data. Owned by the link through _zarnSSL_CreateConnData and
// _zarnSSLConnData_Destroy.
struct SSLConnData {
    std::unique_ptr<SSLCert> cert;          // the client's certificate, or none
    std::unique_ptr<SSLPrivateKey> pkey;    // the client's private key, or none
    std::unique_ptr<SSLCertSet> issuers;    // chain certificates sent to the server, or none
    std::unique_ptr<SSLCertSet> trusted;    // may sign the server's certificate; always made
    bool disable_verify_host = false;
    bool disable_verify_hostname = false;
    std::optional<std::string> expected_hostname;
    zarnSSLHostNameVerifier verifier = nullptr;
    void* verifier_closure = nullptr;
    std::optional<std::string> connected_hostname;  // the host of the URL being connected to
    std::optional<std::string> ciphers;             // OpenSSL's cipher list, or none: the default
    // Kept only when the key is read by OpenSSL from a URL when the context is built.
    std::unique_ptr<SecretText> url_key_password;
};

// One row of the cipher-suite table. Keyword rows (HIGH, MEDIUM, @SECLEVEL=n) have only
// opensslName and desc, and suiteID -1. TLS 1.3 suites have an empty opensslName.
struct SSLCipherInfo {
    const char* zarnName;
    const char* suiteName;
    int suiteID;
    const char* opensslName;
    const char* desc;
};

// The record of a name (numeric name, standard suite name, OpenSSL name or keyword; exact case),
// or null.
const SSLCipherInfo* _zarnSSLCipherInfo_Get(const char* name);
// Builds the name table (done on first use anyway). ZARN_NO_MEMORY when it cannot be built.
zarn_status _zarnSSL_InitCiphers();

// Translates a cipher spec in the library's syntax ("name:+name:-name:!name", "/" first for a
// list that replaces OpenSSL's default) into OpenSSL's. *out gets the list, or none for a null or
// empty spec or when every name was unknown (each one is skipped with a trace line).
// ZARN_INVALID_ARG for a null out or a spec of "-ALL" or "/"; ZARN_INVALID_FIELD for a token of
// 128 characters or more, an unclosed quote or a list longer than the 1024-byte limit.
zarn_status _zarnSSLCipher_SpecToOpenSSL(const char* spec, std::optional<std::string>* out);

// The cipher list a context gets from a translated list: "/rest" is rest alone, any other list
// is appended to "DEFAULT", and none is "DEFAULT".
std::string _zarnSSL_ContextCipherList(const std::optional<std::string>& translated);

// The encoding named by a file name: ZARN_SSL_ENCODING_URL when it holds "://", else by its
// extension (pem, der, p7, p7b, p8, p8b, p12; any case); 0 when there is none.
zarn_int _zarnSSL_EncodingFromFileName(const char* filename);

// The whole file, plus one zero byte after its size bytes (size() is the file's size + 1).
// ZARN_INVALID_ARG for a null name; ZARN_INVALID_FILE when it cannot be opened; ZARN_IO_FAILED
// when it is empty, cannot be sized or reads short.
zarn_status _zarnSSL_ReadFile(const char* filename, std::vector<unsigned char>* buffer);

// True when a TLS trace line of class mask is written: a mask of all ones always; bit 256 while
// the TLS trace is on; bit 512 while the TLS debug trace is on. flags has no effect here.
bool _zarnSSL_ShouldTrace(zarn_int flags, zarn_int mask);
// One TLS trace line of class mask (kSSLTrace*) to the client trace, when that class is on.
void _zarnSSL_Trace(trace_item mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Builds *pData from params: verification settings copied, ciphers translated (copied as they
// are with skip_translate), trusted certificates loaded, then the identity, its private key (from
// the key entry, or from the identity itself) and the issuer chain (the issuer list, or the
// identity's extra certificates). pk_password decrypts the key and PKCS#12 data ("" is none).
// On failure *pData stays null, nothing is kept, and the status is the failing loader's.
zarn_status _zarnSSL_CreateConnData(SSLConnData** pData, SSLParams* params, bool skip_translate,
                                    const char* pk_password);
void _zarnSSLConnData_Destroy(SSLConnData* data);  // null-safe

// The link's entry at connect: reads the trace switches from the environment, initialises
// OpenSSL once, builds *pConnData if it is null (from params, skip_translate false, pk_password),
// sets its connected host name (a copy of connected_hostname), allocates *pSSLData and builds
// the context and TLS object (peer name "Peer", client state). On failure *pSSLData is null and a
// *pConnData built here is destroyed again (set to null).
zarn_status _zarnSSL_InitClientLink(SSLData** pSSLData, const char* connected_hostname, SSLConnData** pConnData,
                                    SSLParams* params, const char* pk_password);

}  // namespace qen
