// Certificates, certificate sets and private keys parsed by OpenSSL, the certificate trace texts
// and host-name matching. Every parser gets its bytes through a read-only memory BIO bounded by
// the given size, so hostile data can at worst fail to parse.
// Threads: any. Locks: none.
#include "osslcert.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <new>

#include "cssl.hpp"
#include "ossl.hpp"
#include "qenerr.hpp"
#include "sd_string.hpp"

namespace qen {

namespace {

// The form part of an encoding value. PKCS#7 and PKCS#8 are tested as bits and need one of these
// beside them; encoding & kFormBits picks it out, e.g. kPkcs8 | kPem gives kPem.
constexpr zarn_uint kPem = ZARN_SSL_ENCODING_PEM;
constexpr zarn_uint kDer = ZARN_SSL_ENCODING_DER;
constexpr zarn_uint kBer = ZARN_SSL_ENCODING_BER;
constexpr zarn_uint kPkcs7 = ZARN_SSL_ENCODING_PKCS7;
constexpr zarn_uint kPkcs8 = ZARN_SSL_ENCODING_PKCS8;
constexpr zarn_uint kPkcs12 = ZARN_SSL_ENCODING_PKCS12;
constexpr zarn_uint kUrl = ZARN_SSL_ENCODING_URL;
constexpr zarn_uint kFormBits = kPem | kDer | kBer;

struct BIOFreeAll {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PKCS12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct PKCS7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509SigFree {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
struct P8InfoFree {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// Frees each certificate still in the stack and then the stack itself, so a stack emptied by
// sk_X509_shift costs only the stack.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct OpenSSLTextFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};
using MemBIOPtr = std::unique_ptr<BIO, BIOFreeAll>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The pass phrase OpenSSL asks for: the given one, or nothing. Never a prompt.
int passPhrase(char* buf, int size, int /*rwflag*/, void* u) {
    const auto* pass = static_cast<const char*>(u);
    // Returning 0 gives OpenSSL an empty pass phrase, so encrypted input then fails to decrypt;
    // unencrypted input never calls this. With pass "secret" and size 1024 the six bytes are
    // copied without a terminator and 6 is returned.
    if (pass == nullptr || buf == nullptr || size <= 0) return 0;
    const size_t n = std::strlen(pass);
    if (n > static_cast<size_t>(size)) return 0;  // a cut pass phrase would only fail later
    std::memcpy(buf, pass, n);
    return static_cast<int>(n);
}

// Turns a null password into a zero-length one so the callback argument is never null; passPhrase
// then returns 0 for both.
void* passArg(const char* password) {
    static const char kEmpty[] = "";
    return const_cast<char*>(password != nullptr ? password : kEmpty);
}

// Records name and the status text as the local error and hands the status back, so each failure
// path is a single return statement.
zarn_status failed(const char* name, zarn_status status) {
    _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(status));
    return status;
}

// For failures OpenSSL reports: the status comes from its error queue (defaultError when the queue
// is empty), and _zarnOpenSSL_Error empties the queue before the status is recorded.
zarn_status mapped(const char* name, zarn_status defaultError) {
    return failed(name, _zarnOpenSSL_Error(defaultError, __FILE__, __LINE__));
}

// A read-only BIO over size bytes of data; null when size does not fit OpenSSL's int.
MemBIOPtr memoryBIO(const void* data, size_t size) {
    // BIO_new_mem_buf takes an int length, so a size such as 3 GiB is turned away here and callers
    // report ZARN_NO_MEMORY. The BIO reads data in place without copying, so data must outlive the
    // BIO.
    if (size > static_cast<size_t>(INT_MAX)) return nullptr;
    return MemBIOPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

// Owned results of PKCS12_parse; any part the file lacks stays null, and whatever a caller does
// not move out is freed with the struct.
struct PKCS12Parts {
    EVPKeyPtr key;
    X509Ptr cert;
    X509StackPtr ca;
};

// Parses a PKCS#12 file with password (none: OpenSSL tries the empty and the absent one).
zarn_status parsePKCS12(const char* name, const void* data, size_t size, const char* password,
                        zarn_status defaultError, PKCS12Parts* parts) {
    // Reading takes two steps: d2i_PKCS12_bio decodes the DER container, then PKCS12_parse
    // decrypts it and splits out key, leaf certificate and extra certificates.
    MemBIOPtr bio = memoryBIO(data, size);
    if (bio == nullptr) return failed(name, ZARN_NO_MEMORY);
    std::unique_ptr<PKCS12, PKCS12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (p12 == nullptr) return mapped(name, defaultError);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // The raw pointers are handed to the owning parts only after a successful parse, so parts is
    // untouched on any failure.
    if (PKCS12_parse(p12.get(), password, &key, &cert, &ca) != 1) return mapped(name, defaultError);
    parts->key.reset(key);
    parts->cert.reset(cert);
    parts->ca.reset(ca);
    return ZARN_OK;
}

// Always ZARN_OK. With data "a.pem" followed by a zero and size 6 the kept URL is "a.pem"; strnlen
// stops at size, so text with no zero in range is kept whole.
zarn_status keepUrl(std::optional<std::string>* url, const void* data, size_t size) {
    // A URL's length counts its terminator; what follows the first zero is not part of it.
    const auto* text = static_cast<const char*>(data);
    url->emplace(text, _zarn_strnlen(text, size));
    return ZARN_OK;
}

// The certificates of a signed PKCS#7 container, as new references.
zarn_status loadPKCS7(const char* name, SSLCertSet* set, bool skip_first, const void* data, size_t size,
                      bool pem) {
    // Unlike the certificate parsers further down, the PEM form here is read without the caller's
    // password.
    MemBIOPtr bio = memoryBIO(data, size);
    if (bio == nullptr) return failed(name, ZARN_NO_MEMORY);
    std::unique_ptr<PKCS7, PKCS7Free> p7(pem ? PEM_read_bio_PKCS7(bio.get(), nullptr, passPhrase, passArg(nullptr))
                                             : d2i_PKCS7_bio(bio.get(), nullptr));
    if (p7 == nullptr) return mapped(name, ZARN_INVALID_CERT_DATA);
    STACK_OF(X509)* certs = nullptr;
    // Only signed and signed-and-enveloped containers carry certificates; any other type leaves
    // certs null and returns ZARN_OK with nothing added.
    const int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_signed && p7->d.sign != nullptr) {
        certs = p7->d.sign->cert;
    } else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != nullptr) {
        certs = p7->d.signed_and_enveloped->cert;
    }
    const int n = certs != nullptr ? sk_X509_num(certs) : 0;
    // With skip_first the certificate at index 0 is passed over, e.g. three certificates add
    // indexes 1 and 2.
    for (int i = skip_first ? 1 : 0; i < n; ++i) {
        X509* x = sk_X509_value(certs, i);
        // The stack is freed with p7 when this returns, so each kept certificate gets its own
        // reference first; if that fails, certificates already added stay in set.
        if (x == nullptr || X509_up_ref(x) != 1) return failed(name, ZARN_NO_MEMORY);
        set->certs.emplace_back(x);
    }
    return ZARN_OK;
}

// Reads PEM certificates one after another from the same BIO until a read fails, appending to set;
// skip_first drops only the first one read.
zarn_status loadPEMCerts(const char* name, SSLCertSet* set, bool skip_first, const void* data, size_t size) {
    MemBIOPtr bio = memoryBIO(data, size);
    if (bio == nullptr) return failed(name, ZARN_NO_MEMORY);
    bool first = true;
    for (;;) {
        // Each read continues where the last one ended, so a file of two certificates gives two
        // objects and then a null.
        X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, passPhrase, passArg(nullptr)));
        if (x == nullptr) break;
        if (!(first && skip_first)) set->certs.push_back(std::move(x));
        first = false;
    }
    // Running out of certificates shows as "no start line"; anything else is damage.
    const unsigned long e = ERR_peek_last_error();
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
        return mapped(name, ZARN_INVALID_CERT_DATA);
    // Clears the expected no-start-line error left by the last failed read so it cannot reach a
    // later mapping.
    ERR_clear_error();
    return ZARN_OK;
}

}  // namespace

