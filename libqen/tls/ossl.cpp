// The OpenSSL side of a TLS link: one-time initialisation, the client context and TLS object,
// the socket BIO, the handshake with the verify callback and the host-name check, TLS reads and
// writes, and the mapping of OpenSSL's error queue to statuses.
// Threads: see ossl.hpp. Locks: none of our own; OpenSSL's initialisation runs once (call_once)
// and the BIO method table is a function-local static.
#include "ossl.hpp"

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "jmsssl.hpp"
#include "osslcert.hpp"
#include "qenerr.hpp"
#include "sd_sock.hpp"
#include "sd_string.hpp"
#include "sd_thread.hpp"

namespace qen {

// Releases the TLS object first, then any BIO still held in bioOwned, then the context. bioOwned
// holds a BIO only until _zarnOpenSSL_CreateClientSSL hands it to SSL_set_bio; from then on the
// TLS object owns it and frees it with itself.
OpenSSLData::~OpenSSLData() {
    ssl.reset();  // frees the attached BIO too
    bioOwned.reset();
    ctx.reset();
}

namespace {

// A context never prompts: OpenSSL gets this pass phrase, or nothing.
int passPhrase(char* buf, int size, int /*rwflag*/, void* u) {
    // u is the userdata pointer that setPrivateKey installs only while a key file is read; at
    // every other time it is null, so this returns 0 and OpenSSL gets no pass phrase. A pass
    // phrase longer than buf gives 0 rather than a cut-off copy. One of exactly size bytes is
    // copied with no terminator, since OpenSSL uses the returned count.
    const auto* pass = static_cast<const SecretText*>(u);
    const char* text = pass != nullptr ? pass->get() : nullptr;
    if (text == nullptr || buf == nullptr || size <= 0) return 0;
    const size_t n = std::strlen(text);
    if (n > static_cast<size_t>(size)) return 0;
    std::memcpy(buf, text, n);
    return static_cast<int>(n);
}

// Writes the status text under the caller's name into the local error string and returns the same
// status, so a caller can report and return in one statement.
zarn_status failed(const char* name, zarn_status status) {
    _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(status));
    return status;
}

// Keeps the part after the last '/' or '\\'. For example "a/b\\c.cpp" gives "c.cpp", a path ending
// in a separator gives "", and null gives "".
const char* baseName(const char* path) {
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

}  // namespace

// ---- errors --------------------------------------------------------------------------------------

zarn_status _zarnOpenSSL_Error(zarn_status defaultError, const char* c_file, int line_num) {
    // Peeks at the oldest queued error without removing it, and maps its library, and within
    // ERR_LIB_NONE and ERR_LIB_X509 a few listed reason numbers, to a status. An empty queue or an
    // unlisted library keeps defaultError. Both exits below leave the queue empty.
    const unsigned long e = ERR_peek_error();
    zarn_status status = defaultError;
    if (e != 0) {
        const int reason = ERR_GET_REASON(e);
        switch (ERR_GET_LIB(e)) {
            case ERR_LIB_NONE:
                status = reason == 67 ? ZARN_INVALID_ARG : ZARN_NO_MEMORY;
                break;
            case ERR_LIB_EVP:
            case ERR_LIB_BIO:
                status = ZARN_ALGORITHM_ERROR;
                break;
            case ERR_LIB_PEM:
                status = ZARN_INVALID_CERT_DATA;
                break;
            case ERR_LIB_X509:
                switch (reason) {
                    case 9:
                    case 11:
                        status = ZARN_INVALID_CERT_NOT_YET;
                        break;
                    case 10:
                    case 12:
                        status = ZARN_INVALID_CERT_EXPIRED;
                        break;
                    case 17:
                        status = ZARN_NO_MEMORY;
                        break;
                    case 101:
                        status = ZARN_NOT_PERMITTED;
                        break;
                    default:
                        status = ZARN_INVALID_CERT;
                        break;
                }
                break;
            case ERR_LIB_SSL:
            case ERR_LIB_RAND:
                status = ZARN_SSL_ERROR;
                break;
            case ERR_LIB_X509V3:
                status = ZARN_INVALID_CERT;
                break;
            default:
                break;
        }
    }
    // Without debug tracing the queue is dropped at once, so stale entries cannot decide the
    // mapping of a later failure.
    if (!_zarnSSL_GetDebugTraceFlag()) {
        ERR_clear_error();
        return status;
    }
    // The first trace line names the reporting source file (base name only) and line. Each queued
    // entry is then traced with the thread, OpenSSL's text, its own file and line, and the extra
    // data only when it is flagged as a string.
    _zarnSSL_Trace(kSSLDebugMask, "[OpenSSL Error]: file=%s, line=%d", baseName(c_file), line_num);
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code = 0;
    // ERR_get_error_all removes each entry as it reads it, so the loop ends at code 0 with the
    // queue empty.
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        _zarnSSL_Trace(kSSLDebugMask, "%lu:%s:%s:%d:%s", _zarnThread_Current(), text, file != nullptr ? file : "",
                       line, (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "");
    }
    return status;
}

// ---- initialisation ------------------------------------------------------------------------------

zarn_status _zarnOpenSSL_Init() {
    // call_once runs the initialisation once per process, even with concurrent first callers.
    // Every later call returns the stored outcome, so a failed initialisation is never retried.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // No configuration file is read and no exit handler registered: the application owns both.
        ok = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
        EVP_set_pw_prompt("Enter TLS password: ");
    });
    return ok ? ZARN_OK : ZARN_SSL_ERROR;
}

