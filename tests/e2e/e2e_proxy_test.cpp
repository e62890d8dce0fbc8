// TLS connections through a real HTTP proxy: tinyproxy, started per test on a free loopback port
// with a generated configuration, tunnels the library's connections to zarnsim serving TLS. The
// client is this process, through the public factory API with the proxy settings; it subscribes
// and must receive an event the simulator publishes. The proxy password must never show in
// anything the library writes (its traces are all switched on and both output streams captured).
// A machine without tinyproxy fails these tests with the reason: scripts/deps.sh installs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.hpp"
#include "test_certs.hpp"
#include "zarn/zarn.h"

namespace e2e {
namespace {

using zarntest::TestCerts;

constexpr const char* kProxyUser = "tunneller";
// Long and odd enough that it cannot appear in any output by chance.
constexpr const char* kProxyPassword = "Pr0xy-pa55-7f3c9e1d";

// The tinyproxy program, or "" when the machine has none.
std::string tinyproxyPath() {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
        const std::string path = std::string(dir) + "/tinyproxy";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// A loopback port that nothing listens on right now.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// One tinyproxy in the foreground on 127.0.0.1, allowing CONNECT to one port only, with Basic
// authentication when a user is given. Killed when the owner goes away.
class Tinyproxy {
  public:
    // False with *why set when it could not be started.
    bool start(const std::string& dir, int connectPort, const std::string& user, const std::string& password,
               std::string* why) {
        const std::string path = tinyproxyPath();
        if (path.empty()) {
            *why = "tinyproxy is not installed (scripts/deps.sh installs it: apt-get install tinyproxy)";
            return false;
        }
        // A port taken between the probe and tinyproxy's bind shows as a start that never reports
        // its main loop: try another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = freeLoopbackPort();
            const std::string conf = dir + "/tinyproxy.conf";
            std::ofstream out(conf, std::ios::trunc);
            out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 16\n"
                << "LogLevel Info\nConnectPort " << connectPort << "\n";
            if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
            out.close();
            if (!out) {
                *why = "cannot write " + conf;
                return false;
            }
            child_ = std::make_unique<Child>();
            if (!child_->start(path, {"-d", "-c", conf}, Child::Input::kNull, true)) {
                *why = "cannot start " + path;
                return false;
            }
            const auto ready = [this] {
                return child_->out().find("Accepting connections") != std::string::npos ||
                       child_->err().find("Accepting connections") != std::string::npos;
            };
            if (child_->readUntil(ready, waitBound())) return true;
            *why = "tinyproxy did not start: " + child_->out() + child_->err();
            child_->stop();
        }
        return false;
    }
    int port() const { return port_; }

  private:
    std::unique_ptr<Child> child_;
    int port_ = -1;
};

// Standard output and error of this process go to files while it lives, so that everything the
// library prints can be searched.
class CapturedOutput {
  public:
    explicit CapturedOutput(const std::string& dir) {
        std::fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            paths_[i] = dir + (i == 0 ? "/stdout.txt" : "/stderr.txt");
            const int fd = open(paths_[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            saved_[i] = dup(kFds[i]);
            if (fd >= 0) {
                dup2(fd, kFds[i]);
                close(fd);
            }
        }
    }
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Puts the streams back and gives what was written to both.
    std::string finish() {
        restore();
        std::string text;
        for (const std::string& path : paths_) {
            std::ifstream in(path);
            std::stringstream s;
            s << in.rdbuf();
            text += s.str();
        }
        return text;
    }

  private:
    void restore() {
        std::fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            dup2(saved_[i], kFds[i]);
            close(saved_[i]);
            saved_[i] = -1;
        }
    }
    static constexpr int kFds[2] = {STDOUT_FILENO, STDERR_FILENO};
    std::string paths_[2];
    int saved_[2] = {-1, -1};
};

// What the listener saw, for the test thread to wait on.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> topics;
};

// Thread: the session's dispatcher.
void onMessage(zarnMsgConsumer, zarnMsg msg, void* closure) {
    auto* received = static_cast<Received*>(closure);
    zarnDestination destination = 0;
    char name[256] = "?";
    if (zarnMsg_GetDestination(msg, &destination) == ZARN_OK && destination != 0) {
        zarnDestination_GetName(destination, name, static_cast<zarn_int>(sizeof name));
    }
    zarnMsg_Destroy(msg);
    std::scoped_lock guard(received->lock);
    received->topics.emplace_back(name);
    received->changed.notify_all();
}

std::string lastErrorText() {
    const char* text = nullptr;
    zarnErrorContext_GetLastErrorString(0, &text);
    return text != nullptr ? text : "";
}

struct ProxyRow {
    const char* name;
    const char* proxyUser;   // BasicAuth of the proxy; null: none
    const char* clientUser;  // the factory's proxy user; null: none set
    const char* clientPassword;
    bool allowSimulatorPort;  // ConnectPort names the simulator's port (else another one)
    zarn_status expected;
    const char* text;  // the public error text's tail on failure
    friend void PrintTo(const ProxyRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyTunnelTest : public ::testing::TestWithParam<ProxyRow> {
  protected:
    static void SetUpTestSuite() {
        // Every trace the library has, read when the library starts and when a TLS link connects.
        setenv("ZARN_CCLIENT_TRACE_INOUT", "1", 1);
        setenv("ZARN_SSL_TRACE", "1", 1);
        setenv("ZARN_SSL_DEBUG_TRACE", "1", 1);
    }
    void SetUp() override {
        char dirTemplate[] = "/tmp/zarn_proxy_XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        zarnErrorContext_Create(&errors_);
    }
    void TearDown() override {
        if (connection_ != 0) zarnConnection_Close(connection_);
        if (topic_ != 0) zarnTopic_Destroy(topic_);
        if (factory_ != 0) zarnConnectionFactory_Destroy(factory_);
        if (params_ != 0) zarnSSLParams_Destroy(params_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // Creates the connection through the proxy; the status of the creation.
    zarn_status connectThroughProxy(const ProxyRow& row, int proxyPort) {
        factory_ = zarnConnectionFactory_Create();
        params_ = zarnSSLParams_Create();
        EXPECT_EQ(zarnSSLParams_AddTrustedCertFile(params_, TestCerts::get().ca.pem.c_str(), 0), ZARN_OK);
        EXPECT_EQ(zarnConnectionFactory_SetServerURL(factory_, sim_.tlsUrl().c_str()), ZARN_OK);
        EXPECT_EQ(zarnConnectionFactory_SetSSLParams(factory_, params_), ZARN_OK);
        EXPECT_EQ(zarnConnectionFactory_SetSSLProxy(factory_, "127.0.0.1", proxyPort), ZARN_OK);
        if (row.clientUser != nullptr) {
            EXPECT_EQ(zarnConnectionFactory_SetSSLProxyAuth(factory_, row.clientUser, row.clientPassword),
                      ZARN_OK);
        }
        return zarnConnectionFactory_CreateConnection(factory_, &connection_, "admin", "secret");
    }

    // Subscribes, has the simulator publish one event and waits for it: the topics received,
    // or what failed on the way. Reports instead of asserting, since it runs while this
    // process's output is captured.
    std::string receiveOneEvent(Received* received) {
        zarnSession session = 0;
        zarnMsgConsumer consumer = 0;
        if (zarnConnection_CreateSession(connection_, &session, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE) != ZARN_OK ||
            zarnTopic_Create(&topic_, "$sys.monitor.x") != ZARN_OK ||
            zarnSession_CreateConsumer(session, &consumer, topic_, nullptr, ZARN_FALSE) != ZARN_OK ||
            zarnMsgConsumer_SetMsgListener(consumer, onMessage, received) != ZARN_OK ||
            zarnConnection_Start(connection_) != ZARN_OK) {
            return "subscribing failed: " + lastErrorText();
        }
        if (sim_.reply("wait consumers 1 " + Simulator::waitMs()) != "ok wait consumers")
            return "no consumer";
        if (sim_.reply("publish $sys.monitor.x") != "ok publish 1") return "not published";
        std::unique_lock lock(received->lock);
        if (!received->changed.wait_for(lock, waitBound(), [&] { return !received->topics.empty(); })) {
            return "no event came through the tunnel";
        }
        std::string topics;
        for (const std::string& t : received->topics) topics += t + ";";
        return topics;
    }

    std::string dir_;
    Simulator sim_;
    zarnErrorContext errors_ = 0;
    zarnConnectionFactory factory_ = 0;
    zarnSSLParams params_ = 0;
    zarnConnection connection_ = 0;
    zarnTopic topic_ = 0;
};

// Bugs caught: no tunnel asked for (the TLS hello goes to the proxy), credentials missing,
// misencoded or sent when not set, a refusal taken for a tunnel or given the wrong status or
// text, the tunnel's first TLS bytes lost, the password printed by any trace.
TEST_P(ProxyTunnelTest, ConnectsThroughTinyproxy) {
    const ProxyRow& row = GetParam();
    const TestCerts& certs = TestCerts::get();
    ASSERT_TRUE(certs.ok) << certs.error;
    ASSERT_TRUE(sim_.start({"--tls-cert", certs.server.chainPem, "--tls-key", certs.server.keyPem}))
        << "zarnsim did not start with TLS";
    Tinyproxy proxy;
    std::string why;
    const int allowed = row.allowSimulatorPort ? sim_.port() : (sim_.port() == 443 ? 444 : 443);
    ASSERT_TRUE(
        proxy.start(dir_, allowed, row.proxyUser != nullptr ? row.proxyUser : "", kProxyPassword, &why))
        << why;

    Received received;
    std::string printed;
    zarn_status s = ZARN_OK;
    std::string text;
    std::string delivered;
    {
        CapturedOutput captured(dir_);
        zarnSSL_SetTrace(ZARN_TRUE);
        s = connectThroughProxy(row, proxy.port());
        text = lastErrorText();
        if (s == ZARN_OK) delivered = receiveOneEvent(&received);
        if (connection_ != 0) zarnConnection_Close(std::exchange(connection_, 0));
        zarnSSL_SetTrace(ZARN_FALSE);
        printed = captured.finish();
    }
    EXPECT_EQ(s, row.expected) << zarnStatus_GetText(s) << ": " << text << "\n" << printed;
    if (row.expected == ZARN_OK) {
        EXPECT_EQ(delivered, "$sys.monitor.x;") << printed;
        // The search below looked at real trace output, the TLS session's included.
        EXPECT_NE(printed.find("Peer certificate"), std::string::npos) << printed;
    } else {
        // The connection reports a failed attempt on its only URL with the status's text; the
        // tunnel's own text ("Proxy response code %d") is the link tests' business.
        EXPECT_TRUE(text.size() >= std::strlen(row.text) &&
                    text.compare(text.size() - std::strlen(row.text), std::string::npos, row.text) == 0)
            << text;
    }
    EXPECT_EQ(printed.find(kProxyPassword), std::string::npos) << "the proxy password was printed";
    EXPECT_EQ(lastErrorText().find(kProxyPassword), std::string::npos);
    if (row.expected == ZARN_OK) {
        EXPECT_EQ(sim_.command("requests _INIT_CONNECTION_").size(), 2u) << "one login through the tunnel";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTunnelTest,
    ::testing::Values(ProxyRow{"NoAuthentication", nullptr, nullptr, nullptr, true, ZARN_OK, ""},
                      ProxyRow{"BasicAuthentication", kProxyUser, kProxyUser, kProxyPassword, true, ZARN_OK,
                               ""},
                      // Credentials missing: the proxy asks for them (407).
                      ProxyRow{"NoCredentials", kProxyUser, nullptr, nullptr, true, ZARN_INVALID_PROXY_USER,
                               "Proxy authentication required"},
                      // tinyproxy refuses credentials it does not know with 401: still the proxy user.
                      ProxyRow{"WrongPassword", kProxyUser, kProxyUser, "not-the-password", true,
                               ZARN_INVALID_PROXY_USER, "Proxy authentication required"},
                      ProxyRow{"WrongUser", kProxyUser, "intruder", kProxyPassword, true,
                               ZARN_INVALID_PROXY_USER, "Proxy authentication required"},
                      // CONNECT to a port the proxy does not allow: 403.
                      ProxyRow{"PortNotAllowed", nullptr, nullptr, nullptr, false, ZARN_SERVER_NOT_CONNECTED,
                               "Server not connected"}),
    [](const ::testing::TestParamInfo<ProxyRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
