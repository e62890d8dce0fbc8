// Two simulators as a fault-tolerant pair, in-process, against raw codec-level clients: roles at
// start, replication of connections, sessions, consumers and id counters, the standby's takeover
// when the active dies, resumption by connection id (and its refusals), failover, a member that
// comes back as standby, detached connections, and partners that speak nonsense. Also the link's
// frame format and the parser of a resuming client's queue consumer state.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control.hpp"
#include "pairlink.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

// Every event gets the same fixed timestamp, so only topic and properties differ between
// publishes.
Event event(const std::string& topic, Fields props = {}) {
    Event e;
    e.topic = topic;
    e.props = std::move(props);
    e.timestamp = 1700000000000;
    return e;
}

// A negative count means publish failed; err then explains why, the test is marked failed, and the
// value is still returned. The rows below compare the count with deliveries: one frame naming two
// consumers still counts 1.
int publishOn(Simulator& sim, const Event& e) {
    std::string err;
    const int n = sim.publish(e, &err);
    EXPECT_GE(n, 0) << err;
    return n;
}

// True when the peer closes the socket; false when data keeps coming or nothing happens in time.
bool peerCloses(int fd) {
    // Reads until recv returns 0, an orderly close, or fails. Data is drained and discarded, and
    // after 1000 reads of up to 4096 bytes it gives up and returns false.
    std::uint8_t buf[4096];
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
    return false;
}

// -1 for a missing field. No id the tests expect is negative, so an absent id shows up as a
// mismatch.
std::int64_t longField(const Request& r, const char* name) {
    const Value* v = findField(r.fields, name);
    return v != nullptr ? v->integer : -1;
}

// A missing "desc" compares as the empty string, so an expected empty desc accepts both an absent
// field and an empty one.
void expectError(const Request& r, std::int64_t err, const std::string& desc, const std::string& cause) {
    ASSERT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(longField(r, "err"), err);
    const Value* d = findField(r.fields, "desc");
    EXPECT_EQ(d != nullptr ? d->text : "", desc);
    const Value* c = findField(r.fields, "cause");
    if (cause.empty()) {
        EXPECT_EQ(c, nullptr) << "a cause makes the client give up instead of trying its next server";
    } else {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->text, cause);
    }
}

// What a client built on one member: its connection, one session and two selective consumers on
// "orders.>" (one for big orders, one for the emea region).
struct Built {
    // Ids as the server returned them. They stay 0 until build fills them, or -1 when a reply
    // lacks the field.
    std::int64_t conid = 0;
    std::int64_t sessid = 0;
    std::int64_t big = 0;
    std::int64_t emea = 0;
};

// Logs in, opens one session, creates both consumers in that session and starts the connection, so
// events published afterwards are delivered at once. Every id is read from its reply.
Built build(RawClient& c) {
    Built b;
    const Request r = c.login("admin");
    EXPECT_EQ(r.type, int(MsgType::kResponseOk));
    b.conid = longField(r, "conid");
    b.sessid = longField(c.call(MsgType::kInitSession, {{"ac", Value::int32(22)}}), "sessid");
    b.big = c.consumer(b.sessid, "orders.>", "qty > 5");
    b.emea = c.consumer(b.sessid, "orders.>", "region = 'emea'");
    c.startConnection();
    return b;
}

// The conid field goes after the caller's extra fields. A login that carries it asks the server to
// resume that connection rather than open a new one.
Request reinit(RawClient& c, std::int64_t conid, Fields extra = {}) {
    extra.push_back({"conid", Value::int64(conid)});
    return c.login("admin", std::nullopt, std::move(extra));
}

// "qcstate" bytes: var-long id, two booleans, 4-byte receive id per entry.
std::string queueState(std::int64_t id, bool activated, bool receiving, std::int32_t receiveId) {
    // encodeVarLong writes at most 9 bytes, and only the w it reports are copied. The receive id
    // is cast to unsigned and written big-endian, so -1 becomes four 0xFF bytes.
    std::uint8_t var[9];
    const int w = encodeVarLong(var, id);
    std::string out(reinterpret_cast<char*>(var), static_cast<std::size_t>(w));
    out += static_cast<char>(activated ? 1 : 0);
    out += static_cast<char>(receiving ? 1 : 0);
    std::uint8_t rid[4];
    qen::writeBE32(rid, static_cast<std::uint32_t>(receiveId));
    out.append(reinterpret_cast<char*>(rid), 4);
    return out;
}

// Port 0 and ftPort 0 get ports picked at start, which the tests read back through port() and
// ftPort(). ftPeerPort 0 dials nobody, so the member starts active; any other value dials that
// member's ft port.
SimulatorOptions memberOptions(int peerPort) {
    SimulatorOptions o;
    o.port = 0;
    o.log = false;
    o.name = "pairsrv";
    o.users = {{"admin", ""}, {"bob", "s3cret"}};
    o.ftPort = 0;
    o.ftPeerPort = peerPort;
    return o;
}

// A started member; the test fails (null) when it does not start.
std::unique_ptr<Simulator> startMember(int peerPort) {
    // start returns a negative value on failure and fills err. ADD_FAILURE marks the test failed
    // but lets the caller's ASSERT_NE stop it.
    auto sim = std::make_unique<Simulator>(memberOptions(peerPort));
    std::string err;
    if (sim->start(&err) < 0) {
        ADD_FAILURE() << "member did not start: " << err;
        return nullptr;
    }
    return sim;
}

std::unique_ptr<RawClient> clientOf(const Simulator& sim) {
    // Connects to the member's client port and runs the opening exchange, whose answer must be 12
    // bytes, before handing the client back for login.
    auto c = std::make_unique<RawClient>(sim.port());
    EXPECT_TRUE(c->connected());
    // The opening's second half and the login leave back to back: no wait for a delayed ack.
    const int one = 1;
    setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // This runs for refused logins too: the standby still completes the opening and refuses only
    // at login.
    EXPECT_EQ(c->open().size(), 12u);
    return c;
}

// A, active, and B, which joined it as standby and holds its snapshot.
class PairFixture : public ::testing::Test {
protected:
    // B dials A's ft port, and its start returns only once it holds A's snapshot. A's waitForPeer
    // then confirms the link from A's side before any test body runs.
    void SetUp() override {
        a_ = startMember(0);
        ASSERT_NE(a_, nullptr);
        b_ = startMember(a_->ftPort());
        ASSERT_NE(b_, nullptr);
        ASSERT_TRUE(a_->waitForPeer(kWait));
    }
    // Tests may stop a member or replace a_ with a new object, so each pointer is checked and
    // stopped on its own.
    void TearDown() override {
        if (a_) a_->stop();
        if (b_) b_->stop();
    }
    std::unique_ptr<Simulator> a_;
    std::unique_ptr<Simulator> b_;
};

// ---- roles ----------------------------------------------------------------------------------------