// The result is built in made and moved to *cert only on success, so after any failure *cert is
// empty, having been reset up front.
zarn_status _zarnOpenSSLCert_Create(std::unique_ptr<SSLCert>* cert, const void* data, std::size_t size,
                                    zarn_uint encoding, const char* password) {
    static constexpr const char* kName = "_zarnOpenSSLCert_Create";
    if (cert == nullptr || data == nullptr || size == 0) return failed(kName, ZARN_INVALID_ARG);
    cert->reset();
    // Errors left by earlier calls are dropped so a later mapping reflects only this parse.
    ERR_clear_error();
    auto made = std::make_unique<SSLCert>();
    if (encoding == kUrl) {
        keepUrl(&made->url, data, size);
    } else if (encoding == kPkcs12) {
        // Only the leaf certificate is kept; key and extra certificates are freed with parts. A
        // file without a leaf certificate is ZARN_INVALID_CERT_DATA.
        PKCS12Parts parts;
        const zarn_status s = parsePKCS12(kName, data, size, password, ZARN_INVALID_CERT_DATA, &parts);
        if (s != ZARN_OK) return s;
        if (parts.cert == nullptr) return failed(kName, ZARN_INVALID_CERT_DATA);
        made->x509 = std::move(parts.cert);
    } else if (encoding == kPem || encoding == kDer || encoding == kBer) {
        MemBIOPtr bio = memoryBIO(data, size);
        if (bio == nullptr) return failed(kName, ZARN_NO_MEMORY);
        // BER is read by the DER decoder; only the PEM form can use password.
        made->x509.reset(encoding == kPem ? PEM_read_bio_X509(bio.get(), nullptr, passPhrase, passArg(password))
                                          : d2i_X509_bio(bio.get(), nullptr));
        if (made->x509 == nullptr) return mapped(kName, ZARN_INVALID_CERT_DATA);
    } else {
        // Any other value, including a combined one such as kPkcs8 | kPem, is refused here.
        return failed(kName, ZARN_INVALID_ENCODING);
    }
    *cert = std::move(made);
    return ZARN_OK;
}