// Polls for entropy only when the generator reports it is not yet seeded. It returns
// ZARN_NOT_ENOUGH_RANDOM if it is still unseeded after one poll.
zarn_status _zarnOpenSSL_Randomize() {
    if (RAND_status() == 1) return ZARN_OK;
    RAND_poll();
    return RAND_status() == 1 ? ZARN_OK : ZARN_NOT_ENOUGH_RANDOM;
}

// ---- the socket BIO ------------------------------------------------------------------------------

namespace {

// The read, write and special flags plus the retry flag. Each BIO call clears them first, so a
// retry state left by an earlier call cannot colour this call's result.
constexpr int kRetryFlags = BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY;

// Passes the bytes to the owner's write function and returns the count sent; a count outside
// 0..size becomes -1. A failure with nothing sent sets the write-retry flags, so OpenSSL reports
// SSL_ERROR_WANT_WRITE instead of a hard error. Bad arguments, a missing SSLData, invalid data or
// no write function return 0 without a retry flag.
int bioWrite(BIO* b, const char* buffer, int size) {
    BIO_clear_flags(b, kRetryFlags);
    auto* data = static_cast<SSLData*>(BIO_get_data(b));
    if (buffer == nullptr || size <= 0 || data == nullptr || !data->valid || data->sslowner_write == nullptr) return 0;
    zarn_int sent = 0;
    const zarn_status s = data->sslowner_write(data->sslowner, buffer, size, &sent);
    if (s == ZARN_OK) return sent >= 0 && sent <= size ? sent : -1;
    if (sent == 0) {
        BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        return 0;
    }
    return -1;
}

// Unlike bioWrite, invalid data or a missing read function gives -1. A successful read of 0 bytes,
// or ZARN_NOT_PERMITTED (the non-blocking socket had nothing), sets the read-retry flags, so
// SSL_read or SSL_connect reports SSL_ERROR_WANT_READ.
int bioRead(BIO* b, char* buffer, int size) {
    BIO_clear_flags(b, kRetryFlags);
    auto* data = static_cast<SSLData*>(BIO_get_data(b));
    if (data == nullptr || buffer == nullptr || size <= 0) return 0;
    if (!data->valid || data->sslowner_read == nullptr) return -1;
    zarn_int received = 0;
    const zarn_status s = data->sslowner_read(data->sslowner, buffer, size, &received);
    if (s == ZARN_OK && received > 0) return received <= size ? received : -1;
    if ((s == ZARN_OK && received == 0) || s == ZARN_NOT_PERMITTED) {
        BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return 0;
    }
    return -1;
}

// The length is capped at INT_MAX because BIO write lengths are int.
int bioPuts(BIO* b, const char* text) {
    if (text == nullptr) return 0;
    const size_t n = std::strlen(text);
    return bioWrite(b, text, n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n));
}

// Only the close-flag get and set, flush and dup succeed. Flush has nothing to do, since bioWrite
// hands the bytes straight to the owner; every other command returns 0.
long bioCtrl(BIO* b, int cmd, long num, void* /*ptr*/) {
    switch (cmd) {
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(b, static_cast<int>(num));
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(b);
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

// Marks the BIO initialised at once, because its SSLData is attached later with BIO_set_data, and
// clears every flag bit.
int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    BIO_clear_flags(b, INT_MAX);
    return 1;
}

// The socket belongs to the link: nothing to free.
int bioDestroy(BIO* b) {
    return b != nullptr ? 1 : 0;
}

struct BIOMethodFree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

}  // namespace

// The method table is built on the first call and kept for the life of the process; C++
// initialises the function-local static once even under concurrent callers. If BIO_meth_new fails,
// the table stays null for good, because the static is never rebuilt.
const BIO_METHOD* _zarnOpenSSL_SocketBIOMethod() {
    static const std::unique_ptr<BIO_METHOD, BIOMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, BIOMethodFree> m(BIO_meth_new(BIO_TYPE_SOCKET, "socket"));
        if (m != nullptr) {
            BIO_meth_set_write(m.get(), bioWrite);
            BIO_meth_set_read(m.get(), bioRead);
            BIO_meth_set_puts(m.get(), bioPuts);
            BIO_meth_set_ctrl(m.get(), bioCtrl);
            BIO_meth_set_create(m.get(), bioCreate);
            BIO_meth_set_destroy(m.get(), bioDestroy);
        }
        return m;
    }();
    return method.get();
}

