// TLS parameters: a handle-managed record (kind kSSLParamsKind) that stores the TLS settings of
// connections, and the process-wide TLS trace switches. Nothing is read or checked here: files
// are loaded when a connection is made.
//
// Threads: any. Locks: each public operation holds the record's own lock for its whole run; the
// internal operations rely on the caller holding it. The trace switches are atomics.
#include "jmsssl.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "dpa.hpp"
#include "qenerr.hpp"
#include "sd_mutex.hpp"
#include "trace.hpp"
#include "zarn.hpp"
#include "zarnid.hpp"

namespace qen {

namespace {

// TLS trace switch, off until zarnSSL_SetTrace turns it on; atomic, so any thread may flip it
// while links read it through _zarnSSL_GetTraceFlag.
std::atomic<bool> sslTrace{false};
// TLS debug trace switch, set by zarnSSL_SetDebugTrace and read by _zarnSSL_GetDebugTraceFlag; it
// is independent of the plain trace switch.
std::atomic<bool> sslDebugTrace{false};

// Trace-class mask of lines written only while the TLS trace is on.
constexpr trace_item kSSLTraceMask = 256;

// Returns a malloc'd copy that includes the terminator, or null when memory runs out. text must
// not be null, because strlen is taken first. Callers release the copy with free, or with
// wipeAndFree for secrets.
char* copyText(const char* text) {
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// Overwrites a secret before its memory goes back.
void wipeAndFree(char* text) {
    if (text == nullptr) return;
    // Only the characters before the terminator are overwritten. OPENSSL_cleanse is used because a
    // plain memset of memory that is about to be freed can be dropped as a dead store.
    OPENSSL_cleanse(text, std::strlen(text));
    std::free(text);
}

// Frees every entry of a certificate or key list, then the list itself. Null is a no-op, so a
// record whose lists were never created can still be destroyed.
void destroyList(Dpa* list) {
    if (list == nullptr) return;
    // Entries are walked up to nU, the count in use; each element is an SSLCK made by
    // _zarnSSLCK_create.
    for (zarn_int i = 0; i < list->nU; ++i) _zarnSSLCK_destroy(static_cast<SSLCK*>(list->a[i]));
    _zarnDpa_Destroy(list);
}

}  // namespace

// Header first: the handle tables treat the record's address as its header's.
struct SSLParams {
    // Must stay the first member so that the record's address and its header's coincide; the
    // static_assert below keeps that layout possible.
    ObjectIdRec header;
    // The single identity entry; the identity setters replace it as a whole, and it is owned and
    // destroyed with the record.
    SSLCK* identity = nullptr;
    // The single private-key entry; null means the key is taken from the identity when the
    // connection data is built.
    SSLCK* pkey = nullptr;
    // Trusted certificate entries. The list is null until the first add creates it, and it never
    // shrinks.
    Dpa* trusted = nullptr;
    Dpa* issuers = nullptr;
    // The caller's opaque pointer, only stored and handed back; the record never frees it.
    const void* userdata = nullptr;
    // Stored inverted: the setters take "verify" and keep "disable", so a fresh record (both flags
    // false) verifies both the host and the host name.
    zarn_bool disable_verify_host = ZARN_FALSE;
    zarn_bool disable_verify_hostname = ZARN_FALSE;
    // Owned copy; null when unset or cleared with null or "".
    char* expected_hostname = nullptr;
    zarnSSLHostNameVerifier verifier = nullptr;
    // Stored, not owned: the caller keeps the closure alive for as long as the verifier may be
    // called.
    void* verifier_closure = nullptr;
    // The cipher spec exactly as given; it is translated only when the connection data is built.
    char* ciphers = nullptr;
    zarn_bool auth_only = ZARN_FALSE;
    // Owned copy of the key password. It is overwritten when replaced and on destruction; null
    // means none.
    char* password = nullptr;

