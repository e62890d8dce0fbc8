// zarnmonitor over TLS: against zarnsim serving TLS (server checks, host names, client identities
// in every form the tool reads, the key password), and against `openssl s_server`, a TLS peer
// the project did not write, for the refusals. No secret may show in anything the tool prints.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.hpp"
#include "test_certs.hpp"

namespace e2e {
namespace {

using zarntest::CertFiles;
using zarntest::TestCerts;

// A shell sees only the low eight bits of the exit status, so exit(-1) reads as 255 and exit(-2)
// as 254; the tests compare against these values and not against -1 or -2.
constexpr int kExitFailure = 255;  // exit(-1): the login failed
constexpr int kExitStartup = 254;  // exit(-2): a start-up error

// Every test asserts certs().ok before it uses any path from here and, when that fails, prints
// certs().error instead of starting a process with missing files.
const TestCerts& certs() {
    return TestCerts::get();
}

// The simulator's TLS options for a server identity, requiring client certificates when asked.
std::vector<std::string> simTls(const CertFiles& server, bool requireClient = false) {
    // The server presents chainPem, so a client can check a chain through an intermediate; with
    // requireClient the simulator also gets the test CA and demands a client certificate signed by
    // it. For example, simTls(certs().server, true) yields six arguments.
    std::vector<std::string> args{"--tls-cert", server.chainPem, "--tls-key", server.keyPem};
    if (requireClient) args.insert(args.end(), {"--tls-ca", certs().ca.pem});
    return args;
}

// Takes a by value, appends b after it and returns it, so the fixed login options always come
// before a row's TLS options.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- server certificate and host name ------------------------------------------------------------

struct ServerRow {
    const char* name;
    // Pointer to a member of TestCerts; a test resolves it with certs().*row.server, after
    // certs().ok has been checked.
    CertFiles TestCerts::*server;
    const char* host;  // of the URL
    // A function and not a vector, so the certificate paths are read inside the test body after
    // certs().ok is asserted, not when the rows are built.
    std::function<std::vector<std::string>()> toolArgs;
    // True: the tool must log in and print the event. False: it must end with status 255 and a
    // failed-connect message, and no login may reach the simulator.
    bool accepted;
    friend void PrintTo(const ServerRow& r, std::ostream* os) { *os << r.name; }
};

class TlsServerCheckTest : public ::testing::TestWithParam<ServerRow> {
  protected:
    // Stops a tool that a test started even when an ASSERT ended the test early.
    void TearDown() override {
        if (tool_) tool_->stop();
    }
    Simulator sim_;
    std::unique_ptr<Monitor> tool_;
};

// The option set most rows use: trust the test CA.
std::vector<std::string> trustCa() {
    return {"-ssl_trusted", certs().ca.pem};
}

// Bugs caught: the chain or host name not checked, or checked when switched off; the expected
// host name ignored; IP alternative names and names without CN mishandled; a refusal that still
// logs in.
TEST_P(TlsServerCheckTest, AcceptsOrRefusesTheServer) {
    const ServerRow& row = GetParam();
    ASSERT_TRUE(certs().ok) << certs().error;
    ASSERT_TRUE(sim_.start(simTls(certs().*row.server))) << "zarnsim did not start with TLS";
    const std::string url = sim_.tlsUrl(row.host);
    tool_ = std::make_unique<Monitor>();
    ASSERT_TRUE(tool_->start(concat({"-server", url, "-user", "admin", "-password", "secret", "-m", "x"},
                                    row.toolArgs())));
    if (row.accepted) {
        // One consumer at the simulator shows that the handshake, login and subscription all
        // completed; on a timeout both output streams are shown.
        ASSERT_EQ(sim_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers")
            << tool_->printed() << tool_->stderrText();
        ASSERT_EQ(sim_.reply("publish $sys.monitor.x"), "ok publish 1");
        EXPECT_EQ(tool_->printedThrough("<time> [zarnsim] $sys.monitor.x"),
                  "Created monitor on $sys.monitor.x\n\n<time> [zarnsim] $sys.monitor.x\n");
    } else {
        EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
        // rfind with position 0 tests that the output starts with this prefix; the reason after
        // the colon is left unchecked.
        EXPECT_EQ(tool_->printed().rfind("Failed connect to '" + url + "': ", 0), 0u) << tool_->printed();
        // The reply lists each matching request and then the line "ok requests N", so a size of
        // one means that no connection request arrived.
        EXPECT_EQ(sim_.command("requests _INIT_CONNECTION_").size(), 1u) << "a login got through";
    }
}

// Rows that switch a check off (-ssl_noverifyhostname, -ssl_noverifyhost) or name the expected
// host (-ssl_hostname) must turn a refusal into acceptance. ExpiredCheckOff passes with no trusted
// CA at all, and ExpectedNameNotInCertificate shows that -ssl_hostname replaces the URL host
// rather than adding to it.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsServerCheckTest,
    ::testing::Values(
        ServerRow{"TrustedByIpAltName", &TestCerts::server, "127.0.0.1", trustCa, true},
        ServerRow{"TrustedByDnsName", &TestCerts::server, "localhost", trustCa, true},
        ServerRow{"NoCommonNameAltNameOnly", &TestCerts::noCn, "127.0.0.1", trustCa, true},
        ServerRow{"ChainThroughIntermediate", &TestCerts::viaIntermediate, "localhost", trustCa, true},
        ServerRow{"NoTrustedCertificates", &TestCerts::server, "127.0.0.1",
                  [] { return std::vector<std::string>{}; }, false},
        ServerRow{"WrongHost", &TestCerts::otherHost, "127.0.0.1", trustCa, false},
        ServerRow{"WrongHostNameCheckOff", &TestCerts::otherHost, "127.0.0.1",
                  [] { return concat(trustCa(), {"-ssl_noverifyhostname"}); }, true},
        ServerRow{"WrongHostExpectedName", &TestCerts::otherHost, "127.0.0.1",
                  [] { return concat(trustCa(), {"-ssl_hostname", "other.example"}); }, true},
        ServerRow{"ExpectedNameNotInCertificate", &TestCerts::server, "127.0.0.1",
                  [] { return concat(trustCa(), {"-ssl_hostname", "other.example"}); }, false},
        ServerRow{"Untrusted", &TestCerts::untrusted, "127.0.0.1", trustCa, false},
        ServerRow{"UntrustedCheckOff", &TestCerts::untrusted, "127.0.0.1",
                  [] { return concat(trustCa(), {"-ssl_noverifyhost"}); }, true},
        ServerRow{"Expired", &TestCerts::expired, "127.0.0.1", trustCa, false},
        ServerRow{"ExpiredCheckOff", &TestCerts::expired, "127.0.0.1",
                  [] { return std::vector<std::string>{"-ssl_noverifyhost"}; }, true}),
    [](const ::testing::TestParamInfo<ServerRow>& info) { return std::string(info.param.name); });

// ---- client identities ------------------------------------------------------------------------

struct IdentityRow {
    const char* name;
    std::function<std::vector<std::string>()> toolArgs;  // identity, key and password options
    friend void PrintTo(const IdentityRow& r, std::ostream* os) { *os << r.name; }
};

class TlsClientIdentityTest : public ::testing::TestWithParam<IdentityRow> {
  protected:
    void TearDown() override {
        if (tool_) tool_->stop();
    }
    Simulator sim_;
    std::unique_ptr<Monitor> tool_;
};

// Bugs caught: an encoding read wrongly or not at all, the key not matched to its certificate,
// the password not applied to PKCS#8 or PKCS#12, the identity's chain not sent.
TEST_P(TlsClientIdentityTest, ServerRequiringCertificateAcceptsIt) {
    const IdentityRow& row = GetParam();
    ASSERT_TRUE(certs().ok) << certs().error;
    // This server refuses any client without a certificate signed by the test CA, so reaching a
    // consumer proves the identity was sent and accepted.
    ASSERT_TRUE(sim_.start(simTls(certs().server, true)));
    tool_ = std::make_unique<Monitor>();
    ASSERT_TRUE(tool_->start(concat({"-server", sim_.tlsUrl(), "-user", "admin", "-password", "secret", "-m", "x",
                                     "-ssl_trusted", certs().ca.pem},
                                    row.toolArgs())));
    ASSERT_EQ(sim_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers")
        << tool_->printed() << tool_->stderrText();
    ASSERT_EQ(sim_.reply("publish $sys.monitor.x"), "ok publish 1");
    EXPECT_EQ(tool_->printedThrough("<time> [zarnsim] $sys.monitor.x"),
              "Created monitor on $sys.monitor.x\n\n<time> [zarnsim] $sys.monitor.x\n");
    // Checks both streams for the key password and for the PEM key header text, which would appear
    // only if key material were echoed.
    for (const std::string& secret : {certs().password, std::string("PRIVATE KEY")}) {
        EXPECT_EQ(tool_->printed().find(secret), std::string::npos) << secret;
        EXPECT_EQ(tool_->stderrText().find(secret), std::string::npos) << secret;
    }
}

// Appends the test key password; the rows whose key is encrypted (encrypted PEM, PKCS#8 in PEM and
// in DER, PKCS#12) need it.
std::vector<std::string> withPassword(std::vector<std::string> args) {
    return concat(std::move(args), {"-ssl_password", certs().password});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TlsClientIdentityTest,
    ::testing::Values(
        IdentityRow{"PemAndPemKey",
                    [] { return std::vector<std::string>{"-ssl_identity", certs().client.pem, "-ssl_key",
                                                         certs().client.keyPem}; }},
        IdentityRow{"PemAndEncryptedPemKey",
                    [] { return withPassword({"-ssl_identity", certs().client.pem, "-ssl_key",
                                              certs().client.keyEncPem}); }},
        IdentityRow{"DerAndDerKey",
                    [] { return std::vector<std::string>{"-ssl_identity", certs().client.der, "-ssl_key",
                                                         certs().client.keyDer}; }},
        IdentityRow{"PemAndPkcs8Key",
                    [] { return withPassword({"-ssl_identity", certs().client.pem, "-ssl_key",
                                              certs().client.keyP8}); }},
        IdentityRow{"PemAndPkcs8DerKey",
                    [] { return withPassword({"-ssl_identity", certs().client.pem, "-ssl_key",
                                              certs().client.keyP8b}); }},
        IdentityRow{"Pkcs12", [] { return withPassword({"-ssl_identity", certs().client.p12}); }},
        IdentityRow{"PemWithKeyInside",
                    [] { return std::vector<std::string>{"-ssl_identity", certs().client.identityPem}; }}),
    [](const ::testing::TestParamInfo<IdentityRow>& info) { return std::string(info.param.name); });

// No simulator is shared here: each test starts its own, and TearDown only stops the tool.
class TlsToolTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (tool_) tool_->stop();
    }
    std::unique_ptr<Monitor> tool_;
};

// Bugs caught: a server requiring a certificate taken for one that does not; the failure hidden.
TEST_F(TlsToolTest, ServerRequiringCertificateRefusesClientWithout) {
    ASSERT_TRUE(certs().ok) << certs().error;
    Simulator sim;
    ASSERT_TRUE(sim.start(simTls(certs().server, true)));
    tool_ = std::make_unique<Monitor>();
    ASSERT_TRUE(tool_->start({"-server", sim.tlsUrl(), "-user", "admin", "-password", "secret", "-m", "x",
                              "-ssl_trusted", certs().ca.pem}));
    // The handshake fails because the tool offers no certificate; the tool must end with 255, and
    // the simulator must see no connection request.
    EXPECT_EQ(tool_->waitExit(), kExitFailure) << tool_->printed();
    EXPECT_EQ(sim.command("requests _INIT_CONNECTION_").size(), 1u) << "a login got through";
}

// Bugs caught: a file that cannot be used found only at connect time (or never); the wrong
// message; a key password that is wrong taken as a broken file; anything sent before the check.
TEST_F(TlsToolTest, UnusableFilesStopTheToolBeforeConnecting) {
    ASSERT_TRUE(certs().ok) << certs().error;
    Simulator sim;
    ASSERT_TRUE(sim.start(simTls(certs().server)));
    // A path that does not exist in the certificates directory.
    const std::string missing = certs().dir + "/missing.pem";
    // A path without an extension, from which the tool cannot tell the file's encoding.
    const std::string noExtension = certs().dir + "/ca";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // Each row must stop the tool with status 254 and exactly this message before it connects.
    // MissingKeyPasswordNoTerminal runs without a terminal, so the tool cannot prompt for the
    // PKCS#12 password.
    const std::vector<Row> rows = {
        {"MissingTrusted", {"-ssl_trusted", missing},
         "Error: unable to open or load file '" + missing + "' specified by -ssl_trusted\n"},
        {"NoExtension", {"-ssl_trusted", noExtension},
         "Error: file '" + noExtension +
             "' specified by -ssl_trusted has a non-standard extension, unable to establish encoding type.\n"},
        {"KeyAsCertificate", {"-ssl_trusted", certs().ca.pem, "-ssl_identity", certs().client.keyDer},
         "Error: unable to open or load file '" + certs().client.keyDer + "' specified by -ssl_identity\n"},
        {"WrongKeyPassword",
         {"-ssl_trusted", certs().ca.pem, "-ssl_identity", certs().client.pem, "-ssl_key", certs().client.keyP8,
          "-ssl_password", "wrong"},
         "Error: unable to load file '" + certs().client.keyP8 +
             "' specified by -ssl_key: wrong or missing password (-ssl_password)\n"},
        {"MissingKeyPasswordNoTerminal",
         {"-ssl_trusted", certs().ca.pem, "-ssl_identity", certs().client.p12},
         "Error: unable to load file '" + certs().client.p12 +
             "' specified by -ssl_identity: wrong or missing password (-ssl_password)\n"},
    };
    // One tool per row against the same simulator; SCOPED_TRACE labels each failure with the row's
    // name.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Monitor tool;
        ASSERT_TRUE(tool.start(concat({"-server", sim.tlsUrl(), "-user", "admin", "-password", "secret", "-m", "x"},
                                      row.args)));
        EXPECT_EQ(tool.waitExit(), kExitStartup);
        EXPECT_EQ(tool.printed(), row.message);
        // The message itself contains "wrong or missing", so only "wrong" followed by a newline
        // matches; that is how the value given to -ssl_password would look at the end of a line.
        EXPECT_EQ(tool.printed().find("wrong\n"), std::string::npos);
        // Stops this row's tool before the next row starts its own.
        tool.stop();
    }
    // After all rows the reply holds only the summary line, so none of the failing start-ups sent
    // a connection request.
    EXPECT_EQ(sim.command("requests _INIT_CONNECTION_"), std::vector<std::string>{"ok requests 0"});
}

