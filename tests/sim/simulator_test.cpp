// The simulator against a raw socket client whose frames are written and read with the library's
// codec (never the client's connection code): login, sessions and consumers, delivery with
// topic wildcards and compiled selectors, the delivery sections, the server's own monitor events,
// the control operations and hostile input.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control.hpp"
#include "events.hpp"
#include "msg.hpp"
#include "wire.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "zarn/dest.h"
#include "zarn/msg.h"
#include "zarn/msgbody.h"

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

// The message inside a delivery, for property checks. Owns it.
struct Received {
    // Parses the whole frame, header included, into a library message. If parsing fails the test
    // records the failure and msg stays null.
    explicit Received(const Bytes& f) { EXPECT_EQ(zarnMsg_CreateFromBytes(&msg, f.data()), ZARN_OK); }
    ~Received() {
        // Destroys only a message that was actually created, so a failed parse in the constructor
        // never hands null to the destroy call.
        if (msg != nullptr) zarnMsg_Destroy(msg);
    }
    // Reads the destination name into a fixed buffer. The buffer starts empty, so when the
    // destination lookup fails the result is an empty string rather than uninitialised bytes.
    std::string topic() const {
        zarnDestination d = 0;
        char name[300] = "";
        if (zarnMsg_GetDestination(msg, &d) == ZARN_OK) zarnDestination_GetName(d, name, sizeof name);
        return name;
    }
    std::string str(const char* name) const {
        const char* v = nullptr;
        return zarnMsg_GetStringProperty(msg, name, &v) == ZARN_OK && v != nullptr ? v : "<none>";
    }
    // The status of the lookup is ignored on purpose. v starts at -1 and keeps that value when the
    // property is absent or not readable as a long, so a missing property reads as -1.
    std::int64_t num(const char* name) const {
        zarn_long v = -1;
        zarnMsg_GetLongProperty(msg, name, &v);
        return v;
    }
    // Owned by this object and released in the destructor; null when the constructor's parse
    // failed.
    zarnMsg msg = nullptr;
};

// Builds an event with a fixed timestamp. The delivery test reads the same value back through the
// library, so an exact comparison proves the timestamp travels unchanged.
Event event(const std::string& topic, Fields props = {}) {
    Event e;
    e.topic = topic;
    e.props = std::move(props);
    e.timestamp = 1700000000000;
    return e;
}

// Every test starts with a simulator built from default options. Tests that need other options
// call startSim again, which stops the running simulator before replacing it.
class SimulatorFixture : public ::testing::Test {
protected:
    // Starting in SetUp means every TEST_F has a listening simulator and a valid port_ before its
    // body runs.
    void SetUp() override { startSim({}); }
    void TearDown() override {
        // sim_ is set by every startSim call, but the check keeps TearDown harmless if
        // construction never happened.
        if (sim_) sim_->stop();
    }
    // Whatever the caller passed, this forces port 0, turns logging off and names the server
    // "testsrv"; the monitor-event test expects that name in every event. The real port comes back
    // from start(), and a value that is not positive fails the test with the error text.
    void startSim(SimulatorOptions o) {
        if (sim_) sim_->stop();
        o.port = 0;
        o.log = false;
        o.name = "testsrv";
        // When "admin" is the only configured user, the user "bob" with password "s3cret" is
        // added. The login rows and the monitor-event test log in as bob after starting the
        // simulator this way.
        if (o.users.size() == 1 && o.users[0].first == "admin") o.users.push_back({"bob", "s3cret"});
        sim_ = std::make_unique<Simulator>(o);
        std::string err;
        port_ = sim_->start(&err);
        ASSERT_GT(port_, 0) << err;
    }
    // Connects a raw client and performs only the opening exchange, expecting a 12-byte answer. It
    // does not log in, so each test chooses login(), session() or raw requests itself.
    std::unique_ptr<RawClient> client() {
        auto c = std::make_unique<RawClient>(port_);
        EXPECT_TRUE(c->connected());
        EXPECT_EQ(c->open().size(), 12u);
        return c;
    }
    // Returns the simulator's count for the publish. In these tests that count is one per
    // receiving connection, even when several of that connection's consumers match. A negative
    // count is a failure and carries the error text.
    int publish(const Event& e) {
        std::string err;
        const int n = sim_->publish(e, &err);
        EXPECT_GE(n, 0) << err;
        return n;
    }
    // Replaced by each startSim call and stopped in TearDown.
    std::unique_ptr<Simulator> sim_;
    int port_ = 0;
};

// ---- login ------------------------------------------------------------------------------------

TEST_F(SimulatorFixture, OpeningAnswersConfiguredVersion) {
    // Restarts with protocol version 4 so the version check cannot pass by matching a default
    // value.
    SimulatorOptions o;
    o.protocolVersion = 4;
    startSim(o);
    RawClient c(port_);
    const Bytes answer = c.open();
    ASSERT_EQ(answer.size(), 12u);
    // The opening answer carries the version as a big-endian 32-bit word at byte offset 4.
    EXPECT_EQ(qen::readBE32(&answer[4]), 4u);
    EXPECT_EQ(c.login("admin").type, int(MsgType::kResponseOk));
}

// One login case. An absent password (nullopt) is kept apart from an empty string so that both
// forms are exercised against the same user.
struct LoginRow {
    const char* name;
    const char* user;
    std::optional<std::string> password;
    bool accepted;
};

// Combines the fixture's running simulator with the row parameter, so every row gets a fresh
// server.
class SimulatorLoginTest : public SimulatorFixture, public ::testing::WithParamInterface<LoginRow> {};

TEST_P(SimulatorLoginTest, ChecksUserAndPassword) {
    const LoginRow& row = GetParam();
    auto c = client();
    const Request r = c->login(row.user, row.password);
    if (row.accepted) {
        ASSERT_EQ(r.type, int(MsgType::kResponseOk));
        // An accepted login must carry each of these reply fields. conid must be a positive long,
        // and "pit" must be absent because the default options set none; the heartbeat test shows
        // it appearing once it is configured.
        for (const char* name : {"version", "major", "minor", "update", "conid", "svrutc"})
            EXPECT_NE(findField(r.fields, name), nullptr) << name;
        EXPECT_EQ(findField(r.fields, "conid")->type, Value::Type::kLong);
        EXPECT_GT(findField(r.fields, "conid")->integer, 0);
        EXPECT_EQ(findField(r.fields, "pit"), nullptr);
        // Shows that the accepted connection is counted as a client. The refusal branch instead
        // sees the socket closed by the server and a client count of 0.
        EXPECT_TRUE(sim_->waitForClients(1, kWait));
    } else {
        ASSERT_EQ(r.type, int(MsgType::kResponseErr));
        ASSERT_NE(findField(r.fields, "err"), nullptr);
        EXPECT_EQ(findField(r.fields, "err")->integer, 27);
        EXPECT_TRUE(c->closedByPeer());
        EXPECT_EQ(sim_->status().clients, 0);
    }
}