    SSLParams() = default;
    SSLParams(const SSLParams&) = delete;
    SSLParams& operator=(const SSLParams&) = delete;
    // free and each destroy helper used here accept null, so a record that was never filled is
    // destroyed without checks.
    ~SSLParams() {
        std::free(expected_hostname);
        std::free(ciphers);
        _zarnSSLCK_destroy(identity);
        _zarnSSLCK_destroy(pkey);
        wipeAndFree(password);
        destroyList(issuers);
        destroyList(trusted);
    }
};

// The header's address is the record's only when the record is standard-layout.
static_assert(std::is_standard_layout_v<SSLParams>);

// Copies data into a new entry. A size of 0 means data is a terminated text, a file name, copied
// up to and including its terminator. Any other size copies exactly that many bytes and adds a
// zero byte.
SSLCK* _zarnSSLCK_create(const void* data, zarn_int size, zarn_int encoding) {
    // Null data and a negative size both yield null, the same result as running out of memory, so
    // callers that skip their own argument checks report ZARN_NO_MEMORY.
    if (data == nullptr || size < 0) return nullptr;
    auto* ck = new (std::nothrow) SSLCK{};
    if (ck == nullptr) return nullptr;
    // A file name is kept with its terminator; in-memory data gets one extra zero byte so text
    // forms can be handed to parsers that expect a terminated buffer.
    const size_t n =
        size == 0 ? std::strlen(static_cast<const char*>(data)) + 1 : static_cast<size_t>(size) + 1;
    // For example, "ca.pem" with size 0 gives n = 7 and size stays 0; three data bytes give n = 4,
    // holding those bytes and then a zero, and size 3.
    ck->data = static_cast<unsigned char*>(std::malloc(n));
    if (ck->data == nullptr) {
        delete ck;
        return nullptr;
    }
    if (size == 0) {
        std::memcpy(ck->data, data, n);
    } else {
        std::memcpy(ck->data, data, static_cast<size_t>(size));
        ck->data[size] = 0;
    }
    // size keeps the caller's count, not n, so 0 still tells sourceText that data holds a file
    // name.
    ck->size = size;
    ck->encoding = encoding;
    return ck;
}

void _zarnSSLCK_destroy(SSLCK* ck) {
    if (ck == nullptr) return;
    std::free(ck->data);
    delete ck;
}

// Registered in zarnSSLParams_Create as the record's free function for the handle table. It runs
// the destructor, which releases every owned member.
void _zarnSSLParams_free(void* params) {
    delete static_cast<SSLParams*>(params);
}

namespace {

// Writes the status text as the local error string under name, then returns the status, so call
// sites can return failWith(...) directly.
zarn_status failWith(const char* name, zarn_status status) {
    _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(status));
    return status;
}

// Replaces an owned text with a copy of text; null or "" clears. The old value stays on failure.
zarn_status replaceText(const char* name, char** field, const char* text) {
    char* copy = nullptr;
    // Only non-empty text is copied; null and "" leave copy null, which clears the field below.
    if (text != nullptr && text[0] != '\0') {
        copy = copyText(text);
        if (copy == nullptr) return failWith(name, ZARN_NO_MEMORY);
    }
    // The old value is freed only after the copy has succeeded.
    std::free(*field);
    *field = copy;
    return ZARN_OK;
}

// Appends a new entry to *list and creates the list on first use. On any failure the new entry is
// destroyed, and the list keeps its earlier entries; a list created by this call stays, empty.
zarn_status appendEntry(const char* name, Dpa** list, const void* data, zarn_int size, zarn_int encoding) {
    SSLCK* ck = _zarnSSLCK_create(data, size, encoding);
    if (ck == nullptr) return failWith(name, ZARN_NO_MEMORY);
    if (*list == nullptr) {
        *list = _zarnDpa_Create(4);
        if (*list == nullptr) {
            _zarnSSLCK_destroy(ck);
            return failWith(name, ZARN_NO_MEMORY);
        }
    }
    // A failed add leaves the entry unowned, so it is destroyed here before reporting.
    if (_zarnDpa_Add(*list, ck) != ZARN_OK) {
        _zarnSSLCK_destroy(ck);
        return failWith(name, ZARN_NO_MEMORY);
    }
    return ZARN_OK;
}

// The new entry is made before the old one goes, so a failed copy keeps the previous value.
zarn_status replaceEntry(const char* name, SSLCK** field, const void* data, zarn_int size,
                         zarn_int encoding) {
    SSLCK* ck = _zarnSSLCK_create(data, size, encoding);
    if (ck == nullptr) return failWith(name, ZARN_NO_MEMORY);
    _zarnSSLCK_destroy(*field);
    *field = ck;
    return ZARN_OK;
}

bool emptyText(const char* text) {
    return text == nullptr || text[0] == '\0';
}

}  // namespace

// The internal setters, this one included, dereference params without a check and expect the
// caller to hold the record's lock, as onParams does.
zarn_status _zarnSSLParams_SetVerifyHost(SSLParams* params, zarn_bool verify) {
    params->disable_verify_host = verify ? ZARN_FALSE : ZARN_TRUE;
    return ZARN_OK;
}

zarn_status _zarnSSLParams_SetVerifyHostName(SSLParams* params, zarn_bool verify) {
    params->disable_verify_hostname = verify ? ZARN_FALSE : ZARN_TRUE;
    return ZARN_OK;
}

zarn_status _zarnSSLParams_SetExpectedHostName(SSLParams* params, const char* expected_hostname) {
    return replaceText("_zarnSSLParams_SetExpectedHostName", &params->expected_hostname, expected_hostname);
}

zarn_status _zarnSSLParams_SetHostNameVerifier(SSLParams* params, zarnSSLHostNameVerifier verifier,
                                               const void* closure) {
    params->verifier = verifier;
    params->verifier_closure = const_cast<void*>(closure);
    return ZARN_OK;
}

zarn_status _zarnSSLParams_SetCiphers(SSLParams* params, const char* ciphers) {
    return replaceText("_zarnSSLParams_SetCiphers", &params->ciphers, ciphers);
}

zarn_status _zarnSSLParams_SetAuthOnly(SSLParams* params, zarn_bool auth_only) {
    params->auth_only = auth_only ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

// The name is stored with size 0, so the name itself becomes the entry's data; nothing is opened
// here.
zarn_status _zarnSSLParams_AddTrustedCertFile(SSLParams* params, const char* filename, zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_AddTrustedCertFile";
    if (emptyText(filename)) return failWith(kName, ZARN_INVALID_ARG);
    return appendEntry(kName, &params->trusted, filename, 0, encoding);
}

// In-memory certificates need at least one byte; null data or a size below 1 is ZARN_INVALID_ARG.
zarn_status _zarnSSLParams_AddTrustedCert(SSLParams* params, const void* data, zarn_int size,
                                          zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_AddTrustedCert";
    if (data == nullptr || size < 1) return failWith(kName, ZARN_INVALID_ARG);
    return appendEntry(kName, &params->trusted, data, size, encoding);
}

zarn_status _zarnSSLParams_AddIssuerCertFile(SSLParams* params, const char* filename, zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_AddIssuerCertFile";
    if (emptyText(filename)) return failWith(kName, ZARN_INVALID_ARG);
    return appendEntry(kName, &params->issuers, filename, 0, encoding);
}

zarn_status _zarnSSLParams_AddIssuerCert(SSLParams* params, const void* data, zarn_int size,
                                         zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_AddIssuerCert";
    if (data == nullptr || size < 1) return failWith(kName, ZARN_INVALID_ARG);
    return appendEntry(kName, &params->issuers, data, size, encoding);
}

zarn_status _zarnSSLParams_SetIdentityFile(SSLParams* params, const char* filename, zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_SetIdentityFile";
    if (emptyText(filename)) return failWith(kName, ZARN_INVALID_ARG);
    return replaceEntry(kName, &params->identity, filename, 0, encoding);
}

// Only negative sizes are rejected. With size 0, data is copied up to its terminator and the entry
// then reads as a file name.
zarn_status _zarnSSLParams_SetIdentity(SSLParams* params, const void* data, zarn_int size,
                                       zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_SetIdentity";
    if (data == nullptr || size < 0) return failWith(kName, ZARN_INVALID_ARG);
    return replaceEntry(kName, &params->identity, data, size, encoding);
}

zarn_status _zarnSSLParams_SetPrivateKeyFile(SSLParams* params, const char* filename, zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_SetPrivateKeyFile";
    if (emptyText(filename)) return failWith(kName, ZARN_INVALID_ARG);
    return replaceEntry(kName, &params->pkey, filename, 0, encoding);
}

// The key needs at least one byte, as the other in-memory setters require.
zarn_status _zarnSSLParams_SetPrivateKey(SSLParams* params, const void* data, zarn_int size,
                                         zarn_int encoding) {
    static constexpr const char* kName = "_zarnSSLParams_SetPrivateKey";
    if (data == nullptr || size < 1) return failWith(kName, ZARN_INVALID_ARG);
    return replaceEntry(kName, &params->pkey, data, size, encoding);
}

// Unlike the other internal setters, this one checks params itself. The copy is made before the
// old password is wiped, so a failed copy keeps the old one; null or "" wipes and clears it.
zarn_status _zarnSSLParams_SetPassword(SSLParams* params, const char* password) {
    if (params == nullptr) return failWith("_zarnSSLParams_SetPassword", ZARN_INVALID_ARG);
    char* copy = nullptr;
    if (!emptyText(password)) {
        copy = copyText(password);
        if (copy == nullptr) return failWith("_zarnSSLParams_SetPassword", ZARN_NO_MEMORY);
    }
    wipeAndFree(params->password);
    params->password = copy;
    return ZARN_OK;
}

// The getters return the record's own storage without copying. Those pointers stay valid only
// until the matching setter replaces the value or the record is destroyed.
const char* _zarnSSLParams_GetPassword(const SSLParams* params) {
    return params->password;
}
zarn_bool _zarnSSLParams_GetAuthOnly(const SSLParams* params) {
    // Always ZARN_TRUE or ZARN_FALSE, since _zarnSSLParams_SetAuthOnly normalises the value.
    return params->auth_only;
}
zarn_bool _zarnSSLParams_GetDisableVerifyHost(const SSLParams* params) {
    return params->disable_verify_host;
}
zarn_bool _zarnSSLParams_GetDisableVerifyHostname(const SSLParams* params) {
    return params->disable_verify_hostname;
}
const char* _zarnSSLParams_GetExpectedHostname(const SSLParams* params) {
    return params->expected_hostname;
}
const char* _zarnSSLParams_GetCiphers(const SSLParams* params) {
    return params->ciphers;
}
SSLCK* _zarnSSLParams_GetIdentityData(const SSLParams* params) {
    return params->identity;
}
SSLCK* _zarnSSLParams_GetPrivateKeyData(const SSLParams* params) {
    return params->pkey;
}
Dpa* _zarnSSLParams_GetTrusted(const SSLParams* params) {
    return params->trusted;
}
Dpa* _zarnSSLParams_GetIssuers(const SSLParams* params) {
    return params->issuers;
}
// closure may be null when only the verifier is wanted; the verifier itself is null when none was
// set.
zarnSSLHostNameVerifier _zarnSSLParams_GetHostNameVerifier(const SSLParams* params, void** closure) {
    if (closure != nullptr) *closure = params->verifier_closure;
    return params->verifier;
}

namespace {

// For a file-name entry (size 0) this shows the name; in-memory data appears as "<data>", never as
// its bytes.
const char* sourceText(const SSLCK* ck) {
    return ck->size == 0 ? reinterpret_cast<const char*>(ck->data) : "<data>";
}

// Adds "name=value", with a comma before every pair except the first.
void appendPair(std::string* out, const char* name, const std::string& value) {
    if (!out->empty()) out->push_back(',');
    out->append(name);
    out->push_back('=');
    out->append(value);
}

std::string boolText(bool value) {
    return value ? "TRUE" : "FALSE";
}

// Joins the entries' sources with ';'. For example, a file "a.pem" followed by an in-memory
// certificate gives "a.pem;<data>". list must not be null.
std::string listText(const Dpa* list) {
    std::string joined;
    for (zarn_int i = 0; i < list->nU; ++i) {
        if (i > 0) joined.push_back(';');
        joined.append(sourceText(static_cast<const SSLCK*>(list->a[i])));
    }
    return joined;
}

}  // namespace

// Renders the settings as comma-separated name=value pairs for display. The password, user data
// and verifier never appear.
zarn_status _zarnSSLParams_toString(SSLParams* params, char** toString) {
    static constexpr const char* kName = "_zarnSSLParams_toString";
    if (toString == nullptr || params == nullptr) return failWith(kName, ZARN_INVALID_ARG);
    *toString = nullptr;
    try {
        MutexGuard guard(&params->header.lock);
        // Host-name verification counts as on only while host verification is on; disabling the
        // host hides both the host-name flag and the expected host name.
        const bool verifyHost = !params->disable_verify_host;
        const bool verifyName = verifyHost && !params->disable_verify_hostname;
        std::string text;
        appendPair(&text, "ssl_verify_host", boolText(verifyHost));
        // For example, a fresh record gives
        // "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE".
        if (verifyHost) appendPair(&text, "ssl_verify_hostname", boolText(verifyName));
        if (verifyName && params->expected_hostname != nullptr)
            appendPair(&text, "ssl_expected_hostname", params->expected_hostname);
        if (params->identity != nullptr) appendPair(&text, "ssl_identity", sourceText(params->identity));
        if (params->pkey != nullptr) appendPair(&text, "ssl_key", sourceText(params->pkey));
        if (params->issuers != nullptr && params->issuers->nU > 0)
            appendPair(&text, "ssl_issuer", listText(params->issuers));
        if (params->trusted != nullptr && params->trusted->nU > 0)
            appendPair(&text, "ssl_trusted", listText(params->trusted));
        // Always written; unlike the optional pairs above, it has no condition.
        appendPair(&text, "ssl_auth_only", boolText(params->auth_only != ZARN_FALSE));
        if (params->ciphers != nullptr) appendPair(&text, "ssl_ciphers", params->ciphers);
        *toString = copyText(text.c_str());
    } catch (const std::bad_alloc&) {
        *toString = nullptr;
    }
    // A failed copyText and a bad_alloc while building the text both end here as ZARN_NO_MEMORY.
    // On success the caller owns the malloc'd text.
    if (*toString == nullptr) return failWith(kName, ZARN_NO_MEMORY);
    return ZARN_OK;
}

bool _zarnSSL_GetTraceFlag() {
    return sslTrace.load();
}
bool _zarnSSL_GetDebugTraceFlag() {
    return sslDebugTrace.load();
}

}  // namespace qen

namespace {

using qen::HandleLookup;
using qen::ObjectRef;
using qen::SSLParams;

// Describes a params handle of kind kSSLParamsKind to the handle lookup, with ZARN_INVALID_ARG and
// "Invalid params." as its error.
HandleLookup lookupParams(zarnSSLParams params) {
    return HandleLookup{params, qen::kSSLParamsKind, true, ZARN_INVALID_ARG, "Invalid params."};
}

// The shared shape of the setters and getters: resolve the handle locked, run fn on the record.
template <class Fn>
zarn_status onParams(const char* name, zarnSSLParams params, Fn&& fn) noexcept {
    return qen::publicCall<SSLParams>(name, lookupParams(params),
                                      [&](ObjectRef<SSLParams>& ref) { return fn(ref.get()); });
}

// Shared body of the identity and key getters; identity picks which entry is read. The outputs get
// the entry's buffer, its stored size and its encoding. A size of 0 means the buffer holds a file
// name. Any null output is ZARN_INVALID_ARG, and an unset entry is ZARN_NOT_FOUND.
zarn_status getSource(const char* name, const char* innerName, zarnSSLParams params, bool identity,
                      const void** data, zarn_int* size, zarn_int* encoding) noexcept {
    return onParams(name, params, [&](SSLParams* p) {
        if (data == nullptr || size == nullptr || encoding == nullptr)
            return qen::failWith(innerName, ZARN_INVALID_ARG);
        const qen::SSLCK* ck = identity ? p->identity : p->pkey;
        if (ck == nullptr) return qen::failWith(innerName, ZARN_NOT_FOUND);
        *data = ck->data;
        *size = ck->size;
        *encoding = ck->encoding;
        return ZARN_OK;
    });
}

// The random-source settings no longer have any effect; say so when someone traces TLS.
void traceUnsupported(const char* text) {
    // Written only when the TLS trace switch is on and a shared-mode trace function is installed,
    // in trace class kSSLTraceMask.
    if (qen::_zarnSSL_GetTraceFlag() && qen::gTraceFunctionInSharedMode != nullptr)
        qen::gTraceFunctionInSharedMode(qen::kSSLTraceMask, "%s", text);
}

}  // namespace

extern "C" {

ZARN_API zarnSSLParams zarnSSLParams_Create(void) {
    // Stays 0 unless every step succeeds, so callers see 0 on any failure.
    zarnSSLParams handle = 0;
    qen::publicCall("zarnSSLParams_Create", [&]() -> zarn_status {
        // Runs before the record is made; a failure is returned with its own status and nothing is
        // allocated.
        zarn_status s = qen::_zarn_Allocate();
        if (s != ZARN_OK) return s;
        auto* p = new (std::nothrow) SSLParams();
        if (p == nullptr) return qen::failWith("_zarnSSLParams_Create", ZARN_NO_MEMORY);
        // Registers _zarnSSLParams_free, so the handle table can free the record once its last
        // user releases it.
        s = qen::_zarnObjectId_Init(&p->header, qen::kSSLParamsKind, nullptr, qen::_zarnSSLParams_free);
        if (s == ZARN_OK) s = qen::_zarnObjectId_Set(p, &handle);
        // After a failed Init or Set, the record is deleted directly and the handle reset to 0.
        if (s != ZARN_OK) {
            handle = 0;
            delete p;
            return qen::failWith("_zarnSSLParams_Create", s);
        }
        return ZARN_OK;
    });
    return handle;
}

ZARN_API void zarnSSLParams_Destroy(zarnSSLParams params) {
    const HandleLookup how{params, qen::kSSLParamsKind, true, ZARN_INVALID_ARG, "Invalid Argument."};
    qen::publicCall<SSLParams>("zarnSSLParams_Destroy", how, [](ObjectRef<SSLParams>& ref) {
        SSLParams* p = ref.release();
        // The lookup's use, then the creator's: the record goes when no other user holds it.
        qen::_zarnObjectId_ReleaseEx(p, ZARN_TRUE);
        qen::_zarnObjectId_ReleaseEx(p, ZARN_FALSE);
        return ZARN_OK;
    });
}

// A false verify disables host verification; toString then reports no host-name setting either.
ZARN_API zarn_status zarnSSLParams_SetVerifyHost(zarnSSLParams params, zarn_bool verify) {
    return onParams("zarnSSLParams_SetVerifyHost", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetVerifyHost(p, verify); });
}

ZARN_API zarn_status zarnSSLParams_SetVerifyHostName(zarnSSLParams params, zarn_bool verify) {
    return onParams("zarnSSLParams_SetVerifyHostName", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetVerifyHostName(p, verify); });
}