TEST_F(PairFixture, FirstMemberIsActiveAndTheJoinerStandby) {
    // The ft ports differ because each member picks its own at start.
    EXPECT_EQ(a_->role(), Role::kActive);
    EXPECT_EQ(b_->role(), Role::kStandby);
    EXPECT_TRUE(b_->waitForPeer(kWait)) << "start() returned, so the standby holds the snapshot";
    EXPECT_GT(a_->ftPort(), 0);
    EXPECT_GT(b_->ftPort(), 0);
    EXPECT_NE(a_->ftPort(), b_->ftPort());

    auto refused = clientOf(*b_);
    // A standby refuses every login with err 1 and no cause, then closes. A publish there reaches
    // no client, and its status counts none.
    expectError(refused->login("admin"), 1, "Server is in standby mode", "");
    EXPECT_TRUE(peerCloses(refused->fd()));
    auto accepted = clientOf(*a_);
    EXPECT_EQ(accepted->login("admin").type, int(MsgType::kResponseOk));
    EXPECT_EQ(b_->status().clients, 0);
    EXPECT_EQ(publishOn(*b_, event("orders.x")), 0);
}

// ftPort -1 keeps the simulator out of any pair. start then returns a positive port, ftPort()
// reports -1, and failover is refused with a fixed text.
TEST(PairRoleTest, OutsideAPairThereIsNoFtPortAndNoFailover) {
    SimulatorOptions o = memberOptions(0);
    o.ftPort = -1;
    Simulator single(o);
    std::string err;
    ASSERT_GT(single.start(&err), 0) << err;
    EXPECT_EQ(single.ftPort(), -1);
    EXPECT_EQ(single.role(), Role::kActive);
    EXPECT_FALSE(single.peerConnected());
    EXPECT_FALSE(single.failover(&err));
    EXPECT_EQ(err, "not part of a pair");

    // A re-initialisation is a fresh login there: a new id, nothing refused.
    auto c = std::make_unique<RawClient>(single.port());
    ASSERT_EQ(c->open().size(), 12u);
    const Request r = reinit(*c, 4242);
    ASSERT_EQ(r.type, int(MsgType::kResponseOk));
    // The unknown conid 4242 is ignored and the login gets id 1, the first id this single member
    // hands out.
    EXPECT_EQ(longField(r, "conid"), 1);
}

// Stopping A frees its ft port, so B's dial there is refused. B then starts active with no peer
// instead of failing its start.
TEST(PairRoleTest, LoneMemberIsActiveAndAPeerPortWithNobodyMakesItActiveToo) {
    auto a = startMember(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), Role::kActive);
    EXPECT_FALSE(a->peerConnected());
    const int freePort = a->ftPort();
    a->stop();
    // Nobody listens on the old ft port now: refused, so the dialling member comes up active.
    auto b = startMember(freePort);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->role(), Role::kActive);
    EXPECT_FALSE(b->peerConnected());
}

