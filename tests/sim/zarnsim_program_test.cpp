// The zarnsim program as end-to-end tests start it: "--port 0", the port read from the first
// line, control commands on standard input answered on standard output, "quit" ending it. Also
// two instances as a fault-tolerant pair, one of them killed and restarted on its port.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_client.hpp"
#include "test_pki.hpp"
#include "zarn/dest.h"
#include "zarn/msg.h"

// Declared here because posix_spawn takes the environment as an argument; passing it gives the
// child the test's own environment.
extern char** environ;

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

// One zarnsim process with pipes on its standard input and output.
class Program {
public:
    // Spawns the zarnsim binary from the build tree, with its path put in front of the given
    // arguments as argv[0]. The child's standard input and output are wired to two pipes, and the
    // parent keeps the other ends as toChild_ and fromChild_.
    explicit Program(std::vector<std::string> args) {
        int in[2];
        int out[2];
        // If either pipe fails, the constructor returns with pid_ still -1, so running() reports
        // false.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child drops its copy of the write end of its own input. Without this, closing
        // toChild_ in the parent would never give the child end of input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = ZARN_BINARY_DIR "/testserver/zarnsim";
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        // Pointers into args, which lives until posix_spawn returns. data() gives a non-const
        // char* as argv needs.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn reports failure through its return value, so a nonzero result marks the
        // program as not running.
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // The parent must close its copy of the child's stdout write end. Otherwise read() on
        // fromChild_ would never return 0 when the child exits, and waitExit would only end by
        // time-out.
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Closes the child's input first. A child not yet reaped by killHard or waitExit is then
    // killed and waited for, so no zombie is left behind.
    ~Program() {
        if (toChild_ >= 0) close(toChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0) close(fromChild_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() const { return pid_ > 0; }
    // Sends SIGTERM only and does not wait; waitExit does the reaping.
    void terminate() { kill(pid_, SIGTERM); }
    // Dies at once, leaving whatever it had open to the kernel.
    void killHard() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // The next line of standard output without its newline; "" on end of output or time-out.
    std::string line() {
        for (;;) {
            const std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kWait.count())) <= 0) return "";
            char buf[512];
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            // A read of 0 means the child closed its standard output, usually because it exited.
            if (n <= 0) return "";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Returns only the first reply line. Replies that span several lines, such as the one for
    // "requests", need further line() calls.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        // If the write is short or fails, nothing is read and "" is returned.
        if (write(toChild_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
        return line();
    }
    // Exit status after end of output (the process closes it as it ends).
    int waitExit() {
        while (!line().empty()) {
        }
        int status = 0;
        // Gives -1 if waitpid fails, for instance when the child was already reaped.
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // -1 when spawning failed. running() tests only this value, not whether the process is still
    // alive.
    pid_t pid_ = -1;
    bool reaped_ = false;
    int toChild_ = -1;
    int fromChild_ = -1;
    // Output already read but not yet returned as a line.
    std::string pending_;
};

int portOf(const std::string& firstLine) {
    static const std::regex kFirst(R"(zarnsim listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    return std::regex_match(firstLine, m, kFirst) ? std::stoi(m[1]) : -1;
}

// With "--port 0" each instance binds a port of its own and prints it. b, started with "--user
// ops:pw", accepts only that user.
TEST(ZarnsimProgramTest, TwoInstancesPrintTheirOwnPortsAndServeClients) {
    Program a({"--port", "0", "--quiet", "--name", "alpha"});
    Program b({"--port", "0", "--quiet", "--user", "ops:pw"});
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    const int portA = portOf(a.line());
    const int portB = portOf(b.line());
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    EXPECT_NE(portA, portB);

    RawClient ca(portA);
    // Each client must get 12 bytes back from the opening exchange before it logs in.
    ASSERT_EQ(ca.open().size(), 12u);
    EXPECT_EQ(ca.login("admin").type, int(MsgType::kResponseOk));
    RawClient cb(portB);
    ASSERT_EQ(cb.open().size(), 12u);
    EXPECT_EQ(cb.login("admin").type, int(MsgType::kResponseErr));  // only ops may log in there
    RawClient cb2(portB);
    ASSERT_EQ(cb2.open().size(), 12u);
    EXPECT_EQ(cb2.login("ops", std::string("pw")).type, int(MsgType::kResponseOk));

    EXPECT_EQ(a.command("wait clients 1 10000"), "ok wait clients");
    EXPECT_EQ(a.command("status"), "ok status clients=1 consumers=0 published=1 delivered=0");
    EXPECT_EQ(a.command("requests _INIT_CONNECTION_"),
              "request 1 _INIT_CONNECTION_ rid=1 user:string=\"admin\" host:string=\"testhost\" ctype:int=2");
    EXPECT_EQ(a.line(), "ok requests 1");
    EXPECT_EQ(a.command("quit"), "ok quit");
    EXPECT_EQ(a.waitExit(), 0);
    // After "quit", the program closes the client connection and exits with 0.
    EXPECT_TRUE(ca.closedByPeer());

    // rfind at position 0 is a prefix test, so the rest of b's status line is not checked.
    EXPECT_EQ(b.command("status").rfind("ok status clients=1", 0), 0u);
    b.terminate();
    EXPECT_EQ(b.waitExit(), 0);
}

// "zarnsim ft port N role R": the ft port, or -1 when the line is not of that shape or role.
int ftPortOf(const std::string& secondLine, const std::string& role) {
    static const std::regex kSecond(R"(zarnsim ft port (\d+) role (active|standby))");
    std::smatch m;
    return std::regex_match(secondLine, m, kSecond) && m[2] == role ? std::stoi(m[1]) : -1;
}

TEST(ZarnsimProgramTest, PairSurvivesAKilledActiveAndItsRestartJoinsAsStandby) {
    // With "--ft-port 0" and no peer, a starts active and prints its fault-tolerance port on its
    // second line.
    Program a({"--port", "0", "--ft-port", "0", "--quiet"});
    ASSERT_TRUE(a.running());
    const int portA = portOf(a.line());
    const int ftA = ftPortOf(a.line(), "active");
    ASSERT_GT(portA, 0);
    ASSERT_GT(ftA, 0);
    // "--ft-peer" dials a's fault-tolerance port, which makes b the standby.
    Program b({"--port", "0", "--ft-peer", std::to_string(ftA), "--quiet"});
    ASSERT_TRUE(b.running());
    const int portB = portOf(b.line());
    const int ftB = ftPortOf(b.line(), "standby");
    ASSERT_GT(portB, 0);
    ASSERT_GT(ftB, 0);
    EXPECT_EQ(a.command("role"), "ok role=active peer=connected");
    EXPECT_EQ(b.command("role"), "ok role=standby peer=connected");

    std::int64_t conid = 0;
    {
        RawClient c(portA);
        ASSERT_EQ(c.open().size(), 12u);
        const Request r = c.login("admin");
        ASSERT_EQ(r.type, int(MsgType::kResponseOk));
        conid = findField(r.fields, "conid")->integer;
        c.consumer(findField(c.call(MsgType::kInitSession, {}).fields, "sessid")->integer, "orders.>");
        c.startConnection();
        a.killHard();
    }
    // b must take over the active role once its peer is gone.
    EXPECT_EQ(b.command("wait-role active"), "ok wait-role active");
    RawClient resumed(portB);
    ASSERT_EQ(resumed.open().size(), 12u);
    // Logging in with the old conid and cstarted resumes the connection, and the reply must carry
    // that same conid back.
    const Request r =
        resumed.login("admin", std::nullopt, {{"conid", Value::int64(conid)}, {"cstarted", Value::boolean(true)}});
    ASSERT_EQ(r.type, int(MsgType::kResponseOk));
    EXPECT_EQ(findField(r.fields, "conid")->integer, conid);
    EXPECT_EQ(b.command("publish orders.x"), "ok publish 1");
    // A delivery sequence above 1 shows that b did not restart numbering for the resumed
    // connection.
    EXPECT_GT(parseDelivery(resumed.frame()).sequence, 1) << "continued above what A may have used";

    // Back on its old client port at once, dialling B: standby and in step.
    Program again({"--port", std::to_string(portA), "--ft-peer", std::to_string(ftB), "--quiet"});
    ASSERT_TRUE(again.running());
    EXPECT_EQ(portOf(again.line()), portA);
    EXPECT_GT(ftPortOf(again.line(), "standby"), 0);
    EXPECT_EQ(again.command("role"), "ok role=standby peer=connected");
    EXPECT_EQ(b.command("role"), "ok role=active peer=connected");
    // b waits until its peer is in step before handing over. After the failover the restarted
    // instance becomes active, and b drops the resumed client.
    EXPECT_EQ(b.command("wait-peer"), "ok wait-peer");
    EXPECT_EQ(b.command("failover"), "ok failover");
    EXPECT_EQ(again.command("wait-role active"), "ok wait-role active");
    EXPECT_TRUE(resumed.closedByPeer());
}

TEST(ZarnsimProgramTest, DemoStreamReachesASubscriber) {
    Program p({"--port", "0", "--quiet", "--demo", "500", "--name", "demo1"});
    ASSERT_TRUE(p.running());
    const int port = portOf(p.line());
    ASSERT_GT(port, 0);
    RawClient c(port);
    ASSERT_EQ(c.open().size(), 12u);
    c.consumer(c.session(), "$sys.monitor.>");
    c.startConnection();
    std::set<std::string> topics;
    std::set<int> types;
    // The first 36 deliveries must come in order from 1, each with sections that parse and with
    // server property "demo1".
    for (std::int64_t seq = 1; seq <= 36; ++seq) {
        const Bytes f = c.frame();
        const Delivery d = parseDelivery(f);
        ASSERT_TRUE(d.sectionsOk) << seq;
        ASSERT_EQ(d.sequence, seq);
        types.insert(d.type);
        zarnMsg m = nullptr;
        ASSERT_EQ(zarnMsg_CreateFromBytes(&m, f.data()), ZARN_OK);
        const char* server = nullptr;
        EXPECT_EQ(zarnMsg_GetStringProperty(m, "server", &server), ZARN_OK);
        EXPECT_STREQ(server, "demo1");
        zarnDestination dest = 0;
        // The buffer starts empty, so a message without a destination adds "" to topics.
        char name[300] = "";
        if (zarnMsg_GetDestination(m, &dest) == ZARN_OK) zarnDestination_GetName(dest, name, sizeof name);
        topics.insert(name);
        zarnMsg_Destroy(m);
    }
    EXPECT_GE(topics.size(), 10u);
    EXPECT_EQ(types, (std::set<int>{int(MsgType::kMapMsg), int(MsgType::kDataMsg)}));

    // Paused, the stream publishes nothing more: what is read up to a marker published after the
    // pause is all that was published before it; going on, the stream comes back.
    const auto published = [&p] {
        static const std::regex kPublished(R"(published=(\d+))");
        std::smatch m;
        const std::string status = p.command("status");
        return std::regex_search(status, m, kPublished) ? std::stoll(m[1]) : -1;
    };
    ASSERT_EQ(p.command("demo pause"), "ok demo");
    // A marker is published after the pause. Frames read up to it may include demo messages sent
    // before the pause, but nothing published after it.
    const long long atPause = published();
    ASSERT_EQ(p.command("publish $sys.monitor.marker"), "ok publish 1");
    const auto topicOf = [](const Bytes& f) {
        zarnMsg m = nullptr;
        char name[300] = "";
        zarnDestination dest = 0;
        if (zarnMsg_CreateFromBytes(&m, f.data()) != ZARN_OK) return std::string("?");
        if (zarnMsg_GetDestination(m, &dest) == ZARN_OK) zarnDestination_GetName(dest, name, sizeof name);
        zarnMsg_Destroy(m);
        return std::string(name);
    };
    // Sequence numbering continues from the 36 frames read above, each frame one higher.
    std::int64_t seq = 36;
    for (;;) {
        const Bytes f = c.frame();
        ASSERT_EQ(parseDelivery(f).sequence, ++seq);
        if (topicOf(f) == "$sys.monitor.marker") break;
    }
    // Only the marker was published while paused.
    EXPECT_EQ(published(), atPause + 1);
    ASSERT_EQ(p.command("demo go"), "ok demo");
    const Bytes next = c.frame();
    // After "demo go" the stream resumes with the next sequence number and a topic other than the
    // marker.
    EXPECT_EQ(parseDelivery(next).sequence, seq + 1);
    EXPECT_NE(topicOf(next), "$sys.monitor.marker");
    p.terminate();
    EXPECT_EQ(p.waitExit(), 0);
}

TEST(ZarnsimProgramTest, RejectsBadOptions) {
    // The rows use file paths from the test PKI, so it must be ready first.
    ASSERT_TRUE(testPki().ok()) << testPki().error();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;  // 2: usage error; 1: the server could not start
    };
    const Row rows[] = {
        {"PortOutOfRange", {"--port", "70000"}, 2},
        {"FtPortOutOfRange", {"--port", "0", "--ft-port", "70000"}, 2},
        {"FtPeerZero", {"--port", "0", "--ft-peer", "0"}, 2},
        {"FtPeerNotANumber", {"--port", "0", "--ft-peer", "b"}, 2},
        {"KeyWithoutCertificate", {"--port", "0", "--tls-key", testPki().serverKey()}, 2},
        {"CertificateWithoutKey", {"--port", "0", "--tls-cert", testPki().serverCert()}, 2},
        {"CaWithoutCertificate", {"--port", "0", "--tls-ca", testPki().caCert()}, 2},
        {"AuthOnlyWithoutCertificate", {"--port", "0", "--tls-auth-only"}, 2},
        {"MissingCertificateFile",
         {"--port", "0", "--tls-cert", testPki().path("absent.pem"), "--tls-key", testPki().serverKey()}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Program p(row.args);
        // running() only confirms the spawn; bad options show up in the exit status from waitExit.
        ASSERT_TRUE(p.running());
        EXPECT_EQ(p.waitExit(), row.status);
    }
}

// ---- TLS ---------------------------------------------------------------------------------------

struct HandshakeRow {
    const char* name;
    bool requireClientCert;        // zarnsim --tls-ca
    bool sendClientCert;           // s_client -cert -key
    const char* version;           // s_client -tls1_2 / -tls1_3
    // Whether s_client is expected to complete the handshake.
    bool established;
};

class ZarnsimTlsHandshakeTest : public ::testing::TestWithParam<HandshakeRow> {};

// The openssl command's own client against the real program: the handshake completes, the
// certificate verifies for localhost, and client certificates are demanded when asked for.
TEST_P(ZarnsimTlsHandshakeTest, OpensslClientMeetsTheRule) {
    const HandshakeRow& row = GetParam();
    const TestPki& pki = testPki();
    ASSERT_TRUE(pki.ok()) << pki.error();
    std::vector<std::string> args{"--port", "0", "--quiet", "--tls-cert", pki.serverCert(), "--tls-key",
                                  pki.serverKey()};
    if (row.requireClientCert) args.insert(args.end(), {"--tls-ca", pki.caCert()});
    Program sim(args);
    ASSERT_TRUE(sim.running());
    const int port = portOf(sim.line());
    ASSERT_GT(port, 0);

    // Rounds kWait in milliseconds up to whole seconds for timeout. For example, 5500 ms gives
    // (5500 + 999) / 1000 = 6.
    const std::string bound = std::to_string((kWait.count() + 999) / 1000);
    std::vector<std::string> client{"timeout", bound, "openssl", "s_client", "-connect",
                                    "127.0.0.1:" + std::to_string(port), "-servername", "localhost",
                                    "-verify_hostname", "localhost", "-CAfile", pki.caCert(),
                                    "-verify_return_error", "-brief", std::string("-") + row.version};
    if (row.sendClientCert) client.insert(client.end(), {"-cert", pki.clientCert(), "-key", pki.clientKey()});
    const std::string log = std::string("s_client-") + row.name + ".log";
    // The command's output goes to a log file under the PKI directory, which is read back below.
    // The timeout command exits with 124 when its time runs out and with 127 when a command cannot
    // be found.
    const int status = pki.run(client, log);
    std::ifstream in(pki.path(log));
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(status, 127) << "the openssl and timeout commands are needed for this test";
    ASSERT_NE(status, 124) << "s_client did not finish in time:\n" << out;
    if (row.established) {
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
        EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
        // Maps the s_client option to the name printed in its brief output: "tls1_2" gives
        // TLSv1.2, and anything else gives TLSv1.3.
        const std::string protocol = std::string("Protocol version: ") +
                                     (std::string(row.version) == "tls1_2" ? "TLSv1.2" : "TLSv1.3");
        EXPECT_NE(out.find(protocol), std::string::npos) << out;
    } else {
        // A refused row needs both a failing status and no established connection in the output.
        EXPECT_NE(status, 0) << out;
        EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    }
    // The server must still answer commands after a refused handshake.
    EXPECT_EQ(sim.command("quit"), "ok quit");
    EXPECT_EQ(sim.waitExit(), 0);
}

// Each row's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Rows, ZarnsimTlsHandshakeTest,
                         ::testing::Values(HandshakeRow{"Tls12", false, false, "tls1_2", true},
                                           HandshakeRow{"Tls13", false, false, "tls1_3", true},
                                           HandshakeRow{"ClientCertificateSent", true, true, "tls1_3", true},
                                           // TLS 1.2: the refusal comes inside the handshake itself.
                                           HandshakeRow{"ClientCertificateMissing", true, false, "tls1_2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With --tls-auth-only the login runs over TLS, then the client asks to go back to plain TCP, and
// the transports listing must show that switch.
TEST(ZarnsimProgramTest, AuthOnlyClientIsListedAsSwitchedToPlain) {
    const TestPki& pki = testPki();
    ASSERT_TRUE(pki.ok()) << pki.error();
    Program sim({"--port", "0", "--quiet", "--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey(),
                 "--tls-auth-only"});
    ASSERT_TRUE(sim.running());
    const int port = portOf(sim.line());
    ASSERT_GT(port, 0);
    RawClient c(port);
    TlsClientOptions tls;
    tls.caFile = pki.caCert();
    std::string why;
    ASSERT_TRUE(c.startTls(tls, &why)) << why;
    ASSERT_EQ(c.open().size(), 12u);
    const Request login =
        c.login("admin", std::nullopt, {{"cssl", Value::boolean(true)}, {"cau", Value::boolean(true)}});
    const Value* sau = findField(login.fields, "sau");
    ASSERT_NE(sau, nullptr);
    EXPECT_EQ(sau->integer, 1);
    // The reset request is sent over TLS, and TLS is dropped before the reply is read, so the
    // reply and the session request after it travel in plain frames.
    c.request(MsgType::kSslResetToTcp, c.nextRequestId(), {});
    c.dropTls();
    EXPECT_EQ(c.reply().type, int(MsgType::kResponseOk));
    EXPECT_EQ(c.call(MsgType::kInitSession, {{"ac", Value::int32(22)}}).type, int(MsgType::kResponseOk));
    // The whole line is compared, so any change in the frame counts breaks the test.
    EXPECT_EQ(sim.command("transports"), "transport 1 tls-then-plain tls-frames=2 plain-frames=1");
    EXPECT_EQ(sim.line(), "ok transports 1");
    EXPECT_EQ(sim.command("quit"), "ok quit");
    EXPECT_EQ(sim.waitExit(), 0);
}

}  // namespace
}  // namespace zarnsim