// Null or "" clears the expected host name.
ZARN_API zarn_status zarnSSLParams_SetExpectedHostName(zarnSSLParams params, const char* expected_hostname) {
    return onParams("zarnSSLParams_SetExpectedHostName", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_SetExpectedHostName(p, expected_hostname);
    });
}

// Only the closure pointer is stored; what it points to is neither copied nor freed.
ZARN_API zarn_status zarnSSLParams_SetHostNameVerifier(zarnSSLParams params, zarnSSLHostNameVerifier verifier,
                                                       const void* closure) {
    return onParams("zarnSSLParams_SetHostNameVerifier", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_SetHostNameVerifier(p, verifier, closure);
    });
}

ZARN_API zarn_status zarnSSLParams_SetCiphers(zarnSSLParams params, const char* ciphers) {
    return onParams("zarnSSLParams_SetCiphers", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetCiphers(p, ciphers); });
}

ZARN_API zarn_status zarnSSLParams_SetAuthOnly(zarnSSLParams params, zarn_bool auth_only) {
    return onParams("zarnSSLParams_SetAuthOnly", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetAuthOnly(p, auth_only); });
}

ZARN_API zarn_status zarnSSLParams_AddTrustedCertFile(zarnSSLParams params, const char* filename,
                                                      zarn_int encoding) {
    return onParams("zarnSSLParams_AddTrustedCertFile", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_AddTrustedCertFile(p, filename, encoding);
    });
}

