// The client TLS path against an independent peer: `openssl s_server` started by the test on a
// free port of 127.0.0.1 (it reports the port it took), answering each line reversed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cssl.hpp"
#include "ossl.hpp"
#include "test_certs.hpp"
#include "timeouts.hpp"
#include "tls_fixture.hpp"
#include "tls_io.hpp"

extern char** environ;

namespace {

using zarntest::TestCerts;
using zarntest::TraceCapture;

// One `openssl s_server` for one connection; stopped and reaped when the object goes.
class SServer {
  public:
    explicit SServer(std::vector<std::string> extra) {
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // If the pipe cannot be made, the object keeps `pid_` -1, `output_` -1 and `port_` 0, and
        // the destructor has nothing to do.
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, stdout goes to the pipe and the unused read end is closed. Stdin reads
        // from /dev/null and stderr is discarded, so `text_` holds only what the server prints on
        // stdout.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (pid_ > 0) port_ = readPort();
    }
    // The constructor's argv pointers come from `a.data()` and point into `args`, so `args` must
    // stay alive and unchanged until `posix_spawnp` returns. Port 0 asks the kernel for a free
    // port, `-naccept 1` makes the server stop after one connection, and `-rev` answers each line
    // reversed. Any failure leaves `port_` at 0, which the test treats as "did not start".
    ~SServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    int port() const { return port_; }
    // Everything read from the server's stdout so far, shown in the failure message when no port
    // was found.
    const std::string& banner() const { return text_; }

  private:
    // "ACCEPT 127.0.0.1:<port>" says that it listens; bounded wait for it.
    int readPort() {
        const auto deadline = std::chrono::steady_clock::now() + zarntest::scaled(std::chrono::milliseconds(10000));
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t at = text_.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text_.find('\n', at) != std::string::npos)
                return std::atoi(text_.c_str() + at + 17);
            pollfd p{output_, POLLIN, 0};
            // Waiting in 100 ms slices lets the loop re-check the deadline. A poll error gives
            // port 0.
            if (::poll(&p, 1, 100) < 0) return 0;
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[256];
            const ssize_t n = ::read(output_, buf, sizeof buf);
            // EOF or a read error means the server closed stdout without reporting a port, which
            // gives 0.
            if (n <= 0) return 0;
            text_.append(buf, static_cast<size_t>(n));
        }
        return 0;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::string text_;
};


// A row holds the server and client settings and what to expect: `host` is the name the client
// checks, `handshake` is the status expected from the first write, and `echoes` says whether the
// reversed line should come back.
struct SServerRow {
    const char* name;
    bool requireClientCert;
    bool giveClientCert;
    const char* host;
    zarn_status handshake;
    bool echoes;
};

std::ostream& operator<<(std::ostream& os, const SServerRow& r) {
    return os << r.name;
}

// With a client certificate required but missing, the first write still succeeds and the refusal
// only shows up on the following read. A wrong host name is refused already on the first write.
const SServerRow kRows[] = {
    {"TrustedServerEchoes", false, false, "localhost", ZARN_OK, true},
    {"ClientCertificateRequiredAndGiven", true, true, "localhost", ZARN_OK, true},
    {"ClientCertificateRequiredAndMissing", true, false, "localhost", ZARN_OK, false},
    {"WrongHostRefused", false, false, "other.example", ZARN_INVALID_IO_SOURCE, false},
};

class SServerTest : public zarntest::TlsParamsFixture, public testing::WithParamInterface<SServerRow> {};

TEST_P(SServerTest, AgainstOpenSSLServer) {
    const SServerRow& row = GetParam();
    const TestCerts& certs = TestCerts::get();
    ASSERT_TRUE(certs.ok);
    std::vector<std::string> extra = {"-cert", certs.server.pem, "-key", certs.server.keyPem};
    // `-Verify 1` makes s_server require a client certificate, which it checks against the test
    // CA.
    if (row.requireClientCert) extra.insert(extra.end(), {"-Verify", "1", "-CAfile", certs.ca.pem});
    SServer server(extra);
    ASSERT_GT(server.port(), 0) << "openssl s_server did not start: " << server.banner();

    // The client trusts the CA that signed the server's certificate.
    ASSERT_ZARN_OK(zarnSSLParams_AddTrustedCertFile(params_, certs.ca.pem.c_str(), 0));
    if (row.giveClientCert) {
        ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, certs.client.p12.c_str(), 0));
    }
    TraceCapture capture;
    zarntest::TlsTraceOn on;
    const int fd = zarntest::connectTo(server.port());
    ASSERT_GE(fd, 0);
    // The guard closes the socket on every exit, including failed ASSERTs. It is declared before
    // the SSL guards, so it is destroyed after them and the socket outlives the SSL objects.
    std::unique_ptr<const int, void (*)(const int*)> closeFd(&fd, [](const int* f) { ::close(*f); });
    qen::SSLData* ssl = nullptr;
    qen::SSLConnData* conn = nullptr;
    ASSERT_ZARN_OK(qen::_zarnSSL_InitClientLink(&ssl, row.host, &conn, record(), certs.password.c_str()));
    std::unique_ptr<qen::SSLData, void (*)(qen::SSLData*)> sslGuard(ssl, qen::_zarnSSLData_Destroy);
    std::unique_ptr<qen::SSLConnData, void (*)(qen::SSLConnData*)> connGuard(conn, qen::_zarnSSLConnData_Destroy);
    ASSERT_ZARN_OK(qen::_zarnSSL_SetupSocketSSL(ssl, fd));

    // The first write runs the handshake, as the link's hello does.
    const std::string line = "zarn says hello\n";
    zarn_int sent = 0;
    const zarn_status ws = zarntest::writeWaiting(ssl, fd, line.data(), static_cast<zarn_int>(line.size()), &sent);
    if (row.handshake != ZARN_OK) {
        EXPECT_EQ(ws, ZARN_INVALID_IO_SOURCE);
        EXPECT_NE(capture.text().find("host=[other.example], expected name=[(null)], certificate name=[localhost]"),
                  std::string::npos)
            << capture.text();
    } else {
        ASSERT_ZARN_OK(ws);
        EXPECT_EQ(sent, static_cast<zarn_int>(line.size()));
        std::string answer;
        // The starting status is neither OK nor the expected failure. The loop reads at most 100
        // times, stops once a newline has arrived, and stops at the first status that is not OK.
        zarn_status rs = ZARN_NOT_PERMITTED;
        for (int i = 0; i < 100 && answer.find('\n') == std::string::npos; ++i) {
            char buf[256];
            zarn_int got = 0;
            rs = zarntest::readWaiting(ssl, fd, buf, sizeof buf, &got);
            if (rs != ZARN_OK) break;
            answer.append(buf, static_cast<size_t>(got));
        }
        if (row.echoes) {
            EXPECT_EQ(answer, "olleh syas nraz\n");
        } else {
            EXPECT_EQ(rs, ZARN_INVALID_IO_SOURCE);
            EXPECT_EQ(answer, "");
        }
    }
    // In every row, the identity password must not show up in the trace.
    EXPECT_EQ(capture.text().find(certs.password), std::string::npos);
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Rows, SServerTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<SServerRow>& info) { return std::string(info.param.name); });

}  // namespace