// Non-blocking receive, repeated after a signal interruption. Would-block sets *p_received to 0
// and returns ZARN_NOT_PERMITTED, which bioRead turns into a read retry. A count of zero, an error
// or an impossible count leaves *p_received at -1 and returns ZARN_INVALID_IO_SOURCE.
zarn_status _zarnSSL_ReadSocket(std::intptr_t socketArg, char* buffer, zarn_int size, zarn_int* p_received) {
    if (p_received != nullptr) *p_received = -1;
    if (buffer == nullptr || size <= 0 || p_received == nullptr) return ZARN_INVALID_IO_SOURCE;
    ssize_t n;
    do {
        n = _zarnSock_Recv(static_cast<int>(socketArg), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        *p_received = 0;
        return ZARN_NOT_PERMITTED;
    }
    if (n <= 0 || n > size) return ZARN_INVALID_IO_SOURCE;
    *p_received = static_cast<zarn_int>(n);
    return ZARN_OK;
}

// Non-blocking send, repeated after a signal interruption; MSG_NOSIGNAL stops a send on a closed
// connection from raising SIGPIPE. Would-block sets *p_sent to 0 and returns ZARN_NOT_PERMITTED;
// errors give ZARN_EXCEPTION with *p_sent left at -1.
zarn_status _zarnSSL_WriteSocket(std::intptr_t socketArg, const char* buffer, zarn_int size, zarn_int* p_sent) {
    if (p_sent != nullptr) *p_sent = -1;
    if (buffer == nullptr || size <= 0 || p_sent == nullptr) return ZARN_EXCEPTION;
    ssize_t n;
    do {
        n = _zarnSock_Send(static_cast<int>(socketArg), buffer, static_cast<size_t>(size),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        *p_sent = 0;
        return ZARN_NOT_PERMITTED;
    }
    if (n < 0 || n > size) return ZARN_EXCEPTION;
    *p_sent = static_cast<zarn_int>(n);
    // A zero-byte send returns ZARN_EXCEPTION but leaves *p_sent at 0, and bioWrite treats that
    // pair as a write retry.
    return n == 0 ? ZARN_EXCEPTION : ZARN_OK;
}

// ---- context and TLS object ----------------------------------------------------------------------

namespace {

// A client only ever uses the server's key exchange; these parameters matter only to a context
// that accepts connections. The fixed RFC 7919 2048-bit group replaces the old per-size primes
// (no 512- or 768-bit group is ever offered).
void installFixedDH(SSL_CTX* ctx) {
    // Builds DH key parameters from the named group. Any failure simply leaves the context without
    // them and reports nothing. On success, SSL_CTX_set0_tmp_dh_pkey takes ownership of dh; if it
    // refuses, dh is freed here.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr),
                                                                 EVP_PKEY_CTX_free);
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) != 1) return;
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer; the
    // size 0 tells it to measure the string itself.
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0), OSSL_PARAM_construct_end()};
    EVP_PKEY* dh = nullptr;
    if (EVP_PKEY_fromdata(pctx.get(), &dh, EVP_PKEY_KEY_PARAMETERS, params) != 1 || dh == nullptr) return;
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) EVP_PKEY_free(dh);
}

// A set with a url is loaded as a verify-locations file, and its certs list is not used. Otherwise
// each certificate is added to the context's store in order. The first failure stops the loop, and
// certificates already added stay in the store.
zarn_status setTrusted(SSL_CTX* ctx, const SSLCertSet* trusted) {
    if (trusted == nullptr) return ZARN_OK;
    if (trusted->url) {
        if (SSL_CTX_load_verify_locations(ctx, trusted->url->c_str(), nullptr) != 1) {
            const zarn_status s = _zarnOpenSSL_Error(ZARN_INVALID_CERT, __FILE__, __LINE__);
            _zarnSSL_Trace(kSSLTraceMask, "Unable to set trusted certificates: %d - %s", static_cast<int>(s),
                           zarnStatus_GetText(s));
            return failed("_zarnOpenSSL_SetTrusted", s);
        }
        _zarnSSL_Trace(kSSLTraceMask, "Added Trusted Certificate URL:%s", trusted->url->c_str());
        return ZARN_OK;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& x : trusted->certs) {
        if (X509_STORE_add_cert(store, x.get()) != 1) {
            const zarn_status s = _zarnOpenSSL_Error(ZARN_INVALID_CERT, __FILE__, __LINE__);
            _zarnSSL_Trace(kSSLTraceMask, "Unable to set trusted certificates: %d - %s", static_cast<int>(s),
                           zarnStatus_GetText(s));
            return failed("_zarnOpenSSL_SetTrusted", s);
        }
        _zarnSSL_Trace(kSSLTraceMask, "Added Trusted Certificate:");
        _zarnOpenSSL_PrintX509(kSSLTraceMask, x.get(), true, false);
    }
    return ZARN_OK;
}