ZARN_API zarn_status zarnSSLParams_AddTrustedCert(zarnSSLParams params, const void* data, zarn_int size,
                                                  zarn_int encoding) {
    return onParams("zarnSSLParams_AddTrustedCert", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_AddTrustedCert(p, data, size, encoding);
    });
}

ZARN_API zarn_status zarnSSLParams_AddIssuerCertFile(zarnSSLParams params, const char* filename,
                                                     zarn_int encoding) {
    return onParams("zarnSSLParams_AddIssuerCertFile", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_AddIssuerCertFile(p, filename, encoding);
    });
}

ZARN_API zarn_status zarnSSLParams_AddIssuerCert(zarnSSLParams params, const void* data, zarn_int size,
                                                 zarn_int encoding) {
    return onParams("zarnSSLParams_AddIssuerCert", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_AddIssuerCert(p, data, size, encoding); });
}

ZARN_API zarn_status zarnSSLParams_SetIdentityFile(zarnSSLParams params, const char* filename,
                                                   zarn_int encoding) {
    return onParams("zarnSSLParams_SetIdentityFile", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetIdentityFile(p, filename, encoding); });
}

ZARN_API zarn_status zarnSSLParams_SetIdentity(zarnSSLParams params, const void* data, zarn_int size,
                                               zarn_int encoding) {
    return onParams("zarnSSLParams_SetIdentity", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetIdentity(p, data, size, encoding); });
}