// Together the rows show that "admin" is accepted with no password or an empty one but refused
// with "x", while "bob" needs exactly "s3cret". Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorLoginTest,
    ::testing::Values(LoginRow{"AdminWithoutPassword", "admin", std::nullopt, true},
                      LoginRow{"AdminWithEmptyPassword", "admin", std::string(""), true},
                      LoginRow{"UserWithPassword", "bob", std::string("s3cret"), true},
                      LoginRow{"WrongPassword", "bob", std::string("s3cres"), false},
                      LoginRow{"MissingPassword", "bob", std::nullopt, false},
                      LoginRow{"UnknownUser", "mallory", std::string("s3cret"), false},
                      LoginRow{"PasswordForPasswordlessUser", "admin", std::string("x"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two logins on one simulator show that each configured setting is echoed as an int field and that
// conid grows from one connection to the next.
TEST_F(SimulatorFixture, LoginReplyCarriesHeartbeatSettingsAndFreshIds) {
    SimulatorOptions o;
    o.pit = 7;
    o.shbc = 30;
    o.ctms = 90;
    startSim(o);
    auto a = client();
    auto b = client();
    const Request ra = a->login("admin");
    const Request rb = b->login("admin");
    // Each pair holds a reply field name and the value set in the options above.
    for (const auto& [name, value] : {std::pair{"pit", 7}, {"shbc", 30}, {"ctms", 90}}) {
        const Value* v = findField(ra.fields, name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->type, Value::Type::kInt) << name;
        EXPECT_EQ(v->integer, value) << name;
    }
    EXPECT_GT(findField(rb.fields, "conid")->integer, findField(ra.fields, "conid")->integer);
}

// With shbc set to 1, the first 8 bytes the client reads after logging in must be exactly a ping
// frame. No request is sent, so nothing else can arrive first.
TEST_F(SimulatorFixture, AnnouncedHeartbeatIsKept) {
    SimulatorOptions o;
    o.shbc = 1;
    startSim(o);
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    EXPECT_EQ(c->read(8), pingFrame());
}

TEST_F(SimulatorFixture, ControlRefusalsReachTheLogin) {
    auto a = client();
    // The refusal's code, description and cause must appear verbatim as "err", "desc" and "cause"
    // in the error reply.
    sim_->refuseNextLogin({21, "limit reached", "too many"});
    Request r = a->login("admin");
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "err")->integer, 21);
    EXPECT_EQ(findField(r.fields, "desc")->text, "limit reached");
    EXPECT_EQ(findField(r.fields, "cause")->text, "too many");

    // Only the next login was refused.
    auto b = client();
    EXPECT_EQ(b->login("admin").type, int(MsgType::kResponseOk));

    // Standby refuses logins with err 1 until it is switched off; the next client's login shows it
    // is accepted again.
    sim_->setStandby(true);
    auto c = client();
    r = c->login("admin");
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "err")->integer, 1);
    sim_->setStandby(false);
    auto d = client();
    EXPECT_EQ(d->login("admin").type, int(MsgType::kResponseOk));
}

// A session request sent before any login is refused with err 1. The pre-login state is checked
// per request, not only at connect time.
TEST_F(SimulatorFixture, RequestsBeforeLoginAreRefused) {
    auto c = client();
    const Request r = c->call(MsgType::kInitSession, {});
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "err")->integer, 1);
}

// ---- sessions, consumers, recording ------------------------------------------------------------

TEST_F(SimulatorFixture, SessionAndConsumerReplies) {
    // session() yields a positive id. A second session request on the same connection returns a
    // different sessid, as a long, together with a string msgid.
    auto c = client();
    const std::int64_t sessid = c->session();
    EXPECT_GT(sessid, 0);
    Request r = c->call(MsgType::kInitSession, {});
    ASSERT_EQ(findField(r.fields, "sessid")->type, Value::Type::kLong);
    EXPECT_NE(findField(r.fields, "sessid")->integer, sessid);
    ASSERT_NE(findField(r.fields, "msgid"), nullptr);
    EXPECT_EQ(findField(r.fields, "msgid")->type, Value::Type::kString);

    // A consumer on an issued session is accepted with a positive long consid.
    r = c->call(MsgType::kInitConsumer, {{"dest", Value::string("$sys.monitor.>")}, {"sessid", Value::int64(sessid)}});
    ASSERT_EQ(r.type, int(MsgType::kResponseOk));
    ASSERT_EQ(findField(r.fields, "consid")->type, Value::Type::kLong);
    EXPECT_GT(findField(r.fields, "consid")->integer, 0);

    // sessid + 100 was never issued on this connection, so the consumer request is refused.
    r = c->call(MsgType::kInitConsumer, {{"dest", Value::string("x")}, {"sessid", Value::int64(sessid + 100)}});
    EXPECT_EQ(r.type, int(MsgType::kResponseErr));
    // selbytes that do not hold a usable compiled selector are refused with err 4, even though the
    // destination and session are valid.
    r = c->call(MsgType::kInitConsumer, {{"dest", Value::string("x")},
                                         {"sessid", Value::int64(sessid)},
                                         {"selbytes", Value::bytes(std::string("\x00\x00\x00\x07garbage", 11))}});
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "err")->integer, 4);

    // Unknown requests are answered OK; a bare OK is the type byte and the id alone.
    c->request(static_cast<MsgType>(37), 99, {{"clid", Value::string("me")}});
    const Bytes ok = c->frame();
    EXPECT_EQ(ok, bareControlFrame(int(MsgType::kResponseOk), 99));
}

// Four requests are recorded in order: the login, the session, and the two that consumer() sends.
// Waiting for the start-consumer request guarantees that the last one is recorded before
// requests() is read.
TEST_F(SimulatorFixture, RecordsRequestsWithoutThePassword) {
    auto c = client();
    ASSERT_EQ(c->login("bob", std::string("s3cret")).type, int(MsgType::kResponseOk));
    const std::int64_t sessid = findField(c->call(MsgType::kInitSession, {}).fields, "sessid")->integer;
    c->consumer(sessid, "$sys.monitor.connection.*", "conn_ssl = TRUE");
    ASSERT_TRUE(sim_->waitForRequests(int(MsgType::kStartConsumer), 1, kWait));

    const std::vector<RecordedRequest> all = sim_->requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].type, int(MsgType::kInitConnection));
    // The password field is kept in the record but marked hidden with its text emptied, and
    // formatRequest prints it as <hidden> while other strings are printed quoted.
    const Value* pass = findField(all[0].fields, "pass");
    ASSERT_NE(pass, nullptr);
    EXPECT_TRUE(pass->hidden);
    EXPECT_TRUE(pass->text.empty());
    const std::string login = formatRequest(all[0]);
    EXPECT_NE(login.find("pass:bytes=<hidden>"), std::string::npos) << login;
    EXPECT_NE(login.find("user:string=\"bob\""), std::string::npos) << login;

    // Index 2 is the consumer initialisation. It keeps both the selector text and its compiled
    // form in selbytes, and the formatted line shows both.
    const RecordedRequest& cons = all[2];
    EXPECT_EQ(cons.type, int(MsgType::kInitConsumer));
    EXPECT_EQ(findField(cons.fields, "dest")->text, "$sys.monitor.connection.*");
    EXPECT_EQ(findField(cons.fields, "selector")->text, "conn_ssl = TRUE");
    EXPECT_EQ(findField(cons.fields, "selbytes")->type, Value::Type::kBytes);
    const std::string line = formatRequest(cons);
    // Formatted lines start with "request " and name the type in underscore form followed by the
    // request id as rid=.
    EXPECT_EQ(line.rfind("request ", 0), 0u);
    EXPECT_NE(line.find(" _INIT_CONSUMER_ rid="), std::string::npos) << line;
    EXPECT_NE(line.find("selector:string=\"conn_ssl = TRUE\""), std::string::npos) << line;
    EXPECT_NE(line.find("selbytes:bytes="), std::string::npos) << line;
}

