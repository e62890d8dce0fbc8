// TLS connection data built from the TLS parameters at connect, the cipher-suite table and the
// translation of the library's cipher syntax into OpenSSL's, encodings from file names, file
// reading, the TLS trace, and the link's entry point that builds it all.
// Threads: a link's connecting thread. Locks: none; the parameters record is locked by the
// connection while this runs. The cipher name table is built once (a function-local static).
#include "cssl.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "dpa.hpp"
#include "jmsssl.hpp"
#include "ossl.hpp"
#include "qenerr.hpp"
#include "sd_env.hpp"
#include "sd_string.hpp"

namespace qen {

// A null text is stored as an empty string, so the destructor and any reader never meet a null
// pointer.
SecretText::SecretText(const char* text) : text_(text != nullptr ? text : "") {}

SecretText::~SecretText() {
    // Overwrites the held characters in place before the string member is destroyed, so secret
    // text such as a key password does not stay readable in memory the string releases; an empty
    // string has nothing to wipe.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

// ---- trace ---------------------------------------------------------------------------------------

bool _zarnSSL_ShouldTrace(zarn_int /*flags*/, zarn_int mask) {
    // A mask of -1 is traced whatever the switches say; the flags argument plays no part in the
    // decision.
    if (mask == -1) return true;
    // A mask that carries both class bits passes if either the trace switch or the debug-trace
    // switch is on.
    if ((mask & static_cast<zarn_int>(kSSLTraceMask)) != 0 && _zarnSSL_GetTraceFlag()) return true;
    return (mask & static_cast<zarn_int>(kSSLDebugMask)) != 0 && _zarnSSL_GetDebugTraceFlag();
}

void _zarnSSL_Trace(trace_item mask, const char* format, ...) {
    // kSSLTraceAlways becomes -1 so the check above lets it through whether or not either switch
    // is on.
    const zarn_int classMask = mask == kSSLTraceAlways ? -1 : static_cast<zarn_int>(mask);
    if (!_zarnSSL_ShouldTrace(0, classMask)) return;
    // Reads the shared callback once, so the null test and the call below use the same pointer.
    SharedModeTraceFunc trace = gTraceFunctionInSharedMode;
    if (trace == nullptr) return;
    // The message is formatted into a zeroed, fixed-size line, so its length is bounded by
    // kTraceLineSize rather than by the arguments.
    std::array<char, kTraceLineSize> line{};
    va_list args;
    va_start(args, format);
    _zarn_vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    // The formatted text is passed as an argument to "%s", so a percent sign inside it is not read
    // as a format directive by the callback.
    trace(mask == kSSLTraceAlways ? kTraceAlwaysMask : mask, "%s", line.data());
}

// ---- cipher table --------------------------------------------------------------------------------

namespace {

// Each row gives the library's own short name, the standard suite name, the suite code, the
// OpenSSL name and a description. The TLS 1.3 rows have an empty OpenSSL name, so cipherNames
// indexes them only by the other two names.
constexpr SSLCipherInfo kCiphersList[] = {
    {"150", "TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256", "TLSv1.2 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA256"},
    {"151", "TLS_RSA_WITH_AES_256_CBC_SHA256", 0x003D, "AES256-SHA256", "TLSv1.2 Kx=RSA Au=RSA Enc=AES(256) Mac=SHA256"},
    {"160", "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", 0x0067, "DHE-RSA-AES128-SHA256",
     "TLSv1.2 Kx=DH Au=RSA Enc=AES(128) Mac=SHA256"},
    {"162", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", 0x006B, "DHE-RSA-AES256-SHA256",
     "TLSv1.2 Kx=DH Au=RSA Enc=AES(256) Mac=SHA256"},
    {"170", "TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256",
     "TLSv1.2 Kx=RSA Au=RSA Enc=AESGCM(128) Mac=AEAD"},
    {"171", "TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384",
     "TLSv1.2 Kx=RSA Au=RSA Enc=AESGCM(256) Mac=AEAD"},
    {"172", "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", 0x009E, "DHE-RSA-AES128-GCM-SHA256",
     "TLSv1.2 Kx=DH Au=RSA Enc=AESGCM(128) Mac=AEAD"},
    {"173", "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", 0x009F, "DHE-RSA-AES256-GCM-SHA384",
     "TLSv1.2 Kx=DH Au=RSA Enc=AESGCM(256) Mac=AEAD"},
    {"333", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256",
     "TLSv1.2 Kx=ECDH Au=ECDSA Enc=AES(128) Mac=SHA256"},
    {"334", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0xC024, "ECDHE-ECDSA-AES256-SHA384",
     "TLSv1.2 Kx=ECDH Au=ECDSA Enc=AES(256) Mac=SHA384"},
    {"337", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256",
     "TLSv1.2 Kx=ECDH Au=RSA Enc=AES(128) Mac=SHA256"},
    {"338", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", 0xC028, "ECDHE-RSA-AES256-SHA384",
     "TLSv1.2 Kx=ECDH Au=RSA Enc=AES(256) Mac=SHA384"},
    {"341", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256",
     "TLSv1.2 Kx=ECDH Au=ECDSA Enc=AESGCM(128) Mac=AEAD"},
    {"342", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384",
     "TLSv1.2 Kx=ECDH Au=ECDSA Enc=AESGCM(256) Mac=AEAD"},
    {"345", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256",
     "TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(128) Mac=AEAD"},
    {"346", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384",
     "TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(256) Mac=AEAD"},
    {"347", "TLS_PSK_WITH_AES_128_GCM_SHA256", 0x00A8, "PSK-AES128-GCM-SHA256",
     "TLSv1.2 Kx=PSK Au=PSK Enc=AESGCM(128) Mac=AEAD"},
    {"348", "TLS_PSK_WITH_AES_256_GCM_SHA384", 0x00A9, "PSK-AES256-GCM-SHA384",
     "TLSv1.2 Kx=PSK Au=PSK Enc=AESGCM(256) Mac=AEAD"},
    {"349", "TLS_DHE_PSK_WITH_AES_128_GCM_SHA256", 0x00AA, "DHE-PSK-AES128-GCM-SHA256",
     "TLSv1.2 Kx=DHEPSK Au=PSK Enc=AESGCM(128) Mac=AEAD"},
    {"350", "TLS_DHE_PSK_WITH_AES_256_GCM_SHA384", 0x00AB, "DHE-PSK-AES256-GCM-SHA384",
     "TLSv1.2 Kx=DHEPSK Au=PSK Enc=AESGCM(256) Mac=AEAD"},
    {"351", "TLS_RSA_PSK_WITH_AES_128_GCM_SHA256", 0x00AC, "RSA-PSK-AES128-GCM-SHA256",
     "TLSv1.2 Kx=RSAPSK Au=RSA Enc=AESGCM(128) Mac=AEAD"},
    {"352", "TLS_RSA_PSK_WITH_AES_256_GCM_SHA384", 0x00AD, "RSA-PSK-AES256-GCM-SHA384",
     "TLSv1.2 Kx=RSAPSK Au=RSA Enc=AESGCM(256) Mac=AEAD"},
    {"353", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305",
     "TLSv1.2 Kx=ECDH Au=RSA Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"354", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305",
     "TLSv1.2 Kx=ECDH Au=ECDSA Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"355", "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCAA, "DHE-RSA-CHACHA20-POLY1305",
     "TLSv1.2 Kx=DH Au=RSA Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"356", "TLS_PSK_WITH_CHACHA20_POLY1305_SHA256", 0xCCAB, "PSK-CHACHA20-POLY1305",
     "TLSv1.2 Kx=PSK Au=PSK Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"357", "TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256", 0xCCAC, "ECDHE-PSK-CHACHA20-POLY1305",
     "TLSv1.2 Kx=ECDHEPSK Au=PSK Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"358", "TLS_DHE_PSK_WITH_CHACHA20_POLY1305_SHA256", 0xCCAD, "DHE-PSK-CHACHA20-POLY1305",
     "TLSv1.2 Kx=DHEPSK Au=PSK Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"359", "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256", 0xCCAE, "RSA-PSK-CHACHA20-POLY1305",
     "TLSv1.2 Kx=RSAPSK Au=RSA Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"360", "TLS_AES_128_GCM_SHA256", 0x1301, "", "TLSv1.3 Kx=any Au=any Enc=AESGCM(128) Mac=AEAD"},
    {"361", "TLS_AES_256_GCM_SHA384", 0x1302, "", "TLSv1.3 Kx=any Au=any Enc=AESGCM(256) Mac=AEAD"},
    {"362", "TLS_CHACHA20_POLY1305_SHA256", 0x1303, "", "TLSv1.3 Kx=any Au=any Enc=CHACHA20/POLY1305(256) Mac=AEAD"},
    {"363", "TLS_AES_128_CCM_SHA256", 0x1304, "", "TLSv1.3 Kx=any Au=any Enc=AESCCM(128) Mac=AEAD"},
    {"364", "TLS_AES_128_CCM_8_SHA256", 0x1305, "", "TLSv1.3 Kx=any Au=any Enc=AESCCM8(128) Mac=AEAD"},
};

// These rows stand for OpenSSL keywords and have no library name, suite name or code. They are
// indexed only by the OpenSSL string, so a spec token such as "HIGH" or "@SECLEVEL=2" translates
// to itself.
constexpr SSLCipherInfo kOpenSSLCipherStrings[] = {
    {nullptr, nullptr, -1, "HIGH", "OpenSSL high encryption cipher suites"},
    {nullptr, nullptr, -1, "MEDIUM", "OpenSSL medium encryption cipher suites"},
    {nullptr, nullptr, -1, "@SECLEVEL=0", "OpenSSL Security Level 0"},
    {nullptr, nullptr, -1, "@SECLEVEL=1", "OpenSSL Security Level 1"},
    {nullptr, nullptr, -1, "@SECLEVEL=2", "OpenSSL Security Level 2"},
    {nullptr, nullptr, -1, "@SECLEVEL=3", "OpenSSL Security Level 3"},
    {nullptr, nullptr, -1, "@SECLEVEL=4", "OpenSSL Security Level 4"},
    {nullptr, nullptr, -1, "@SECLEVEL=5", "OpenSSL Security Level 5"},
};

using CipherNames = std::unordered_map<std::string_view, const SSLCipherInfo*>;

// Built on first use; a throw leaves it unbuilt, so the next call tries again.
const CipherNames& cipherNames() {
    // The map's string_view keys point at the string literals in the constexpr tables above, which
    // last for the whole program. This keeps the keys valid without copying them, and C++ builds
    // the function-local static once even with concurrent first callers.
    static const CipherNames names = [] {
        CipherNames n;
        for (const SSLCipherInfo& c : kCiphersList) {
            // emplace keeps an existing key. If two rows shared a name, the first row would win.
            // Keys are matched byte for byte, so lookups are case-sensitive.
            n.emplace(c.zarnName, &c);
            n.emplace(c.suiteName, &c);
            if (c.opensslName[0] != '\0') n.emplace(c.opensslName, &c);
        }
        // The keywords go in after the suites, so a keyword equal to a suite name already present
        // would be ignored.
        for (const SSLCipherInfo& c : kOpenSSLCipherStrings) n.emplace(c.opensslName, &c);
        return n;
    }();
    return names;
}

// Upper bound on the translated list. The length check in _zarnSSLCipher_SpecToOpenSSL keeps 4
// bytes of it in reserve.
constexpr size_t kCipherOutputSize = 1024;
// Size of the buffer that receives each colon-separated token from the parser.
constexpr int kCipherTokenSize = 128;

}  // namespace

// Forces the name table to be built and turns an allocation failure into a status. After the first
// success this costs only the static's guard check.
zarn_status _zarnSSL_InitCiphers() {
    try {
        (void)cipherNames();
    } catch (const std::bad_alloc&) {
        // Because the static was not initialized, a later call retries the build.
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

const SSLCipherInfo* _zarnSSLCipherInfo_Get(const char* name) {
    // A null name, or a table that could not be built, yields "not found" rather than an error.
    if (name == nullptr || _zarnSSL_InitCiphers() != ZARN_OK) return nullptr;
    const CipherNames& names = cipherNames();
    // The char pointer becomes a string_view of its full strlen length, so only an exact,
    // case-sensitive match of a whole name succeeds.
    const auto it = names.find(name);
    return it == names.end() ? nullptr : it->second;
}

// Translates a colon-separated spec of library cipher names into an OpenSSL cipher string. Each
// token keeps its prefix and has its name replaced. For example, "+150:!MEDIUM:foo" becomes
// "+AES128-SHA256:!MEDIUM", and "foo" is traced and dropped.
zarn_status _zarnSSLCipher_SpecToOpenSSL(const char* spec, std::optional<std::string>* out) {
    static constexpr const char* kName = "_zarnSSLCipher_SpecToOpenSSL";
    if (out == nullptr) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    // out is cleared first, so every return below, error or not, leaves either nothing or the new
    // list in it.
    out->reset();
    // No spec means no translation. _zarnSSL_ContextCipherList then falls back to "DEFAULT".
    if (spec == nullptr || spec[0] == '\0') return ZARN_OK;
    // These two whole specs are refused before parsing, compared without regard to case.
    if (_zarn_strcasecmp(spec, "-ALL") == 0 || _zarn_strcasecmp(spec, "/") == 0) {
        _zarnSSL_Trace(kSSLTraceMask, "Invalid cipher spec: %s", spec);
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    if (_zarnSSL_InitCiphers() != ZARN_OK) return ZARN_NO_MEMORY;
    // The parser advances a mutable char** cursor, so it works on a private copy and not on the
    // caller's string.
    std::string work(spec);
    char* position = work.data();
    std::string list;
    bool firstToken = true;
    for (;;) {
        std::array<char, kCipherTokenSize> token{};
        const zarn_status s = _parse_GetNextToken(&position, ':', token.data(), kCipherTokenSize);
        // ZARN_NOT_FOUND means the tokens are used up. Any other failure from the parser rejects
        // the whole spec.
        if (s == ZARN_NOT_FOUND) break;
        if (s != ZARN_OK) {
            _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_FIELD));
            return ZARN_INVALID_FIELD;
        }
        const char* name = token.data();
        const char* prefix = "";
        // '+' and '>' both become OpenSSL's '+', '-' and '!' are kept, and '<' is dropped with no
        // prefix. For example, "<AES128-SHA256" becomes plain "AES128-SHA256".
        switch (name[0]) {
            case '+':
            case '>':
                prefix = "+";
                ++name;
                break;
            case '-':
                prefix = "-";
                ++name;
                break;
            case '!':
                prefix = "!";
                ++name;
                break;
            case '<':
                ++name;
                break;
            case '/':
                // A leading "/" replaces OpenSSL's default list; later it is part of the name.
                if (firstToken) {
                    prefix = "/";
                    ++name;
                }
                break;
            default:
                break;
        }
        // Cleared even when this token is later dropped, so a "/" prefix counts only on the very
        // first token of the spec.
        firstToken = false;
        const char* opensslName = nullptr;
        // "all" is matched without regard to case, unlike the table lookup below.
        if (_zarn_strcasecmp(name, "all") == 0) {
            opensslName = "ALL";
        } else if (const SSLCipherInfo* info = _zarnSSLCipherInfo_Get(name); info != nullptr && name[0] != '\0') {
            opensslName = info->opensslName;
        }
        if (opensslName == nullptr) {
            // An unknown name is only traced, not treated as an error, so the rest of the spec
            // still applies.
            _zarnSSL_Trace(kSSLTraceMask, "Cipher not supported, ignoring: %s", name);
            continue;
        }
        // The element's size is one separator (unless it is the first), plus the prefix, plus the
        // name. For example, a 1000-byte list plus ":ECDHE-RSA-AES128-GCM-SHA256" (28 bytes) plus
        // the 4 in reserve is 1032, which is over 1024, so the spec is rejected.
        const size_t elementSize = (list.empty() ? 0 : 1) + std::strlen(prefix) + std::strlen(opensslName);
        if (list.size() + elementSize + 4 > kCipherOutputSize) {
            _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_FIELD));
            return ZARN_INVALID_FIELD;
        }
        if (!list.empty()) list.push_back(':');
        list.append(prefix).append(opensslName);
    }
    // If every token was dropped, out stays empty and the caller falls back to "DEFAULT", as if no
    // spec had been given.
    if (!list.empty()) *out = std::move(list);
    return ZARN_OK;
}

// Builds the string handed to the OpenSSL context. With no translation it is "DEFAULT". A leading
// "/" drops the default list and uses the rest alone, so "/HIGH" becomes "HIGH". Anything else is
// appended, so "+AES128-SHA256" becomes "DEFAULT:+AES128-SHA256".
std::string _zarnSSL_ContextCipherList(const std::optional<std::string>& translated) {
    if (!translated) return "DEFAULT";
    if (!translated->empty() && (*translated)[0] == '/') return translated->substr(1);
    return "DEFAULT:" + *translated;
}

// ---- files ---------------------------------------------------------------------------------------

zarn_int _zarnSSL_EncodingFromFileName(const char* filename) {
    // 0 is returned for every name whose encoding cannot be told.
    if (filename == nullptr) return 0;
    if (std::strstr(filename, "://") != nullptr) return ZARN_SSL_ENCODING_URL;
    // Only the text after the last dot counts, so "id.backup.p12" is taken as PKCS12.
    const char* dot = std::strrchr(filename, '.');
    if (dot == nullptr) return 0;
    const char* ext = dot + 1;
    const size_t len = std::strlen(ext);
    // An empty extension or one longer than 15 characters is treated as unknown without searching
    // the table.
    if (len == 0 || len > 15) return 0;
    static constexpr struct {
        const char* ext;
        zarn_int encoding;
    } kExtensions[] = {
        {"pem", ZARN_SSL_ENCODING_PEM},         {"der", ZARN_SSL_ENCODING_DER},
        {"p7", ZARN_SSL_ENCODING_PKCS7_PEM},    {"p7b", ZARN_SSL_ENCODING_PKCS7_BER},
        {"p8", ZARN_SSL_ENCODING_PKCS8_PEM},    {"p8b", ZARN_SSL_ENCODING_PKCS8_DER},
        {"p12", ZARN_SSL_ENCODING_PKCS12},
    };
    for (const auto& e : kExtensions) {
        // Compared without regard to case, so "ID.PEM" is PEM. Note that "p7b" and "p8b" map to
        // the binary forms.
        if (_zarn_strcasecmp(ext, e.ext) == 0) return e.encoding;
    }
    return 0;
}

namespace {

struct FileClose {
    // std::unique_ptr never calls its deleter on a null pointer, so fclose only ever sees an open
    // file.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Records the status under the reader's name and hands it back, so each failure path is a single
// return statement.
zarn_status readFailed(zarn_status status) {
    _zarnLocalErrorString_Write("_zarnSSL_ReadFile", "%s", zarnStatus_GetText(status));
    return status;
}

}  // namespace

zarn_status _zarnSSL_ReadFile(const char* filename, std::vector<unsigned char>* buffer) {
    // The buffer is emptied right after the argument check. Every later failure either returns
    // before the buffer is filled or clears it again, so a failed read never leaves partial data.
    if (filename == nullptr || buffer == nullptr) return readFailed(ZARN_INVALID_ARG);
    buffer->clear();
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(filename, "rb"));
    if (f == nullptr) return readFailed(ZARN_INVALID_FILE);
    // The file size is taken by seeking to the end and reading the position. It must then be
    // rewound before reading.
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return readFailed(ZARN_IO_FAILED);
    const long size = std::ftell(f.get());
    // Certificates and keys are small; anything OpenSSL's int sizes cannot take is refused.
    if (size <= 0 || size >= INT32_MAX) return readFailed(ZARN_IO_FAILED);
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return readFailed(ZARN_IO_FAILED);
    // One zero byte is added after the content, so text formats such as PEM end with a NUL. The
    // buffer is one byte longer than the file: a 1200-byte file gives 1201 bytes.
    buffer->assign(static_cast<size_t>(size) + 1, 0);
    // A short read counts as a failure; whatever was read is discarded.
    if (std::fread(buffer->data(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
        buffer->clear();
        return readFailed(ZARN_IO_FAILED);
    }
    return ZARN_OK;
}

// ---- connection data -----------------------------------------------------------------------------

namespace {

// A record with size 0 is a file reference; its data then holds the file name as characters rather
// than certificate bytes.
bool isFile(const SSLCK* ck) {
    return ck->size == 0;
}
// Meaningful only when isFile is true for the record.
const char* fileName(const SSLCK* ck) {
    return reinterpret_cast<const char*>(ck->data);
}

// Loads every entry of a parameters list (trusted or issuers) into set, in order.
zarn_status loadList(const Dpa* list, SSLCertSet* set, const char* password, bool trusted) {
    // A missing list means none was configured, which is not an error.
    if (list == nullptr) return ZARN_OK;
    for (zarn_int i = 0; i < list->nU; ++i) {
        const auto* ck = static_cast<const SSLCK*>(list->a[i]);
        zarn_status s;
        // A null entry, or an entry with no data, fails with ZARN_INVALID_ARG and is traced by its
        // position.
        if (ck == nullptr || ck->data == nullptr) {
            s = ZARN_INVALID_ARG;
        } else if (isFile(ck)) {
            s = _zarnSSLCertSet_LoadFromFile(set, false, fileName(ck), static_cast<zarn_uint>(ck->encoding), password);
        } else {
            s = _zarnOpenSSL_LoadCerts(set, false, ck->data, static_cast<size_t>(ck->size),
                                       static_cast<zarn_uint>(ck->encoding), password);
        }
        // Loading stops at the first failing entry. Entries loaded before it stay in the set, and
        // the caller discards the set.
        if (s == ZARN_OK) continue;
        // Positions in the trace are 1-based, so the first entry is "number 1".
        const int number = static_cast<int>(i + 1);
        // Entries that are files are named by file name; byte entries and invalid entries are
        // named by position.
        if (ck != nullptr && ck->data != nullptr && isFile(ck)) {
            if (trusted) {
                _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load trusted certificate from file '%s'", fileName(ck));
            } else {
                _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificate from file '%s'", fileName(ck));
            }
        } else if (trusted) {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load trusted certificate number %d", number);
        } else {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificate number %d", number);
        }
        return s;
    }
    return ZARN_OK;
}

// The chain the identity itself carries: a PKCS#12 file's CA certificates, or the certificates
// after the first of a PEM or DER identity.
zarn_status loadIdentityChain(SSLCK* identity, SSLCertSet* set, const char* password) {
    const auto encoding = static_cast<zarn_uint>(identity->encoding);
    const bool file = isFile(identity);
    zarn_status s = ZARN_OK;
    // For a PKCS#12 identity the whole container is loaded into the set, from the file or from the
    // bytes.
    if (encoding == ZARN_SSL_ENCODING_PKCS12) {
        s = file ? _zarnSSLCertSet_LoadFromFile(set, false, fileName(identity), encoding, password)
                 : _zarnOpenSSL_LoadCerts(set, false, identity->data, static_cast<size_t>(identity->size), encoding,
                                          password);
        if (s == ZARN_OK) return s;
        if (file) {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from PKCS12 file '%s'",
                           fileName(identity));
        } else {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from PKCS12 data");
        }
        return s;
    }
    const bool pem = encoding == ZARN_SSL_ENCODING_PEM;
    // Any other encoding, including 0 for unknown, contributes no chain and is not an error.
    if (!pem && encoding != ZARN_SSL_ENCODING_DER) return ZARN_OK;
    s = file ? _zarnSSLCertSet_LoadFromFile(set, true, fileName(identity), encoding, password)
             : _zarnOpenSSL_LoadCerts(set, true, identity->data, static_cast<size_t>(identity->size), encoding,
                                      password);
    if (s == ZARN_OK) return s;
    if (file) {
        if (pem) {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from PEM file '%s'", fileName(identity));
        } else {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from DER file '%s'", fileName(identity));
        }
    } else if (pem) {
        _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from PEM data");
    } else {
        _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load issuer certificates from DER data");
    }
    return s;
}

// Fills data from params in a fixed order: host checks, verifier, ciphers, expected hostname,
// trusted certificates, identity certificate, private key, then issuers. The first failure returns
// with data partly filled, and the caller destroys it.
zarn_status buildConnData(SSLConnData* data, SSLParams* params, bool skip_translate, const char* password) {
    // Any value other than ZARN_FALSE switches the check off.
    data->disable_verify_host = _zarnSSLParams_GetDisableVerifyHost(params) != ZARN_FALSE;
    data->disable_verify_hostname = _zarnSSLParams_GetDisableVerifyHostname(params) != ZARN_FALSE;
    data->verifier = _zarnSSLParams_GetHostNameVerifier(params, &data->verifier_closure);
    const char* ciphers = _zarnSSLParams_GetCiphers(params);
    // Without translation, the raw spec is stored unchecked. A null spec leaves ciphers empty,
    // which means the default list.
    if (skip_translate) {
        if (ciphers != nullptr) data->ciphers = ciphers;
    } else {
        // A bad cipher spec fails the connect before any certificate is loaded.
        const zarn_status s = _zarnSSLCipher_SpecToOpenSSL(ciphers, &data->ciphers);
        if (s != ZARN_OK) return s;
    }
    if (const char* expected = _zarnSSLParams_GetExpectedHostname(params)) data->expected_hostname = expected;

    // The trusted set exists even when no trusted list is given, so later code can rely on it.
    data->trusted = std::make_unique<SSLCertSet>();
    zarn_status s = loadList(_zarnSSLParams_GetTrusted(params), data->trusted.get(), password, true);
    if (s != ZARN_OK) return s;

    SSLCK* identity = _zarnSSLParams_GetIdentityData(params);
    // Without an identity there is no certificate, key or issuer set. In that case data->issuers
    // stays null.
    if (identity == nullptr) return ZARN_OK;
    if (identity->data == nullptr) {
        _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load identity certificate: invalid data or password");
        return ZARN_INVALID_ARG;
    }
    // For a file identity, size is 0 and data is the file name; both are passed as they are.
    s = _zarnSSLCert_Create(&data->cert, identity->data, identity->size, identity->encoding, password);
    if (s != ZARN_OK) {
        if (isFile(identity)) {
            _zarnSSL_Trace(kSSLTraceAnyMask,
                           "Unable to load identity certificate from file '%s': invalid data or password",
                           fileName(identity));
        } else {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load identity certificate: invalid data or password");
        }
        return s;
    }

    const SSLCK* key = _zarnSSLParams_GetPrivateKeyData(params);
    // A separate private key takes precedence. Otherwise the key is read from the identity itself,
    // as with a PKCS#12 file or a PEM file holding both.
    const SSLCK* keySource = key != nullptr ? key : identity;
    // A key record with no data is refused without calling the key loader.
    s = keySource->data == nullptr ? ZARN_INVALID_ARG
                                   : _zarnSSLPrivateKey_Create(&data->pkey, keySource->data, keySource->size,
                                                               keySource->encoding, password);
    if (s != ZARN_OK) {
        const bool file = keySource->data != nullptr && isFile(keySource);
        // A separately given key gets the longer message naming an invalid key or password. A key
        // taken from the identity gets the shorter one.
        if (key != nullptr && file) {
            _zarnSSL_Trace(kSSLTraceAnyMask,
                           "Unable to load private key from file '%s': invalid private key or invalid password",
                           fileName(keySource));
        } else if (key != nullptr) {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load private key: invalid private key or invalid password");
        } else if (file) {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load private key from file '%s'", fileName(keySource));
        } else {
            _zarnSSL_Trace(kSSLTraceAnyMask, "Unable to load private key");
        }
        return s;
    }
    // When the loaded key has its url flag set and a password was given, the password is kept in a
    // SecretText so that it is wiped when the connection data is destroyed.
    if (data->pkey->url && password != nullptr) data->url_key_password = std::make_unique<SecretText>(password);

    data->issuers = std::make_unique<SSLCertSet>();
    // Fills in a missing encoding from the file name, writing to the parameters' own identity
    // record; this is why that record must be locked by the caller. It happens after the
    // certificate and key were created, so only the chain loading below sees the inferred value:
    // "id.p12" then loads as a PKCS#12 chain.
    if (isFile(identity) && identity->encoding == 0)
        identity->encoding = _zarnSSL_EncodingFromFileName(fileName(identity));
    const Dpa* issuers = _zarnSSLParams_GetIssuers(params);
    // A non-empty issuers list replaces the identity's own chain; the two are never combined.
    if (issuers != nullptr && issuers->nU > 0) {
        return loadList(issuers, data->issuers.get(), password, false);
    }
    return loadIdentityChain(identity, data->issuers.get(), password);
}

}  // namespace

zarn_status _zarnSSL_CreateConnData(SSLConnData** pData, SSLParams* params, bool skip_translate,
                                    const char* pk_password) {
    static constexpr const char* kName = "_zarnSSL_CreateConnData";
    if (pData == nullptr || params == nullptr) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    *pData = nullptr;
    // An empty password is treated the same as no password.
    const char* password = pk_password != nullptr && pk_password[0] != '\0' ? pk_password : nullptr;
    try {
        auto data = std::make_unique<SSLConnData>();
        // On failure the unique_ptr destroys the partial data, so *pData stays null.
        const zarn_status s = buildConnData(data.get(), params, skip_translate, password);
        if (s != ZARN_OK) {
            // The failing callee has already written the error text; this adds this function to
            // the error stack.
            _zarnLocalErrorStack_Add(kName);
            return s;
        }
        *pData = data.release();
    } catch (const std::bad_alloc&) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

void _zarnSSLConnData_Destroy(SSLConnData* data) {
    // Takes ownership and deletes the data when the function returns. A null pointer is accepted
    // and does nothing.
    std::unique_ptr<SSLConnData> owned(data);
}

// ---- the link's entry ----------------------------------------------------------------------------

namespace {

// The environment may switch the TLS traces on (never off) for the next connects.
void readTraceSwitches() {
    // The environment only turns a switch on, and only when it reads exactly 1; a switch already
    // on is left alone.
    if (!_zarnSSL_GetTraceFlag() && _zarnEnv_GetAsInt("ZARN_SSL_TRACE") == 1) zarnSSL_SetTrace(ZARN_TRUE);
    if (!_zarnSSL_GetDebugTraceFlag() && _zarnEnv_GetAsInt("ZARN_SSL_DEBUG_TRACE") == 1)
        zarnSSL_SetDebugTrace(ZARN_TRUE);
}

zarn_status initFailed(zarn_status s) {
    _zarnSSL_Trace(kSSLTraceMask, "Unable to initialize TLS: error=%d, message=%s", static_cast<int>(s),
                   zarnStatus_GetText(s));
    _zarnLocalErrorString_Write("_zarnSSL_InitClientLink", "%s", zarnStatus_GetText(s));
    return s;
}

}  // namespace

zarn_status _zarnSSL_InitClientLink(SSLData** pSSLData, const char* connected_hostname, SSLConnData** pConnData,
                                    SSLParams* params, const char* pk_password) {
    static constexpr const char* kName = "_zarnSSL_InitClientLink";
    // Runs before the argument checks, so even a rejected call picks up the trace switches.
    readTraceSwitches();
    if (pSSLData == nullptr || pConnData == nullptr) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
        return ZARN_INVALID_ARG;
    }
    *pSSLData = nullptr;
    // OpenSSL setup comes first, then seeding. The first failure skips the rest and is both traced
    // and recorded.
    zarn_status s = _zarnOpenSSL_Init();
    if (s == ZARN_OK) s = _zarnOpenSSL_Randomize();
    if (s != ZARN_OK) return initFailed(s);

    bool builtHere = false;
    // Connection data passed in by the caller is reused as it is. Only when none is given are
    // params needed to build it here.
    if (*pConnData == nullptr) {
        if (params == nullptr) {
            _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_ARG));
            return ZARN_INVALID_ARG;
        }
        s = _zarnSSL_CreateConnData(pConnData, params, false, pk_password);
        if (s != ZARN_OK) {
            _zarnLocalErrorStack_Add(kName);
            return s;
        }
        builtHere = true;
    }
    // Undoes only what this call built. Connection data supplied by the caller is left intact on
    // failure.
    auto dropBuilt = [&]() {
        if (!builtHere) return;
        _zarnSSLConnData_Destroy(*pConnData);
        *pConnData = nullptr;
    };
    try {
        SSLConnData* conn = *pConnData;
        // A null hostname clears the stored one. A name differing in more than letter case
        // replaces it, and one equal ignoring case keeps the stored spelling.
        if (connected_hostname == nullptr) {
            conn->connected_hostname.reset();
        } else if (!conn->connected_hostname || _zarn_strcasecmp(conn->connected_hostname->c_str(), connected_hostname) != 0) {
            conn->connected_hostname = connected_hostname;
        }
        auto data = std::make_unique<SSLData>();
        // The SSLData keeps a pointer to this connection data, which must therefore outlive it.
        data->conndata = conn;
        data->peerName = "Peer";
        // The client SSL object is created first and then put in connect state. If either step
        // fails, *pSSLData stays null.
        s = _zarnOpenSSL_CreateClientSSL(data.get(), conn);
        if (s == ZARN_OK) s = _zarnOpenSSL_SetConnectState(data.get());
        if (s != ZARN_OK) {
            dropBuilt();
            _zarnLocalErrorStack_Add(kName);
            return s;
        }
        *pSSLData = data.release();
    } catch (const std::bad_alloc&) {
        dropBuilt();
        _zarnSSL_Trace(kSSLTraceMask, "Unable to initialize TLS: out of memory");
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

}  // namespace qen