// Same shape as _zarnOpenSSLCert_Create: *pkey is reset first and receives the key only on
// success.
zarn_status _zarnOpenSSLPKey_Create(std::unique_ptr<SSLPrivateKey>* pkey, const void* data, std::size_t size,
                                    zarn_uint encoding, const char* password) {
    static constexpr const char* kName = "_zarnOpenSSLPKey_Create";
    if (pkey == nullptr || data == nullptr || size == 0) return failed(kName, ZARN_INVALID_ARG);
    pkey->reset();
    ERR_clear_error();
    // pass stands in for a null password in the PKCS#8 and PEM branches; the PKCS#12 branch gets
    // password as given, so OpenSSL can try both the empty and the absent one there.
    const char* pass = password != nullptr ? password : "";
    auto made = std::make_unique<SSLPrivateKey>();
    if (encoding == kUrl) {
        keepUrl(&made->url, data, size);
        *pkey = std::move(made);
        return ZARN_OK;
    }
    // PKCS#8 is a flag, so kPkcs8 | kPem and kPkcs8 | kDer enter here; with BER or no form named
    // the key is refused before anything is read.
    if ((encoding & kPkcs8) != 0) {
        const zarn_uint form = encoding & kFormBits;
        if (form != kPem && form != kDer) {
            _zarnSSL_Trace(kSSLTraceMask, "Invalid format of PKCS8 key file.PEM or DER must be specified");
            return failed(kName, ZARN_INVALID_PRIVATE_KEY);
        }
        MemBIOPtr bio = memoryBIO(data, size);
        if (bio == nullptr) return failed(kName, ZARN_NO_MEMORY);
        // Both forms yield the encrypted PKCS#8 structure; pass is applied to it by PKCS8_decrypt
        // below.
        std::unique_ptr<X509_SIG, X509SigFree> sig(form == kPem
                                                       ? PEM_read_bio_PKCS8(bio.get(), nullptr, passPhrase, passArg(pass))
                                                       : d2i_PKCS8_bio(bio.get(), nullptr));
        if (sig == nullptr) return mapped(kName, ZARN_INVALID_PRIVATE_KEY);
        // A wrong pass phrase shows here as a null result; EVP_PKCS82PKEY may still fail
        // afterwards, which the check after the branches catches.
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
            PKCS8_decrypt(sig.get(), pass, static_cast<int>(std::strlen(pass))));
        if (info == nullptr) return mapped(kName, ZARN_INVALID_PRIVATE_KEY);
        made->key.reset(EVP_PKCS82PKEY(info.get()));
    } else if (encoding == kPkcs12) {
        PKCS12Parts parts;
        // Unlike the certificate branch, a file with no key is not caught here but by the null-key
        // check after the branches.
        const zarn_status s = parsePKCS12(kName, data, size, password, ZARN_INVALID_PRIVATE_KEY, &parts);
        if (s != ZARN_OK) return s;
        made->key = std::move(parts.key);
    } else if (encoding == kPem || encoding == kDer || encoding == kBer) {
        MemBIOPtr bio = memoryBIO(data, size);
        if (bio == nullptr) return failed(kName, ZARN_NO_MEMORY);
        made->key.reset(encoding == kPem ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhrase, passArg(pass))
                                         : d2i_PrivateKey_bio(bio.get(), nullptr));
    } else {
        // An unknown encoding is ZARN_INVALID_PRIVATE_KEY here, where the certificate parsers give
        // ZARN_INVALID_ENCODING.
        return failed(kName, ZARN_INVALID_PRIVATE_KEY);
    }
    // The single check for a key the branches did not produce: a failed PEM or DER read, a failed
    // PKCS#8 conversion, or a PKCS#12 file without a key.
    if (made->key == nullptr) return mapped(kName, ZARN_INVALID_PRIVATE_KEY);
    *pkey = std::move(made);
    return ZARN_OK;
}