// A url is read as a PEM file; otherwise the already parsed X509 is used. The caller runs this
// only when both a certificate and a key are configured.
zarn_status setCertificate(SSL_CTX* ctx, const SSLCert* cert) {
    const int ok = cert->url ? SSL_CTX_use_certificate_file(ctx, cert->url->c_str(), SSL_FILETYPE_PEM)
                             : SSL_CTX_use_certificate(ctx, cert->x509.get());
    if (ok != 1) return failed("_zarnOpenSSL_SetCertificate", _zarnOpenSSL_Error(ZARN_INVALID_CERT, __FILE__, __LINE__));
    _zarnSSL_Trace(kSSLTraceMask, "Using certificate:");
    _zarnOpenSSL_PrintCert(kSSLTraceMask, cert, true, false);
    return ZARN_OK;
}

// An in-memory key is already parsed, so it needs no pass phrase. Only a key file may need one,
// and passPhrase supplies it through the context's userdata.
zarn_status setPrivateKey(SSL_CTX* ctx, const SSLPrivateKey* key, SecretText* password) {
    int ok;
    if (key->url) {
        // The pass phrase is reachable from the context only while the key is read.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, password);
        ok = SSL_CTX_use_PrivateKey_file(ctx, key->url->c_str(), SSL_FILETYPE_PEM);
        // Clearing the userdata afterwards keeps the context from holding a pointer to the
        // SecretText, which belongs to the connection data.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    } else {
        ok = SSL_CTX_use_PrivateKey(ctx, key->key.get());
    }
    if (ok != 1)
        return failed("_zarnOpenSSL_SetPrivateKey", _zarnOpenSSL_Error(ZARN_INVALID_PRIVATE_KEY, __FILE__, __LINE__));
    return ZARN_OK;
}

// Issuers must be parsed certificates; a url set is refused with ZARN_INVALID_ARG. Certificates
// added before a failure stay in the context.
zarn_status setIssuers(SSL_CTX* ctx, const SSLCertSet* issuers) {
    if (issuers == nullptr) return ZARN_OK;
    if (issuers->url) {
        _zarnSSL_Trace(kSSLTraceAlways,
                       "Adding issuer certificates through a URL is not supported. Offending Certificate URL:%s",
                       issuers->url->c_str());
        return failed("_zarnOpenSSL_SetIssuers", ZARN_INVALID_ARG);
    }
    for (const X509Ptr& x : issuers->certs) {
        // A duplicate is needed because SSL_CTX_add_extra_chain_cert takes ownership on success,
        // while the connection data keeps its own copy. Until that call succeeds, copy still frees
        // the duplicate on every early return.
        X509Ptr copy(X509_dup(x.get()));
        if (copy == nullptr) {
            _zarnSSL_Trace(kSSLTraceMask, "Out of memory while setting issuers.");
            return failed("_zarnOpenSSL_SetIssuers", ZARN_NO_MEMORY);
        }
        if (SSL_CTX_add_extra_chain_cert(ctx, copy.get()) != 1) {
            const zarn_status s = _zarnOpenSSL_Error(ZARN_INVALID_CERT, __FILE__, __LINE__);
            _zarnSSL_Trace(kSSLTraceMask, "Unable to set issuer certificates: %d - %s", static_cast<int>(s),
                           zarnStatus_GetText(s));
            return failed("_zarnOpenSSL_SetIssuers", s);
        }
        (void)copy.release();  // the context owns it now
        _zarnSSL_Trace(kSSLTraceMask, "Added Extra Issuer Certificate:");
        _zarnOpenSSL_PrintX509(kSSLTraceMask, x.get(), true, false);
    }
    return ZARN_OK;
}

// Subject as one line in a 512-byte buffer. "none" is returned when there is no certificate or the
// formatting fails.
std::string oneLineSubject(X509* x) {
    if (x == nullptr) return "none";
    char buf[512];
    if (X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf) == nullptr) return "none";
    return buf;
}

// Only a missing revocation list is forgiven; every other failure refuses the certificate.
int verifyCallback(int preverify_ok, X509_STORE_CTX* store) {
    // Called for each certificate in the peer's chain. A certificate OpenSSL already accepted
    // passes unchanged; each refusal is traced with its error, depth and subject before the one
    // exception is applied.
    if (preverify_ok == 1) return 1;
    const int err = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const std::string subject = oneLineSubject(X509_STORE_CTX_get_current_cert(store));
    _zarnSSL_Trace(kSSLDebugMask, "TLS verify error %d: %s, depth %d, cert=%s", err, X509_verify_cert_error_string(err),
                   depth, subject.c_str());
    // The queue is cleared so the forgiven failure is not later picked up by _zarnOpenSSL_Error as
    // the cause of some other error.
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL) {
        ERR_clear_error();
        return 1;
    }
    return 0;
}

}  // namespace

