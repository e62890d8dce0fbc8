// TLS on the simulator's port: the event loop's handshake and framing over TLS against a client
// using OpenSSL directly, client-certificate rules, hostile peers that never speak TLS, and the
// authentication-only switch where a client drops to plain TCP after its login.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "test_pki.hpp"

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

const TestPki& pki() { return testPki(); }

TlsClientOptions trusting(int maxVersion = 0) {
    TlsClientOptions o;
    o.caFile = pki().caCert();
    o.maxVersion = maxVersion;
    return o;
}

TlsOptions serverTls(bool requireClientCert = false) {
    TlsOptions o;
    o.certFile = pki().serverCert();
    o.keyFile = pki().serverKey();
    if (requireClientCert) o.caFile = pki().caCert();
    return o;
}

// Records what the loop reports and echoes every frame back.
class EchoHandler : public FrameHandler {
public:
    void onOpened(NetLoop&, Client& c) override {
        std::scoped_lock lock(m_);
        ++opened_;
        sslMode_ = c.sslMode;
        cv_.notify_all();
    }
    void onFrame(NetLoop& loop, Client& c, const std::uint8_t* frame, std::size_t size) override {
        loop.send(c, frame, size);
    }
    void onClosed(NetLoop&, Client&) override {
        std::scoped_lock lock(m_);
        ++closed_;
        cv_.notify_all();
    }
    bool waitClosed(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return closed_ >= n; });
    }
    // The loop reports the opening once the client's confirmation is in, after the client
    // has read the answer: wait for it.
    bool waitOpened(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return opened_ >= n; });
    }
    int opened() {
        std::scoped_lock lock(m_);
        return opened_;
    }
    bool sslMode() {
        std::scoped_lock lock(m_);
        return sslMode_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int opened_ = 0;
    int closed_ = 0;
    bool sslMode_ = false;
};

// A started TLS event loop with the echo handler.
class TlsLoopFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()) << pki().error(); }
    void startLoop(bool requireClientCert = false) {
        loop_ = std::make_unique<NetLoop>(handler_, HandshakeOptions{}, serverTls(requireClientCert));
        std::string error;
        port_ = loop_->start(0, &error);
        ASSERT_GT(port_, 0) << error;
    }
    void TearDown() override {
        if (loop_) loop_->stop();
    }
    // A frame of `size` bytes in all (header included) with a recognisable body.
    static Bytes frameOf(std::size_t size) {
        Bytes f(size);
        qen::writeBE32(f.data(), static_cast<std::uint32_t>(size));
        qen::writeBE32(f.data() + 4, qen::kFrameMagic);
        for (std::size_t i = 8; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return f;
    }

    EchoHandler handler_;
    std::unique_ptr<NetLoop> loop_;
    int port_ = -1;
};

// True when the peer closes the socket before the wait bound (bytes before the end, such as a
// TLS alert, are skipped); false when it stays open.
bool peerCloses(int fd) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The first flight of a real TLS client, made with memory BIOs.
Bytes clientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read the server's answer: fine, the hello is written
    Bytes hello(BIO_ctrl_pending(out));
    std::size_t n = 0;
    BIO_read_ex(out, hello.data(), hello.size(), &n);
    hello.resize(n);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

// ---- the event loop over TLS -------------------------------------------------------------------

struct VersionRow {
    const char* name;
    int maxVersion;
    const char* expected;
};