// ---- delivery ----------------------------------------------------------------------------------

TEST_F(SimulatorFixture, SelectorLetsOnlyMatchingEventsThrough) {
    auto c = client();
    const std::int64_t sessid = c->session();
    // AND binds tighter than OR. Tracing the rows: n=1 (emea, 6) passes the AND; n=2 fails on
    // region; n=3 fails because 5 > 5 is false; n=4 has no region; n=5 (emea, long 50) passes; n=6
    // passes through the OR. That gives {1, 5, 6}, and it also shows qty is compared across short,
    // int and long values.
    c->consumer(sessid, "$sys.monitor.>", "region = 'emea' AND qty > 5 OR last = TRUE");
    c->startConnection();
    ASSERT_TRUE(sim_->waitForConsumers(1, kWait));

    const Fields rows[] = {
        {{"n", Value::int64(1)}, {"region", Value::string("emea")}, {"qty", Value::int32(6)}},
        {{"n", Value::int64(2)}, {"region", Value::string("apac")}, {"qty", Value::int32(6)}},
        {{"n", Value::int64(3)}, {"region", Value::string("emea")}, {"qty", Value::shortInt(5)}},
        {{"n", Value::int64(4)}, {"qty", Value::int32(60)}},
        {{"n", Value::int64(5)}, {"region", Value::string("emea")}, {"qty", Value::int64(50)}},
        {{"n", Value::int64(6)}, {"last", Value::boolean(true)}},
    };
    // Every row goes to a topic under the consumer's "$sys.monitor.>" pattern, so the selector is
    // the only thing that filters.
    for (const Fields& props : rows) publish(event("$sys.monitor.Q.r.orders", props));
    std::vector<std::int64_t> seen;
    // Reads until n=6 arrives. It is the last row published, and deliveries arrive in order, so
    // nothing further is expected. An empty frame fails the test instead of looping forever.
    while (seen.empty() || seen.back() != 6) {
        const Bytes f = c->frame();
        ASSERT_FALSE(f.empty());
        seen.push_back(Received(f).num("n"));
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 5, 6}));
}

// One case for the topic matcher: a dotted pattern, a topic, and the expected outcome.
struct WildcardRow {
    const char* name;
    const char* pattern;
    const char* topic;
    bool matches;
};

// Tests the matching function directly, without a simulator.
class SimulatorWildcardTest : public ::testing::TestWithParam<WildcardRow> {};

TEST_P(SimulatorWildcardTest, MatchesTopic) {
    const WildcardRow& row = GetParam();
    // The pattern is split into elements first; the topic is passed as a plain string.
    EXPECT_EQ(topicMatches(splitTopic(row.pattern), row.topic), row.matches) << row.pattern << " vs " << row.topic;
}