// *pCTX is reset first, so on any failure the caller holds no context. The new context allows TLS
// 1.2 and up, shuts down quietly and refuses renegotiation. passPhrase is installed with no
// userdata, so a key loaded outside setPrivateKey gets an empty answer rather than a terminal
// prompt.
zarn_status _zarnOpenSSL_CreateClientContext(SSLCtxPtr* pCTX, int* sessionIdContext,
                                             const std::optional<std::string>& ciphers) {
    static constexpr const char* kName = "_zarnOpenSSL_CreateClientContext";
    if (pCTX == nullptr || sessionIdContext == nullptr) return failed(kName, ZARN_INVALID_ARG);
    pCTX->reset();
    ERR_clear_error();
    SSLCtxPtr ctx(SSL_CTX_new(TLS_method()));
    if (ctx == nullptr) {
        ERR_clear_error();
        return failed(kName, ZARN_EXCEPTION);
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_quiet_shutdown(ctx.get(), 1);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(ctx.get(), passPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    // SSL_CTX_set_cipher_list governs TLS 1.2 and below, and SSL_CTX_set_ciphersuites governs TLS
    // 1.3. The list is traced only when the application set its own ciphers.
    const std::string list = _zarnSSL_ContextCipherList(ciphers);
    // An unusable list leaves OpenSSL's default in force; the handshake then shows the outcome.
    (void)SSL_CTX_set_cipher_list(ctx.get(), list.c_str());
    (void)SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites);
    if (ciphers) _zarnSSL_Trace(kSSLTraceMask, "Client ciphers: %s", list.c_str());
    installFixedDH(ctx.get());
    // Up to 64 cached sessions. The session id context is the bytes of the int set to 1 here,
    // sizeof(int) bytes long; OpenSSL copies them into the context, and the caller keeps the value
    // in its OpenSSLData.
    SSL_CTX_sess_set_cache_size(ctx.get(), 64);
    *sessionIdContext = 1;
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(sessionIdContext),
                                   sizeof *sessionIdContext);
    // Drops any entries left by the ignored cipher calls or installFixedDH, so they cannot be
    // taken as the cause of a later failure.
    ERR_clear_error();
    *pCTX = std::move(ctx);
    return ZARN_OK;
}

