// zarnmonitor's TLS files. Threads and locks: see tlsfiles.hpp.
#include "tlsfiles.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cssl.hpp"
#include "osslcert.hpp"
#include "sd_string.hpp"

namespace {

// Keeps the pointers it is given, not copies, so file and option must stay valid until the check
// runs.
struct TlsFile {
    TlsFileKind kind;
    const char* file;
    const char* option;
};

std::vector<TlsFile>& recordedTlsFiles() {
    static std::vector<TlsFile> files;
    return files;
}

// Loads the file into a local object that is dropped on return, so only the status counts. A kind
// outside the four cases gives ZARN_INVALID_ARG.
zarn_status loadTlsFile(const TlsFile& f, const char* password) {
    switch (f.kind) {
        case TlsFileKind::kTrusted:
        case TlsFileKind::kIssuer: {
            qen::SSLCertSet set;
            return qen::_zarnSSLCertSet_LoadFromFile(&set, false, f.file, 0, password);
        }
        case TlsFileKind::kIdentity: {
            std::unique_ptr<qen::SSLCert> cert;
            return qen::_zarnSSLCert_CreateFromFile(&cert, f.file, 0, password);
        }
        case TlsFileKind::kKey: {
            std::unique_ptr<qen::SSLPrivateKey> key;
            return qen::_zarnSSLPrivateKey_CreateFromFile(&key, f.file, 0, password);
        }
    }
    return ZARN_INVALID_ARG;
}

// Whether the file's form carries a password: PKCS#8 and PKCS#12 always do; a PEM file when it
// holds an encrypted key.
bool isEncryptedTlsFile(const char* file) {
    // The encoding comes from the file name alone. A PEM file is then read whole and searched for
    // the text ENCRYPTED, and its bytes are wiped afterwards.
    const zarn_int encoding = qen::_zarnSSL_EncodingFromFileName(file);
    if ((encoding & (ZARN_SSL_ENCODING_PKCS8 | ZARN_SSL_ENCODING_PKCS12)) != 0) return true;
    if ((encoding & ZARN_SSL_ENCODING_PEM) == 0) return false;
    std::vector<unsigned char> text;
    if (qen::_zarnSSL_ReadFile(file, &text) != ZARN_OK) return false;
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    const bool encrypted = view.find("ENCRYPTED") != std::string_view::npos;
    OPENSSL_cleanse(text.data(), text.size());
    return encrypted;
}

bool namesTlsServer(const char* urls) {
    if (urls == nullptr) return false;
    for (const char* p = urls; *p != '\0'; ++p) {
        if (qen::_zarn_strncasecmp(p, "ssl://", 6) == 0) return true;
    }
    return false;
}

}  // namespace

void tlsFiles_Record(TlsFileKind kind, const char* file, const char* option) {
    recordedTlsFiles().push_back(TlsFile{kind, file, option});
}

void tlsFiles_Reset() {
    recordedTlsFiles().clear();
}

TlsFilesCheck tlsFiles_Check(const char* password) {
    // An empty password is passed to the loaders as null, meaning none.
    if (password != nullptr && password[0] == '\0') password = nullptr;
    // Stops at the first file that fails to load; a default result, with a null file, means every
    // recorded file loaded.
    for (const TlsFile& f : recordedTlsFiles()) {
        const zarn_status s = loadTlsFile(f, password);
        if (s == ZARN_OK) continue;
        TlsFilesCheck result;
        result.status = s;
        result.file = f.file;
        result.option = f.option;
        // Missing, unreadable and unnamed forms are not a matter of password.
        result.passwordProblem = s != ZARN_INVALID_FILE && s != ZARN_IO_FAILED && s != ZARN_INVALID_ENCODING &&
                                 isEncryptedTlsFile(f.file);
        return result;
    }
    return {};
}

// password must point to a writable buffer of size bytes; on any failure it is wiped and the
// process exits with -2.
void tlsFiles_CheckOrExit(const char* urls, char* password, std::size_t size) {
    if (!namesTlsServer(urls) || recordedTlsFiles().empty()) return;
    TlsFilesCheck check = tlsFiles_Check(password);
    // A prompt is offered only when the failure is a password problem, no password was given and
    // standard input is a terminal; the files are then checked again with the typed password.
    if (check.file != nullptr && check.passwordProblem && password[0] == '\0' && isatty(STDIN_FILENO) == 1) {
        std::fflush(stdout);  // the prompt goes to the terminal after what was printed
        if (EVP_read_pw_string(password, static_cast<int>(size) - 1, "Enter TLS password: ", 0) < 0) {
            OPENSSL_cleanse(password, size);
            std::puts("Error: can not get password");
            std::exit(-2);
        }
        check = tlsFiles_Check(password);
    }
    if (check.file == nullptr) return;
    OPENSSL_cleanse(password, size);
    // The encoding case is tested first; its passwordProblem is always false, because
    // tlsFiles_Check excludes ZARN_INVALID_ENCODING.
    if (check.status == ZARN_INVALID_ENCODING) {
        std::printf(
            "Error: file '%s' specified by %s has a non-standard extension, unable to "
            "establish encoding type.\n",
            check.file, check.option);
    } else if (check.passwordProblem) {
        std::printf("Error: unable to load file '%s' specified by %s: wrong or missing password (-ssl_password)\n",
                    check.file, check.option);
    } else {
        std::printf("Error: unable to open or load file '%s' specified by %s\n", check.file, check.option);
    }
    std::exit(-2);
}
