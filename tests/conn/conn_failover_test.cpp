// Fault-tolerant reconnection of a connection over a two-server list, against two scripted servers
// on 127.0.0.1 (A first in the list, B second): the re-initialisation B receives, the listener's
// statuses behind the library's two switches, the walk's order, count and pauses when nobody
// takes the connection back, a refusal with a "cause", a blocking request that was waiting when A
// went, a close while the walk runs, and a loss found by the heart-beat checker.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "conn_fixture.hpp"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenlink.hpp"
#include "zarn/lib.h"

namespace {

using Clock = std::chrono::steady_clock;
using qen::Connection;
using qen::MsgType;
using qen::typeCode;

constexpr int kLogin = typeCode(MsgType::kInitConnection);
constexpr int kStart = typeCode(MsgType::kStartConnection);

// Every login either server sees, in arrival order, with the time it came.
struct LoginLog {
    struct Entry {
        char server;
        Clock::time_point at;
    };
    std::mutex m;
    std::vector<Entry> entries;

    void add(char server) {
        std::scoped_lock lock(m);
        entries.push_back({server, Clock::now()});
    }
    std::vector<Entry> snapshot() {
        std::scoped_lock lock(m);
        return entries;
    }
};

const ScriptedServer::Options kBackupServer{.connectionId = 5151, .firstSessionId = 1, .firstConsumerId = 100};

class ConnFailoverTest : public ConnTest {
protected:
    void SetUp() override {
        ConnTest::SetUp();
        backupPort_ = backup_.start();
        ASSERT_GT(backupPort_, 0) << backup_.error();
    }

    std::string pairUrl() const { return tcpUrl(port_) + "," + tcpUrl(backupPort_); }

    // Logs in to A with the listener set; A's later logins and all of B's go through `refuseA`
    // and `refuseB` when given (an answer for every login after the first).
    void loginPair() {
        ASSERT_ZARN_OK(login(pairUrl()));
        ASSERT_ZARN_OK(zarnConnection_SetExceptionListener(conn_, ListenerLog::onException, &listener_));
    }

    // Scripts every later login of a server: logged, then refused with `answer`.
    void refuseLogins(ScriptedServer& server, char name, Answer answer, bool firstGoesThrough) {
        server.script(kLogin, [this, &server, name, answer, firstGoesThrough](const Request&) {
            const bool first = firstGoesThrough && logins_.snapshot().empty();
            logins_.add(name);
            return first ? Answer::ok(server.loginFields()) : answer;
        });
    }

    std::vector<zarn_status> statuses() {
        std::scoped_lock lock(listener_.m);
        return listener_.statuses;
    }
    bool waitForStatus(zarn_status status) {
        std::unique_lock lock(listener_.m);
        return listener_.cv.wait_for(lock, kWait, [&] {
            return std::find(listener_.statuses.begin(), listener_.statuses.end(), status) !=
                   listener_.statuses.end();
        });
    }

    qen::ObjectRef<Connection> connRecord() {
        qen::ObjectRef<Connection> ref;
        EXPECT_ZARN_OK(qen::ObjectRef<Connection>::acquire(conn_, qen::kConnectionKind, false, &ref));
        return ref;
    }

    ScriptedServer backup_{kBackupServer};
    int backupPort_ = 0;
    ListenerLog listener_;
    LoginLog logins_;
};

// ---- a switch that succeeds ------------------------------------------------------------------------

struct SwitchRow {
    const char* name;
    bool ftEvents;
    bool ftSwitch;
    std::vector<zarn_status> heard;
};

class ConnSwitchStatusTest : public ConnFailoverTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(ConnSwitchStatusTest, BackupResumesTheConnectionAndTheListenerHearsWhatTheSwitchesAsk) {
    const SwitchRow& row = GetParam();
    ASSERT_ZARN_OK(zarn_SetExceptionOnFTEvents(row.ftEvents ? ZARN_TRUE : ZARN_FALSE));
    ASSERT_ZARN_OK(zarn_setExceptionOnFTSwitch(row.ftSwitch ? ZARN_TRUE : ZARN_FALSE));
    loginPair();