// Appends to set and never clears it, so repeated calls collect certificates; on failure,
// certificates added before it stay.
zarn_status _zarnOpenSSL_LoadCerts(SSLCertSet* set, bool skip_first, const void* data, std::size_t size,
                                   zarn_uint encoding, const char* password) {
    static constexpr const char* kName = "_zarnOpenSSL_LoadCerts";
    if (set == nullptr || data == nullptr || size == 0) return failed(kName, ZARN_INVALID_ARG);
    ERR_clear_error();
    // The URL is stored and nothing is parsed; skip_first and password play no part.
    if (encoding == kUrl) return keepUrl(&set->url, data, size);
    if ((encoding & kPkcs7) != 0) {
        const zarn_uint form = encoding & kFormBits;
        // A container with no form named holds nothing this loader reads.
        if (form != kPem && form != kDer && form != kBer) return ZARN_OK;
        return loadPKCS7(kName, set, skip_first, data, size, form == kPem);
    }
    // For PKCS#12 only the extra certificates are taken, with skip_first ignored; the leaf
    // certificate and key are freed with parts.
    if (encoding == kPkcs12) {
        PKCS12Parts parts;
        const zarn_status s = parsePKCS12(kName, data, size, password, ZARN_INVALID_CERT_DATA, &parts);
        if (s != ZARN_OK) return s;
        // No extra certificates is success with nothing added. Otherwise sk_X509_shift moves them
        // from the front, keeping the file's order and leaving the stack empty for its deleter.
        if (parts.ca == nullptr) return ZARN_OK;
        while (sk_X509_num(parts.ca.get()) > 0) set->certs.emplace_back(sk_X509_shift(parts.ca.get()));
        return ZARN_OK;
    }
    if (encoding == kPem) return loadPEMCerts(kName, set, skip_first, data, size);
    // A DER or BER source holds one certificate; with skip_first it is still parsed, so damaged
    // data fails, but it is not kept.
    if (encoding == kDer || encoding == kBer) {
        MemBIOPtr bio = memoryBIO(data, size);
        if (bio == nullptr) return failed(kName, ZARN_NO_MEMORY);
        X509Ptr x(d2i_X509_bio(bio.get(), nullptr));
        if (x == nullptr) return mapped(kName, ZARN_INVALID_CERT_DATA);
        if (!skip_first) set->certs.push_back(std::move(x));
        return ZARN_OK;
    }
    return failed(kName, ZARN_INVALID_ENCODING);
}