ZARN_API zarn_status zarnSSLParams_SetPrivateKeyFile(zarnSSLParams params, const char* filename,
                                                     zarn_int encoding) {
    return onParams("zarnSSLParams_SetPrivateKeyFile", params, [&](SSLParams* p) {
        return qen::_zarnSSLParams_SetPrivateKeyFile(p, filename, encoding);
    });
}

ZARN_API zarn_status zarnSSLParams_SetPrivateKey(zarnSSLParams params, const void* data, zarn_int size,
                                                 zarn_int encoding) {
    return onParams("zarnSSLParams_SetPrivateKey", params,
                    [&](SSLParams* p) { return qen::_zarnSSLParams_SetPrivateKey(p, data, size, encoding); });
}

// On success *data points into the record's own buffer. It stays valid until the identity is
// replaced or the record is destroyed.
ZARN_API zarn_status zarnSSLParams_GetIdentity(zarnSSLParams params, const void** data, zarn_int* size,
                                               zarn_int* encoding) {
    return getSource("zarnSSLParams_GetIdentity", "_zarnSSLParams_GetIdentity", params, true, data, size,
                     encoding);
}

ZARN_API zarn_status zarnSSLParams_GetPrivateKey(zarnSSLParams params, const void** data, zarn_int* size,
                                                 zarn_int* encoding) {
    return getSource("zarnSSLParams_GetPrivateKey", "_zarnSSLParams_GetPrivateKey", params, false, data, size,
                     encoding);
}