// Everything is built in the local OpenSSLData, so every early return frees the context, BIO and
// TLS object through its destructor. Only a fully built set is moved into ssldata. The steps run
// in order: context, BIO, trusted certificates, own certificate and key (only when both are
// present), issuers, then the TLS object.
zarn_status _zarnOpenSSL_CreateClientSSL(SSLData* ssldata, SSLConnData* conndata) {
    static constexpr const char* kName = "_zarnOpenSSL_CreateClientSSL";
    if (ssldata == nullptr || conndata == nullptr) return failed(kName, ZARN_INVALID_ARG);
    OpenSSLData built;
    zarn_status s = _zarnOpenSSL_CreateClientContext(&built.ctx, &built.sessionIdContext, conndata->ciphers);
    if (s != ZARN_OK) return failed(kName, s);
    SSL_CTX* ctx = built.ctx.get();
    built.bioOwned.reset(BIO_new(_zarnOpenSSL_SocketBIOMethod()));
    if (built.bioOwned == nullptr) {
        ERR_clear_error();
        return failed(kName, ZARN_NO_MEMORY);
    }
    s = setTrusted(ctx, conndata->trusted.get());
    if (s == ZARN_OK && conndata->cert != nullptr && conndata->pkey != nullptr) {
        s = setCertificate(ctx, conndata->cert.get());
        if (s == ZARN_OK) s = setPrivateKey(ctx, conndata->pkey.get(), conndata->url_key_password.get());
    }
    if (s == ZARN_OK) s = setIssuers(ctx, conndata->issuers.get());
    // The failing step has already recorded its own error; this adds the function's name to the
    // error stack.
    if (s != ZARN_OK) {
        _zarnLocalErrorStack_Add(kName);
        return s;
    }
    built.ssl.reset(SSL_new(ctx));
    if (built.ssl == nullptr) return failed(kName, _zarnOpenSSL_Error(ZARN_EXCEPTION, __FILE__, __LINE__));
    // The socket never blocks: a write OpenSSL could not finish is retried by the link, which may
    // hand the same bytes from a buffer that has moved.
    SSL_set_mode(built.ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With host verification disabled, the peer's chain is not checked at all; otherwise OpenSSL
    // checks it and verifyCallback decides on each failure.
    if (conndata->disable_verify_host) {
        SSL_set_verify(built.ssl.get(), SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(built.ssl.get(), SSL_VERIFY_PEER, verifyCallback);
    }
    // Ownership passes to the TLS object through SSL_set_bio, so bioOwned must let go first or the
    // BIO would be freed twice. bio keeps the raw pointer for reference only. The one BIO serves
    // as both read and write side.
    built.bio = built.bioOwned.release();
    // bioRead and bioWrite find the socket and its read and write functions through this pointer,
    // so ssldata must outlive the TLS object.
    BIO_set_data(built.bio, ssldata);
    SSL_set_bio(built.ssl.get(), built.bio, built.bio);
    ssldata->data.ssl = std::move(built.ssl);
    ssldata->data.bio = built.bio;
    ssldata->data.ctx = std::move(built.ctx);
    ssldata->data.sessionIdContext = built.sessionIdContext;
    // Kept as a plain pointer; the handshake reads the host-name settings through it, so conndata
    // must outlive ssldata's use.
    ssldata->conndata = conndata;
    return ZARN_OK;
}

// Takes ownership and deletes on leaving scope, which frees the TLS object, BIO and context
// through OpenSSLData; a null pointer deletes nothing.
void _zarnSSLData_Destroy(SSLData* data) {
    std::unique_ptr<SSLData> owned(data);
}

// Binds the socket descriptor as the owner used by the BIO callbacks. A negative descriptor leaves
// valid false, so bioWrite then returns 0 and bioRead -1 for every call.
zarn_status _zarnSSL_SetupSocketSSL(SSLData* data, int sock) {
    if (data == nullptr) return failed("_zarnSSL_SetupSocketSSL", ZARN_INVALID_ARG);
    data->sslowner = sock;
    data->sslowner_read = _zarnSSL_ReadSocket;
    data->sslowner_write = _zarnSSL_WriteSocket;
    data->valid = sock >= 0;
    return ZARN_OK;
}

zarn_status _zarnOpenSSL_SetConnectState(SSLData* data) {
    if (data == nullptr || data->data.ssl == nullptr) return failed("_zarnOpenSSL_SetConnectState", ZARN_INVALID_ARG);
    SSL_set_connect_state(data->data.ssl.get());
    return ZARN_OK;
}

// ---- handshake -----------------------------------------------------------------------------------

namespace {

const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : "(null)";
}

// Records the refusal text under the handshake's name; ZARN_INVALID_IO_SOURCE is the status every
// host-name refusal returns.
zarn_status hostRefused(const char* text) {
    _zarnLocalErrorString_Write("_zarnOpenSSL_Handshake", "%s", text);
    return ZARN_INVALID_IO_SOURCE;
}

// The host-name check of a completed handshake. ZARN_INVALID_IO_SOURCE when it refuses.
zarn_status checkHostName(const SSLConnData* cd, X509* peer) {
    // The checks run in order of precedence. An application verifier gets the connected host, the
    // expected name (which may be null) and the certificate CN, and it needs a known host. Without
    // a verifier, an expected name is matched against the certificate; failing that, the connected
    // host is.
    const std::optional<std::string> certName = _zarnOpenSSLCert_GetField(peer, false, "CN");
    const char* host = cd->connected_hostname ? cd->connected_hostname->c_str() : nullptr;
    if (cd->verifier != nullptr) {
        if (host == nullptr) {
            static constexpr const char* kText = "TLS handshake failed: host name verification failed: unknown host";
            _zarnSSL_Trace(kSSLTraceMask, "%s", kText);
            return hostRefused(kText);
        }
        const zarn_status s = cd->verifier(host, cd->expected_hostname ? cd->expected_hostname->c_str() : nullptr,
                                           certName ? certName->c_str() : nullptr, cd->verifier_closure);
        if (s != ZARN_OK) {
            static constexpr const char* kText = "TLS handshake failed: custom host name verification failed";
            _zarnSSL_Trace(kSSLTraceMask, "%s", kText);
            return hostRefused(kText);
        }
        return ZARN_OK;
    }
    if (cd->expected_hostname) {
        if (_zarnOpenSSL_CertMatches(cd->expected_hostname->c_str(), peer)) return ZARN_OK;
        _zarnSSL_Trace(kSSLTraceMask,
                       "TLS handshake failed: host name verification failed: host=[%s], certificate name=[%s], "
                       "expected name=[%s]",
                       host != nullptr ? host : "(null)", orNull(certName), cd->expected_hostname->c_str());
        return hostRefused("TLS handshake failed: host name verification failed");
    }
    if (host != nullptr && _zarnOpenSSL_CertMatches(host, peer)) return ZARN_OK;
    _zarnSSL_Trace(kSSLTraceMask,
                   "TLS handshake failed: host name verification failed: host=[%s], expected name=[%s], "
                   "certificate name=[%s]",
                   host != nullptr ? host : "(null)", "(null)", orNull(certName));
    return hostRefused("TLS handshake failed: host name verification failed");
}

// Runs only under debug tracing. It shows the peer certificate and its chain, or that there is
// none, followed by the cipher and the protocol.
void traceConnected(SSL* ssl, X509* peer) {
    if (!_zarnSSL_GetDebugTraceFlag()) return;
    if (peer != nullptr) {
        _zarnSSL_Trace(kSSLDebugMask, "Peer certificate:");
        _zarnOpenSSL_PrintX509(kSSLDebugMask, peer, true, false);
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        if (chain != nullptr) {
            _zarnSSL_Trace(kSSLDebugMask, "Peer certificate chain:");
            for (int i = 0; i < sk_X509_num(chain); ++i)
                _zarnOpenSSL_PrintX509(kSSLDebugMask, sk_X509_value(chain, i), true, false);
        }
    } else {
        _zarnSSL_Trace(kSSLDebugMask, "Peer has no certificate");
    }
    _zarnSSL_Trace(kSSLDebugMask, "TLS %s cipher=%s", "connected", SSL_get_cipher_name(ssl));
    _zarnSSL_Trace(kSSLDebugMask, "Connection protocol=%s", SSL_get_version(ssl));
}

}  // namespace

// Each call drives SSL_connect as far as the non-blocking socket allows. A pending read, write or
// X509 lookup returns ZARN_EOF, meaning call again later; both I/O paths turn that into
// ZARN_NOT_PERMITTED. On success the peer is traced once, the host name is checked, and connected
// is set.
zarn_status _zarnOpenSSL_Handshake(SSLData* data) {
    static constexpr const char* kName = "_zarnOpenSSL_Handshake";
    if (data == nullptr || data->data.ssl == nullptr || data->conndata == nullptr) return failed(kName, ZARN_INVALID_ARG);
    SSL* ssl = data->data.ssl.get();
    ERR_clear_error();
    const int ret = SSL_connect(ssl);
    if (ret <= 0) {
        const int err = SSL_get_error(ssl, ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_X509_LOOKUP)
            return ZARN_EOF;
        // A failed chain verification is traced by its verify error; any other failure by the
        // oldest queued reason. In both cases the queue is then mapped to the returned status.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            _zarnSSL_Trace(kSSLDebugMask, "Verify error: %s", X509_verify_cert_error_string(verify));
        } else {
            const char* reason = ERR_reason_error_string(ERR_peek_error());
            _zarnSSL_Trace(kSSLDebugMask, "TLS handshake failed: ret=%d, reason=%s", ret,
                           reason != nullptr ? reason : "<unknown>");
        }
        return failed(kName, _zarnOpenSSL_Error(ZARN_SSL_ERROR, __FILE__, __LINE__));
    }
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!data->connected) traceConnected(ssl, peer.get());
    const SSLConnData* cd = data->conndata;
    if (!cd->disable_verify_host && !cd->disable_verify_hostname && peer != nullptr) {
        const zarn_status s = checkHostName(cd, peer.get());
        if (s != ZARN_OK) return s;
    }
    // When there is no peer certificate but errors remain queued, they are passed through
    // _zarnOpenSSL_Error, which traces or clears them. Its status is discarded; this only keeps
    // them out of the next call's error mapping.
    if (peer == nullptr && ERR_peek_error() != 0) (void)_zarnOpenSSL_Error(ZARN_INVALID_CERT, __FILE__, __LINE__);
    data->connected = true;
    return ZARN_OK;
}