namespace {

// A file's encoding (decided from its name when 0) and, unless it is a URL, its bytes.
zarn_status readSource(const char* name, const char* filename, zarn_int* encoding, std::vector<unsigned char>* bytes) {
    // A 0 encoding is taken from the file name; if that gives 0 too the source is refused.
    if (*encoding == 0) *encoding = _zarnSSL_EncodingFromFileName(filename);
    if (*encoding == 0) return failed(name, ZARN_INVALID_ENCODING);
    if (static_cast<zarn_uint>(*encoding) == kUrl) {
        // For a URL the bytes are the name itself with its terminator, e.g. "a.pem" gives 6 bytes,
        // which keepUrl later cuts at the zero.
        const size_t n = std::strlen(filename) + 1;
        bytes->assign(filename, filename + n);
        return ZARN_OK;
    }
    // On failure the status comes from _zarnSSL_ReadFile and name is added to the local error
    // stack.
    const zarn_status s = _zarnSSL_ReadFile(filename, bytes);
    if (s != ZARN_OK) _zarnLocalErrorStack_Add(name);
    return s;
}

// The byte count a parser gets: the file's own bytes, without the zero added after them.
size_t parsedSize(zarn_int encoding, const std::vector<unsigned char>& bytes) {
    // A URL passes all its bytes, terminator included; a file read as 101 bytes passes 100.
    return static_cast<zarn_uint>(encoding) == kUrl ? bytes.size() : bytes.size() - 1;
}

}  // namespace

zarn_status _zarnSSLCert_Create(std::unique_ptr<SSLCert>* cert, const void* data, zarn_int size, zarn_int encoding,
                                const char* password) {
    // A zero size with data means data is a file name, read through _zarnSSLCert_CreateFromFile
    // with encoding and password unchanged.
    if (size == 0 && data != nullptr)
        return _zarnSSLCert_CreateFromFile(cert, static_cast<const char*>(data), encoding, password);
    // A negative size or null data is refused before the size becomes size_t.
    if (data == nullptr || size < 0) return failed("_zarnSSLCert_Create", ZARN_INVALID_ARG);
    return _zarnOpenSSLCert_Create(cert, data, static_cast<size_t>(size), static_cast<zarn_uint>(encoding), password);
}

zarn_status _zarnSSLCert_CreateFromFile(std::unique_ptr<SSLCert>* cert, const char* filename, zarn_int encoding,
                                        const char* password) {
    static constexpr const char* kName = "_zarnSSLCert_CreateFromFile";
    if (cert == nullptr || filename == nullptr || filename[0] == '\0') return failed(kName, ZARN_INVALID_ARG);
    std::vector<unsigned char> bytes;
    // readSource may replace encoding with the one guessed from the file name, and that value is
    // what the parser gets.
    zarn_status s = readSource(kName, filename, &encoding, &bytes);
    if (s != ZARN_OK) return s;
    s = _zarnOpenSSLCert_Create(cert, bytes.data(), parsedSize(encoding, bytes), static_cast<zarn_uint>(encoding),
                                password);
    OPENSSL_cleanse(bytes.data(), bytes.size());  // PKCS#12 files hold the key too
    return s;
}

zarn_status _zarnSSLPrivateKey_Create(std::unique_ptr<SSLPrivateKey>* pkey, const void* data, zarn_int size,
                                      zarn_int encoding, const char* password) {
    if (size == 0 && data != nullptr)
        return _zarnSSLPrivateKey_CreateFromFile(pkey, static_cast<const char*>(data), encoding, password);
    if (data == nullptr || size < 0) return failed("_zarnSSLPrivateKey_Create", ZARN_INVALID_ARG);
    return _zarnOpenSSLPKey_Create(pkey, data, static_cast<size_t>(size), static_cast<zarn_uint>(encoding), password);
}