// From the rows: ">" matches one or more remaining elements but only as the last pattern element,
// "*" matches exactly one whole element anywhere, a wildcard glued to other text matches nothing,
// and a pattern longer than the topic fails.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorWildcardTest,
    ::testing::Values(
        WildcardRow{"ExactName", "$sys.monitor.connection.connect", "$sys.monitor.connection.connect", true},
        WildcardRow{"DifferentLastElement", "$sys.monitor.connection.connect", "$sys.monitor.connection.disconnect", false},
        WildcardRow{"TailMatchesOneElement", "$sys.monitor.>", "$sys.monitor.server", true},
        WildcardRow{"TailMatchesSeveralElements", "$sys.monitor.>", "$sys.monitor.Q.r.orders", true},
        WildcardRow{"TailNeedsAnElement", "$sys.monitor.>", "$sys.monitor", false},
        WildcardRow{"StarMatchesOneElement", "$sys.monitor.connection.*", "$sys.monitor.connection.connect", true},
        WildcardRow{"StarMatchesNotTwo", "$sys.monitor.connection.*", "$sys.monitor.connection.a.b", false},
        WildcardRow{"StarNeedsAnElement", "$sys.monitor.connection.*", "$sys.monitor.connection", false},
        WildcardRow{"StarInTheMiddle", "$sys.monitor.*.r.orders", "$sys.monitor.Q.r.orders", true},
        WildcardRow{"StarInTheMiddleOtherTail", "$sys.monitor.*.r.orders", "$sys.monitor.Q.s.orders", false},
        WildcardRow{"TailAloneMatchesAll", ">", "$sys.monitor.x", true},
        WildcardRow{"TailOnlyAtTheEnd", "$sys.>.x", "$sys.monitor.x", false},
        WildcardRow{"StarIsWholeElementOnly", "$sys.mon*.x", "$sys.monitor.x", false},
        WildcardRow{"LongerPatternNoMatch", "$sys.monitor.a.b", "$sys.monitor.a", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the three consumers only two match the connection topic. The single delivery frame lists
// their ids in creation order, and publish counts 1 because one connection gets one frame. The
// sequence counts deliveries on this connection: 1, then 2.
TEST_F(SimulatorFixture, DeliveryListsEveryMatchingConsumerAndCountsSequence) {
    auto c = client();
    const std::int64_t sessid = c->session();
    const std::int64_t all = c->consumer(sessid, "$sys.monitor.>");
    c->consumer(sessid, "$sys.monitor.Q.>");  // does not match: must not be listed
    const std::int64_t conn = c->consumer(sessid, "$sys.monitor.connection.*");
    c->startConnection();
    ASSERT_TRUE(sim_->waitForConsumers(3, kWait));

    for (std::int64_t expectSeq = 1; expectSeq <= 2; ++expectSeq) {
        ASSERT_EQ(publish(event("$sys.monitor.connection.connect", {{"conn_username", Value::string("u1")}})), 1);
        const Bytes f = c->frame();
        const Delivery d = parseDelivery(f);
        ASSERT_TRUE(d.sectionsOk);
        EXPECT_EQ(d.type, int(MsgType::kDataMsg));
        EXPECT_EQ(d.consumers, (std::vector<std::int64_t>{all, conn}));
        EXPECT_EQ(d.sequence, expectSeq);

        // Checks the same frame through the library. The timestamp is the one event() sets,
        // sequenceID equals the delivery section's sequence, and sessid is the consumer's session.
        Received m(f);
        EXPECT_EQ(m.topic(), "$sys.monitor.connection.connect");
        EXPECT_EQ(m.str("conn_username"), "u1");
        zarn_long ts = 0;
        EXPECT_EQ(zarnMsg_GetTimestamp(m.msg, &ts), ZARN_OK);
        EXPECT_EQ(ts, 1700000000000);
        EXPECT_EQ(qen::toMsg(m.msg)->sequenceID, expectSeq);
        EXPECT_EQ(qen::toMsg(m.msg)->sessid, sessid);
    }
}

TEST_F(SimulatorFixture, DeliversOnlyToStartedConnectionsAndConsumers) {
    auto c = client();
    const std::int64_t sessid = c->session();
    // delay=true creates the consumer without starting it, so a delivery needs both an explicit
    // consumer start and a started connection.
    const Request r = c->call(MsgType::kInitConsumer, {{"dest", Value::string("$sys.monitor.>")},
                                                       {"sessid", Value::int64(sessid)},
                                                       {"delay", Value::boolean(true)}});
    const std::int64_t id = findField(r.fields, "consid")->integer;
    const Event e = event("$sys.monitor.x");
    EXPECT_EQ(publish(e), 0);  // neither started
    // Sent with request id 0 and no reply read. Waiting for the recorded request ensures the start
    // has been handled before the next publish.
    c->request(MsgType::kStartConsumer, 0, {{"sessid", Value::int64(sessid)}, {"consid", Value::int64(id)}});
    ASSERT_TRUE(sim_->waitForRequests(int(MsgType::kStartConsumer), 1, kWait));
    EXPECT_EQ(publish(e), 0);  // connection not started
    c->startConnection();
    // Both conditions now hold, so exactly one delivery is made.
    EXPECT_EQ(publish(e), 1);
    // Stopping the consumer takes the consumer count to 0, and publishing again delivers nothing.
    c->request(MsgType::kStopConsumer, 0, {{"sessid", Value::int64(sessid)}, {"consid", Value::int64(id)}});
    ASSERT_TRUE(sim_->waitForConsumers(0, kWait));
    EXPECT_EQ(publish(e), 0);
    // Only one delivery was ever made, so the first frame read carries sequence 1.
    EXPECT_EQ(parseDelivery(c->frame()).sequence, 1);
}

// Sequences are counted per connection: a gets y and x as 1 and 2, while b gets x as its own 1.
// After a's session is destroyed its consumer is gone, so only b receives, and it continues at 2.
TEST_F(SimulatorFixture, SequenceIsPerConnectionAndEndsWithTheSession) {
    auto a = client();
    auto b = client();
    const std::int64_t sessA = a->session();
    a->consumer(sessA, "$sys.monitor.>");
    b->consumer(b->session(), "$sys.monitor.x");
    b->startConnection();
    a->startConnection();  // after b's own events, which a would otherwise receive
    ASSERT_TRUE(sim_->waitForConsumers(2, kWait));
    // Only a's "$sys.monitor.>" matches y; both connections match x, so the second publish counts
    // 2.
    EXPECT_EQ(publish(event("$sys.monitor.y")), 1);
    EXPECT_EQ(publish(event("$sys.monitor.x")), 2);
    EXPECT_EQ(parseDelivery(a->frame()).sequence, 1);
    EXPECT_EQ(parseDelivery(a->frame()).sequence, 2);
    EXPECT_EQ(parseDelivery(b->frame()).sequence, 1);

    EXPECT_EQ(a->call(MsgType::kDestroySession, {{"sessid", Value::int64(sessA)}}).type, int(MsgType::kResponseOk));
    ASSERT_TRUE(sim_->waitForConsumers(1, kWait));
    EXPECT_EQ(publish(event("$sys.monitor.x")), 1);
    EXPECT_EQ(parseDelivery(b->frame()).sequence, 2);
}

// The watcher sees bob's life cycle in order. Connection and consumer creation come first; the
// consumer destroy and the disconnect follow when bob's socket closes at the end of the block,
// with nothing closed explicitly.
TEST_F(SimulatorFixture, PublishesConnectionAndConsumerEvents) {
    auto watcher = client();
    const std::int64_t sessid = watcher->session();
    const std::int64_t watchId = watcher->consumer(sessid, "$sys.monitor.>");
    watcher->startConnection();
    ASSERT_TRUE(sim_->waitForConsumers(1, kWait));

    std::int64_t bobConn = 0;
    {
        auto bob = client();
        const Request r = bob->login("bob", std::string("s3cret"));
        bobConn = findField(r.fields, "conid")->integer;
        const std::int64_t bobSess = findField(bob->call(MsgType::kInitSession, {}).fields, "sessid")->integer;
        // This consumer's destination shows up in the consumer events as target_dest_name "orders"
        // with target_dest_type "queue".
        bob->call(MsgType::kInitConsumer, {{"dest", Value::string("orders")},
                                           {"dtype", Value::byte(1)},
                                           {"sessid", Value::int64(bobSess)}});
    }  // bob goes away without closing anything

    const char* expected[] = {"$sys.monitor.connection.connect", "$sys.monitor.consumer.create",
                              "$sys.monitor.consumer.destroy", "$sys.monitor.connection.disconnect"};
    for (const char* topic : expected) {
        const Bytes f = watcher->frame();
        ASSERT_FALSE(f.empty()) << topic;
        // Only the watcher's one consumer is listed; bob's "orders" consumer does not match
        // monitor topics.
        EXPECT_EQ(parseDelivery(f).consumers, std::vector<std::int64_t>{watchId});
        Received m(f);
        EXPECT_EQ(m.topic(), topic);
        EXPECT_EQ(m.str("server"), "testsrv");
        EXPECT_EQ(m.str("conn_username"), "bob");
        EXPECT_EQ(m.str("conn_hostname"), "testhost");
        EXPECT_EQ(m.str("conn_type"), "Topic");
        EXPECT_EQ(m.num("conn_connid"), bobConn);
        EXPECT_GT(m.num("target_created"), 0);
        // b starts as TRUE, so reading FALSE proves the library actually wrote the property.
        zarn_bool b = ZARN_TRUE;
        for (const char* name : {"conn_ft", "conn_xa", "conn_ssl"}) {
            EXPECT_EQ(zarnMsg_GetBooleanProperty(m.msg, name, &b), ZARN_OK) << name;
            EXPECT_EQ(b, ZARN_FALSE) << name;
        }
        if (std::string(topic).find("consumer") != std::string::npos) {
            EXPECT_EQ(m.str("target_dest_name"), "orders");
            EXPECT_EQ(m.str("target_dest_type"), "queue");
        }
    }
}

// With embed set, the event goes out as a map message. Its "message_bytes" field holds a whole
// serialized message: its first big-endian word equals its total size, and it parses back into a
// text message whose text contains "quote".
TEST_F(SimulatorFixture, EventWithMessageCopyIsMapWithMessageBytes) {
    auto c = client();
    c->consumer(c->session(), "$sys.monitor.>");
    c->startConnection();
    ASSERT_TRUE(sim_->waitForConsumers(1, kWait));
    Event e = event("$sys.monitor.Q.r.orders", {{"server", Value::string("s")}});
    e.embed = BodyKind::kText;
    ASSERT_EQ(publish(e), 1);
    const Bytes f = c->frame();
    ASSERT_EQ(parseDelivery(f).type, int(MsgType::kMapMsg));
    Received m(f);
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_EQ(zarnMapMsg_GetBytes(m.msg, "message_bytes", &bytes, &size), ZARN_OK);
    // More than 8 bytes are needed to hold the size word plus anything after it.
    ASSERT_GT(size, 8u);
    EXPECT_EQ(qen::readBE32(static_cast<std::uint8_t*>(bytes)), size);
    zarnMsg copy = nullptr;
    ASSERT_EQ(zarnMsg_CreateFromBytes(&copy, bytes), ZARN_OK);
    const char* text = nullptr;
    EXPECT_EQ(zarnTextMsg_GetText(copy, &text), ZARN_OK);
    EXPECT_NE(std::string(text != nullptr ? text : "").find("quote"), std::string::npos);
    // The copy was created here from the embedded bytes, so it is destroyed here; m releases the
    // outer message.
    zarnMsg_Destroy(copy);
}

// With flood set to 2000, the simulator publishes the events itself, with no publish calls. Every
// delivery arrives with well-formed sections and sequences 1 to 2000 without gaps, and exactly 200
// of them, a tenth, are map messages.
TEST_F(SimulatorFixture, FloodSendsEveryEventInOrder) {
    SimulatorOptions o;
    o.flood = 2000;
    startSim(o);
    auto c = client();
    c->consumer(c->session(), "$sys.monitor.>");
    c->startConnection();
    int maps = 0;
    for (std::int64_t seq = 1; seq <= 2000; ++seq) {
        const Bytes f = c->frame();
        const Delivery d = parseDelivery(f);
        ASSERT_TRUE(d.sectionsOk) << seq;
        ASSERT_EQ(d.sequence, seq);
        if (d.type == int(MsgType::kMapMsg)) ++maps;
    }
    EXPECT_EQ(maps, 200);
    // Status must account for at least the 2000 flood deliveries.
    EXPECT_GE(sim_->status().delivered, 2000u);
}

// ---- flow control --------------------------------------------------------------------------------

// The client's flow reply for a consumer: "fcc" deliveries consumed.
void flowReply(RawClient& c, std::int64_t sessid, std::int64_t consid, std::int32_t consumed) {
    // The credit reply goes out as an OK frame sent as a request with id 0, carrying the consumer,
    // its session, and in "fcc" how many deliveries were consumed.
    c.request(MsgType::kResponseOk, 0,
              {{"consid", Value::int64(consid)}, {"sessid", Value::int64(sessid)}, {"fcc", Value::int32(consumed)}});
}

// Bugs caught: deliveries beyond the window sent anyway (no back-pressure), held ones lost,
// reordered or never released by a reply, or a reply never asked for.
TEST_F(SimulatorFixture, FlowWindowHoldsDeliveriesUntilTheClientReplies) {
    // Trace with a window of 4 and 10 events: 4 are sent and the rest wait, so delivered stays at
    // 4. fcc=2 releases 5 and 6, and fcc=4 releases 7 to 10. Sequences stay contiguous, and every
    // second delivery carries a nonzero responseID.
    SimulatorOptions o;
    o.flowWindow = 4;
    startSim(o);
    auto c = client();
    const std::int64_t sessid = c->session();
    const std::int64_t consid = c->consumer(sessid, "$sys.monitor.>");
    c->startConnection();
    ASSERT_TRUE(sim_->waitForConsumers(1, kWait));
    for (int n = 1; n <= 10; ++n) ASSERT_EQ(publish(event("$sys.monitor.x", {{"n", Value::int32(n)}})), 1);

    std::vector<std::int64_t> seqs;
    std::vector<std::int32_t> asks;
    // Reads count frames, recording each delivery's sequence and responseID. An ASSERT inside the
    // lambda returns only from the lambda, so the later checks still run and report.
    const auto take = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Bytes f = c->frame();
            ASSERT_FALSE(f.empty());
            Received m(f);
            seqs.push_back(parseDelivery(f).sequence);
            asks.push_back(qen::toMsg(m.msg)->responseID);
        }
    };
    take(4);
    // Every publish has run on the loop: what was not sent waits for credit.
    EXPECT_EQ(sim_->status().delivered, 4u);
    flowReply(*c, sessid, consid, 2);
    take(2);
    flowReply(*c, sessid, consid, 4);
    take(4);
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // A reply is asked for every half window.
    EXPECT_EQ(asks, (std::vector<std::int32_t>{0, 4, 0, 4, 0, 4, 0, 4, 0, 4}));
    EXPECT_EQ(sim_->status().delivered, 10u);
}