    server_.dropClients();
    ASSERT_TRUE(backup_.waitFor(kLogin, 1));
    // A request after the switch goes out only once the reader has let the link go: by then every
    // status of the switch has been reported.
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_EQ(backup_.received(kStart).size(), 1u);
    EXPECT_EQ(statuses(), row.heard);

    const Request resume = backup_.received(kLogin).front();
    const Value* conid = zarnsim::findField(resume.fields, "conid");
    ASSERT_NE(conid, nullptr);
    EXPECT_EQ(conid->type, Value::Type::kLong);
    EXPECT_EQ(conid->integer, kConnServer.connectionId);
    const Value* started = zarnsim::findField(resume.fields, "cstarted");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->integer, 0);
    const Value* qcstate = zarnsim::findField(resume.fields, "qcstate");
    ASSERT_NE(qcstate, nullptr);
    EXPECT_EQ(qcstate->type, Value::Type::kBytes);
    EXPECT_TRUE(qcstate->text.empty());
    EXPECT_EQ(zarnsim::findField(resume.fields, "txok"), nullptr);

    char* active = nullptr;
    ASSERT_ZARN_OK(zarnConnection_GetActiveURL(conn_, &active));
    EXPECT_NE(std::string(active).find(std::to_string(backupPort_)), std::string::npos) << active;
    std::free(active);
    // B's connection id is the connection's from now on.
    EXPECT_EQ(connRecord()->connid.load(), kBackupServer.connectionId);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ConnSwitchStatusTest,
    ::testing::Values(SwitchRow{"Neither", false, false, {}},
                      SwitchRow{"FaultTolerantEvents", true, false,
                                {ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_RECONNECTED}},
                      SwitchRow{"SwitchOnly", false, true, {ZARN_SERVER_RECONNECTED}},
                      SwitchRow{"Both", true, true,
                                {ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_RECONNECTED}}),
    [](const ::testing::TestParamInfo<SwitchRow>& info) { return std::string(info.param.name); });

TEST_F(ConnFailoverTest, StartedConnectionSaysSoInItsResumption) {
    loginPair();
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    server_.dropClients();
    ASSERT_TRUE(backup_.waitFor(kLogin, 1));
    const Request resume = backup_.received(kLogin).front();
    const Value* started = zarnsim::findField(resume.fields, "cstarted");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->integer, 1);
}

TEST_F(ConnFailoverTest, BlockingRequestWaitingWhenTheServerWentCompletesWithTheBackupsReply) {
    server_.script(kStart, [](const Request&) { return Answer::none(); });
    loginPair();
    auto started = std::async(std::launch::async, [this] { return zarnConnection_Start(conn_); });
    ASSERT_TRUE(server_.waitFor(kStart, 1));
    server_.dropClients();

    ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
    EXPECT_ZARN_OK(started.get());
    ASSERT_EQ(backup_.received(kStart).size(), 1u);
    // Sent again as the same request.
    EXPECT_EQ(backup_.received(kStart).front().requestId, server_.received(kStart).front().requestId);
    EXPECT_TRUE(statuses().empty());
}

// ---- the walk --------------------------------------------------------------------------------------