// Bugs caught: the key password or key material in the TLS traces.
TEST_F(TlsToolTest, TracesShowCertificatesButNoSecrets) {
    ASSERT_TRUE(certs().ok) << certs().error;
    Simulator sim;
    ASSERT_TRUE(sim.start(simTls(certs().server, true)));
    tool_ = std::make_unique<Monitor>();
    ASSERT_TRUE(tool_->start({"-server", sim.tlsUrl(), "-user", "admin", "-password", "secret", "-m", "x",
                              "-ssl_trusted", certs().ca.pem, "-ssl_identity", certs().client.pem, "-ssl_key",
                              certs().client.keyP8, "-ssl_password", certs().password, "-ssl_trace",
                              "-ssl_debug_trace"}));
    ASSERT_EQ(sim.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers")
        << tool_->printed() << tool_->stderrText();
    ASSERT_EQ(sim.reply("publish $sys.monitor.x"), "ok publish 1");
    // The result is ignored; the wait only makes sure the handshake trace has been printed before
    // the output is searched.
    tool_->printedThrough("<time> [zarnsim] $sys.monitor.x");
    const std::string all = tool_->printed() + tool_->stderrText();
    // The CA's name must appear, which shows that the trace options print the certificates.
    EXPECT_NE(all.find("Zarn Test CA"), std::string::npos) << "the trace shows no certificate:\n" << all;
    EXPECT_EQ(all.find(certs().password), std::string::npos) << all;
    EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << all;
}

// The key password asked for on a real terminal (tls_password_pty.py drives it).
TEST_F(TlsToolTest, PromptsForKeyPasswordOnTerminal) {
    ASSERT_TRUE(certs().ok) << certs().error;
    // The script gets the tool, the simulator, the CA, the server chain and key, the client
    // certificate, the PKCS#8 key and the correct password, in this order.
    const std::string cmd = std::string("python3 ") + ZARN_SOURCE_DIR + "/tests/tool/tls_password_pty.py " +
                            monitorPath() + " " + simulatorPath() + " " + certs().ca.pem + " " +
                            certs().server.chainPem + " " + certs().server.keyPem + " " + certs().client.pem +
                            " " + certs().client.keyP8 + " " + certs().password;
    // std::system returns a wait status. WIFEXITED rules out a script killed by a signal, and exit
    // code 0 is the script's own success.
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- an independent TLS peer --------------------------------------------------------------------

// `openssl s_server` on a free loopback port with a server identity (and, when asked, requiring a
// client certificate). It speaks no message protocol: only refusals in the TLS handshake are
// tried against it.
class OpensslServer {
  public:
    // Port 0 lets the system choose a free port, and -naccept 1 ends s_server after a single
    // connection. With requireClient, -Verify 1 makes a client certificate mandatory. On failure
    // *why tells the test what went wrong.
    bool start(const CertFiles& server, bool requireClient, std::string* why) {
        std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:0", "-cert", server.pem, "-key",
                                      server.keyPem, "-naccept", "1"};
        if (requireClient) args.insert(args.end(), {"-Verify", "1", "-CAfile", certs().ca.pem});
        if (!child_.start("/usr/bin/openssl", args, Child::Input::kPipe, false)) {
            *why = "openssl s_server could not be started: install the openssl package";
            return false;
        }
        std::size_t at = std::string::npos;
        // The test waits for the ACCEPT line and its newline, so the port digits are complete
        // before they are parsed; at is kept for the parse below.
        const auto accepting = [&] {
            at = child_.out().find("ACCEPT 127.0.0.1:");
            return at != std::string::npos && child_.out().find('\n', at) != std::string::npos;
        };
        if (!child_.readUntil(accepting, waitBound())) {
            *why = "openssl s_server did not start listening: " + child_.out();
            return false;
        }
        port_ = std::atoi(child_.out().c_str() + at + 17);
        return port_ > 0;
    }
    // Before a successful start this gives port -1.
    std::string url() const { return "ssl://127.0.0.1:" + std::to_string(port_); }

  private:
    Child child_;
    int port_ = -1;
};

struct PeerRow {
    const char* name;
    CertFiles TestCerts::*server;
    bool requireClient;
    const char* traced;  // a line the TLS trace must show
    friend void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.name; }
};