// Flood and credit together: with a window of 8, the client replies fcc=4 whenever a delivery
// carries a nonzero responseID. All 50 arrive in sequence order, so the flood stalls and resumes
// without losing or repeating any event.
TEST_F(SimulatorFixture, FloodWaitsForFlowRepliesAndSendsEveryEvent) {
    SimulatorOptions o;
    o.flood = 50;
    o.flowWindow = 8;
    startSim(o);
    auto c = client();
    const std::int64_t sessid = c->session();
    const std::int64_t consid = c->consumer(sessid, "$sys.monitor.>");
    c->startConnection();
    for (std::int64_t seq = 1; seq <= 50; ++seq) {
        const Bytes f = c->frame();
        ASSERT_EQ(parseDelivery(f).sequence, seq);
        Received m(f);
        // Answered as the library does: once what was asked for is consumed.
        if (qen::toMsg(m.msg)->responseID > 0) flowReply(*c, sessid, consid, 4);
    }
    EXPECT_EQ(sim_->status().delivered, 50u);
}

// ---- control operations ------------------------------------------------------------------------

TEST_F(SimulatorFixture, BadMagicFrameReachesLoggedInClients) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    // Returns how many clients were sent the frame; here it is the one logged-in client.
    EXPECT_EQ(sim_->sendBadMagic(), 1);
    const Bytes head = c->read(8);
    ASSERT_EQ(head.size(), 8u);
    // The header's second word, where a well-formed frame carries kFrameMagic, is different.
    EXPECT_NE(qen::readBE32(&head[4]), qen::kFrameMagic);
}

TEST_F(SimulatorFixture, FlowRequestReportsTheAnswer) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    // sendFlowRequest blocks until the client answers or the wait ends, so it runs on another
    // thread while this thread plays the client.
    auto answered = std::async(std::launch::async, [&] { return sim_->sendFlowRequest(kWait); });
    Bytes f = c->frame();
    // The flow request is 13 bytes with its type byte at offset 8, right after the length and
    // magic words.
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[8], int(MsgType::kFlowRequest));
    // The answer is a minimal 9-byte frame: the length, which counts itself, the magic, and one
    // type byte.
    Bytes response(9);
    qen::writeBE32(response.data(), 9);
    qen::writeBE32(response.data() + 4, qen::kFrameMagic);
    response[8] = 31;
    c->sendBytes(response);
    FlowResult r = answered.get();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.answered, 1);

    // A client that does not answer is reported as such once the wait ends.
    r = sim_->sendFlowRequest(std::chrono::milliseconds(50));
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.answered, 0);
}

TEST_F(SimulatorFixture, AsyncCommandCarriesTraceTargetAndTime) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    // The returned 1 is the number of logged-in clients the command went to.
    EXPECT_EQ(sim_->sendAsyncCommand(std::int16_t{2}, std::int64_t{1234567}), 1);
    const Bytes f = c->frame();
    Request r;
    std::string why;
    ASSERT_TRUE(decodeRequest(f.data(), f.size(), &r, &why)) << why;
    EXPECT_EQ(r.type, int(MsgType::kAsyncClientCmd));
    ASSERT_NE(findField(r.fields, "ctrc"), nullptr);
    // ctrc is sent as a short and svrutc as the given time, both checked after decoding the frame
    // with the codec.
    EXPECT_EQ(findField(r.fields, "ctrc")->type, Value::Type::kShort);
    EXPECT_EQ(findField(r.fields, "ctrc")->integer, 2);
    EXPECT_EQ(findField(r.fields, "svrutc")->integer, 1234567);
}

