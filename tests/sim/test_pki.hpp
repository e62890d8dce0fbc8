// The simulator TLS tests' names for the shared throw-away certificates (test_certs.hpp): a CA,
// a server certificate for localhost and 127.0.0.1, a client certificate from that CA, and a
// client certificate from a CA nothing trusts. A missing openssl command is a test failure with
// a clear message.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_certs.hpp"

extern char** environ;

namespace zarnsim::simtest {

class TestPki {
public:
    bool ok() const { return certs().ok; }
    const std::string& error() const { return certs().error; }
    // A file name in the certificates' directory (which need not exist).
    std::string path(const std::string& name) const { return certs().dir + "/" + name; }
    std::string caCert() const { return certs().ca.pem; }
    std::string serverCert() const { return certs().server.chainPem; }
    std::string serverKey() const { return certs().server.keyPem; }
    std::string clientCert() const { return certs().client.pem; }
    std::string clientKey() const { return certs().client.keyPem; }
    std::string foreignClientCert() const { return certs().untrusted.pem; }
    std::string foreignClientKey() const { return certs().untrusted.keyPem; }

    // Runs a program found on PATH with standard output and error to `log` (in the directory).
    // Returns its exit status, 127 when it cannot be started.
    int run(std::vector<std::string> args, const std::string& log) const {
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
    static const zarntest::TestCerts& certs() { return zarntest::TestCerts::get(); }
};

inline const TestPki& testPki() {
    static const TestPki instance;
    return instance;
}

}  // namespace zarnsim::simtest