class TlsIndependentPeerTest : public ::testing::TestWithParam<PeerRow> {};

// Bugs caught: verification that only our own simulator's behaviour satisfies; a refusal reported
// as success or without its reason.
TEST_P(TlsIndependentPeerTest, RefusesAndSaysWhy) {
    const PeerRow& row = GetParam();
    ASSERT_TRUE(certs().ok) << certs().error;
    OpensslServer peer;
    std::string why;
    ASSERT_TRUE(peer.start(certs().*row.server, row.requireClient, &why)) << why;
    Monitor tool;
    // The trace options put the handshake's refusal reason into the output that the row's traced
    // line is looked for in.
    ASSERT_TRUE(tool.start({"-server", peer.url(), "-user", "admin", "-password", "secret", "-m", "x",
                            "-ssl_trusted", certs().ca.pem, "-ssl_trace", "-ssl_debug_trace"}));
    EXPECT_EQ(tool.waitExit(), kExitFailure);
    // Both messages are searched in stdout and stderr joined, so the test does not depend on which
    // stream each one goes to.
    const std::string all = tool.printed() + tool.stderrText();
    EXPECT_NE(all.find("Failed connect to '" + peer.url() + "': "), std::string::npos) << all;
    EXPECT_NE(all.find(row.traced), std::string::npos) << all;
    tool.stop();
}

// WrongHost shows "expected name=[(null)]" because no -ssl_hostname is given. In
// ClientCertificateMissing the tool offers no identity while s_server demands one, so the refusal
// comes from the server side.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TlsIndependentPeerTest,
    ::testing::Values(
        PeerRow{"Expired", &TestCerts::expired, false, "Verify error: certificate has expired"},
        PeerRow{"UnknownCa", &TestCerts::untrusted, false,
                "Verify error: unable to get local issuer certificate"},
        PeerRow{"WrongHost", &TestCerts::otherHost, false,
                "TLS handshake failed: host name verification failed: host=[127.0.0.1], expected name=[(null)], "
                "certificate name=[other.example]"},
        PeerRow{"ClientCertificateMissing", &TestCerts::server, true, "certificate required"}),
    [](const ::testing::TestParamInfo<PeerRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