// A scripted action applies only to the next request of its type. The error carries its code and
// description, and a repeat of the same request is answered normally. The close action drops the
// connection instead of answering.
TEST_F(SimulatorFixture, ScriptedActionsApplyToTheNextRequestOnly) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    sim_->scriptNext(int(MsgType::kInitSession), {ScriptedAction::Kind::kError, {3, "nope", ""}});
    Request r = c->call(MsgType::kInitSession, {});
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "err")->integer, 3);
    EXPECT_EQ(findField(r.fields, "desc")->text, "nope");
    EXPECT_EQ(c->call(MsgType::kInitSession, {}).type, int(MsgType::kResponseOk));

    sim_->scriptNext(int(MsgType::kStartConnection), {ScriptedAction::Kind::kClose, {}});
    c->request(MsgType::kStartConnection, 50, {});
    EXPECT_TRUE(c->closedByPeer());
}

TEST_F(SimulatorFixture, DropClosesEveryClient) {
    auto a = client();
    auto b = client();
    ASSERT_EQ(a->login("admin").type, int(MsgType::kResponseOk));
    ASSERT_EQ(b->login("admin").type, int(MsgType::kResponseOk));
    // Returns the number of clients closed. Once the count reaches 0, the server still accepts and
    // logs in a new client.
    EXPECT_EQ(sim_->dropClients(), 2);
    EXPECT_TRUE(a->closedByPeer());
    EXPECT_TRUE(b->closedByPeer());
    EXPECT_TRUE(sim_->waitForClients(0, kWait));
    auto c = client();
    EXPECT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
}

// While silent, the request is neither handled nor recorded within 100 ms. After resuming, it is
// answered OK with its own request id 7, so held traffic is delayed, not dropped.
TEST_F(SimulatorFixture, SilenceHoldsTrafficUntilResumed) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    sim_->setSilent(true);
    c->request(MsgType::kInitSession, 7, {});
    EXPECT_FALSE(sim_->waitForRequests(int(MsgType::kInitSession), 1, std::chrono::milliseconds(100)));
    sim_->setSilent(false);
    Request r;
    std::string why;
    const Bytes f = c->frame();
    ASSERT_TRUE(decodeRequest(f.data(), f.size(), &r, &why)) << why;
    EXPECT_EQ(r.requestId, 7);
    EXPECT_EQ(r.type, int(MsgType::kResponseOk));
}

// The OK reply arrives before the server closes the socket, and the client count then drops to 0.
TEST_F(SimulatorFixture, DestroyConnectionIsAnsweredThenClosed) {
    auto c = client();
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    EXPECT_EQ(c->call(MsgType::kDestroyConnection, {}).type, int(MsgType::kResponseOk));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_TRUE(sim_->waitForClients(0, kWait));
}

// ---- hostile input -----------------------------------------------------------------------------

struct BadFrameRow {
    const char* name;
    // Everything after the 8-byte length and magic header, starting with the type byte.
    Bytes afterHeader;  // type byte onwards
};

class SimulatorBadFrameTest : public SimulatorFixture, public ::testing::WithParamInterface<BadFrameRow> {};