ZARN_API zarn_status zarnSSLParams_SetUserData(zarnSSLParams params, const void* userdata) {
    return onParams("zarnSSLParams_SetUserData", params, [&](SSLParams* p) {
        p->userdata = userdata;
        return ZARN_OK;
    });
}

// A null userdata is ZARN_INVALID_ARG, checked after the handle is resolved.
ZARN_API zarn_status zarnSSLParams_GetUserData(zarnSSLParams params, const void** userdata) {
    return onParams("zarnSSLParams_GetUserData", params, [&](SSLParams* p) {
        if (userdata == nullptr) return qen::failWith("_zarnSSLParams_GetUserData", ZARN_INVALID_ARG);
        *userdata = p->userdata;
        return ZARN_OK;
    });
}

// Resolves the handle, then always fails with ZARN_NOT_IMPLEMENTED; crl_path is ignored.
ZARN_API zarn_status zarnSSLParams_SetCRLPath(zarnSSLParams params, const char* crl_path) {
    (void)crl_path;
    return onParams("zarnSSLParams_SetCRLPath", params, [](SSLParams*) {
        return qen::failWith("_zarnSSLParams_SetCRLPath", ZARN_NOT_IMPLEMENTED);
    });
}

// Same shape as zarnSSLParams_SetCRLPath: hours is ignored and the call fails with
// ZARN_NOT_IMPLEMENTED.
ZARN_API zarn_status zarnSSLParams_SetCRLUpdateInterval(zarnSSLParams params, zarn_int hours) {
    (void)hours;
    return onParams("zarnSSLParams_SetCRLUpdateInterval", params, [](SSLParams*) {
        return qen::failWith("_zarnSSLParams_SetCRLUpdateInterval", ZARN_NOT_IMPLEMENTED);
    });
}

