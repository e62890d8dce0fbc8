// Makes the tests' TLS material with the `openssl` tool (see test_certs.hpp): one shell script,
// run once per build tree into a directory of its own (named after the script, so a changed
// script makes fresh material); every later test process of the build reuses it. Processes that
// start together agree through a lock file: one makes the material, the others wait for it.
#include "test_certs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

namespace zarntest {

namespace {

// $1 name, $2 key kind (ec|rsa), $3 issuer name or "self", $4 subject, $5 days, $6 extensions.
// Then every form of the identity; the chain follows the issuer's chain file.
constexpr const char* kScript = R"SH(
set -e
PASS="$1"
key() {
  if [ "$2" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key.pem"
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key.pem"
  fi
}
make() {
  name="$1"; kind="$2"; issuer="$3"; subj="$4"; days="$5"; ext="$6"
  key "$name" "$kind"
  printf '%b\n' "$ext" > "$name.ext"
  if [ "$issuer" = self ]; then
    openssl req -x509 -new -key "$name.key.pem" -subj "$subj" -days "$days" -sha256 \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$name.pem"
    cp "$name.pem" "$name.chain.pem"
  else
    openssl req -new -key "$name.key.pem" -subj "$subj" -out "$name.csr"
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key.pem" -set_serial "0x$(openssl rand -hex 8)" \
      -days "$days" -sha256 -extfile "$name.ext" -out "$name.pem"
    cat "$name.pem" "$issuer.chain.pem" > "$name.chain.pem"
  fi
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
  openssl pkey -in "$name.key.pem" -aes256 -passout "pass:$PASS" -out "$name.key.enc.pem"
  openssl pkey -in "$name.key.pem" -outform DER -out "$name.key.der"
  openssl pkcs8 -topk8 -in "$name.key.pem" -v2 aes256 -passout "pass:$PASS" -out "$name.key.p8"
  openssl pkcs8 -topk8 -in "$name.key.pem" -v2 aes256 -passout "pass:$PASS" -outform DER -out "$name.key.p8b"
  cat "$name.chain.pem" "$name.key.pem" > "$name.identity.pem"
  openssl crl2pkcs7 -nocrl -certfile "$name.chain.pem" -out "$name.p7"
  openssl crl2pkcs7 -nocrl -certfile "$name.chain.pem" -outform DER -out "$name.p7b"
  if [ "$issuer" = self ]; then
    openssl pkcs12 -export -in "$name.pem" -inkey "$name.key.pem" -passout "pass:$PASS" -out "$name.p12"
  else
    openssl pkcs12 -export -in "$name.pem" -inkey "$name.key.pem" -certfile "$issuer.chain.pem" \
      -passout "pass:$PASS" -out "$name.p12"
  fi
}
CAEXT='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign'
LOCAL='basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1'
make ca ec self "/CN=Zarn Test CA" 3650 "$CAEXT"
make untrustedCa ec self "/CN=Zarn Untrusted CA" 3650 "$CAEXT"
make server rsa ca "/CN=localhost" 3650 "$LOCAL"
make wildcard ec ca "/CN=*.b.c" 3650 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth'
make noCn ec ca "/O=Zarn Test/OU=No Common Name" 3650 "$LOCAL"
make expired ec ca "/CN=localhost" -1 "$LOCAL"
make otherHost ec ca "/CN=other.example" 3650 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.example'
make client ec ca "/CN=Zarn Test Client" 3650 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth'
make intermediate ec ca "/CN=Zarn Test Intermediate CA" 3650 "$CAEXT"
make viaIntermediate ec intermediate "/CN=localhost" 3650 "$LOCAL"
make untrusted ec untrustedCa "/CN=localhost" 3650 "$LOCAL"
)SH";

// Builds each path by appending a fixed suffix to dir/name, and these suffixes must match the
// names the script's make() writes. chainLength is given by the caller, not counted from the file:
// viaIntermediate passes 3 because its chain file is its own certificate followed by the
// intermediate's chain, which holds the intermediate and ca.
CertFiles filesOf(const std::string& dir, const std::string& name, int chainLength) {
    const std::string base = dir + "/" + name;
    CertFiles f;
    f.pem = base + ".pem";
    f.der = base + ".der";
    f.keyPem = base + ".key.pem";
    f.keyEncPem = base + ".key.enc.pem";
    f.keyDer = base + ".key.der";
    f.keyP8 = base + ".key.p8";
    f.keyP8b = base + ".key.p8b";
    f.chainPem = base + ".chain.pem";
    f.identityPem = base + ".identity.pem";
    f.p7 = base + ".p7";
    f.p7b = base + ".p7b";
    f.p12 = base + ".p12";
    f.chainLength = chainLength;
    return f;
}

// Reads the whole log and keeps only its last 2000 characters, where openssl's final error lines
// are. For example, a 5000-character log yields characters 3000 to 4999. A log that cannot be
// opened yields an empty tail.
std::string readTail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
public:
    // flock with LOCK_EX blocks until no other process holds the lock on this file. O_CLOEXEC
    // keeps the descriptor, and with it the lock, out of the shell that std::system starts later.
    // If the open or the lock fails, the descriptor is closed and fd_ is left at -1.
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    // -1 when the lock is not held.
    int fd_;
};

// A missing file yields an empty string, which make() reports as a missing password.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checks for the tool, then picks and creates the directory, then takes the lock. Next it either
// reuses finished material or runs the script, and only then fills in the paths. Every early
// return leaves ok false with the reason in error.
TestCerts make() {
    TestCerts certs;
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        certs.error = "the `openssl` command-line tool is needed to make the test certificates and was not "
                      "found (install the openssl package)";
        return certs;
    }
    std::ostringstream name;
    // The directory name carries the hash of the script text in hex, so material made by a
    // different script lands in a different directory and is never mixed with this script's
    // output.
    name << ZARN_BINARY_DIR "/tests/certs-" << std::hex << std::hash<std::string>{}(kScript);
    certs.dir = name.str();
    std::error_code ec;
    // The error_code overload does not throw, and an existing directory counts as success, so
    // every later process passes here.
    std::filesystem::create_directories(certs.dir, ec);
    if (ec) {
        certs.error = "cannot create " + certs.dir + " for the test certificates: " + ec.message();
        return certs;
    }
    // The lock lives until make() returns, covering both branches. A process that starts while
    // another runs the script blocks here and then finds ready.
    const FileLock lock(certs.dir + "/.lock");
    if (!lock.held()) {
        certs.error = "cannot lock " + certs.dir + "/.lock";
        return certs;
    }
    const std::string ready = certs.dir + "/ready";
    const std::string passwordFile = certs.dir + "/password";
    // ready is written last, so its presence means the script and the password file both finished.
    // A process that died mid-way leaves no ready, and the next one runs the script again in the
    // same directory.
    if (std::filesystem::exists(ready)) {
        certs.password = readFile(passwordFile);
    } else {
        std::random_device random;
        std::ostringstream pass;
        // The password travels inside single quotes on the shell command line, so it is built only
        // from letters and hex digits.
        pass << "zarnTestPass" << std::hex << random() << random();
        certs.password = pass.str();
        const std::string script = certs.dir + "/make.sh";
        const std::string log = certs.dir + "/make.log";
        {
            std::ofstream out(script);
            out << kScript;
        }
        // The cd is needed because the script writes bare relative file names. Both output streams
        // go to the log so that a failure can quote it.
        const std::string command =
            "cd '" + certs.dir + "' && sh ./make.sh '" + certs.password + "' > '" + log + "' 2>&1";
        // Because of set -e, the first failing openssl command ends the script with a nonzero
        // status.
        if (std::system(command.c_str()) != 0) {
            certs.error = "making the test certificates with openssl failed:\n" + readTail(log);
            return certs;
        }
        // The password file is written before ready, so any process that sees ready can read the
        // password.
        std::ofstream(passwordFile) << certs.password;
        std::ofstream(ready) << "made\n";  // last: the material is complete
    }
    // Reached when ready exists but the password file is missing or empty.
    if (certs.password.empty()) {
        certs.error = "the test certificates in " + certs.dir + " have no password file";
        return certs;
    }
    // Chain lengths follow the issuers: 1 for the self-signed roots, 2 for leaves of ca or
    // untrustedCa and for intermediate, and 3 for viaIntermediate.
    certs.ca = filesOf(certs.dir, "ca", 1);
    certs.untrustedCa = filesOf(certs.dir, "untrustedCa", 1);
    certs.server = filesOf(certs.dir, "server", 2);
    certs.wildcard = filesOf(certs.dir, "wildcard", 2);
    certs.noCn = filesOf(certs.dir, "noCn", 2);
    certs.expired = filesOf(certs.dir, "expired", 2);
    certs.otherHost = filesOf(certs.dir, "otherHost", 2);
    certs.client = filesOf(certs.dir, "client", 2);
    certs.intermediate = filesOf(certs.dir, "intermediate", 2);
    certs.viaIntermediate = filesOf(certs.dir, "viaIntermediate", 3);
    certs.untrusted = filesOf(certs.dir, "untrusted", 2);
    certs.ok = true;
    return certs;
}

}  // namespace

// call_once runs make() once per process, even with concurrent callers, and a failed attempt is
// not retried. Every call after a failure adds a non-fatal failure, so each test that asks is
// marked failed with the reason.
const TestCerts& TestCerts::get() {
    static std::once_flag once;
    static TestCerts certs;
    std::call_once(once, [] { certs = make(); });
    if (!certs.ok) ADD_FAILURE() << "test certificates unavailable: " << certs.error;
    return certs;
}

}  // namespace zarntest