// The header is well formed, its length counting the 8 header bytes plus the body, so only the
// body is at fault. The bad client must be closed while a logged-in client on the same server is
// still answered.
TEST_P(SimulatorBadFrameTest, ClosesThatClientOnly) {
    auto good = client();
    ASSERT_EQ(good->login("admin").type, int(MsgType::kResponseOk));
    auto bad = client();
    const Bytes& body = GetParam().afterHeader;
    Bytes f(8);
    // Length first, then magic, both big-endian, mirroring how the flow test builds its answer.
    qen::writeBE32(f.data(), static_cast<std::uint32_t>(body.size() + 8));
    qen::writeBE32(f.data() + 4, qen::kFrameMagic);
    f.insert(f.end(), body.begin(), body.end());
    bad->sendBytes(f);
    EXPECT_TRUE(bad->closedByPeer());
    EXPECT_EQ(good->call(MsgType::kInitSession, {}).type, int(MsgType::kResponseOk));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorBadFrameTest,
    ::testing::Values(
        BadFrameRow{"NoRequestId", {16}},
        BadFrameRow{"ShortRequestId", {16, 0, 0}},
        BadFrameRow{"PropertyLengthPastEnd", {12, 0, 0, 0, 1, 23, 0, 0, 0, 50, 1}},
        BadFrameRow{"NameLengthPastEnd", {12, 0, 0, 0, 1, 23, 0, 0, 0, 3, 0x7F, 'a', 0}},
        BadFrameRow{"UnknownValueType", {12, 0, 0, 0, 1, 23, 0, 0, 0, 4, 2, 'a', 0, 99}},
        BadFrameRow{"HeaderSectionPastEnd", {5, 0, 0, 0, 1, 22, 0xFF, 0xFF, 4}},
        BadFrameRow{"ShortFlowResponseLookalike", {31, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- events and the control syntax -------------------------------------------------------------

TEST(SimulatorDemoTest, StreamIsDeterministicAndCoversEveryKind) {
    // Two generators with the same name and seed produce identical streams. Across 24 events this
    // seed embeds all six body kinds and uses each listed property type, and every event builds
    // into a frame.
    DemoGenerator a("srv", 42);
    DemoGenerator b("srv", 42);
    std::set<Value::Type> types;
    std::set<int> kinds;
    for (int i = 0; i < 24; ++i) {
        const Event ea = a.next(1000000);
        const Event eb = b.next(1000000);
        ASSERT_EQ(ea.topic, eb.topic);
        ASSERT_EQ(ea.props.size(), eb.props.size());
        for (std::size_t k = 0; k < ea.props.size(); ++k) {
            // Fields are compared through formatField, so name, type and value must all agree.
            EXPECT_EQ(formatField(ea.props[k]), formatField(eb.props[k]));
            types.insert(ea.props[k].value.type);
        }
        EXPECT_EQ(ea.topic.rfind("$sys.monitor.", 0), 0u) << ea.topic;
        EXPECT_EQ(findField(ea.props, "server")->text, "srv");
        if (ea.embed) kinds.insert(static_cast<int>(*ea.embed));
        std::string why;
        EXPECT_FALSE(buildEventFrame(ea, &why).empty()) << ea.topic << ": " << why;
    }
    EXPECT_EQ(kinds.size(), 6u);
    for (Value::Type t : {Value::Type::kNull, Value::Type::kBool, Value::Type::kByte, Value::Type::kWchar,
                          Value::Type::kShort, Value::Type::kInt, Value::Type::kLong, Value::Type::kFloat,
                          Value::Type::kDouble, Value::Type::kString, Value::Type::kBytes})
        EXPECT_EQ(types.count(t), 1u) << valueTypeName(t);
}

// Each body kind's application message parses with the library, has a readable double "price"
// property, and prints into a 4096-byte buffer without error.
TEST(SimulatorDemoTest, CopiesOfEveryBodyKindDecode) {
    for (BodyKind kind : {BodyKind::kMap, BodyKind::kText, BodyKind::kBytes, BodyKind::kStream, BodyKind::kObject,
                          BodyKind::kPlain}) {
        SCOPED_TRACE(bodyKindName(kind));
        const Bytes f = buildAppMessage(kind, 3, 1000);
        ASSERT_FALSE(f.empty());
        Received m(f);
        ASSERT_NE(m.msg, nullptr);
        zarn_double price = 0;
        EXPECT_EQ(zarnMsg_GetDoubleProperty(m.msg, "price", &price), ZARN_OK);
        char text[4096];
        EXPECT_EQ(zarnMsg_PrintToBuffer(m.msg, text, sizeof text), ZARN_OK);
    }
}

// One publish-line case. error holds a substring expected in the error text, or null when parsing
// must succeed; fields lists the expected formatted properties.
struct PublishRow {
    const char* name;
    const char* line;
    const char* error;  // substring of the error, or null for success
    std::vector<std::string> fields;  // formatted, in order, after the added "server"
};

class SimulatorControlSyntaxTest : public ::testing::TestWithParam<PublishRow> {};

TEST_P(SimulatorControlSyntaxTest, ParsesPublish) {
    const PublishRow& row = GetParam();
    std::vector<std::string> tokens;
    std::string error;
    Event e;
    // parsePublish runs only when tokenize succeeds; whichever step fails leaves its message in
    // error.
    const bool ok = tokenize(row.line, &tokens, &error) && parsePublish(tokens, "srv", 5, &e, &error);
    if (row.error != nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(e.topic, "$sys.monitor.t");
    // parsePublish puts "server" first, as a string with the given server name, so the event has
    // one more property than the row lists.
    ASSERT_EQ(e.props.size(), row.fields.size() + 1);
    EXPECT_EQ(formatField(e.props[0]), "server:string=\"srv\"");
    for (std::size_t i = 0; i < row.fields.size(); ++i) EXPECT_EQ(formatField(e.props[i + 1]), row.fields[i]);
}

// The rows show that "010" reads as decimal 10, not octal, and that hex works with a sign (-0x10
// becomes -16). Options starting with "--" never become properties. byte accepts -5 but not 128.
// --nested needs depth:size and refuses depth 1001 and a size of 64 MiB plus one byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorControlSyntaxTest,
    ::testing::Values(
        PublishRow{"EveryScalarType",
                   "$sys.monitor.t a:bool=true b:byte=-5 c:short=300 d:int=70000 e:long=-9000000000 f:float=1.5 "
                   "g:double=2.25 h:string=hi i:wchar=65 j:bytes=00ff k:null=",
                   nullptr,
                   {"a:bool=true", "b:byte=-5", "c:short=300", "d:int=70000", "e:long=-9000000000", "f:float=1.5",
                    "g:double=2.25", "h:string=\"hi\"", "i:wchar=65", "j:bytes=00ff", "k:null="}},
        PublishRow{"QuotedStringWithBlanksAndEscapes", R"($sys.monitor.t s:string="a b \"c\" = d")", nullptr,
                   {R"(s:string="a b \"c\" = d")"}},
        PublishRow{"DecimalAndHexNumbers", "$sys.monitor.t a:long=010 b:int=0x1F c:short=-0x10", nullptr,
                   {"a:long=10", "b:int=31", "c:short=-16"}},
        PublishRow{"OptionsAreNotProperties", "$sys.monitor.t --embed=map --timestamp=10 --id=ID:1 n:int=1", nullptr,
                   {"n:int=1"}},
        PublishRow{"MissingTopic", "", "topic", {}},
        PublishRow{"MissingType", "$sys.monitor.t n=1", "expected name:type=value", {}},
        PublishRow{"UnknownType", "$sys.monitor.t n:char=1", "unknown type", {}},
        PublishRow{"ByteOutOfRange", "$sys.monitor.t n:byte=128", "bad byte", {}},
        PublishRow{"NotANumber", "$sys.monitor.t n:int=12x", "bad int", {}},
        PublishRow{"OddHexDigits", "$sys.monitor.t n:bytes=abc", "bad bytes", {}},
        PublishRow{"UnknownBodyKind", "$sys.monitor.t --embed=xml", "bad option", {}},
        PublishRow{"NestedIsAnOption", "$sys.monitor.t --nested=3:10 n:int=1", nullptr, {"n:int=1"}},
        PublishRow{"NestedWithoutSize", "$sys.monitor.t --nested=3", "bad option", {}},
        PublishRow{"NestedTooDeep", "$sys.monitor.t --nested=1001:1", "bad option", {}},
        PublishRow{"NestedStringOver64MiB", "$sys.monitor.t --nested=2:67108865", "bad option", {}},
        PublishRow{"UnterminatedQuote", "$sys.monitor.t s:string=\"abc", "unterminated", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy of --nested=3:10: three maps, each the only field "m" of the one around it, and the
// innermost's "big" of ten bytes.
TEST(SimulatorEventTest, NestedCopyHoldsThatManyMapsAroundTheString) {
    // Walks the copy that --nested=3:10 builds: the event's "message_bytes" parses into the
    // outermost map, two steps through "m" reach the third map, which has no "m", and its "big"
    // holds ten 'x' characters.
    std::vector<std::string> tokens;
    std::string error;
    Event e;
    ASSERT_TRUE(tokenize("$sys.monitor.t --nested=3:10", &tokens, &error) &&
                parsePublish(tokens, "srv", 5, &e, &error))
        << error;
    const Bytes frame = buildEventFrame(e, &error);
    ASSERT_FALSE(frame.empty()) << error;
    zarnMsg event = nullptr;
    ASSERT_EQ(zarnMsg_CreateFromBytes(&event, frame.data()), ZARN_OK);
    void* copy = nullptr;
    zarn_uint size = 0;
    ASSERT_EQ(zarnMapMsg_GetBytes(event, "message_bytes", &copy, &size), ZARN_OK);
    zarnMsg level = nullptr;
    ASSERT_EQ(zarnMsg_CreateFromBytes(&level, copy), ZARN_OK);
    zarnMsg outermost = level;
    // depth starts at 1 for the outermost map, so the loop makes two steps and leaves level on the
    // third map.
    for (int depth = 1; depth < 3; ++depth) {
        zarnMapMsg next = nullptr;
        ASSERT_EQ(zarnMapMsg_GetMapMsg(level, "m", &next), ZARN_OK) << depth;
        level = next;
    }
    zarnMapMsg deeper = nullptr;
    EXPECT_NE(zarnMapMsg_GetMapMsg(level, "m", &deeper), ZARN_OK);
    const char* big = nullptr;
    ASSERT_EQ(zarnMapMsg_GetString(level, "big", &big), ZARN_OK);
    EXPECT_STREQ(big, "xxxxxxxxxx");
    // Only the two messages created from bytes in this test are destroyed here.
    zarnMsg_Destroy(outermost);
    zarnMsg_Destroy(event);
}

TEST_F(SimulatorFixture, ControlCommandsAnswerOneLineEach) {
    // Control runs one text line at a time and returns its reply lines; only "quit" sets the quit
    // flag. Blank and comment lines get no reply. With no clients connected, publish reports 0 and
    // flow reports sent=0, "wait clients 1 10" ends in "error timeout", and unknown types,
    // commands or missing arguments start with "error ".
    Control control(*sim_);
    bool quit = false;
    auto run = [&](const char* line) { return control.execute(line, &quit); };
    EXPECT_TRUE(run("").empty());
    EXPECT_TRUE(run("# comment").empty());
    EXPECT_EQ(run("status"), std::vector<std::string>{"ok status clients=0 consumers=0 published=0 delivered=0"});
    EXPECT_EQ(run("publish $sys.monitor.x n:int=1"), std::vector<std::string>{"ok publish 0"});
    EXPECT_EQ(run("fail init_session 3 desc=\"no way\""), std::vector<std::string>{"ok fail _INIT_SESSION_"});
    // A type given by number is answered with its name.
    EXPECT_EQ(run("noreply 16"), std::vector<std::string>{"ok noreply _INIT_SESSION_"});
    EXPECT_EQ(run("standby on"), std::vector<std::string>{"ok standby on"});
    EXPECT_EQ(run("wait clients 0 10"), std::vector<std::string>{"ok wait clients"});
    EXPECT_EQ(run("wait clients 1 10"), std::vector<std::string>{"error timeout"});
    EXPECT_EQ(run("flow 10"), std::vector<std::string>{"ok flow sent=0 answered=0"});
    EXPECT_EQ(run("requests"), std::vector<std::string>{"ok requests 0"});
    EXPECT_EQ(run("fail nosuchtype 1")[0].rfind("error ", 0), 0u);
    EXPECT_EQ(run("refuse-login")[0].rfind("error ", 0), 0u);
    EXPECT_EQ(run("frobnicate")[0].rfind("error ", 0), 0u);
    EXPECT_FALSE(quit);
    EXPECT_EQ(run("quit"), std::vector<std::string>{"ok quit"});
    EXPECT_TRUE(quit);
}

}  // namespace
// Writes the reply fuzz target's seeds: a login reply with every field the connection reads, a
// bare OK, and error replies with and without a cause. Run with ZARN_WRITE_FUZZ_SEEDS=<dir>.
TEST(ReplyFuzzSeedTest, WritesSeedsWhenAsked) {
    // Skipped unless the variable names a directory. Each seed is written there as <name>.bin and
    // holds exactly the frame's bytes.
    const char* dir = std::getenv("ZARN_WRITE_FUZZ_SEEDS");
    if (dir == nullptr) GTEST_SKIP() << "set ZARN_WRITE_FUZZ_SEEDS to a directory to write seeds";
    // The codec's type codes for OK and error replies, used as the first argument of controlFrame.
    const int ok = qen::typeCode(MsgType::kResponseOk);
    const int err = qen::typeCode(MsgType::kResponseErr);
    const std::vector<std::pair<std::string, Bytes>> seeds{
        {"login", controlFrame(ok, 7,
                               {{"version", Value::string("10.1.0")}, {"major", Value::shortInt(10)},
                                {"minor", Value::shortInt(1)}, {"update", Value::shortInt(0)},
                                {"conid", Value::int64(42)}, {"svrutc", Value::int64(1700000000000)},
                                {"pit", Value::int32(30)}, {"shbc", Value::int32(10)}, {"ctms", Value::int32(30)},
                                {"sau", Value::boolean(true)}, {"newtmp", Value::boolean(true)}})},
        {"bare-ok", bareControlFrame(ok, 8)},
        {"error", controlFrame(err, 9, {{"err", Value::int32(27)}, {"desc", Value::string("not allowed")}})},
        {"error-cause", controlFrame(err, 10, {{"err", Value::int32(1)}, {"desc", Value::string("refused")},
                                               {"cause", Value::string("taken over")}})},
    };
    for (const auto& [name, frame] : seeds) {
        // Opened in binary mode so the frame bytes are written unchanged; a failed open or write
        // fails the test for that seed.
        std::ofstream out(std::string(dir) + "/" + name + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        ASSERT_TRUE(out.good()) << name;
    }
}

// Writes the hostile-server fuzz target's seeds: whole server streams (the handshake's answer,
// a login reply, then frames). Run with ZARN_WRITE_FUZZ_SEEDS=<dir>.
TEST(ServerFuzzSeedTest, WritesSeedsWhenAsked) {
    const char* dir = std::getenv("ZARN_WRITE_FUZZ_SEEDS");
    if (dir == nullptr) GTEST_SKIP() << "set ZARN_WRITE_FUZZ_SEEDS to a directory to write seeds";
    // A zeroed answer of the handshake size. Offset 4 is where the opening test reads the protocol
    // version, here 3.
    Bytes answer(qen::kHandshakeSize, 0);
    qen::writeBE32(answer.data() + 4, 3);
    qen::writeBE32(answer.data() + 8, 30000);
    // The login's request id is the library's first response id in a fresh process.
    const Bytes login = controlFrame(qen::typeCode(MsgType::kResponseOk), 1,
                                     {{"version", Value::string("10.1.0")}, {"major", Value::shortInt(10)},
                                      {"minor", Value::shortInt(1)}, {"update", Value::shortInt(0)},
                                      {"conid", Value::int64(42)}, {"pit", Value::int32(30)}});
    // The event is built with the codec and wrapped in delivery sections for the consumer id 5, in
    // the form parseDelivery reads elsewhere in these tests.
    Event e;
    e.topic = "$sys.monitor.connection.connect";
    e.props = {{"server", Value::string("s")}, {"conn_connid", Value::int64(7)}};
    std::string why;
    const Bytes event = buildEventFrame(e, &why);
    Bytes delivery;
    const std::int64_t consumers[] = {5};
    appendDelivery(delivery, event, 1, consumers, 1, 1, 3);
    // Concatenates parts in the given order, since a seed is one continuous server stream.
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The streams are: the handshake answer alone; the answer plus login; the answer and login
    // followed by a ping, a bare flow request, a delivery, an async command and an OK with request
    // id 2; and the answer followed by a refused login.
    const std::vector<std::pair<std::string, Bytes>> seeds{
        {"handshake-only", answer},
        {"login", join({answer, login})},
        {"login-then-frames",
         join({answer, login, pingFrame(), bareControlFrame(qen::typeCode(MsgType::kFlowRequest), 0), delivery,
               controlFrame(qen::typeCode(MsgType::kAsyncClientCmd), 0,
                            {{"ctrc", Value::shortInt(0)}, {"svrutc", Value::int64(1700000000000)}}),
               controlFrame(qen::typeCode(MsgType::kResponseOk), 2, {})})},
        {"login-refused", join({answer, controlFrame(qen::typeCode(MsgType::kResponseErr), 1,
                                                     {{"err", Value::int32(27)}, {"desc", Value::string("no")}})})},
    };
    for (const auto& [name, stream] : seeds) {
        // Written the same way as the reply seeds, in binary and checked after each write.
        std::ofstream out(std::string(dir) + "/" + name + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        ASSERT_TRUE(out.good()) << name;
    }
}

}  // namespace zarnsim