ZARN_API zarn_status zarnSSLParams_SetPassword(zarnSSLParams, const char*) {
    return ZARN_OK;
}
ZARN_API zarn_status zarnSSLParams_SetVendor(zarnSSLParams, const char*) {
    return ZARN_OK;
}
ZARN_API zarn_status zarnSSLParams_SetRenegotiateSize(zarnSSLParams, zarn_long) {
    return ZARN_OK;
}
ZARN_API zarn_status zarnSSLParams_SetRenegotiateInterval(zarnSSLParams, zarn_long) {
    return ZARN_OK;
}

// Neither the handle nor the file name is looked at; the call only writes a trace line and returns
// ZARN_OK.
ZARN_API zarn_status zarnSSLParams_SetRandFile(zarnSSLParams, const char*) {
    traceUnsupported("zarnSSLParams_SetRandFile not supported any longer");
    return ZARN_OK;
}

ZARN_API zarn_status zarnSSLParams_SetRandEGD(zarnSSLParams, const char*) {
    traceUnsupported("zarnSSLParams_SetRandEGD not supported any longer");
    return ZARN_OK;
}

ZARN_API zarn_status zarnSSLParams_SetRandData(zarnSSLParams, const char*, zarn_int) {
    traceUnsupported("zarnSSLParams_SetRandData not supported any longer");
    return ZARN_OK;
}

// Any non-zero value turns the trace on; later checks through _zarnSSL_GetTraceFlag see the new
// value.
ZARN_API void zarnSSL_SetTrace(zarn_bool trace) {
    qen::sslTrace.store(trace != ZARN_FALSE);
}
ZARN_API void zarnSSL_SetDebugTrace(zarn_bool trace) {
    qen::sslDebugTrace.store(trace != ZARN_FALSE);
}
// Normalised to ZARN_TRUE or ZARN_FALSE, whatever value was stored.
ZARN_API zarn_bool zarnSSL_GetTrace(void) {
    return qen::sslTrace.load() ? ZARN_TRUE : ZARN_FALSE;
}
ZARN_API zarn_bool zarnSSL_GetDebugTrace(void) {
    return qen::sslDebugTrace.load() ? ZARN_TRUE : ZARN_FALSE;
}

}  // extern "C"
