// Connections against the scripted server on 127.0.0.1: login and its request fields, refused
// logins, attempts over the URL list, the connect watchdog, inbound dispatch (flow requests,
// replies, data messages), the heart-beat checker, start and close, the threads that must be
// gone after close, and what the connection asks of its sessions through their table (with
// stand-in sessions: this layer's tests link nothing above it).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfimpl.hpp"
#include "conn.hpp"
#include "conn_fixture.hpp"
#include "msg.hpp"
#include "netloop.hpp"
#include "wire.hpp"
#include "scripted_server.hpp"
#include "sd_ssl.hpp"
#include "timeouts.hpp"
#include "zarnp.hpp"
#include "zarn/cfact.h"
#include "zarn/zarn.h"
#include "zarn_test.hpp"

namespace {

// ---- login --------------------------------------------------------------------------------

TEST_F(ConnTest, LoginSendsEveryFieldWithTheMangledPassword) {
    const zarn_long before = nowMs();
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    const zarn_long after = nowMs();
    Request r;
    ASSERT_TRUE(firstRequest(server_, 12, &r));

    struct Expect {
        const char* name;
        Value::Type type;
        std::int64_t integer;
        const char* text;
    };
    const Expect rows[] = {
        {"major", Value::Type::kShort, 10, nullptr},    {"minor", Value::Type::kShort, 1, nullptr},
        {"update", Value::Type::kShort, 0, nullptr},    {"vbuild", Value::Type::kShort, 4, nullptr},
        {"cltype", Value::Type::kString, 0, "C"},       {"user", Value::Type::kString, 0, "admin"},
        {"conft", Value::Type::kBool, 0, nullptr},      {"newtmp", Value::Type::kBool, 1, nullptr},
        {"mc_enabled", Value::Type::kBool, 1, nullptr}, {"ctype", Value::Type::kInt, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Value* v = zarnsim::findField(r.fields, row.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, row.type);
        if (row.text != nullptr) {
            EXPECT_EQ(v->text, row.text);
        } else {
            EXPECT_EQ(v->integer, row.integer);
        }
    }
    for (const char* absent : {"cssl", "cau", "admin", "cxa", "clid", "conid", "cstarted"}) {
        EXPECT_EQ(zarnsim::findField(r.fields, absent), nullptr) << absent;
    }
    const Value* utc = zarnsim::findField(r.fields, "cltutc");
    ASSERT_NE(utc, nullptr);
    EXPECT_EQ(utc->type, Value::Type::kLong);
    EXPECT_GE(utc->integer, before);
    EXPECT_LE(utc->integer, after);

    // The password travels mangled: 4 + 16 bytes for six characters, and it reads back.
    const Value* pass = zarnsim::findField(r.fields, "pass");
    ASSERT_NE(pass, nullptr);
    ASSERT_EQ(pass->type, Value::Type::kBytes);
    EXPECT_EQ(pass->text.size(), 20U);
    EXPECT_EQ(pass->text.find("secret"), std::string::npos);
    char plain[64];
    ASSERT_ZARN_OK(qen::_zarn_DemanglePassword(reinterpret_cast<const unsigned char*>(pass->text.data()),
                                               pass->text.size(), plain, sizeof plain));
    EXPECT_STREQ(plain, "secret");

    const qen::ConnectionFactoryView v = view();
    EXPECT_EQ(v.connid, kConnServer.connectionId);
    EXPECT_EQ(v.serverMajor, 10);
    char* active = nullptr;
    ASSERT_ZARN_OK(zarnConnection_GetActiveURL(conn_, &active));
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(std::string(active), tcpUrl(port_));
    free(active);
    zarnConnectionMetaData meta = nullptr;
    ASSERT_ZARN_OK(zarnConnection_GetMetaData(conn_, &meta));
    const char* provider = nullptr;
    ASSERT_ZARN_OK(zarnConnectionMetaData_GetProviderVersion(meta, &provider));
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(std::string(provider).rfind("Server=[10.1.0]", 0), 0U) << provider;
}

TEST_F(ConnTest, LoginWithoutPasswordOrUserSendsAnonymousAndNoPass) {
    ASSERT_ZARN_OK(login(tcpUrl(port_), nullptr, nullptr, "client-7"));
    Request r;
    ASSERT_TRUE(firstRequest(server_, 12, &r));
    ASSERT_NE(zarnsim::findField(r.fields, "user"), nullptr);
    EXPECT_EQ(zarnsim::findField(r.fields, "user")->text, "anonymous");
    EXPECT_EQ(zarnsim::findField(r.fields, "pass"), nullptr);
    ASSERT_NE(zarnsim::findField(r.fields, "clid"), nullptr);
    EXPECT_EQ(zarnsim::findField(r.fields, "clid")->text, "client-7");
    const char* cid = nullptr;
    ASSERT_ZARN_OK(zarnConnection_GetClientId(conn_, &cid));
    EXPECT_STREQ(cid, "client-7");
}

// A refused login: the reply's code (27 reported as 6) and text; the statuses that end all
// attempts are not tried again.
// Bugs caught: a password too long to send reported as a bare "Insufficient buffer"; the longest
// one that fits refused.
TEST_F(ConnTest, PasswordLongerThanTheLimitIsRefusedSayingSo) {
    const std::string longest(qen::kMaxPasswordLength, 'p');
    ASSERT_ZARN_OK(login(tcpUrl(port_), "admin", longest.c_str()));
    EXPECT_ZARN_OK(zarnConnection_Close(std::exchange(conn_, 0)));
    const std::string tooLong(qen::kMaxPasswordLength + 1, 'p');
    EXPECT_EQ(login(tcpUrl(port_), "admin", tooLong.c_str()), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(carriesMessage(lastErrorText(), qen::kPasswordTooLongText)) << lastErrorText();
    EXPECT_EQ(conn_, 0u);
}

struct RefusalRow {
    const char* name;
    std::int32_t err;
    zarn_status expected;
    int attempts;
};

class ConnRefusalTest : public ConnTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(ConnRefusalTest, RefusedLoginReportsTheServersReason) {
    const RefusalRow& row = GetParam();
    server_.script(12, [err = row.err](const Request&) { return Answer::error(err, "refused by test"); });
    zarn_SetConnectAttemptDelay(250);
    EXPECT_EQ(login(tcpUrl(port_)), row.expected);
    EXPECT_TRUE(carriesMessage(lastErrorText(), "refused by test")) << "[" << lastErrorText() << "]";
    EXPECT_EQ(conn_, 0U);
    EXPECT_EQ(server_.received(12).size(), static_cast<std::size_t>(row.attempts));
    zarn_SetConnectAttemptDelay(0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ConnRefusalTest,
                         ::testing::Values(RefusalRow{"NotPermitted", 27, ZARN_SECURITY_EXCEPTION, 1},
                                           RefusalRow{"Security", 6, ZARN_SECURITY_EXCEPTION, 1},
                                           RefusalRow{"ServerLimit", 21, ZARN_SERVER_LIMIT, 1},
                                           RefusalRow{"Standby", 1, ZARN_ILLEGAL_STATE, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, ClosedPortIsTriedTwiceWithAPause) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(login(tcpUrl(closedPort())), ZARN_SERVER_NOT_CONNECTED);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(carriesMessage(lastErrorText(), zarnStatus_GetText(ZARN_SERVER_NOT_CONNECTED))) << lastErrorText();
    // One pause of 500 to 599 ms between the two rounds; nothing else waits.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    EXPECT_EQ(conn_, 0U);
}

TEST_F(ConnTest, SecondUrlIsUsedWhenTheFirstRefuses) {
    const std::string list = tcpUrl(closedPort()) + "," + tcpUrl(port_);
    ASSERT_ZARN_OK(login(list));
    char* active = nullptr;
    ASSERT_ZARN_OK(zarnConnection_GetActiveURL(conn_, &active));
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(std::string(active), tcpUrl(port_));
    free(active);
    zarn_int count = 0;
    ASSERT_ZARN_OK(zarnConnection_getUrlCount(conn_, &count));
    EXPECT_EQ(count, 2);
    Request r;
    ASSERT_TRUE(firstRequest(server_, 12, &r));
    ASSERT_NE(zarnsim::findField(r.fields, "conft"), nullptr);
    EXPECT_EQ(zarnsim::findField(r.fields, "conft")->integer, 1);
}

TEST_F(ConnTest, AllUrlsRefusingNamesTheListAndTheLastUrl) {
    const int a = closedPort();
    const std::string list = tcpUrl(a) + "," + tcpUrl(a);
    zarn_SetConnectAttemptCount(1);
    EXPECT_EQ(login(list), ZARN_SERVER_NOT_CONNECTED);
    const std::string expected = "Failed to connect to any server at: " + list + " [Error: " +
                                 zarnStatus_GetText(ZARN_SERVER_NOT_CONNECTED) +
                                 ": url that returned this status = TCP://127.0.0.1:" + std::to_string(a) + "]";
    EXPECT_TRUE(carriesMessage(lastErrorText(), expected)) << lastErrorText();
}

TEST_F(ConnTest, MixedProtocolsFailBeforeAnySocketOpens) {
    const std::string list = tcpUrl(port_) + ",ssl://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(login(list), ZARN_INVALID_PROTOCOL);
    EXPECT_TRUE(carriesMessage(lastErrorText(),
                               "Illegal to use different protocols when multiple URLs are specified."))
        << lastErrorText();
    // The server accepts clients in order: a later good login is the first it ever saw.
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    EXPECT_EQ(server_.seen().openings.size(), 1U);
}

TEST_F(ConnTest, ReplyWithoutConnectionIdFails) {
    server_.script(12, [this](const Request&) {
        Fields fields = server_.loginFields();
        std::erase_if(fields, [](const zarnsim::Field& f) { return f.name == "conid"; });
        return Answer::ok(fields);
    });
    zarn_SetConnectAttemptCount(1);
    EXPECT_EQ(login(tcpUrl(port_)), ZARN_INVALID_CONNECTION);
    EXPECT_TRUE(carriesMessage(lastErrorText(), "Invalid server response, no connection id.")) << lastErrorText();
    EXPECT_EQ(conn_, 0U);
}

TEST_F(ConnTest, WatchdogEndsALoginThatGetsNoReply) {
    server_.script(12, [](const Request&) { return Answer::none(); });
    zarn_SetConnectAttemptCount(1);
    zarn_SetConnectAttemptTimeout(50);  // taken as 100 ms
    EXPECT_EQ(login(tcpUrl(port_)), ZARN_EXCEPTION);
    EXPECT_TRUE(carriesMessage(lastErrorText(), "Failed to initialize connection before timeout")) << lastErrorText();
    EXPECT_EQ(conn_, 0U);
}

// ---- UTC offset ---------------------------------------------------------------------------

struct OffsetRow {
    const char* name;
    zarn_long server;
    zarn_long local;
    zarn_long expected;
};

class ConnUtcOffsetTest : public ::testing::TestWithParam<OffsetRow> {};

// Bugs caught: small differences kept as an offset; a server time near the 64-bit limits that
// wraps the offset around (far future read as long ago).
TEST_P(ConnUtcOffsetTest, SmallDifferencesCountAsNoneAndLimitsHold) {
    const OffsetRow& row = GetParam();
    EXPECT_EQ(qen::_zarnConnection_computeUTCoffset(row.server, row.local), row.expected);
}

constexpr zarn_long kLocal = 1'700'000'000'000;
constexpr zarn_long kMax = INT64_MAX;
constexpr zarn_long kMin = INT64_MIN;

INSTANTIATE_TEST_SUITE_P(
    Offsets, ConnUtcOffsetTest,
    ::testing::Values(OffsetRow{"Ahead80", kLocal + 80, kLocal, 0}, OffsetRow{"Behind80", kLocal - 80, kLocal, 0},
                      OffsetRow{"Ahead100", kLocal + 100, kLocal, 0},
                      OffsetRow{"Ahead101", kLocal + 101, kLocal, 101},
                      OffsetRow{"Ahead150", kLocal + 150, kLocal, 150},
                      OffsetRow{"Behind150", kLocal - 150, kLocal, -150},
                      OffsetRow{"ServerAtTheLargestTime", kMax, kLocal, kMax - kLocal},
                      OffsetRow{"ServerAtTheSmallestTime", kMin, kLocal, kMin},
                      OffsetRow{"LocalClockBeforeTheEpoch", kMax, -kLocal, kMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, ServerTimeInTheReplySetsTheOffset) {
    server_.script(12, [this](const Request&) { return loginWith(server_, {{"svrutc", Value::int64(nowMs() + 10000)}}); });
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    const zarn_long offset = view().utcOffset;
    EXPECT_GT(offset, 9000);
    EXPECT_LE(offset, 10000);
}

// ---- runtime ------------------------------------------------------------------------------

TEST_F(ConnTest, FlowRequestIsAnsweredWithTheNineByteFrame) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    server_.sendToClients(zarnsim::bareControlFrame(30, 0));
    const Bytes expected{0x00, 0x00, 0x00, 0x09, 0x99, 0x55, 0xEE, 0xAA, 0x1F};
    EXPECT_TRUE(server_.waitUntil([&](const Seen& seen) { return seen.hasFrame(expected); }));
}

TEST_F(ConnTest, StartTwiceSendsOnce) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    EXPECT_EQ(server_.received(14).size(), 1U);
}

TEST_F(ConnTest, CloseWakesAThreadWaitingForAReply) {
    server_.script(14, [](const Request&) { return Answer::none(); });
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    zarn_status started = ZARN_OK;
    std::string startText;
    std::thread starter([&] {
        zarnErrorContext ctx = 0;
        zarnErrorContext_Create(&ctx);
        started = zarnConnection_Start(conn_);
        startText = lastErrorText();
        zarnErrorContext_Close(ctx);
    });
    ASSERT_TRUE(server_.waitFor(14, 1));
    EXPECT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    starter.join();
    EXPECT_EQ(started, ZARN_EXCEPTION);
    EXPECT_TRUE(carriesMessage(startText, "Connection has been terminated by the server")) << startText;
    EXPECT_EQ(server_.received(13).size(), 1U);
}

TEST_F(ConnTest, StopThenStartSendsBothAgain) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_ZARN_OK(zarnConnection_Stop(conn_));
    ASSERT_ZARN_OK(zarnConnection_Stop(conn_));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    EXPECT_EQ(server_.received(14).size(), 2U);
    EXPECT_EQ(server_.received(15).size(), 1U);
}

TEST_F(ConnTest, CloseEndsTheHandle) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    EXPECT_EQ(zarnConnection_Start(conn_), ZARN_INVALID_ARG);
    conn_ = 0;
}

TEST_F(ConnTest, SilentServerIsGivenUpByTheChecker) {
    server_.script(12, [this](const Request&) {
        return loginWith(server_, {{"shbc", Value::int32(1)}, {"ctms", Value::int32(1)}});
    });
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.setSilent(true);
    ASSERT_TRUE(log.waitForCall());
    std::scoped_lock lock(log.m);
    ASSERT_EQ(log.statuses.size(), 1U);
    EXPECT_EQ(log.statuses[0], ZARN_SERVER_NOT_CONNECTED);
    EXPECT_TRUE(carriesMessage(log.text, "Connection has been terminated due to missing server heartbeats"))
        << log.text;
}

// The checker runs only for a connection whose reply gave both heart-beat settings, and stops
// with the last connection.
struct HeartbeatRow {
    const char* name;
    Fields fields;
    bool checker;
};

class ConnHeartbeatTest : public ConnTest, public ::testing::WithParamInterface<HeartbeatRow> {};

TEST_P(ConnHeartbeatTest, CheckerRunsOnlyWithBothSettings) {
    server_.script(12, [this](const Request&) { return loginWith(server_, GetParam().fields); });
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    EXPECT_EQ(qen::_zarnConnection_isCheckerRunning(), GetParam().checker);
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    EXPECT_FALSE(qen::_zarnConnection_isCheckerRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeats, ConnHeartbeatTest,
    ::testing::Values(HeartbeatRow{"Both", {{"shbc", Value::int32(5)}, {"ctms", Value::int32(10)}}, true},
                      HeartbeatRow{"OnlyShbc", {{"shbc", Value::int32(5)}}, false},
                      HeartbeatRow{"OnlyCtms", {{"ctms", Value::int32(10)}}, false},
                      HeartbeatRow{"ZeroCtms", {{"shbc", Value::int32(5)}, {"ctms", Value::int32(0)}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, BadMagicClosesTheConnectionAndTellsTheListener) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.sendToClients(zarnsim::badMagicFrame());
    ASSERT_TRUE(log.waitForCall());
    std::scoped_lock lock(log.m);
    EXPECT_EQ(log.statuses, std::vector<zarn_status>{ZARN_EXCEPTION});
    zarn_bool disconnected = ZARN_FALSE;
    EXPECT_ZARN_OK(zarnConnection_IsDisconnected(conn_, &disconnected));
    EXPECT_EQ(disconnected, ZARN_TRUE);
}

TEST_F(ConnTest, LostServerClosesTheConnectionAndTellsTheListenerOnce) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.dropClients();
    ASSERT_TRUE(log.waitForCall());
    // A later close of the lost connection succeeds and sends nothing.
    EXPECT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    std::scoped_lock lock(log.m);
    EXPECT_EQ(log.statuses, std::vector<zarn_status>{ZARN_SERVER_NOT_CONNECTED});
    EXPECT_EQ(server_.received(13).size(), 0U);
}

TEST_F(ConnTest, ExceptionListenerMayCloseItsConnection) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    log.closeInside = true;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.dropClients();
    ASSERT_TRUE(log.waitForCall());
    std::scoped_lock lock(log.m);
    EXPECT_EQ(log.closeStatus, ZARN_OK);
    conn_ = 0;
}

TEST_F(ConnTest, ListenerCannotBeSetOnAClosedConnection) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.dropClients();
    ASSERT_TRUE(log.waitForCall());
    EXPECT_EQ(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log), ZARN_ILLEGAL_STATE);
    EXPECT_TRUE(carriesMessage(lastErrorText(), "Connection is closed")) << lastErrorText();
    EXPECT_EQ(zarnConnection_Start(conn_), ZARN_ILLEGAL_STATE);
}

// Data messages the connection cannot deliver are dropped; the connection stays up.
struct DeliveryRow {
    const char* name;
    bool withList;
    std::vector<std::int64_t> consumers;
};

class ConnDeliveryTest : public ConnTest, public ::testing::WithParamInterface<DeliveryRow> {};

TEST_P(ConnDeliveryTest, UndeliverableMessageIsDroppedAndTheConnectionStaysUp) {
    const DeliveryRow& row = GetParam();
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    zarnMsg msg = 0;
    ASSERT_ZARN_OK(zarnMsg_Create(&msg));
    const Bytes frame = zarnsim::frameOfMessage(msg);
    zarnMsg_Destroy(msg);
    ASSERT_FALSE(frame.empty());
    Bytes out;
    if (row.withList) {
        zarnsim::appendDelivery(out, frame, 1, row.consumers.data(), row.consumers.size(), 7);
    } else {
        out = frame;
    }
    server_.sendToClients(out);
    // Frames are handled in order: the start's reply comes only after the message was handled.
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    zarn_bool disconnected = ZARN_TRUE;
    EXPECT_ZARN_OK(zarnConnection_IsDisconnected(conn_, &disconnected));
    EXPECT_EQ(disconnected, ZARN_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ConnDeliveryTest,
                         ::testing::Values(DeliveryRow{"NoConsumerList", false, {}},
                                           DeliveryRow{"UnknownConsumers", true, {5, 6}},
                                           DeliveryRow{"EmptyList", true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A section whose length runs past the frame is refused (never read past the end): the link is
// aborted and the listener told with the dispatch's status.
TEST_F(ConnTest, SectionRunningPastTheFrameEndAbortsTheConnection) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    zarnMsg msg = 0;
    ASSERT_ZARN_OK(zarnMsg_Create(&msg));
    Bytes frame = zarnsim::frameOfMessage(msg);
    zarnMsg_Destroy(msg);
    // Tag 25 announcing 0xFFFF bytes with two present.
    const Bytes tail{25, 0xFF, 0xFF, 0x01, 0x05};
    frame.insert(frame.end(), tail.begin(), tail.end());
    qen::writeBE32(frame.data(), static_cast<std::uint32_t>(frame.size()));
    server_.sendToClients(frame);
    ASSERT_TRUE(log.waitForCall());
    std::scoped_lock lock(log.m);
    EXPECT_EQ(log.statuses, std::vector<zarn_status>{ZARN_CORRUPT_MSG});
}

// ---- sessions, through the session table ---------------------------------------------------

// Stand-ins for a session or a consumer: handle-managed records (so the connection's uses of them
// are counted), opaque to the connection like the real ones.
struct FakeRecord {
    qen::ObjectIdRec obj;  // first: the handle header
    std::atomic<bool> closed{false};
    std::atomic<zarn_uint> backlog{0};  // a session's messages not yet handed out
    std::atomic<bool> dispatching{false};  // each look at the backlog finds one message fewer
    FakeRecord* session = nullptr;      // a consumer's session

    explicit FakeRecord(zarn_uint kind, FakeRecord* owner = nullptr) : session(owner) {
        qen::_zarnObjectId_Init(&obj, kind, nullptr, nullptr);
    }
    qen::Session* asSession() { return reinterpret_cast<qen::Session*>(this); }
    qen::MsgConsumer* asConsumer() { return reinterpret_cast<qen::MsgConsumer*>(this); }
    zarn_long uses() const { return qen::_zarnObjectId_GetRefs(this); }
};

FakeRecord* fake(qen::Session* s) { return reinterpret_cast<FakeRecord*>(s); }
FakeRecord* fake(qen::MsgConsumer* c) { return reinterpret_cast<FakeRecord*>(c); }

// What the connection asked of the session layer, in order. The table's functions are plain
// pointers: they find the running test's log through `current`.
struct SessionCalls {
    struct Post {
        FakeRecord* session;
        FakeRecord* consumer;
        qen::Msg* msg;  // one reference kept until the log goes
        bool kick;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Post> posts;
    std::vector<std::pair<std::string, FakeRecord*>> calls;  // "start", "stop", "close", "lost", "wake"
    qen::Connection* conn = nullptr;

    static inline SessionCalls* current = nullptr;

    void record(const char* what, FakeRecord* session) {
        std::scoped_lock lock(m);
        calls.emplace_back(what, session);
        cv.notify_all();
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return pred(); });
    }
    std::vector<std::string> callsTo(FakeRecord* session) {
        std::scoped_lock lock(m);
        std::vector<std::string> out;
        for (const auto& [what, s] : calls) {
            if (s == session) out.push_back(what);
        }
        return out;
    }
    ~SessionCalls() {
        for (auto& p : posts) qen::_zarnMsg_destroy(p.msg);
    }

    static zarn_status post(qen::Session* s, qen::MsgConsumer* c, qen::Msg* msg, bool kick) {
        qen::_zarnMsg_retain(msg);
        std::scoped_lock lock(current->m);
        current->posts.push_back({fake(s), fake(c), msg, kick});
        current->cv.notify_all();
        return ZARN_OK;
    }
    static void wake(qen::Session* s) { current->record("wake", fake(s)); }
    static zarn_status start(qen::Session* s) {
        current->record("start", fake(s));
        return ZARN_OK;
    }
    static zarn_status stop(qen::Session* s) {
        current->record("stop", fake(s));
        return ZARN_OK;
    }
    // As the real session does, it takes itself out of the connection's tables.
    static zarn_status close(qen::Session* s, bool disconnected) {
        current->record(disconnected ? "lost" : "close", fake(s));
        return qen::_zarnConnection_closeSession(current->conn, s);
    }
    static qen::Session* consumerSession(qen::MsgConsumer* c) { return fake(c)->session->asSession(); }
    static bool consumerClosed(qen::MsgConsumer* c) { return fake(c)->closed.load(); }
    static zarn_long idleTransactionId(qen::Session*) { return 0; }
    static zarn_status onFTSwitch(qen::Session* s, qen::Stream*) {
        current->record("ftswitch", fake(s));
        return ZARN_OK;
    }
    static zarn_status resendPendingCloses(qen::Session* s) {
        current->record("resend", fake(s));
        return ZARN_OK;
    }
    static zarn_uint backlog(qen::Session* s) {
        FakeRecord* f = fake(s);
        zarn_uint n = f->backlog.load();
        while (f->dispatching.load() && n > 0 && !f->backlog.compare_exchange_weak(n, n - 1)) {
        }
        return n;
    }
    static zarn_status flushAcks(qen::Session* s) {
        current->record("flush", fake(s));
        return ZARN_OK;
    }
    static void removeDelivered(qen::Session* s, const qen::MsgIdRec& id) {
        current->record(id.sequenceID == 7 ? "removed 7" : "removed", fake(s));
    }
};

const qen::SessionOps kFakeSessionOps{SessionCalls::post,           SessionCalls::wake,
                                      SessionCalls::start,          SessionCalls::stop,
                                      SessionCalls::close,          SessionCalls::consumerSession,
                                      SessionCalls::consumerClosed, SessionCalls::idleTransactionId,
                                      SessionCalls::onFTSwitch,     SessionCalls::resendPendingCloses,
                                      SessionCalls::backlog,        SessionCalls::flushAcks,
                                      SessionCalls::removeDelivered};

// A logged-in connection with one fake session (id 1, the one the scripted server names) and
// three consumers of it, entered as the session layer enters real ones.
class ConnSessionTableTest : public ConnTest {
protected:
    void SetUp() override {
        ConnTest::SetUp();
        SessionCalls::current = &calls_;
        ASSERT_ZARN_OK(login(tcpUrl(port_)));
        ASSERT_ZARN_OK(qen::ObjectRef<Connection>::acquire(conn_, qen::kConnectionKind, false, &connRef_));
        calls_.conn = connRef_.get();
        ASSERT_ZARN_OK(qen::_zarnConnection_addSession(conn(), kConnServer.firstSessionId,
                                                       session_.asSession(), &kFakeSessionOps));
        for (size_t i = 0; i < consumers_.size(); ++i) {
            ASSERT_ZARN_OK(qen::_zarnConnection_addConsumer(conn(), kFirstId + static_cast<zarn_long>(i),
                                                            consumers_[i].asConsumer()));
        }
    }
    void TearDown() override {
        if (conn_ != 0) EXPECT_ZARN_OK(zarnConnection_Close(conn_));
        conn_ = 0;
        connRef_.reset();
        ConnTest::TearDown();
        // Every use the connection took is back: the records hold only their own.
        EXPECT_EQ(session_.uses(), 1);
        for (const auto& c : consumers_) EXPECT_EQ(c.uses(), 1);
        SessionCalls::current = nullptr;
    }

    using Connection = qen::Connection;
    Connection* conn() { return connRef_.get(); }

    void deliver(const std::vector<std::int64_t>& consumerIds, std::int64_t sequence) {
        zarnMsg msg = 0;
        ASSERT_ZARN_OK(zarnMsg_Create(&msg));
        const Bytes frame = zarnsim::frameOfMessage(msg);
        zarnMsg_Destroy(msg);
        Bytes out;
        zarnsim::appendDelivery(out, frame, kConnServer.firstSessionId, consumerIds.data(), consumerIds.size(),
                                sequence);
        server_.sendToClients(out);
    }

    static constexpr zarn_long kFirstId = 100;
    SessionCalls calls_;
    qen::ObjectRef<Connection> connRef_;
    FakeRecord session_{qen::kSessionKind};
    std::array<FakeRecord, 3> consumers_{FakeRecord{qen::kConsumerKind, &session_},
                                         FakeRecord{qen::kConsumerKind, &session_},
                                         FakeRecord{qen::kConsumerKind, &session_}};
};

// Catches: a closed or unknown consumer reached, a consumer served twice, one record shared by two
// consumers, or the reader waking a dispatcher per message instead of once its frames are handled.
TEST_F(ConnSessionTableTest, MessageGoesToEveryOpenKnownConsumerWithCopiesForAllButTheLast) {
    FakeRecord& first = consumers_[0];
    FakeRecord& closed = consumers_[1];
    FakeRecord& last = consumers_[2];
    closed.closed = true;
    deliver({kFirstId, 999, kFirstId + 1, kFirstId + 2}, 1);
    deliver({kFirstId + 2}, 2);
    // Frames are handled in order: once the second is in, the first was handled.
    ASSERT_TRUE(calls_.waitFor([&] { return calls_.posts.size() >= 3; }));
    ASSERT_TRUE(calls_.waitFor([&] {
        return !calls_.calls.empty() && calls_.calls.back() == std::make_pair(std::string("wake"), &session_);
    }));
    std::scoped_lock lock(calls_.m);
    ASSERT_EQ(calls_.posts.size(), 3U);
    EXPECT_EQ(calls_.posts[0].consumer, &first);
    EXPECT_EQ(calls_.posts[1].consumer, &last);
    EXPECT_EQ(calls_.posts[2].consumer, &last);
    for (const auto& p : calls_.posts) {
        EXPECT_EQ(p.session, &session_);
        EXPECT_FALSE(p.kick);  // the reader wakes at the end of its batch
        EXPECT_EQ(p.msg->session, session_.asSession());  // found by the session id of the frame
    }
    // The first message reached both consumers as records of their own.
    EXPECT_NE(calls_.posts[0].msg, calls_.posts[1].msg);
}

// True once `pred` holds, looking again every few milliseconds within the wait bound.
template <class Pred>
bool becomes(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Catches: a reader that goes on reading while a session drowns in messages (memory grows without
// bound with a server that ignores flow control), one that never reads again, and one that holds
// back while a reply it must read waits behind the data.
TEST_F(ConnSessionTableTest, ReaderHoldsBackWhileASessionIsFullButReadsForReplies) {
    session_.backlog = qen::kReaderBacklogHigh + 1;
    deliver({kFirstId}, 1);
    ASSERT_TRUE(becomes([&] { return qen::_zarnConnection_isReaderThrottled(conn()); }));
    deliver({kFirstId}, 2);
    // A request's reply comes behind the second delivery: the reader reads on for it.
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    {
        std::scoped_lock lock(calls_.m);
        EXPECT_EQ(calls_.posts.size(), 2U);
    }
    // Nothing waits for a reply any more, and the session is still full: it holds back again.
    ASSERT_TRUE(becomes([&] { return qen::_zarnConnection_isReaderThrottled(conn()); }));
    deliver({kFirstId}, 3);
    session_.backlog = qen::kReaderBacklogLow;
    ASSERT_TRUE(calls_.waitFor([&] { return calls_.posts.size() >= 3; }));
    EXPECT_TRUE(becomes([&] { return !qen::_zarnConnection_isReaderThrottled(conn()); }));
}

// Catches: a DUPS_OK session whose batches are never sent, a sender that does not start with the
// first DUPS_OK session or outlives the last connection, a use of the session kept by the sender.
TEST_F(ConnSessionTableTest, DupsOkSenderFlushesEnteredSessionsAndEndsWithTheLastConnection) {
    ASSERT_ZARN_OK(qen::_zarnConnection_addDupsOkSession(conn(), kConnServer.firstSessionId, session_.asSession()));
    EXPECT_TRUE(qen::_zarnConnection_isDupsOkSenderRunning());
    ASSERT_TRUE(calls_.waitFor([&] {
        return std::count(calls_.calls.begin(), calls_.calls.end(), std::make_pair(std::string("flush"), &session_)) >= 2;
    }));
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    EXPECT_FALSE(qen::_zarnConnection_isDupsOkSenderRunning());
}

// Catches: durable ids stored twice, matched by the wrong fields, loaded without the new
// consumer's id, cleared too much or too little, or not taken out of the sessions' records.
TEST_F(ConnSessionTableTest, DurableIdsAreKeptMatchedAndHandedOver) {
    const std::vector<qen::MsgIdRec> first{{100, 7, 1, true}, {100, 8, 2, true}};
    ASSERT_ZARN_OK(qen::_zarnConnection_updateDurable(conn(), "d1", first));
    // The same messages again (matched by sequence number and client id), and one more.
    ASSERT_ZARN_OK(qen::_zarnConnection_updateDurable(conn(), "d1", {{101, 8, 2, true}, {100, 9, 3, true}}));
    std::vector<qen::MsgIdRec> ids;
    ASSERT_ZARN_OK(qen::_zarnConnection_loadDurable(conn(), 555, "d1", &ids));
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids) EXPECT_EQ(id.consumerID, 555);
    ASSERT_ZARN_OK(qen::_zarnConnection_getDurableMids(conn(), "d1", &ids));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].consumerID, 100);  // the stored ones keep theirs
    ASSERT_ZARN_OK(qen::_zarnConnection_getDurableMids(conn(), "unknown", &ids));
    EXPECT_TRUE(ids.empty());

    // Same sequence number, other client id: not the same message.
    qen::_zarnConnection_clearDurableMids(conn(), "d1", {{0, 8, 99, true}, {0, 9, 3, true}});
    ASSERT_ZARN_OK(qen::_zarnConnection_getDurableMids(conn(), "d1", &ids));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::make_pair(ids[0].sequenceID, ids[1].sequenceID), std::make_pair(zarn_long{7}, zarn_long{8}));

    ASSERT_ZARN_OK(qen::_zarnConnection_updateAllSentLists(conn(), "d1"));
    {
        std::scoped_lock lock(calls_.m);
        EXPECT_EQ(std::count(calls_.calls.begin(), calls_.calls.end(), std::make_pair(std::string("removed 7"), &session_)), 1);
        EXPECT_EQ(std::count(calls_.calls.begin(), calls_.calls.end(), std::make_pair(std::string("removed"), &session_)), 1);
    }
    qen::_zarnConnection_emptyDurable(conn(), "d1");
    ASSERT_ZARN_OK(qen::_zarnConnection_getDurableMids(conn(), "d1", &ids));
    EXPECT_TRUE(ids.empty());
    {
        qen::MutexGuard g(&conn()->durablesLock);
        EXPECT_EQ(conn()->durables.count("d1"), 1u);  // the entry stays
    }
    qen::_zarnConnection_removeDurable(conn(), "d1");
    qen::MutexGuard g(&conn()->durablesLock);
    EXPECT_EQ(conn()->durables.count("d1"), 0u);
}

// Catches: sessions left out of start, stop or close, or a close that keeps uses of sessions or
// consumers (the fixture's teardown counts them).
TEST_F(ConnSessionTableTest, StartStopAndCloseReachEverySession) {
    FakeRecord other{qen::kSessionKind};
    ASSERT_ZARN_OK(qen::_zarnConnection_addSession(conn(), 2, other.asSession(), &kFakeSessionOps));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_ZARN_OK(zarnConnection_Stop(conn_));
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    const std::vector<std::string> expected{"start", "stop", "close"};
    EXPECT_EQ(calls_.callsTo(&session_), expected);
    EXPECT_EQ(calls_.callsTo(&other), expected);
    EXPECT_EQ(other.uses(), 1);
}

TEST_F(ConnSessionTableTest, LostConnectionClosesSessionsAsDisconnected) {
    ListenerLog log;
    ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &log));
    server_.dropClients();
    ASSERT_TRUE(log.waitForCall());
    EXPECT_EQ(calls_.callsTo(&session_), std::vector<std::string>{"lost"});
}