TEST_F(ConnFailoverTest, WalkTriesTheBackupFirstAndPausesBeforeEveryRound) {
    refuseLogins(server_, 'A', Answer::error(1, "Server is in standby mode"), true);
    refuseLogins(backup_, 'B', Answer::error(1, "Server is in standby mode"), false);
    loginPair();
    const Clock::time_point lost = Clock::now();
    server_.dropClients();

    ASSERT_TRUE(listener_.waitForCall());
    EXPECT_EQ(statuses(), std::vector<zarn_status>{ZARN_SERVER_NOT_CONNECTED});
    zarn_bool disconnected = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnConnection_IsDisconnected(conn_, &disconnected));
    EXPECT_EQ(disconnected, ZARN_TRUE);

    // The first login was the connection's own; then 4 rounds of B, A.
    const std::vector<LoginLog::Entry> all = logins_.snapshot();
    ASSERT_EQ(all.size(), 9u);
    std::string order;
    for (std::size_t i = 1; i < all.size(); ++i) order += all[i].server;
    EXPECT_EQ(order, "BABABABA");
    const auto pause = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    EXPECT_GE(pause(lost, all[1].at), 500);
    for (std::size_t round = 1; round < 4; ++round) {
        SCOPED_TRACE(round);
        EXPECT_GE(pause(all[2 * round].at, all[2 * round + 1].at), 500);
    }
}

TEST_F(ConnFailoverTest, RefusalWithACauseEndsTheWalkAndBecomesTheTerminatedText) {
    const std::string cause = "Connection was taken over by another client";
    refuseLogins(server_, 'A', Answer::error(1, "Server is in standby mode"), true);
    refuseLogins(backup_, 'B', Answer::error(1, "Resumption refused", {{"cause", Value::string(cause)}}), false);
    loginPair();
    qen::ObjectRef<Connection> record = connRecord();
    qen::ObjectRef<qen::ClientLink> link;
    ASSERT_ZARN_OK(qen::_zarnConnection_getLink(record.get(), &link));
    server_.dropClients();

    ASSERT_TRUE(listener_.waitForCall());
    EXPECT_EQ(statuses(), std::vector<zarn_status>{ZARN_SERVER_NOT_CONNECTED});
    const std::vector<LoginLog::Entry> all = logins_.snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].server, 'B');
    EXPECT_EQ(qen::_zarnConnection_getTerminatedText(record.get()), cause);

    // What is still sent on the given-up link reports the cause.
    qen::Msg* msg = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsg_createWithTypeRidPriority(&msg, typeCode(MsgType::kStartConnection), 0, 4));
    EXPECT_EQ(qen::_zarnClientLink_sendBasic(link.get(), msg, 4), ZARN_ILLEGAL_STATE);
    EXPECT_TRUE(carriesMessage(lastErrorText(), cause)) << lastErrorText();
    qen::_zarnMsg_destroy(msg);
}

TEST_F(ConnFailoverTest, CloseDuringTheWalkEndsItWithoutTellingTheListener) {
    ASSERT_ZARN_OK(zarn_SetExceptionOnFTEvents(ZARN_TRUE));
    refuseLogins(server_, 'A', Answer::error(1, "Server is in standby mode"), true);
    refuseLogins(backup_, 'B', Answer::error(1, "Server is in standby mode"), false);
    loginPair();
    server_.dropClients();
    ASSERT_TRUE(waitForStatus(ZARN_SERVER_DISCONNECTED));

    EXPECT_ZARN_OK(zarnConnection_Close(std::exchange(conn_, 0)));
    // The fixture's end waits (bounded) for the reader to be gone.
    const std::vector<zarn_status> heard = statuses();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ZARN_SERVER_NOT_CONNECTED), 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ZARN_SERVER_RECONNECTED), 0);
}

TEST_F(ConnFailoverTest, SwitchAfterMissingHeartbeatsForgetsTheTimeout) {
    server_.script(kLogin, [this](const Request&) {
        return loginWith(server_, {{"shbc", Value::int32(1)}, {"ctms", Value::int32(1)}});
    });
    loginPair();
    server_.setSilent(true);  // the checker gives A up
    ASSERT_TRUE(backup_.waitFor(kLogin, 1));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));

    qen::ObjectRef<Connection> record = connRecord();
    EXPECT_FALSE(record->timedout.load());
    EXPECT_STREQ(qen::_zarnConnection_getTerminatedText(record.get()), qen::kConnTerminatedText);
    EXPECT_TRUE(statuses().empty());
    server_.setSilent(false);
}

}  // namespace
