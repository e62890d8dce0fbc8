// Throw-away certificates for the simulator's TLS tests, made with the openssl command into a
// temporary directory: a CA, a server certificate for localhost and 127.0.0.1, a client
// certificate from that CA, and a client certificate from a second, untrusted CA. EC P-256 keys
// keep the generation fast. A missing openssl command is a test failure with a clear message.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zarnsim::simtest {

class TestPki {
public:
    // Builds everything; on failure ok() is false and error() says which command failed.
    TestPki() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarnsim-pki-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            error_ = "cannot make a temporary directory";
            return;
        }
        dir_ = tmpl;
        ok_ = make();
    }
    ~TestPki() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string caCert() const { return path("ca.pem"); }
    std::string serverCert() const { return path("server.pem"); }
    std::string serverKey() const { return path("server.key"); }
    std::string clientCert() const { return path("client.pem"); }
    std::string clientKey() const { return path("client.key"); }
    std::string foreignClientCert() const { return path("foreign-client.pem"); }
    std::string foreignClientKey() const { return path("foreign-client.key"); }

    // Runs a program found on PATH with standard output and error to `log` (in the directory).
    // Returns its exit status, 127 when it cannot be started.
    int run(std::vector<std::string> args, const std::string& log = "openssl.log") const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string logPath = path(log);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return 127;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return 127;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        std::string line;
        for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
        const int status = run(args);
        if (status == 127) {
            error_ = "the openssl command is needed to make the test certificates and could not be run";
            return false;
        }
        if (status != 0) {
            std::ifstream in(path("openssl.log"));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            error_ = "'" + line + "' failed with status " + std::to_string(status) + ":\n" + text;
            return false;
        }
        return true;
    }
    bool writeFile(const std::string& name, const std::string& text) {
        std::ofstream out(path(name));
        out << text;
        return static_cast<bool>(out);
    }
    bool makeCa(const std::string& stem, const std::string& cn) {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", path(stem + ".key"), "-out", path(stem + ".pem"), "-days", "2", "-subj",
                        "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"});
    }
    bool makeLeaf(const std::string& stem, const std::string& ca, const std::string& cn, const std::string& ext,
                  const std::string& serial) {
        return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", path(stem + ".key"), "-out", path(stem + ".csr"), "-subj", "/CN=" + cn}) &&
               openssl({"x509", "-req", "-in", path(stem + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
                        path(ca + ".key"), "-set_serial", serial, "-days", "2", "-out", path(stem + ".pem"),
                        "-extfile", path(ext)});
    }
    bool make() {
        return writeFile("server.ext",
                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                         "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
               writeFile("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n") &&
               makeCa("ca", "zarnsim test CA") && makeCa("foreign-ca", "zarnsim foreign CA") &&
               makeLeaf("server", "ca", "localhost", "server.ext", "1001") &&
               makeLeaf("client", "ca", "monitor client", "client.ext", "1002") &&
               makeLeaf("foreign-client", "foreign-ca", "stranger", "client.ext", "1003");
    }

    std::filesystem::path dir_;
    bool ok_ = false;
    std::string error_;
};

// One set of certificates per test program, made on first use and removed at exit.
inline const TestPki& testPki() {
    static const TestPki instance;
    return instance;
}

}  // namespace zarnsim::simtest