// The backlog the fixture's session still had when the exception listener heard of the final loss.
zarn_uint backlogAtLoss(FakeRecord& session, zarnConnection conn, ScriptedServer& server) {
    struct Seen {
        FakeRecord* session = nullptr;
        std::atomic<zarn_uint> backlog{~0u};
        ListenerLog log;
    } seen;
    seen.session = &session;
    EXPECT_ZARN_OK(zarnConnection_SetExceptionListener(
        conn,
        [](zarnConnection c, zarn_status status, void* closure) {
            auto* s = static_cast<Seen*>(closure);
            s->backlog = s->session->backlog.load();
            ListenerLog::onException(c, status, &s->log);
        },
        &seen));
    server.dropClients();
    EXPECT_TRUE(seen.log.waitForCall());
    return seen.backlog.load();
}

// Catches: messages the sessions still held when the server went for good discarded with the
// close (the listener hears of the loss before they were handed out).
TEST_F(ConnSessionTableTest, FinalLossWaitsWhileTheBacklogShrinks) {
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    session_.backlog = 50;
    session_.dispatching = true;
    EXPECT_EQ(backlogAtLoss(session_, conn_, server_), 0u);
}

// Catches: a backlog nobody takes (a stuck listener, a consumer never read) holding the loss
// back forever.
TEST_F(ConnSessionTableTest, FinalLossGivesUpAStuckBacklog) {
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    session_.backlog = 50;
    EXPECT_EQ(backlogAtLoss(session_, conn_, server_), 50u);
}