zarn_status _zarnSSLPrivateKey_CreateFromFile(std::unique_ptr<SSLPrivateKey>* pkey, const char* filename,
                                              zarn_int encoding, const char* password) {
    static constexpr const char* kName = "_zarnSSLPrivateKey_CreateFromFile";
    if (pkey == nullptr || filename == nullptr || filename[0] == '\0') return failed(kName, ZARN_INVALID_ARG);
    std::vector<unsigned char> bytes;
    zarn_status s = readSource(kName, filename, &encoding, &bytes);
    if (s != ZARN_OK) return s;
    s = _zarnOpenSSLPKey_Create(pkey, bytes.data(), parsedSize(encoding, bytes), static_cast<zarn_uint>(encoding),
                                password);
    // Wipes the whole buffer, the added zero too, whether or not the key parsed.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return s;
}

zarn_status _zarnSSLCertSet_LoadFromFile(SSLCertSet* set, bool skip_first, const char* filename, zarn_uint encoding,
                                         const char* password) {
    static constexpr const char* kName = "_zarnSSLCertSet_LoadFromFile";
    if (set == nullptr || filename == nullptr || filename[0] == '\0') return failed(kName, ZARN_INVALID_ARG);
    // The encoding goes through readSource as a signed value and back, so a guessed encoding
    // reaches _zarnOpenSSL_LoadCerts.
    auto enc = static_cast<zarn_int>(encoding);
    std::vector<unsigned char> bytes;
    zarn_status s = readSource(kName, filename, &enc, &bytes);
    if (s != ZARN_OK) return s;
    s = _zarnOpenSSL_LoadCerts(set, skip_first, bytes.data(), parsedSize(enc, bytes), static_cast<zarn_uint>(enc),
                               password);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return s;
}