class TlsVersionTest : public TlsLoopFixture, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(TlsVersionTest, OpeningAndFramesTravelOverTls) {
    startLoop();
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    std::string why;
    ASSERT_TRUE(c.startTls(trusting(GetParam().maxVersion), &why)) << why;
    EXPECT_EQ(c.tlsVersion(), GetParam().expected);
    const Bytes answer = c.open();
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(qen::readBE32(&answer[4]), 3u);
    ASSERT_TRUE(handler_.waitOpened(1));
    EXPECT_TRUE(handler_.sslMode());
    // Small frames, then one far larger than a record and the socket buffers: the loop must
    // reassemble records into frames and send its echo in many partial writes.
    for (std::size_t size : {std::size_t{9}, std::size_t{16500}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const Bytes f = frameOf(size);
        c.sendBytes(f);
        EXPECT_EQ(c.frame(), f);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionRow{"Tls12", TLS1_2_VERSION, "TLSv1.2"},
                                           VersionRow{"Tls13", 0, "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- client certificates -----------------------------------------------------------------------

struct CertRow {
    const char* name;
    bool required;
    const char* cert;  // "trusted", "foreign" or "" for none
    bool served;
};

class TlsClientCertTest : public TlsLoopFixture, public ::testing::WithParamInterface<CertRow> {};

TEST_P(TlsClientCertTest, OnlyClientsTheRuleAcceptsAreServed) {
    const CertRow& row = GetParam();
    startLoop(row.required);
    TlsClientOptions o = trusting();
    if (std::string(row.cert) == "trusted") {
        o.certFile = pki().clientCert();
        o.keyFile = pki().clientKey();
    } else if (std::string(row.cert) == "foreign") {
        o.certFile = pki().foreignClientCert();
        o.keyFile = pki().foreignClientKey();
    }
    RawClient c(port_);
    std::string why;
    // With TLS 1.3 the client finishes first and learns of a refusal only when it reads.
    const bool served = c.startTls(o, &why) && c.open().size() == 12u;
    EXPECT_EQ(served, row.served) << why;
    if (row.served) {
        EXPECT_TRUE(handler_.waitOpened(1));
    } else {
        EXPECT_TRUE(handler_.waitClosed(1));
        EXPECT_EQ(handler_.opened(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, TlsClientCertTest,
                         ::testing::Values(CertRow{"NotRequiredNoneSent", false, "", true},
                                           CertRow{"RequiredTrustedSent", true, "trusted", true},
                                           CertRow{"RequiredNoneSent", true, "", false},
                                           CertRow{"RequiredForeignSent", true, "foreign", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile peers ---------------------------------------------------------------------------------

struct HostileRow {
    const char* name;
    Bytes bytes;
    bool clientCloses;  // the peer hangs up itself after sending
    bool serverCloses;  // otherwise: the server must close it
};

class TlsHostilePeerTest : public TlsLoopFixture, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(TlsHostilePeerTest, PeerIsHandledWhileOthersAreServed) {
    const HostileRow& row = GetParam();
    startLoop();
    auto hostile = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(hostile->connected());
    if (!row.bytes.empty()) hostile->sendBytes(row.bytes);
    if (row.clientCloses) hostile.reset();

    // The loop keeps serving a well-behaved client meanwhile.
    RawClient good(port_);
    std::string why;
    ASSERT_TRUE(good.startTls(trusting(), &why)) << why;
    ASSERT_EQ(good.open().size(), 12u);
    const Bytes f = frameOf(64);
    good.sendBytes(f);
    EXPECT_EQ(good.frame(), f);

    if (row.clientCloses) {
        EXPECT_TRUE(handler_.waitClosed(1));
    }
    if (row.serverCloses) {
        EXPECT_TRUE(peerCloses(hostile->fd()));
        EXPECT_TRUE(handler_.waitClosed(1));
    }
    EXPECT_EQ(handler_.opened(), 1);  // the good client only
}

Bytes plainOpening() {
    Bytes b(12, 0);
    qen::writeBE32(b.data(), qen::kHandshakeMagic);
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A handshake record header announcing 16 bytes, then 16 bytes that are no handshake message.
Bytes recordWithGarbage() {
    Bytes b{0x16, 0x03, 0x01, 0x00, 0x10};
    const Bytes junk = text("garbagegarbage!!");
    b.insert(b.end(), junk.begin(), junk.end());
    return b;
}

Bytes truncated(Bytes b, std::size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsHostilePeerTest,
    ::testing::Values(HostileRow{"PlainOpeningOnTlsPort", plainOpening(), false, true},
                      HostileRow{"HttpRequest", text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), false, true},
                      HostileRow{"RecordHeaderWithGarbage", recordWithGarbage(), false, true},
                      HostileRow{"HelloCutThenHangUp", truncated(clientHello(), 40), true, false},
                      HostileRow{"HelloCutThenSilence", truncated(clientHello(), 40), false, false},
                      HostileRow{"ConnectThenHangUp", Bytes{}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the TLS files ---------------------------------------------------------------------------------

TEST(TlsServerContextTest, BadFilesFailTheStartWithTheReason) {
    ASSERT_TRUE(pki().ok()) << pki().error();
    struct Row {
        const char* name;
        std::string cert, key, ca;
        const char* text;
    } rows[] = {
        {"MissingCertificate", pki().path("absent.pem"), pki().serverKey(), "", "cannot load the certificate"},
        {"KeyOfAnotherCertificate", pki().serverCert(), pki().clientKey(), "", "private key"},
        {"MissingCa", pki().serverCert(), pki().serverKey(), pki().path("absent-ca.pem"), "cannot load the CA file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EchoHandler handler;
        NetLoop loop(handler, HandshakeOptions{}, TlsOptions{row.cert, row.key, row.ca});
        std::string error;
        EXPECT_EQ(loop.start(0, &error), -1);
        EXPECT_NE(error.find(row.text), std::string::npos) << error;
    }
}

// ---- the simulator: authentication-only TLS --------------------------------------------------------

class SimulatorTlsFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()) << pki().error(); }
    void startSim(bool authOnly) {
        SimulatorOptions o;
        o.port = 0;
        o.log = false;
        o.tls = serverTls();
        o.tlsAuthOnly = authOnly;
        sim_ = std::make_unique<Simulator>(o);
        std::string error;
        port_ = sim_->start(&error);
        ASSERT_GT(port_, 0) << error;
    }
    // A TLS client past the opening.
    std::unique_ptr<RawClient> tlsClient() {
        auto c = std::make_unique<RawClient>(port_);
        std::string why;
        EXPECT_TRUE(c->startTls(trusting(), &why)) << why;
        EXPECT_EQ(c->open().size(), 12u);
        return c;
    }
    static Fields authOnlyAsk() { return {{"cssl", Value::boolean(true)}, {"cau", Value::boolean(true)}}; }

    std::unique_ptr<Simulator> sim_;
    int port_ = -1;
};

struct SauRow {
    const char* name;
    bool simAgrees;
    bool cssl, cau;
    int sau;  // -1 absent, else the value
};

class SimulatorSauTest : public SimulatorTlsFixture, public ::testing::WithParamInterface<SauRow> {};

TEST_P(SimulatorSauTest, LoginReplyAnswersTheAuthOnlyAsk) {
    const SauRow& row = GetParam();
    startSim(row.simAgrees);
    auto c = tlsClient();
    Fields ask;
    if (row.cssl) ask.push_back({"cssl", Value::boolean(true)});
    if (row.cau) ask.push_back({"cau", Value::boolean(true)});
    const Request reply = c->login("admin", std::nullopt, ask);
    ASSERT_EQ(reply.type, int(MsgType::kResponseOk));
    const Value* sau = findField(reply.fields, "sau");
    if (row.sau < 0) {
        EXPECT_EQ(sau, nullptr);
    } else {
        ASSERT_NE(sau, nullptr);
        EXPECT_EQ(sau->type, Value::Type::kBool);
        EXPECT_EQ(sau->integer, row.sau);
    }
}

INSTANTIATE_TEST_SUITE_P(Asks, SimulatorSauTest,
                         ::testing::Values(SauRow{"AgreedWhenAskedAndAllowed", true, true, true, 1},
                                           SauRow{"DeclinedWhenNotAllowed", false, true, true, 0},
                                           SauRow{"AbsentWhenNotAsked", true, true, false, -1},
                                           SauRow{"AbsentWithoutTlsFlag", true, false, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwitchRow {
    const char* name;
    bool oneSegment;  // the switch record and the next plain request reach the server together
};

class SimulatorResetTest : public SimulatorTlsFixture, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(SimulatorResetTest, ResetToTcpSwitchesAtTheFrameBoundary) {
    startSim(true);
    auto c = tlsClient();
    const Request login = c->login("admin", std::nullopt, authOnlyAsk());
    ASSERT_EQ(login.type, int(MsgType::kResponseOk));

    const std::int32_t resetId = c->nextRequestId();
    const std::int32_t sessionId = c->nextRequestId();
    const Fields sessionFields{{"ac", Value::int32(22)}};
    if (GetParam().oneSegment) {
        // Corked, the TLS record and the plain request leave in one segment: the server reads
        // them in one go and must not hand the plain bytes to OpenSSL.
        c->cork(true);
        c->request(MsgType::kSslResetToTcp, resetId, {});
        c->dropTls();
        c->request(MsgType::kInitSession, sessionId, sessionFields);
        c->cork(false);
    } else {
        // As the library's link does it: the reply is read before the next request goes out.
        c->request(MsgType::kSslResetToTcp, resetId, {});
        c->dropTls();
    }

    const Bytes raw = c->frame();  // read without TLS: it must be a plain frame
    ASSERT_GE(raw.size(), 9u);
    EXPECT_EQ(qen::readBE32(&raw[4]), qen::kFrameMagic);
    Request reply;
    std::string why;
    ASSERT_TRUE(decodeRequest(raw.data(), raw.size(), &reply, &why)) << why;
    EXPECT_EQ(reply.type, int(MsgType::kResponseOk));
    EXPECT_EQ(reply.requestId, resetId);
    if (!GetParam().oneSegment) c->request(MsgType::kInitSession, sessionId, sessionFields);
    const Request session = c->reply();
    EXPECT_EQ(session.type, int(MsgType::kResponseOk));
    EXPECT_EQ(session.requestId, sessionId);
    const Value* sessid = findField(session.fields, "sessid");
    ASSERT_NE(sessid, nullptr);

    // Deliveries after the switch come plain too.
    c->consumer(sessid->integer, "$sys.monitor.>");
    c->startConnection();
    Event e;
    e.topic = "$sys.monitor.test.plain";
    e.props = {{"server", Value::string("zarnsim")}};
    std::string error;
    ASSERT_EQ(sim_->publish(e, &error), 1) << error;
    EXPECT_TRUE(parseDelivery(c->frame()).sectionsOk);

    // Login and switch arrived encrypted; session, consumer, start consumer, start connection plain.
    std::vector<bool> overTls;
    for (const RecordedRequest& r : sim_->requests()) overTls.push_back(r.overTls);
    EXPECT_EQ(overTls, (std::vector<bool>{true, true, false, false, false, false}));
    const std::vector<ClientTransport> t = sim_->transports();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].acceptedTls);
    EXPECT_TRUE(t[0].droppedTls);
    EXPECT_EQ(t[0].tlsFrames, 2u);
    EXPECT_EQ(t[0].plainFrames, 4u);
    Control control(*sim_);
    bool quit = false;
    EXPECT_EQ(control.execute("transports", &quit),
              (std::vector<std::string>{"transport 1 tls-then-plain tls-frames=2 plain-frames=4", "ok transports 1"}));
}

INSTANTIATE_TEST_SUITE_P(Timings, SimulatorResetTest,
                         ::testing::Values(SwitchRow{"PlainRequestInTheSameSegment", true},
                                           SwitchRow{"PlainRequestAfterTheReply", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorTlsFixture, ResetToTcpWithoutAgreementIsRefusedAndTlsStays) {
    startSim(false);
    auto c = tlsClient();
    ASSERT_EQ(c->login("admin", std::nullopt, authOnlyAsk()).type, int(MsgType::kResponseOk));
    const Request refused = c->call(MsgType::kSslResetToTcp, {});
    EXPECT_EQ(refused.type, int(MsgType::kResponseErr));
    const Value* err = findField(refused.fields, "err");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->integer, 1);
    EXPECT_EQ(c->call(MsgType::kInitSession, {{"ac", Value::int32(22)}}).type, int(MsgType::kResponseOk));
    const std::vector<ClientTransport> t = sim_->transports();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].droppedTls);
    EXPECT_EQ(t[0].tlsFrames, 3u);
    EXPECT_EQ(t[0].plainFrames, 0u);
}

TEST_F(SimulatorTlsFixture, EncryptedFrameBehindTheResetClosesTheClient) {
    startSim(true);
    auto c = tlsClient();
    ASSERT_EQ(c->login("admin", std::nullopt, authOnlyAsk()).type, int(MsgType::kResponseOk));
    // Both frames in one TLS record: the second would be read as plain after the switch.
    Bytes both = controlFrame(qen::typeCode(MsgType::kSslResetToTcp), c->nextRequestId(), {});
    const Bytes next = controlFrame(qen::typeCode(MsgType::kInitSession), c->nextRequestId(), {});
    both.insert(both.end(), next.begin(), next.end());
    c->sendBytes(both);
    c->dropTls();
    EXPECT_TRUE(peerCloses(c->fd()));
    EXPECT_TRUE(sim_->waitForClients(0, kWait));
}

}  // namespace
}  // namespace zarnsim