// Catches: a closed session's consumers still routed to, or the uses of another session's
// consumers dropped with them.
TEST_F(ConnSessionTableTest, ClosedSessionTakesItsConsumersOutOfRouting) {
    FakeRecord other{qen::kSessionKind};
    FakeRecord otherConsumer{qen::kConsumerKind, &other};
    ASSERT_ZARN_OK(qen::_zarnConnection_addSession(conn(), 2, other.asSession(), &kFakeSessionOps));
    ASSERT_ZARN_OK(qen::_zarnConnection_addConsumer(conn(), 200, otherConsumer.asConsumer()));
    ASSERT_ZARN_OK(qen::_zarnConnection_closeSession(conn(), session_.asSession()));
    EXPECT_EQ(session_.uses(), 1);
    for (const auto& c : consumers_) EXPECT_EQ(c.uses(), 1);
    EXPECT_EQ(otherConsumer.uses(), 2);
    deliver({kFirstId, 200}, 1);
    ASSERT_TRUE(calls_.waitFor([&] { return !calls_.posts.empty(); }));
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    std::scoped_lock lock(calls_.m);
    ASSERT_EQ(calls_.posts.size(), 1U);
    EXPECT_EQ(calls_.posts[0].consumer, &otherConsumer);
    EXPECT_EQ(otherConsumer.uses(), 1);
}