// ---- reads and writes ----------------------------------------------------------------------------

namespace {

// Records the status that OpenSSL's queue maps to, but always returns ZARN_INVALID_IO_SOURCE to
// the I/O caller.
zarn_status ioFailed(const char* name) {
    const zarn_status s = _zarnOpenSSL_Error(ZARN_SSL_ERROR, __FILE__, __LINE__);
    _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(s));
    return ZARN_INVALID_IO_SOURCE;
}

}  // namespace

namespace {

// What OpenSSL waits for on the socket after a call that moved nothing.
SSLWait waitOf(SSLData* data) {
    // Once a call has moved nothing, SSL_want_write tells whether OpenSSL needs the socket
    // writable; otherwise it is taken to be waiting for input.
    SSL* ssl = data != nullptr ? data->data.ssl.get() : nullptr;
    if (ssl == nullptr) return SSLWait::kNone;
    return SSL_want_write(ssl) ? SSLWait::kWritable : SSLWait::kReadable;
}

zarn_status writeLocked(SSLData* data, const void* buffer, zarn_int size, zarn_int* sent);
zarn_status readLocked(SSLData* data, char* buffer, zarn_int size, zarn_int* received);

}  // namespace

// ioLock keeps reads and writes on one SSLData from running at once, as one OpenSSL TLS object
// must not be used by two threads together. wait is filled in only on ZARN_NOT_PERMITTED. A null
// data reaches writeLocked unlocked, which reports ZARN_INVALID_ARG.
zarn_status _zarnSSL_Write(SSLData* data, const void* buffer, zarn_int size, zarn_int* sent, SSLWait* wait) {
    if (wait != nullptr) *wait = SSLWait::kNone;
    if (data == nullptr) return writeLocked(data, buffer, size, sent);
    std::scoped_lock guard(data->ioLock);
    const zarn_status s = writeLocked(data, buffer, size, sent);
    if (s == ZARN_NOT_PERMITTED && wait != nullptr) *wait = waitOf(data);
    return s;
}

// The same pattern as _zarnSSL_Write. A null data reaches readLocked, which reports
// ZARN_INVALID_IO_SOURCE.
zarn_status _zarnSSL_Read(SSLData* data, char* buffer, zarn_int size, zarn_int* received, SSLWait* wait) {
    if (wait != nullptr) *wait = SSLWait::kNone;
    if (data == nullptr) return readLocked(data, buffer, size, received);
    std::scoped_lock guard(data->ioLock);
    const zarn_status s = readLocked(data, buffer, size, received);
    if (s == ZARN_NOT_PERMITTED && wait != nullptr) *wait = waitOf(data);
    return s;
}