// A third member fails its start with -1 whichever member it dials. The error text says why, and
// the existing pair keeps its roles and link.
TEST_F(PairFixture, ThirdMemberIsRefusedAndNeitherRoleChanges) {
    struct Row {
        const char* name;
        Simulator* target;
        const char* error;
    };
    const Row rows[] = {
        {"DiallingTheActive", a_.get(), "has a standby already"},
        {"DiallingTheStandby", b_.get(), "is a standby"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Simulator third(memberOptions(row.target->ftPort()));
        std::string err;
        EXPECT_EQ(third.start(&err), -1);
        EXPECT_NE(err.find(row.error), std::string::npos) << err;
    }
    EXPECT_EQ(a_->role(), Role::kActive);
    EXPECT_EQ(b_->role(), Role::kStandby);
    EXPECT_TRUE(a_->waitForPeer(kWait));
}

// ---- takeover and resumption --------------------------------------------------------------------

TEST_F(PairFixture, StandbyTakesOverAndTheClientResumesItsConnection) {
    // Both consumers must be in place on A before publishing, or early events could reach no
    // consumer.
    auto c = clientOf(*a_);
    const Built built = build(*c);
    ASSERT_TRUE(a_->waitForConsumers(2, kWait));
    // More deliveries than the partner hears of at once, so the takeover must continue above them.
    constexpr int kBefore = 70;
    // qty 9 matches only the "qty > 5" consumer, and the event has no region, so each publish
    // delivers to built.big alone.
    for (int i = 0; i < kBefore; ++i)
        ASSERT_EQ(publishOn(*a_, event("orders.x", {{"qty", Value::int32(9)}})), 1);
    std::int64_t lastSeen = 0;
    for (int i = 0; i < kBefore; ++i) {
        const Delivery d = parseDelivery(c->frame());
        ASSERT_EQ(d.consumers, (std::vector<std::int64_t>{built.big}));
        lastSeen = d.sequence;
    }
    // After 70 deliveries the last sequence is 70, the floor that B's deliveries must rise above.
    ASSERT_EQ(lastSeen, kBefore);

    // Stopping A drops the link; B sees it and takes the active role. waitForRole bounds how long
    // that may take.
    a_->stop();  // dies
    ASSERT_TRUE(b_->waitForRole(Role::kActive, kWait));
    EXPECT_EQ(b_->status().clients, 0) << "a detached connection is not a logged-in client";

    auto resumed = clientOf(*b_);
    // cstarted true asks B to start the resumed connection right away, so deliveries flow without
    // a separate start request.
    const Request r = reinit(*resumed, built.conid, {{"cstarted", Value::boolean(true)}});
    ASSERT_EQ(r.type, int(MsgType::kResponseOk));
    EXPECT_EQ(longField(r, "conid"), built.conid);
    EXPECT_TRUE(b_->waitForClients(1, kWait));
    EXPECT_TRUE(b_->waitForConsumers(2, kWait));

    // The same consumer ids, with their selectors, and sequence numbers above any A may have sent.
    struct Row {
        const char* name;
        Fields props;
        std::vector<std::int64_t> consumers;
    };
    // Both selectors test props only and "orders.eu.x" matches "orders.>". Row one, qty 6 and
    // emea, satisfies both, and one frame names both consumers.
    const Row rows[] = {
        {"BothSelectorsTrue",
         {{"qty", Value::int32(6)}, {"region", Value::string("emea")}},
         {built.big, built.emea}},
        {"OnlyRegion", {{"qty", Value::int32(1)}, {"region", Value::string("emea")}}, {built.emea}},
        {"NeitherSelector", {{"qty", Value::int32(1)}, {"region", Value::string("apac")}}, {}},
        {"OnlyQuantity", {{"qty", Value::int32(8)}}, {built.big}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The count is 0 when no selector matches and 1 otherwise, even with two consumers, since
        // a match produces one delivery to the client.
        ASSERT_EQ(publishOn(*b_, event("orders.eu.x", row.props)), row.consumers.empty() ? 0 : 1);
        if (row.consumers.empty()) continue;
        const Delivery d = parseDelivery(resumed->frame());
        ASSERT_TRUE(d.sectionsOk);
        EXPECT_EQ(d.consumers, row.consumers);
        // Each row's sequence must exceed the previous one, starting from A's last, so B's
        // sequences continue past the 70 A sent.
        EXPECT_GT(d.sequence, lastSeen);
        lastSeen = d.sequence;
    }

    // The recorded re-initialisation, and ids the old active never handed out.
    const std::vector<RecordedRequest> reqs = b_->requests();
    const auto login = std::find_if(reqs.begin(), reqs.end(), [](const RecordedRequest& q) {
        return q.type == int(MsgType::kInitConnection);
    });
    ASSERT_NE(login, reqs.end());
    EXPECT_EQ(findField(login->fields, "conid")->integer, built.conid);
    EXPECT_EQ(findField(login->fields, "cstarted")->integer, 1);
    // The session and consumer counters replicated from A put B's next ids above every id A handed
    // out, and a fresh login's conid rises above too.
    const std::int64_t newSession = longField(resumed->call(MsgType::kInitSession, {}), "sessid");
    EXPECT_GT(newSession, built.sessid);
    EXPECT_GT(resumed->consumer(newSession, "orders.>"), std::max(built.big, built.emea));
    auto fresh = clientOf(*b_);
    EXPECT_GT(longField(fresh->login("admin"), "conid"), built.conid);
}

struct StartedRow {
    const char* name;
    std::optional<bool> cstarted;  // none: the field is absent
    bool delivers;
};

class PairStartedFlagTest : public PairFixture, public ::testing::WithParamInterface<StartedRow> {};

// The connection was started on A, yet B starts the resumed one only when cstarted is true. False
// and absent both need an explicit startConnection before the same event is delivered.
TEST_P(PairStartedFlagTest, ResumedConnectionIsStartedAsTheClientSays) {
    const StartedRow& row = GetParam();
    auto c = clientOf(*a_);
    const Built built = build(*c);  // started on A
    a_->stop();
    ASSERT_TRUE(b_->waitForRole(Role::kActive, kWait));
    auto resumed = clientOf(*b_);
    Fields extra;
    if (row.cstarted) extra.push_back({"cstarted", Value::boolean(*row.cstarted)});
    ASSERT_EQ(reinit(*resumed, built.conid, extra).type, int(MsgType::kResponseOk));
    ASSERT_TRUE(b_->waitForClients(1, kWait));
    const Event e = event("orders.x", {{"qty", Value::int32(7)}});
    EXPECT_EQ(publishOn(*b_, e), row.delivers ? 1 : 0);
    if (!row.delivers) {
        resumed->startConnection();
        EXPECT_EQ(publishOn(*b_, e), 1);
    }
    // In every row exactly one delivery reaches the client, and it names only the big-order
    // consumer, since qty 7 has no region.
    EXPECT_EQ(parseDelivery(resumed->frame()).consumers, (std::vector<std::int64_t>{built.big}));
}

INSTANTIATE_TEST_SUITE_P(Rows, PairStartedFlagTest,
                         ::testing::Values(StartedRow{"StartedTrue", true, true},
                                           StartedRow{"StartedFalse", false, false},
                                           StartedRow{"StartedAbsent", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResumeRow {
    const char* name;
    // A non-zero offset turns the id into one the server never issued.
    std::int64_t conidOffset;              // added to the real connection id
    std::optional<ErrorReply> refuseNext;  // refuseNextResume before the attempt
    std::optional<Value> qcstate;
    bool accepted;
    std::int64_t err;
    std::string desc;
    std::string cause;
};

// A's client went away without a goodbye; another socket re-initialises with its id.
class PairResumeTest : public PairFixture, public ::testing::WithParamInterface<ResumeRow> {};

// Closing the first client at the end of the block leaves its connection detached on A.
// waitForClients(0) makes sure A has noticed before the second socket tries to resume.
TEST_P(PairResumeTest, ReinitialisationIsAcceptedOrRefusedAsTheRuleSays) {
    const ResumeRow& row = GetParam();
    Built built;
    {
        auto c = clientOf(*a_);
        built = build(*c);
    }
    ASSERT_TRUE(a_->waitForClients(0, kWait));
    // The scripted refusal is armed before the attempt, so it applies to the very next resume.
    if (row.refuseNext) a_->refuseNextResume(*row.refuseNext);
    auto second = clientOf(*a_);
    Fields extra{{"cstarted", Value::boolean(true)}};
    if (row.qcstate) extra.push_back({"qcstate", *row.qcstate});
    const Request r = reinit(*second, built.conid + row.conidOffset, extra);
    // An accepted resume keeps the old id and brings back both consumers, with or without qcstate.
    if (row.accepted) {
        ASSERT_EQ(r.type, int(MsgType::kResponseOk));
        EXPECT_EQ(longField(r, "conid"), built.conid);
        EXPECT_TRUE(a_->waitForConsumers(2, kWait));
        return;
    }
    // A refusal closes the socket and attaches nothing. The third socket then resumes with the
    // real id, showing the connection survived the refused attempt.
    expectError(r, row.err, row.desc, row.cause);
    EXPECT_TRUE(peerCloses(second->fd()));
    EXPECT_EQ(a_->status().clients, 0) << "nothing attached";
    // The refusal held for that attempt only and left the connection where it was.
    auto third = clientOf(*a_);
    const Request again = reinit(*third, built.conid, {{"cstarted", Value::boolean(true)}});
    ASSERT_EQ(again.type, int(MsgType::kResponseOk));
    EXPECT_EQ(longField(again, "conid"), built.conid);
    // qty 6 matches only the big-order consumer, so the single delivery reaches the third socket.
    EXPECT_EQ(publishOn(*a_, event("orders.x", {{"qty", Value::int32(6)}})), 1);
    EXPECT_EQ(parseDelivery(third->frame()).consumers, (std::vector<std::int64_t>{built.big}));
}

// Byte strings the resume rows pass as qcstate. Each is expected to be refused as malformed
// consumer state.
const char kCutShort[] = {5, 1, 0, 0, 0};
const char kZeroId[] = {0, 1, 1, 0, 0, 0, 1};
const char kBadVarLong[] = {char(0xE9), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1};

// Scripted refusals come back with their err, desc and cause verbatim. Malformed qcstate,
// including a text value where bytes are expected, is refused with err 1 and no cause. An unknown
// id gets err 1 "Unknown connection".
INSTANTIATE_TEST_SUITE_P(
    Rows, PairResumeTest,
    ::testing::Values(
        ResumeRow{"KnownConnection", 0, std::nullopt, std::nullopt, true, 0, "", ""},
        ResumeRow{"WellFormedQueueState", 0, std::nullopt,
                  Value::bytes(queueState(999, true, false, 3) + queueState(1000, false, true, -1)), true, 0,
                  "", ""},
        ResumeRow{"EmptyQueueState", 0, std::nullopt, Value::bytes(""), true, 0, "", ""},
        ResumeRow{"UnknownConnection", 1000, std::nullopt, std::nullopt, false, 1, "Unknown connection", ""},
        ResumeRow{"RefusedWithCause", 0, ErrorReply{21, "no room", "gone for good"}, std::nullopt, false, 21,
                  "no room", "gone for good"},
        ResumeRow{"RefusedWithCauseOnly", 0, ErrorReply{1, "", "retired"}, std::nullopt, false, 1, "",
                  "retired"},
        ResumeRow{"QueueStateCutShort", 0, std::nullopt,
                  Value::bytes(std::string(kCutShort, sizeof kCutShort)), false, 1,
                  "Malformed consumer state", ""},
        ResumeRow{"QueueStateZeroId", 0, std::nullopt, Value::bytes(std::string(kZeroId, sizeof kZeroId)),
                  false, 1, "Malformed consumer state", ""},
        ResumeRow{"QueueStateBadNumber", 0, std::nullopt,
                  Value::bytes(std::string(kBadVarLong, sizeof kBadVarLong)), false, 1,
                  "Malformed consumer state", ""},
        ResumeRow{"QueueStateNotBytes", 0, std::nullopt, Value::string("abc"), false, 1,
                  "Malformed consumer state", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Resuming a connection that an open socket still holds moves it: A closes the first socket and
// counts one client. The emea event reaches the second socket with the emea consumer only.
TEST_F(PairFixture, ResumeMovesTheConnectionOffASocketStillHoldingIt) {
    auto first = clientOf(*a_);
    const Built built = build(*first);
    auto second = clientOf(*a_);
    ASSERT_EQ(reinit(*second, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    EXPECT_TRUE(peerCloses(first->fd()));
    ASSERT_TRUE(a_->waitForClients(1, kWait));
    EXPECT_EQ(publishOn(*a_, event("orders.x", {{"region", Value::string("emea")}})), 1);
    EXPECT_EQ(parseDelivery(second->frame()).consumers, (std::vector<std::int64_t>{built.emea}));
}

// While detached, the connection keeps no consumers in A's count and receives no events.
// kDestroyConnection forgets it, so later resumes are refused on A and, after the takeover, on B
// as well.
TEST_F(PairFixture, DetachedConnectionGetsNothingAndDestroyForgetsItOnBoth) {
    Built built;
    {
        auto c = clientOf(*a_);
        built = build(*c);
        ASSERT_TRUE(a_->waitForConsumers(2, kWait));
    }
    ASSERT_TRUE(a_->waitForClients(0, kWait));
    EXPECT_EQ(a_->status().consumers, 0);
    EXPECT_EQ(publishOn(*a_, event("orders.x", {{"qty", Value::int32(9)}})), 0);

    auto back = clientOf(*a_);
    ASSERT_EQ(reinit(*back, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    EXPECT_EQ(back->call(MsgType::kDestroyConnection, {}).type, int(MsgType::kResponseOk));
    EXPECT_TRUE(peerCloses(back->fd()));
    ASSERT_TRUE(a_->waitForClients(0, kWait));

    auto late = clientOf(*a_);
    expectError(reinit(*late, built.conid), 1, "Unknown connection", "");
    a_->stop();
    ASSERT_TRUE(b_->waitForRole(Role::kActive, kWait));
    auto onB = clientOf(*b_);
    expectError(reinit(*onB, built.conid), 1, "Unknown connection", "");
}

TEST(PairDetachedTest, OldestDetachedConnectionGoesFirstPastTheBound) {
    auto a = startMember(0);
    ASSERT_NE(a, nullptr);
    // 1001 logins, one more than this bound, so exactly the oldest detached connection is dropped.
    constexpr int kBound = 1000;
    std::vector<std::int64_t> ids;
    for (int i = 0; i <= kBound; ++i) {
        {
            auto c = clientOf(*a);
            const Request r = c->login("admin");
            ASSERT_EQ(r.type, int(MsgType::kResponseOk));
            ids.push_back(longField(r, "conid"));
        }
        // One at a time, so they detach in this order.
        ASSERT_TRUE(a->waitForClients(0, kWait));
    }
    // The first id is now unknown, while the second, detached next, still resumes with its own id.
    auto oldest = clientOf(*a);
    expectError(reinit(*oldest, ids[0]), 1, "Unknown connection", "");
    auto next = clientOf(*a);
    EXPECT_EQ(longField(reinit(*next, ids[1]), "conid"), ids[1]);
}

// ---- failover and return -------------------------------------------------------------------------

TEST_F(PairFixture, FailoverSwapsRolesDropsClientsAndConnectionsFollow) {
    // Failover on A closes its client sockets and makes A standby right away, while B's switch to
    // active is awaited.
    auto c = clientOf(*a_);
    const Built built = build(*c);
    ASSERT_TRUE(a_->failover());
    EXPECT_TRUE(peerCloses(c->fd()));
    EXPECT_EQ(a_->role(), Role::kStandby);
    ASSERT_TRUE(b_->waitForRole(Role::kActive, kWait));
    auto refused = clientOf(*a_);
    expectError(refused->login("admin"), 1, "Server is in standby mode", "");

    auto onB = clientOf(*b_);
    ASSERT_EQ(reinit(*onB, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    EXPECT_EQ(publishOn(*b_, event("orders.x", {{"qty", Value::int32(6)}})), 1);
    const std::int64_t seqOnB = parseDelivery(onB->frame()).sequence;

    // And back: B hands over once A holds B's state.
    ASSERT_TRUE(b_->waitForPeer(kWait));
    ASSERT_TRUE(b_->failover());
    EXPECT_TRUE(peerCloses(onB->fd()));
    ASSERT_TRUE(a_->waitForRole(Role::kActive, kWait));
    EXPECT_EQ(b_->role(), Role::kStandby);
    auto onA = clientOf(*a_);
    ASSERT_EQ(reinit(*onA, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    EXPECT_EQ(publishOn(*a_, event("orders.x", {{"region", Value::string("emea")}})), 1);
    const Delivery d = parseDelivery(onA->frame());
    EXPECT_EQ(d.consumers, (std::vector<std::int64_t>{built.emea}));
    // The emea event reaches only the emea consumer, and its sequence rises above the one B sent,
    // so the counter survived both handovers.
    EXPECT_GT(d.sequence, seqOnB);
}

TEST_F(PairFixture, FailoverIsRefusedWhereItCannotHappen) {
    // A member started with no peer is active but has no partner, which gives the second refusal
    // reason next to the standby's.
    auto lone = startMember(0);
    ASSERT_NE(lone, nullptr);
    struct Row {
        const char* name;
        Simulator* member;
        const char* why;
    };
    const Row rows[] = {
        {"OnTheStandby", b_.get(), "not the active member"},
        {"WithoutAPartner", lone.get(), "no partner in step"},
    };
    auto c = clientOf(*lone);
    ASSERT_EQ(c->login("admin").type, int(MsgType::kResponseOk));
    ASSERT_TRUE(lone->waitForClients(1, kWait));
    // Each refused failover returns false with its reason text and leaves the member's role
    // unchanged.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Role before = row.member->role();
        std::string why;
        EXPECT_FALSE(row.member->failover(&why));
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(row.member->role(), before);
    }
    EXPECT_EQ(lone->status().clients, 1) << "a refused failover drops nobody";
    EXPECT_EQ(a_->role(), Role::kActive);
}

TEST_F(PairFixture, ReturningMemberJoinsAsStandbyAndIdsAreNeverReused) {
    auto c = clientOf(*a_);
    const Built built = build(*c);
    // B takes over from the stopped A, and the resumed connection then gains a session and a third
    // consumer, created on B alone.
    a_->stop();
    ASSERT_TRUE(b_->waitForRole(Role::kActive, kWait));
    auto onB = clientOf(*b_);
    ASSERT_EQ(reinit(*onB, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    const std::int64_t sessOnB = longField(onB->call(MsgType::kInitSession, {}), "sessid");
    const std::int64_t consOnB = onB->consumer(sessOnB, "orders.eu.*");

    // A comes back as a new object dialling B: standby, in step once start() returns.
    a_ = startMember(b_->ftPort());
    ASSERT_NE(a_, nullptr);
    EXPECT_EQ(a_->role(), Role::kStandby);
    EXPECT_TRUE(a_->waitForPeer(kWait));
    b_->stop();
    ASSERT_TRUE(a_->waitForRole(Role::kActive, kWait));

    auto onA = clientOf(*a_);
    ASSERT_EQ(reinit(*onA, built.conid, {{"cstarted", Value::boolean(true)}}).type,
              int(MsgType::kResponseOk));
    // qty 6 with emea on "orders.eu.x" matches all three consumers, so one delivery names the two
    // built on the first A and the one built on B.
    EXPECT_EQ(
        publishOn(*a_, event("orders.eu.x", {{"qty", Value::int32(6)}, {"region", Value::string("emea")}})),
        1);
    EXPECT_EQ(parseDelivery(onA->frame()).consumers,
              (std::vector<std::int64_t>{built.big, built.emea, consOnB}));

    // Ids handed out after the second takeover rise above those B issued, so no id is reused
    // across the three hand-overs.
    auto fresh = clientOf(*a_);
    EXPECT_GT(longField(fresh->login("admin"), "conid"), built.conid);
    const std::int64_t sess = longField(fresh->call(MsgType::kInitSession, {}), "sessid");
    EXPECT_GT(sess, sessOnB);
    EXPECT_GT(fresh->consumer(sess, "orders.>"), consOnB);
}

// ---- hostile partners ----------------------------------------------------------------------------

Bytes rawPairFrame(std::uint8_t kind, const Bytes& payload, std::uint32_t magic = kPairMagic) {
    Bytes f(8, 0);
    qen::writeBE32(f.data() + 4, magic);
    f.push_back(kind);
    f.insert(f.end(), payload.begin(), payload.end());
    qen::writeBE32(f.data(), static_cast<std::uint32_t>(f.size()));
    return f;
}

// Joins frames so one send carries several in order.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills every field the round-trip test compares, except xa and ssl, which keep their defaults.
// The first consumer is a topic consumer with a compiled selector, the second a queue consumer
// with a negative receive id.
PairConnection sampleConnection() {
    PairConnection c;
    c.connid = 7;
    c.user = "admin";
    c.clientId = "cid";
    c.host = "h1";
    c.type = "Topic";
    c.ft = true;
    c.loginTime = 1700000000000;
    c.started = true;
    c.sequence = 300;
    c.sessions = {3, 4};
    PairConsumer q;
    q.id = 9;
    q.sessionId = 3;
    q.dest = "orders.>";
    q.selectorText = "qty > 5";
    std::vector<std::uint8_t> sel;
    // The compiled selector bytes travel next to the text. The join rows swap them for bytes that
    // do not decode.
    EXPECT_EQ(qen::Selector_compile("qty > 5", &sel), ZARN_OK);
    q.selectorBytes.assign(sel.begin(), sel.end());
    q.started = true;
    c.consumers.push_back(q);
    PairConsumer queue;
    queue.id = 10;
    queue.sessionId = 4;
    queue.dest = "work";
    queue.topic = false;
    queue.delay = true;
    queue.activated = true;
    queue.receiveId = -5;
    c.consumers.push_back(queue);
    c.txok = std::string("\x03", 1);
    c.tempDests = {{"tmpq0", "$TMP$.q1"}, {"tmpt0", "$TMP$.t1"}};
    return c;
}

struct HostileRow {
    const char* name;
    Bytes bytes;
};

class PairHostileLinkTest : public ::testing::TestWithParam<HostileRow> {};

// A stranger on A's ft port sends bytes that are not a valid standby's opening. A must close that
// link, stay active, and free the slot, so a real member can then join as standby.
TEST_P(PairHostileLinkTest, ActiveDropsTheLinkAndStillTakesARealStandby) {
    auto a = startMember(0);
    ASSERT_NE(a, nullptr);
    RawClient raw(a->ftPort());
    ASSERT_TRUE(raw.connected());
    raw.sendBytes(GetParam().bytes);
    EXPECT_TRUE(peerCloses(raw.fd()));
    EXPECT_EQ(a->role(), Role::kActive);
    // The link's slot is free again: a real standby gets in.
    auto b = startMember(a->ftPort());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->waitForPeer(kWait));
    EXPECT_EQ(b->role(), Role::kStandby);
}

// Rows cover bytes that are no frame, the client protocol's magic, a length far past the limit, a
// length shorter than the 8-byte header, an unknown kind, a wrong or badly formed first frame, and
// a dialler sending state or a takeover after its hello.
INSTANTIATE_TEST_SUITE_P(
    Rows, PairHostileLinkTest,
    ::testing::Values(
        HostileRow{"NotAFrame",
                   Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n'}},
        HostileRow{"ClientProtocolFrame", rawPairFrame(12, {0, 0, 0, 1}, qen::kFrameMagic)},
        HostileRow{"OverlongFrame", Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0x5A, 0x53, 0x50, 0x4C, 1}},
        HostileRow{"LengthBelowTheHeader", Bytes{0, 0, 0, 4, 0x5A, 0x53, 0x50, 0x4C}},
        HostileRow{"UnknownKind", rawPairFrame(99, {})},
        HostileRow{"FirstWordNotHello", pairFrame(PairKind::kSynced)},
        HostileRow{"HelloInAnotherVersion", pairHello(kPairVersion + 1)},
        HostileRow{"HelloWithoutVersion", rawPairFrame(1, {})},
        HostileRow{"HelloWithTrailingBytes", rawPairFrame(1, {1, 0})},
        HostileRow{"StateFromTheStandby", concat({pairHello(), pairConnectionFrame(sampleConnection())})},
        HostileRow{"TakeOverFromTheStandby", concat({pairHello(), pairFrame(PairKind::kTakeOver)})}),
    [](const auto& info) { return std::string(info.param.name); });

// Plays the active partner by hand for a member that dials it.
class FakeActive {
public:
    // Binds loopback with port 0 so the system picks a free port, then reads it back with
    // getsockname. A failed bind or listen leaves bound_ false, and port() returns -1.
    FakeActive() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeActive() {
        if (link_ >= 0) close(link_);
        close(fd_);
    }
    FakeActive(const FakeActive&) = delete;
    FakeActive& operator=(const FakeActive&) = delete;

    int port() const { return bound_ ? port_ : -1; }
    // Waits up to kWait for the member to dial. The accepted socket gets a receive timeout of
    // kWait, so next() fails instead of hanging; for 2500 ms, tv would be 2 s and 500000 µs.
    bool accept() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWait.count())) != 1) return false;
        link_ = ::accept(fd_, nullptr, nullptr);
        const auto ms = kWait.count();
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        setsockopt(link_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return link_ >= 0;
    }
    // The next frame from the member, decoded; false on a close, a time-out or nonsense.
    bool next(PairMessage* m) {
        std::uint8_t head[8];
        if (!readAll(head, sizeof head)) return false;
        const std::uint32_t len = qen::readBE32(head);
        if (qen::readBE32(head + 4) != kPairMagic || len < 9 || len > 4096) return false;
        Bytes frame(head, head + 8);
        frame.resize(len);
        if (!readAll(frame.data() + 8, len - 8)) return false;
        std::string why;
        return decodePairFrame(frame.data(), frame.size(), m, &why);
    }
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
    // short write counts as failure.
    bool send(const Bytes& b) { return ::send(link_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
    // Closing the link after the answer makes the member see end of stream, so the rows' failures
    // cover both bad frames and a partner that vanishes.
    void hangUp() {
        close(link_);
        link_ = -1;
    }

private:
    // recv may return fewer bytes than asked, so the loop continues until n is read. A close (0)
    // or error (negative), including the receive timeout, returns false.
    bool readAll(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = recv(link_, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    int fd_ = -1;
    int link_ = -1;
    int port_ = -1;
    bool bound_ = false;
};

struct FakeActiveRow {
    const char* name;
    Bytes answer;       // what the fake sends after the member's hello
    const char* error;  // the start's error; null: the start succeeds
};

class PairJoinTest : public ::testing::TestWithParam<FakeActiveRow> {};

// start runs on another thread because it blocks until the snapshot is through or the join fails.
// The fake accepts, checks the member's hello version, sends the row's answer and hangs up. start
// must then return -1 within kWait with the row's error.
TEST_P(PairJoinTest, BrokenPartnerFailsTheStartAndNeverMakesASecondActive) {
    const FakeActiveRow& row = GetParam();
    FakeActive fake;
    ASSERT_GT(fake.port(), 0);
    Simulator member(memberOptions(fake.port()));
    std::string err;
    auto started = std::async(std::launch::async, [&] { return member.start(&err); });
    ASSERT_TRUE(fake.accept());
    PairMessage hello;
    ASSERT_TRUE(fake.next(&hello));
    EXPECT_EQ(hello.kind, PairKind::kHello);
    EXPECT_EQ(hello.version, kPairVersion);
    ASSERT_TRUE(fake.send(row.answer));
    fake.hangUp();
    ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(started.get(), -1);
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
}

// The hello reply naming the sender active, then the snapshot's start. Rows append what goes wrong
// inside the snapshot.
const Bytes kBeginSnapshot =
    concat({pairHelloReply(PairAnswer::kActive), pairFrame(PairKind::kSnapshotBegin)});

// Replaces only the first consumer's compiled selector, so a frame that is otherwise whole carries
// bytes the member cannot decode.
Bytes connectionWithSelectorBytes(std::string selector) {
    PairConnection c = sampleConnection();
    c.consumers[0].selectorBytes = std::move(selector);
    return pairConnectionFrame(c);
}

// Answers of standby or busy keep their own errors. Everything else, including garbage, state
// before the answer, a truncated kind-7 connection frame or a hello sent back, ends in "before the
// snapshot was through".
INSTANTIATE_TEST_SUITE_P(
    Rows, PairJoinTest,
    ::testing::Values(
        FakeActiveRow{"AnswersStandby", pairHelloReply(PairAnswer::kStandby), "is a standby"},
        FakeActiveRow{"AnswersBusy", pairHelloReply(PairAnswer::kBusy), "has a standby already"},
        FakeActiveRow{"AnswersGarbage", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, "before the snapshot was through"},
        FakeActiveRow{"AnswersWithState", pairIdsFrame({1, 1, 1}), "before the snapshot was through"},
        FakeActiveRow{"UnknownAnswer", rawPairFrame(2, {7}), "before the snapshot was through"},
        FakeActiveRow{"HangsUpMidSnapshot", kBeginSnapshot, "before the snapshot was through"},
        FakeActiveRow{"TruncatedConnection", concat({kBeginSnapshot, rawPairFrame(7, {7, 5, 'a', 'd'})}),
                      "before the snapshot was through"},
        FakeActiveRow{"SelectorThatDoesNotDecode",
                      concat({kBeginSnapshot, connectionWithSelectorBytes(std::string("\x01\x02", 2))}),
                      "before the snapshot was through"},
        FakeActiveRow{"HelloBackInsteadOfAnAnswer", pairHello(), "before the snapshot was through"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake plays a full snapshot: the id counters, the sample connection 7, a sequence of 400 for
// connection 7, and the end. The member answers kSynced, and start returns a port as standby.
TEST(PairJoinTest, SnapshotFromAnyWriterIsResumableAndABrokenLinkMakesTheStandbyActive) {
    FakeActive fake;
    ASSERT_GT(fake.port(), 0);
    Simulator member(memberOptions(fake.port()));
    std::string err;
    auto started = std::async(std::launch::async, [&] { return member.start(&err); });
    ASSERT_TRUE(fake.accept());
    PairMessage m;
    ASSERT_TRUE(fake.next(&m));
    ASSERT_TRUE(
        fake.send(concat({kBeginSnapshot, pairIdsFrame({50, 60, 70}), pairConnectionFrame(sampleConnection()),
                          pairSequence(7, 400), pairFrame(PairKind::kSnapshotEnd)})));
    ASSERT_TRUE(fake.next(&m));
    EXPECT_EQ(m.kind, PairKind::kSynced);
    ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
    ASSERT_GT(started.get(), 0) << err;
    EXPECT_EQ(member.role(), Role::kStandby);
    EXPECT_TRUE(member.waitForPeer(kWait));

    // Nonsense from the active breaks the link: the standby takes over at once.
    ASSERT_TRUE(fake.send(Bytes{0, 0, 0, 9, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(member.waitForRole(Role::kActive, kWait));

    auto c = clientOf(member);
    // Connection 7 came only from the fake's snapshot, yet it resumes with consumer 9 and its
    // selector. Its delivery sequence rises above the replicated 400.
    const Request r = reinit(*c, 7, {{"cstarted", Value::boolean(true)}});
    ASSERT_EQ(r.type, int(MsgType::kResponseOk));
    EXPECT_EQ(longField(r, "conid"), 7);
    EXPECT_EQ(publishOn(member, event("orders.x", {{"qty", Value::int32(6)}})), 1);
    const Delivery d = parseDelivery(c->frame());
    EXPECT_EQ(d.consumers, (std::vector<std::int64_t>{9}));
    EXPECT_GT(d.sequence, 400);
    // The replicated counters hold: nothing below them is handed out.
    EXPECT_EQ(longField(c->call(MsgType::kInitSession, {}), "sessid"), 60);
    auto fresh = clientOf(member);
    EXPECT_EQ(longField(fresh->login("admin"), "conid"), 50);
}

// ---- control commands ------------------------------------------------------------------------------

TEST_F(PairFixture, ControlCommandsReportAndSteerThePair) {
    Control onA(*a_);
    Control onB(*b_);
    bool quit = false;
    struct Row {
        Control* control;
        const char* line;
        const char* reply;  // whole reply line, or its start when it ends in "*"
    };
    // B stays standby, so its timed wait-role reports a timeout. Arguments the commands do not
    // take, and refuse-resume without a cause or with a non-numeric err, are refused.
    const Row rows[] = {
        {&onA, "role", "ok role=active peer=connected"},
        {&onB, "role", "ok role=standby peer=connected"},
        {&onA, "wait-role active", "ok wait-role active"},
        {&onB, "wait-role active timeout=20", "error timeout"},
        {&onB, "wait-role sideways", "error unknown command*"},
        {&onB, "wait-role active soon", "error unexpected argument 'soon'*"},
        {&onB, "failover", "error not the active member"},
        {&onA, "wait-peer", "ok wait-peer"},
        {&onB, "wait-peer timeout=100", "ok wait-peer"},
        {&onA, "wait-peer soon", "error unexpected argument 'soon'*"},
        {&onA, "refuse-resume err=21", "error a cause is needed*"},
        {&onA, "refuse-resume err=x cause=y", "error bad err*"},
        {&onA, "refuse-resume cause=\"gone for good\"", "ok refuse-resume"},
        {&onA, "help", "ok help *role wait-role wait-peer failover refuse-resume*"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::vector<std::string> out = row.control->execute(row.line, &quit);
        // Every command answers with exactly one line.
        ASSERT_EQ(out.size(), 1u);
        const std::string want = row.reply;
        if (want.back() != '*') {
            EXPECT_EQ(out[0], want);
            continue;
        }
        // "prefix*middle*": the line starts with the prefix and holds the middle.
        const std::size_t star = want.find('*');
        EXPECT_EQ(out[0].rfind(want.substr(0, star), 0), 0u) << out[0];
        // For "error bad err*" the only star is last: the length wraps and substr at the string's
        // end gives an empty middle, so only the prefix is checked. For the help row the prefix is
        // "ok help " and the middle is the text between the stars.
        const std::string middle = want.substr(star + 1, want.size() - star - 2);
        EXPECT_NE(out[0].find(middle), std::string::npos) << out[0];
    }

    // The scripted refusal: "err" 1 by default, with the cause, once.
    Built built;
    {
        auto c = clientOf(*a_);
        built = build(*c);
    }
    ASSERT_TRUE(a_->waitForClients(0, kWait));
    auto refused = clientOf(*a_);
    // The refusal scripted by "refuse-resume cause=..." comes back with err 1, an empty desc and
    // that cause.
    expectError(reinit(*refused, built.conid), 1, "", "gone for good");

    // Failover through the control also works by role: B becomes active and A reports standby with
    // its peer still connected.
    ASSERT_EQ(onA.execute("failover", &quit), std::vector<std::string>{"ok failover"});
    EXPECT_EQ(onB.execute("wait-role active", &quit), std::vector<std::string>{"ok wait-role active"});
    EXPECT_EQ(onA.execute("role", &quit), std::vector<std::string>{"ok role=standby peer=connected"});
}

// ---- the link's frames --------------------------------------------------------------------------------

TEST(PairLinkCodecTest, ConnectionRoundTripsWhole) {
    const PairConnection in = sampleConnection();
    const Bytes f = pairConnectionFrame(in);
    // The length field equals the whole frame's size, header included, as rawPairFrame builds it.
    EXPECT_EQ(qen::readBE32(f.data()), f.size());
    EXPECT_EQ(qen::readBE32(f.data() + 4), kPairMagic);
    PairMessage m;
    std::string why;
    ASSERT_TRUE(decodePairFrame(f.data(), f.size(), &m, &why)) << why;
    ASSERT_EQ(m.kind, PairKind::kConnection);
    const PairConnection& out = m.connection;
    EXPECT_EQ(out.connid, in.connid);
    EXPECT_EQ(out.user, in.user);
    EXPECT_EQ(out.clientId, in.clientId);
    EXPECT_EQ(out.host, in.host);
    EXPECT_EQ(out.type, in.type);
    // xa and ssl keep their defaults in the sample, so this checks that false also survives the
    // trip.
    EXPECT_EQ(std::tie(out.ft, out.xa, out.ssl, out.started), std::tie(in.ft, in.xa, in.ssl, in.started));
    EXPECT_EQ(out.loginTime, in.loginTime);
    EXPECT_EQ(out.sequence, in.sequence);
    EXPECT_EQ(out.sessions, in.sessions);
    ASSERT_EQ(out.consumers.size(), in.consumers.size());
    for (std::size_t i = 0; i < in.consumers.size(); ++i) {
        SCOPED_TRACE(i);
        const PairConsumer& a = in.consumers[i];
        const PairConsumer& b = out.consumers[i];
        EXPECT_EQ(std::tie(b.id, b.sessionId, b.dest, b.topic, b.selectorText, b.selectorBytes),
                  std::tie(a.id, a.sessionId, a.dest, a.topic, a.selectorText, a.selectorBytes));
        EXPECT_EQ(std::tie(b.started, b.delay, b.activated, b.receiving, b.receiveId),
                  std::tie(a.started, a.delay, a.activated, a.receiving, a.receiveId));
    }
    EXPECT_EQ(out.txok, in.txok);
    EXPECT_EQ(out.tempDests, in.tempDests);
}

TEST(PairLinkCodecTest, EveryFrameIsRefusedCutShortOrWithATrailingByte) {
    struct Row {
        const char* name;
        Bytes frame;
        PairKind kind;
    };
    const Row rows[] = {
        {"Hello", pairHello(), PairKind::kHello},
        {"HelloReply", pairHelloReply(PairAnswer::kBusy), PairKind::kHelloReply},
        {"Ids", pairIdsFrame({300, 20000, 1LL << 40}), PairKind::kIds},
        {"Connection", pairConnectionFrame(sampleConnection()), PairKind::kConnection},
        {"ConnectionGone", pairConnectionGone(123456), PairKind::kConnectionGone},
        {"Sequence", pairSequence(5, 1LL << 33), PairKind::kSequence},
        {"TakeOver", pairFrame(PairKind::kTakeOver), PairKind::kTakeOver},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PairMessage m;
        std::string why;
        ASSERT_TRUE(decodePairFrame(row.frame.data(), row.frame.size(), &m, &why)) << why;
        EXPECT_EQ(m.kind, row.kind);
        // Every cut from the bare 8-byte header up to two bytes short of the full frame must be
        // refused.
        for (std::size_t n = 8; n + 1 < row.frame.size(); ++n)
            EXPECT_FALSE(decodePairFrame(row.frame.data(), n, &m, &why)) << "cut at " << n;
        Bytes longer = row.frame;
        longer.push_back(0);
        EXPECT_FALSE(decodePairFrame(longer.data(), longer.size(), &m, &why));
        // One extra byte is refused with this exact text, so decodePairFrame checks that the
        // payload ends where the frame does.
        EXPECT_EQ(why, "frame: bytes after the payload");
    }
}

TEST(PairLinkCodecTest, RefusesValuesOutsideTheirRange) {
    // A minimal connection: connid 1, four empty texts, ft/xa/ssl, login time, started, sequence,
    // then sessions, consumers, txok and temporary destinations.
    const Bytes minimal{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Row {
        const char* name;
        Bytes frame;
        const char* why;  // null: accepted
    };
    // Copies the minimal payload, changes the byte at one offset, and wraps it in a kind-7
    // (connection) frame, so each row breaks exactly one field.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes p = minimal;
        p[at] = v;
        return rawPairFrame(7, p);
    };
    // Each refusal's why text starts with the field it names. MinimalConnection proves the
    // unchanged payload decodes, so each other row's refusal comes from its one change.
    const Row rows[] = {
        {"MinimalConnection", rawPairFrame(7, minimal), nullptr},
        {"BooleanTwo", with(5, 2), "ft: boolean not 0 or 1"},
        {"ConnidZero", with(0, 0), "connid: id not positive"},
        {"NegativeSequence", with(10, 0xF0), "sequence: negative"},
        {"SessionCountPastTheEnd", with(11, 100), "sessions: count past the end"},
        {"ConsumerCountPastTheEnd", with(12, 1), "consumers: count past the end"},
        {"TextPastTheEnd", with(1, 50), "user: length past the end"},
        {"AnswerUnknown", rawPairFrame(2, {3}), "answer: unknown"},
        {"IdsNotPositive", pairIdsFrame({1, 0, 1}), "next session id: id not positive"},
        {"SequenceZero", pairSequence(1, 0), "sequence: id not positive"},
        {"KindUnknown", rawPairFrame(0, {}), "unknown kind 0"},
        {"NoKind", Bytes{0, 0, 0, 8, 0x5A, 0x53, 0x50, 0x4C}, "frame without a kind"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PairMessage m;
        std::string why;
        EXPECT_EQ(decodePairFrame(row.frame.data(), row.frame.size(), &m, &why), row.why == nullptr) << why;
        if (row.why != nullptr) {
            EXPECT_EQ(why, row.why);
        }
    }
}

struct QueueStateRow {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<QueueConsumerState> entries;
};

class QueueConsumerStateTest : public ::testing::TestWithParam<QueueStateRow> {};

TEST_P(QueueConsumerStateTest, ParsesEntriesOrRefuses) {
    const QueueStateRow& row = GetParam();
    // Starts with one entry that no row expects. A refusal must leave it in place, and a success
    // must replace the vector, since the expected sizes leave it out.
    std::vector<QueueConsumerState> out{{99, true, true, 99}};
    std::string why;
    ASSERT_EQ(parseQueueConsumerState(row.bytes, &out, &why), row.ok) << why;
    if (!row.ok) {
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(out.size(), 1u) << "left as it was";
        return;
    }
    ASSERT_EQ(out.size(), row.entries.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const QueueConsumerState& a = out[i];
        const QueueConsumerState& b = row.entries[i];
        EXPECT_EQ(std::tie(a.consumerId, a.activated, a.receiving, a.receiveId),
                  std::tie(b.consumerId, b.activated, b.receiving, b.receiveId));
    }
}

// Rows cover an empty value (no entries), ids wider than one byte, negative receive ids, and
// booleans read as any non-zero byte. Refusals come from cuts in each part, ids of zero or below,
// and a number too wide.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueueConsumerStateTest,
    ::testing::Values(
        QueueStateRow{"Empty", "", true, {}},
        QueueStateRow{"OneEntry", queueState(5, true, false, 7), true, {{5, true, false, 7}}},
        QueueStateRow{"WideIdsAndNegativeReceiveId",
                      queueState(300, false, true, -2) + queueState(1LL << 35, true, true, 0),
                      true,
                      {{300, false, true, -2}, {1LL << 35, true, true, 0}}},
        QueueStateRow{"AnyNonZeroByteIsTrue",
                      std::string("\x05\x02\xff\x00\x00\x00\x01", 7),
                      true,
                      {{5, true, true, 1}}},
        QueueStateRow{"CutInTheBooleans", std::string("\x05\x01", 2), false, {}},
        QueueStateRow{"CutInTheReceiveId", queueState(5, true, true, 1).substr(0, 6), false, {}},
        QueueStateRow{"SecondEntryCutShort", queueState(5, true, true, 1) + "\x06", false, {}},
        QueueStateRow{"CutInTheId", std::string("\x81", 1), false, {}},
        QueueStateRow{"IdZero", queueState(0, true, true, 1), false, {}},
        QueueStateRow{"IdMinusOne", queueState(-1, true, true, 1), false, {}},
        QueueStateRow{"NumberTooWide",
                      std::string("\xe9\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x01", 16),
                      false,
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes the pair-link fuzz target's seeds: one of each frame kind (first byte even: the frame
// reader) and two "qcstate" values (first byte odd). Run with ZARN_WRITE_FUZZ_SEEDS=<dir>.
TEST(PairLinkFuzzSeedTest, WritesSeedsWhenAsked) {
    const char* dir = std::getenv("ZARN_WRITE_FUZZ_SEEDS");
    // Without the variable the test is skipped, so normal runs write nothing.
    if (dir == nullptr) GTEST_SKIP() << "set ZARN_WRITE_FUZZ_SEEDS to a directory to write seeds";
    const std::vector<std::pair<std::string, Bytes>> frames{
        {"hello", pairHello()},
        {"hello-reply", pairHelloReply(PairAnswer::kActive)},
        {"snapshot-begin", pairFrame(PairKind::kSnapshotBegin)},
        {"ids", pairIdsFrame({50, 60, 70})},
        {"connection", pairConnectionFrame(sampleConnection())},
        {"gone", pairConnectionGone(7)},
        {"sequence", pairSequence(7, 1234)},
        {"take-over", pairFrame(PairKind::kTakeOver)},
        {"queue", pairQueueFrame({"orders", {{1, 0, 0, 0, 0, "m1"}, {2, 1, 7, 3, 9, "m2"}}})},
    };
    // Each seed file is the selector byte followed by the body. A failed write fails the test but,
    // being inside the lambda, does not stop the remaining writes.
    const auto write = [&](const std::string& name, std::uint8_t selector, const Bytes& body) {
        std::ofstream out(std::string(dir) + "/" + name + ".bin", std::ios::binary);
        out.put(static_cast<char>(selector));
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        ASSERT_TRUE(out.good()) << name;
    };
    // Selector 0 marks every frame seed, and 1 marks the two qcstate seeds below.
    for (const auto& [name, frame] : frames) write("frame-" + name, 0, frame);
    write("qcstate-one", 1, Bytes{0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07});
    write("qcstate-two", 1, Bytes{0x05, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
}

}  // namespace
}  // namespace zarnsim