// Catches: entries refused but a use kept, or a connection that mixes two session tables.
TEST_F(ConnSessionTableTest, RefusedEntriesKeepNoUse) {
    FakeRecord other{qen::kSessionKind};
    FakeRecord consumer{qen::kConsumerKind, &other};
    const qen::SessionOps otherTable = kFakeSessionOps;
    EXPECT_EQ(qen::_zarnConnection_addSession(conn(), 2, other.asSession(), &otherTable), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnConnection_addSession(conn(), kConnServer.firstSessionId, other.asSession(),
                                              &kFakeSessionOps),
              ZARN_NOT_PERMITTED);
    EXPECT_EQ(qen::_zarnConnection_addConsumer(conn(), kFirstId, consumer.asConsumer()), ZARN_NOT_PERMITTED);
    EXPECT_EQ(other.uses(), 1);
    EXPECT_EQ(consumer.uses(), 1);
    EXPECT_EQ(qen::_zarnConnection_removeConsumer(conn(), 999), ZARN_NOT_FOUND);
    EXPECT_ZARN_OK(qen::_zarnConnection_removeConsumer(conn(), kFirstId));
    EXPECT_EQ(consumers_[0].uses(), 1);
}

// Before any session was entered the connection has no table to reach consumers through.
TEST_F(ConnTest, ConsumerBeforeAnySessionIsRefused) {
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    qen::ObjectRef<qen::Connection> ref;
    ASSERT_ZARN_OK(qen::ObjectRef<qen::Connection>::acquire(conn_, qen::kConnectionKind, false, &ref));
    FakeRecord session{qen::kSessionKind};
    FakeRecord consumer{qen::kConsumerKind, &session};
    EXPECT_EQ(qen::_zarnConnection_addConsumer(ref.get(), 5, consumer.asConsumer()), ZARN_NOT_INITIALIZED);
    EXPECT_EQ(consumer.uses(), 1);
}