namespace {

// Until connected, each call first advances the handshake. Once it completes, the same call goes
// on to write. An unfinished handshake gives ZARN_NOT_PERMITTED so the caller waits and retries. A
// size of 0 returns ZARN_NOT_PERMITTED after the handshake step, so an empty write can drive the
// handshake alone.
zarn_status writeLocked(SSLData* data, const void* buffer, zarn_int size, zarn_int* sent) {
    static constexpr const char* kName = "_zarnSSL_Write";
    if (sent != nullptr) *sent = 0;
    if (data == nullptr || sent == nullptr || size < 0 || (buffer == nullptr && size > 0) || data->data.ssl == nullptr)
        return failed(kName, ZARN_INVALID_ARG);
    if (!data->connected) {
        const zarn_status s = _zarnOpenSSL_Handshake(data);
        if (s == ZARN_EOF) return ZARN_NOT_PERMITTED;
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kName);
            return ZARN_INVALID_IO_SOURCE;
        }
    }
    if (size == 0) return ZARN_NOT_PERMITTED;
    SSL* ssl = data->data.ssl.get();
    ERR_clear_error();
    const int n = SSL_write(ssl, buffer, size);
    if (n > 0) {
        *sent = n;
        return ZARN_OK;
    }
    switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
            return ZARN_NOT_PERMITTED;
        // SSL_ERROR_ZERO_RETURN means the peer closed the TLS session.
        case SSL_ERROR_ZERO_RETURN:
            return failed(kName, ZARN_INVALID_IO_SOURCE);
        case SSL_ERROR_SYSCALL:
            // A syscall error with an empty queue and a zero result is treated as nothing moved
            // rather than as a failure.
            if (ERR_peek_error() == 0 && n == 0) return ZARN_NOT_PERMITTED;
            return ioFailed(kName);
        default:
            return ioFailed(kName);
    }
}

// Unlike the write path, a call that completes the handshake still returns ZARN_NOT_PERMITTED, so
// the caller reads again. Bad arguments give ZARN_INVALID_IO_SOURCE rather than ZARN_INVALID_ARG.
zarn_status readLocked(SSLData* data, char* buffer, zarn_int size, zarn_int* received) {
    static constexpr const char* kName = "_zarnSSL_Read";
    if (received != nullptr) *received = 0;
    if (data == nullptr || received == nullptr || size < 0 || (buffer == nullptr && size > 0) ||
        data->data.ssl == nullptr)
        return failed(kName, ZARN_INVALID_IO_SOURCE);
    if (!data->connected) {
        const zarn_status s = _zarnOpenSSL_Handshake(data);
        if (s == ZARN_OK || s == ZARN_EOF) return ZARN_NOT_PERMITTED;
        _zarnLocalErrorStack_Add(kName);
        return ZARN_INVALID_IO_SOURCE;
    }
    if (size == 0) return ZARN_NOT_PERMITTED;
    SSL* ssl = data->data.ssl.get();
    // The loop repeats only when SSL_read reports no error while bytes are still pending; every
    // other outcome returns.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl, buffer, size);
        if (n > 0) {
            *received = n;
            return ZARN_OK;
        }
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_WANT_X509_LOOKUP:
                return ZARN_NOT_PERMITTED;
            case SSL_ERROR_NONE:
                if (SSL_pending(ssl) > 0) continue;
                return ioFailed(kName);
            case SSL_ERROR_ZERO_RETURN:
                return failed(kName, ZARN_INVALID_IO_SOURCE);
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0 && n == 0) return ZARN_NOT_PERMITTED;
                return ioFailed(kName);
            default:
                return ioFailed(kName);
        }
    }
}


}  // namespace
}  // namespace qen

extern "C" {

// Splits four 8-bit fields out of OpenSSL_version_num. A patch of 1 to 25 appends the letter
// 'a'+patch-1, and 26 to 50 appends 'z' then 'a'+patch-26. For example, patch 3 gives "…c" and
// patch 27 gives "…zb". The longest result, "255.255.255zy", fits text[20]. If the buffer is null
// or too small, it is left untouched and the static text is returned instead.
ZARN_API const char* zarnSSL_OpenSSLVersion(char* buffer, zarn_int bufsize) {
    static const char kInsufficient[] = "<insufficient buffer>";
    const unsigned long v = OpenSSL_version_num();
    const int major = static_cast<int>((v >> 28) & 0xFF);
    const int minor = static_cast<int>((v >> 20) & 0xFF);
    const int fix = static_cast<int>((v >> 12) & 0xFF);
    const int patch = static_cast<int>((v >> 4) & 0xFF);
    char text[20];
    if (patch == 0) {
        qen::_zarn_snprintf(text, sizeof text, "%d.%d.%d", major, minor, fix);
    } else if (patch <= 25) {
        qen::_zarn_snprintf(text, sizeof text, "%d.%d.%d%c", major, minor, fix, 'a' + patch - 1);
    } else if (patch <= 50) {
        qen::_zarn_snprintf(text, sizeof text, "%d.%d.%dz%c", major, minor, fix, 'a' + patch - 26);
    } else {
        qen::_zarn_snprintf(text, sizeof text, "%s", "<unknown version>");
    }
    const size_t need = std::strlen(text) + 1;
    if (buffer == nullptr || bufsize < 0 || static_cast<size_t>(bufsize) < need) return kInsufficient;
    std::memcpy(buffer, text, need);
    return buffer;
}

}  // extern "C"