namespace {

// A certificate name as OpenSSL's one-line text, e.g. /C=XX/O=Org/CN=host.example.org; empty for a
// null name or when OpenSSL cannot make it.
std::string oneLine(const X509_NAME* name) {
    if (name == nullptr) return {};
    // The mark and pop leave the caller's error queue as it was, whatever X509_NAME_oneline adds.
    ERR_set_mark();
    std::unique_ptr<char, OpenSSLTextFree> text(X509_NAME_oneline(name, nullptr, 0));
    ERR_pop_to_mark();
    return text != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace

std::optional<std::string> _zarnOpenSSLCert_GetField(X509* x509, bool issuer, const char* field_name) {
    if (x509 == nullptr || field_name == nullptr) return std::nullopt;
    // Takes the first /field= in the one-line text, case as written, up to the next slash. With
    // /C=XX/CN=host.example.org/O=Org and CN the result is host.example.org; /CN= followed
    // directly by a slash gives an empty string, not nullopt.
    const std::string line = oneLine(issuer ? X509_get_issuer_name(x509) : X509_get_subject_name(x509));
    const std::string key = std::string("/") + field_name + "=";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + key.size();
    const size_t to = line.find('/', from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void _zarnOpenSSL_PrintX509(trace_item mask, X509* x509, bool showIssuer, bool cn_only) {
    if (x509 == nullptr) return;
    // cn_only traces CN values alone: an empty certificate CN when there is none, and <no issuer>
    // when the issuer names no CN.
    if (cn_only) {
        const auto cn = _zarnOpenSSLCert_GetField(x509, false, "CN");
        const char* certCN = cn ? cn->c_str() : "";
        if (showIssuer) {
            const auto icn = _zarnOpenSSLCert_GetField(x509, true, "CN");
            _zarnSSL_Trace(mask, "CertCN=[%s] IssuerCN=[%s]\n", certCN, icn ? icn->c_str() : "<no issuer>");
        } else {
            _zarnSSL_Trace(mask, "CertCN=[%s]\n", certCN);
        }
        return;
    }
    // Otherwise the whole subject, and the issuer when asked, are traced as one-line text.
    const std::string subject = oneLine(X509_get_subject_name(x509));
    if (showIssuer) {
        const std::string issuerText = oneLine(X509_get_issuer_name(x509));
        _zarnSSL_Trace(mask, "Certificate=[%s]\nIssuer=[%s]", subject.c_str(), issuerText.c_str());
    } else {
        _zarnSSL_Trace(mask, "Certificate=[%s]", subject.c_str());
    }
}

void _zarnOpenSSL_PrintCert(trace_item mask, const SSLCert* cert, bool showIssuer, bool cn_only) {
    if (cert == nullptr) return;
    // A certificate given as a URL has no parsed form, so its URL is traced; one with neither
    // prints nothing.
    if (cert->url) {
        _zarnSSL_Trace(mask, "Certificate URL:%s", cert->url->c_str());
    } else {
        _zarnOpenSSL_PrintX509(mask, cert->x509.get(), showIssuer, cn_only);
    }
}

bool _zarnOpenSSL_HostNameMatches(const char* hostName, const char* fromCert) {
    if (hostName == nullptr || fromCert == nullptr || hostName[0] == '\0' || fromCert[0] == '\0') return false;
    if (std::strchr(fromCert, '*') == nullptr) return _zarn_strcasecmp(hostName, fromCert) == 0;
    // Only a leading "*." label is a wildcard, and one naming every host is refused.
    if (std::strlen(fromCert) < 3 || fromCert[0] != '*' || fromCert[1] != '.') return false;
    // rest starts at the dot after the star, so it is compared with the host from the host's first
    // dot.
    const char* rest = fromCert + 1;
    if (std::strchr(rest, '*') != nullptr) return false;
    // A host with no dot, or one starting with a dot, has no first label for the star to stand for
    // and never matches a wildcard.
    const char* dot = std::strchr(hostName, '.');
    if (dot == nullptr || dot == hostName) return false;
    return _zarn_strcasecmp(dot, rest) == 0;
}

namespace {

// An IP-address entry in text form: dotted for IPv4, RFC 5952 for IPv6; none for other lengths.
std::optional<std::string> ipText(const ASN1_OCTET_STRING* ip) {
    if (ip == nullptr) return std::nullopt;
    const int len = ASN1_STRING_length(ip);
    const unsigned char* bytes = ASN1_STRING_get0_data(ip);
    char text[INET6_ADDRSTRLEN] = {};
    if (len == 4 && inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) return std::string(text);
    if (len == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return std::string(text);
    return std::nullopt;
}

}  // namespace

// The subject CN is tried first; only when it fails are the subject alternative names searched,
// and the first matching entry ends the search.
bool _zarnOpenSSL_CertMatches(const char* hostName, X509* x509) {
    if (hostName == nullptr || x509 == nullptr) return false;
    const auto cn = _zarnOpenSSLCert_GetField(x509, false, "CN");
    if (cn && _zarnOpenSSL_HostNameMatches(hostName, cn->c_str())) return true;
    // X509_get_version counts from 0, so a value below 2 means a certificate older than v3, which
    // carries no extensions.
    if (X509_get_version(x509) < 2) return false;
    // A damaged extension counts as none; its decoding errors are not the caller's.
    ERR_set_mark();
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr)));
    ERR_pop_to_mark();
    if (names == nullptr) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn == nullptr) continue;
        // Only DNS names and IP addresses take part; every other kind of alternative name is
        // passed over.
        if (gn->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = gn->d.dNSName;
            const int len = ASN1_STRING_length(dns);
            const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
            // A name with an embedded zero would be compared cut short: never let it match.
            if (bytes == nullptr || len <= 0 || std::memchr(bytes, 0, static_cast<size_t>(len)) != nullptr) continue;
            if (_zarnOpenSSL_HostNameMatches(hostName, std::string(bytes, static_cast<size_t>(len)).c_str()))
                return true;
        } else if (gn->type == GEN_IPADD) {
            const auto text = ipText(gn->d.iPAddress);
            // The host is compared with the address text, so an IPv6 host must be written the way
            // inet_ntop writes it: 2001:db8::1 matches, 2001:0db8::1 does not.
            if (text && _zarn_strcasecmp(hostName, text->c_str()) == 0) return true;
        }
    }
    return false;
}

}  // namespace qen