// Closing from inside an application callback of this connection, by the kind of callback.
struct CallbackCloseRow {
    const char* name;
    zarn_int callbackType;
    bool allowCloseInCallback;
    zarn_status expected;
    const char* text;  // null: no refusal
};

class ConnCallbackCloseTest : public ConnTest, public ::testing::WithParamInterface<CallbackCloseRow> {};

TEST_P(ConnCallbackCloseTest, CloseFromACallbackFollowsTheRule) {
    const CallbackCloseRow& row = GetParam();
    ASSERT_ZARN_OK(login(tcpUrl(port_)));
    qen::ObjectRef<qen::Connection> ref;
    ASSERT_ZARN_OK(qen::ObjectRef<qen::Connection>::acquire(conn_, qen::kConnectionKind, false, &ref));
    FakeRecord session{qen::kSessionKind};
    ASSERT_ZARN_OK(zarn_SetAllowCloseInCallback(row.allowCloseInCallback ? ZARN_TRUE : ZARN_FALSE));
    qen::CallbackInfoTag* info = nullptr;
    ASSERT_ZARN_OK(
        qen::_zarnListenerCallbackArgs_create(&info, nullptr, &session, ref.get(), row.callbackType));
    const zarn_status s = zarnConnection_Close(conn_);
    const std::string text = lastErrorText();
    qen::_zarnListenerCallbackArgs_destroy(info);
    zarn_SetAllowCloseInCallback(ZARN_FALSE);
    EXPECT_EQ(s, row.expected);
    if (row.text != nullptr) {
        EXPECT_TRUE(carriesMessage(text, row.text)) << text;
    } else {
        conn_ = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ConnCallbackCloseTest,
    ::testing::Values(CallbackCloseRow{"MessageListener", qen::kCallbackMessageListener, false,
                                       ZARN_ILLEGAL_STATE,
                                       "Illegal to close a connection from a consumer's callback."},
                      CallbackCloseRow{"CompletionListener", qen::kCallbackCompletionListener, true,
                                       ZARN_ILLEGAL_STATE,
                                       "Illegal to close a connection in a completion listener."},
                      CallbackCloseRow{"MessageListenerAllowed", qen::kCallbackMessageListener, true, ZARN_OK,
                                       nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
