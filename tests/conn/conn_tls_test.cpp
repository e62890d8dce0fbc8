// Connections over TLS through the public API, against the in-process simulator serving TLS:
// authentication-only TLS (the switch to plain TCP after the login, seen from the server's side),
// and what a refused server certificate gives the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "simulator.hpp"
#include "test_certs.hpp"
#include "timeouts.hpp"
#include "zarn/zarn.h"

namespace {

using zarntest::TestCerts;

const TestCerts& certs() {
    return TestCerts::get();
}

class ConnTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs().ok) << certs().error;
        params_ = zarnSSLParams_Create();
        ASSERT_NE(params_, 0u);
        ASSERT_EQ(zarnSSLParams_AddTrustedCertFile(params_, certs().ca.pem.c_str(), 0), ZARN_OK);
    }

    void TearDown() override {
        if (connection_ != 0) zarnConnection_Close(connection_);
        zarnSSLParams_Destroy(params_);
        if (sim_) sim_->stop();
    }

    void startSim(bool agreeAuthOnly, const zarntest::CertFiles& server) {
        zarnsim::SimulatorOptions o;
        o.port = 0;
        o.log = false;
        o.tls.certFile = server.chainPem;
        o.tls.keyFile = server.keyPem;
        o.tlsAuthOnly = agreeAuthOnly;
        sim_ = std::make_unique<zarnsim::Simulator>(o);
        std::string error;
        port_ = sim_->start(&error);
        ASSERT_GT(port_, 0) << error;
    }

    zarn_status connect() {
        const std::string url = "ssl://127.0.0.1:" + std::to_string(port_);
        return zarnConnection_CreateSSL(&connection_, url.c_str(), nullptr, "admin", nullptr, params_, nullptr);
    }

    // A request that travels after the login: the start of delivery, answered by the server.
    void start() {
        ASSERT_EQ(zarnConnection_Start(connection_), ZARN_OK);
        ASSERT_TRUE(sim_->waitForRequests(int(qen::MsgType::kStartConnection), 1,
                                          zarntest::scaled(std::chrono::milliseconds(20000))));
    }

    zarnsim::ClientTransport onlyTransport() const {
        const std::vector<zarnsim::ClientTransport> t = sim_->transports();
        EXPECT_EQ(t.size(), 1u);
        return t.empty() ? zarnsim::ClientTransport{} : t.front();
    }

    zarnSSLParams params_ = 0;
    std::unique_ptr<zarnsim::Simulator> sim_;
    int port_ = -1;
    zarnConnection connection_ = 0;
};

struct AuthOnlyRow {
    const char* name;
    bool clientAsks;   // zarnSSLParams_SetAuthOnly
    bool serverAgrees;
    bool dropped;      // the later frames travel in plain TCP
};

class ConnAuthOnlyTest : public ConnTlsTest, public ::testing::WithParamInterface<AuthOnlyRow> {};

// Bugs caught: TLS dropped without the server's consent or without being asked; the switch
// request not sent, or the link not switched right after writing it (the reply and later frames
// unreadable); frames after the switch still encrypted.
TEST_P(ConnAuthOnlyTest, LaterFramesTravelAsAgreed) {
    const AuthOnlyRow& row = GetParam();
    ASSERT_EQ(zarnSSLParams_SetAuthOnly(params_, row.clientAsks ? ZARN_TRUE : ZARN_FALSE), ZARN_OK);
    startSim(row.serverAgrees, certs().server);
    ASSERT_EQ(connect(), ZARN_OK);
    start();

    const zarnsim::ClientTransport t = onlyTransport();
    EXPECT_TRUE(t.acceptedTls);
    EXPECT_EQ(t.droppedTls, row.dropped);
    // Encrypted: the login and, after a switch, the switch request alone.
    if (row.dropped) {
        EXPECT_EQ(t.tlsFrames, 2u);
        EXPECT_GE(t.plainFrames, 1u);  // the start
    } else {
        EXPECT_EQ(t.plainFrames, 0u);
        EXPECT_GE(t.tlsFrames, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Agreements, ConnAuthOnlyTest,
                         ::testing::Values(AuthOnlyRow{"AskedAndAgreed", true, true, true},
                                           AuthOnlyRow{"AskedNotAgreed", true, false, false},
                                           AuthOnlyRow{"NotAsked", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bugs caught: a server the client cannot verify accepted; a refusal reported with a status that
// hides that no server could be reached.
TEST_F(ConnTlsTest, UnverifiableServerIsNotConnected) {
    startSim(false, certs().untrusted);
    EXPECT_NE(connect(), ZARN_OK);
    EXPECT_EQ(connection_, 0u);
    EXPECT_EQ(sim_->status().clients, 0);
}

}  // namespace
