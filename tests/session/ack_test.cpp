// Acknowledgement, recovery and transactions against the simulator's queues: what each
// acknowledge mode sends and when, what comes again (JMSRedelivered, JMSXDeliveryCount) after a
// recover, a rollback, a session close, a consumer close and a lost connection, the DUPS_OK batch,
// the flow reply carried on an acknowledgement, commit failures, the calls each mode refuses, that
// ZARN_NO_ACKNOWLEDGE sends nothing, and that no message is lost or acknowledged twice across a
// fault-tolerant switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "protocol.hpp"
#include "sess_fixture.hpp"
#include "simulator.hpp"
#include "zarn/lib.h"

namespace {

using namespace sesstest;
using qen::MsgType;
using qen::typeCode;
using zarnsim::AckRecord;
using zarnsim::QueueDepth;

constexpr int kConfirm = typeCode(MsgType::kConfirm);
constexpr int kCommit = typeCode(MsgType::kCommitSession);
constexpr int kRollback = typeCode(MsgType::kRollbackSession);
constexpr int kRecover = typeCode(MsgType::kRecoverSession);
constexpr int kRecoverMsg = typeCode(MsgType::kRecoverMsg);
constexpr int kDestroySession = typeCode(MsgType::kDestroySession);
constexpr int kResponseOk = typeCode(MsgType::kResponseOk);
constexpr int kTmpDestDestroy = typeCode(MsgType::kTmpDestDestroy);
constexpr const char* kQueue = "orders";

struct MsgDeleter {
    void operator()(zarnMsgRec* m) const { zarnMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<zarnMsgRec, MsgDeleter>;

// A message as the application received it.
struct Got {
    MsgPtr msg;
    zarn_int n = 0;  // the "n" property the test gave it
    zarn_long sequence = 0;
    bool redelivered = false;
    zarn_int deliveryCount = 0;
};

zarnsim::SimulatorOptions quietOptions() {
    zarnsim::SimulatorOptions o;
    o.port = 0;
    o.log = false;
    return o;
}

std::string urlOf(const zarnsim::Simulator& sim) {
    return "tcp://127.0.0.1:" + std::to_string(sim.port());
}

// A simulator with a queue, and connections to it.
class QueueFixture : public ::testing::Test {
protected:
    explicit QueueFixture(zarnsim::SimulatorOptions options = quietOptions()) : sim_(std::move(options)) {}

    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        std::string why;
        ASSERT_GT(sim_.start(&why), 0) << why;
        conn_ = connect(urlOf(sim_));
    }

    void TearDown() override {
        got_.clear();
        for (zarnConnection c : connections_) EXPECT_ZARN_OK(zarnConnection_Close(c));
        zarnErrorContext_Close(errors_);
    }

    zarnConnection connect(const std::string& urls) {
        zarnConnection c = 0;
        EXPECT_ZARN_OK(zarnConnection_Create(&c, urls.c_str(), nullptr, "admin", nullptr));
        if (c != 0) {
            connections_.push_back(c);
            EXPECT_ZARN_OK(zarnConnection_Start(c));
        }
        return c;
    }

    zarnSession session(zarnConnection c, zarnAcknowledgeMode mode, bool transacted = false) {
        zarnSession s = 0;
        EXPECT_ZARN_OK(zarnConnection_CreateSession(c, &s, transacted ? ZARN_TRUE : ZARN_FALSE, mode));
        return s;
    }

    zarnMsgConsumer queueConsumer(zarnSession s, const char* name = kQueue) {
        zarnQueue q = 0;
        EXPECT_ZARN_OK(zarnQueue_Create(&q, name));
        zarnMsgConsumer c = 0;
        EXPECT_ZARN_OK(zarnSession_CreateConsumer(s, &c, q, nullptr, ZARN_FALSE));
        zarnQueue_Destroy(q);
        return c;
    }

    // Messages 1..n on the queue, each with its number in "n".
    void enqueue(int n, const char* name = kQueue) {
        for (int i = 1; i <= n; ++i) {
            zarnsim::Event e;
            e.topic = name;
            e.props = {{"n", zarnsim::Value::int32(i)}};
            e.messageId = "ID:m" + std::to_string(i);
            std::string why;
            ASSERT_GT(sim_.enqueue(e, &why), 0) << why;
        }
    }

    // Receives `n` messages (each within the wait bound) and keeps them in got_.
    void receive(zarnMsgConsumer c, int n) {
        for (int i = 0; i < n; ++i) {
            zarnMsg m = nullptr;
            SCOPED_TRACE("message " + std::to_string(i + 1) + " of " + std::to_string(n));
            ASSERT_ZARN_OK(zarnMsgConsumer_ReceiveTimeout(c, &m, static_cast<zarn_long>(kWait.count())));
            Got g;
            g.msg.reset(m);
            EXPECT_ZARN_OK(zarnMsg_GetIntProperty(m, "n", &g.n));
            g.sequence = qen::toMsg(m)->sequenceID;
            zarn_bool redelivered = ZARN_FALSE;
            EXPECT_ZARN_OK(zarnMsg_GetRedelivered(m, &redelivered));
            g.redelivered = redelivered == ZARN_TRUE;
            EXPECT_ZARN_OK(zarnMsg_GetIntProperty(m, "JMSXDeliveryCount", &g.deliveryCount));
            got_.push_back(std::move(g));
        }
    }

    std::vector<int> numbers(size_t from = 0) const {
        std::vector<int> out;
        for (size_t i = from; i < got_.size(); ++i) out.push_back(got_[i].n);
        return out;
    }

    // The acknowledgement records of the given types.
    std::vector<AckRecord> records(std::set<int> types) const {
        std::vector<AckRecord> out;
        for (AckRecord& a : sim_.acknowledgements())
            if (types.count(a.type) > 0) out.push_back(std::move(a));
        return out;
    }

    // (consumer, sequence) of received messages, by position in got_.
    std::vector<std::pair<std::int64_t, std::int64_t>> pairsOf(zarnMsgConsumer c, std::vector<size_t> at) const {
        const zarn_long consid = ServerFixture::consumerOf(c)->consid;
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (size_t i : at) out.emplace_back(consid, got_[i].sequence);
        return out;
    }

    bool queueIs(QueueDepth depth, const char* name = kQueue) {
        return sim_.waitForQueue(name, depth, kWait);
    }

    zarnErrorContext errors_ = 0;
    zarnsim::Simulator sim_;
    zarnConnection conn_ = 0;
    std::vector<zarnConnection> connections_;
    std::vector<Got> got_;
};

// ---- what each mode acknowledges -------------------------------------------------------------------

enum class AppStep { kNone, kAcknowledgeLast, kAcknowledgeEach, kCommit };

struct AckRow {
    const char* name;
    zarnAcknowledgeMode mode;
    bool transacted;
    AppStep step;
    // Receives made while the test holds the session's lock, so that the DUPS_OK sender cannot
    // run between them.
    bool betweenTwoSenderRuns;
    int expectType;                               // of every record
    std::vector<std::vector<size_t>> expectSeqs;  // per record, the received messages it names
    friend void PrintTo(const AckRow& r, std::ostream* os) { *os << r.name; }
};

class AckModeTest : public QueueFixture, public ::testing::WithParamInterface<AckRow> {};

// Bugs caught: a mode that acknowledges too much, too little, too often or too late; the client
// mode acknowledging only the message given; an explicit mode acknowledging everything; DUPS_OK
// sending one acknowledgement per message; a commit that misses a delivered message; anything
// sent in ZARN_NO_ACKNOWLEDGE mode. The queue ends empty: the server took every pair as meant.
TEST_P(AckModeTest, SendsWhatTheModeSays) {
    const AckRow& row = GetParam();
    zarnSession s = session(conn_, row.mode, row.transacted);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(3);
    {
        std::unique_ptr<qen::MutexGuard> hold;
        if (row.betweenTwoSenderRuns) hold = std::make_unique<qen::MutexGuard>(&ServerFixture::sessionOf(s)->sessionLock);
        receive(c, 3);
        ASSERT_EQ(numbers(), (std::vector<int>{1, 2, 3}));
        switch (row.step) {
            case AppStep::kNone: break;
            case AppStep::kAcknowledgeLast: ASSERT_ZARN_OK(zarnMsg_Acknowledge(got_[2].msg.get())); break;
            case AppStep::kAcknowledgeEach:
                for (const Got& g : got_) ASSERT_ZARN_OK(zarnMsg_Acknowledge(g.msg.get()));
                break;
            case AppStep::kCommit: ASSERT_ZARN_OK(zarnSession_Commit(s)); break;
        }
    }
    ASSERT_TRUE(queueIs({0, 0})) << "the server still holds messages";
    const std::vector<AckRecord> acks = records({kConfirm, kCommit});
    ASSERT_EQ(acks.size(), row.expectSeqs.size());
    for (size_t i = 0; i < acks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(acks[i].type, row.expectType);
        EXPECT_EQ(acks[i].sessionId, ServerFixture::sessionOf(s)->sessid);
        EXPECT_EQ(acks[i].seqs, pairsOf(c, row.expectSeqs[i]));
        EXPECT_FALSE(acks[i].flowConsumer.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AckModeTest,
    ::testing::Values(
        AckRow{"AutoOnEveryReceive", ZARN_AUTO_ACKNOWLEDGE, false, AppStep::kNone, false, kConfirm, {{0}, {1}, {2}}},
        AckRow{"ClientAcknowledgesAllDeliveredSoFar", ZARN_CLIENT_ACKNOWLEDGE, false, AppStep::kAcknowledgeLast,
               false, kConfirm, {{0, 1, 2}}},
        AckRow{"ClientLaterAcknowledgementsSendNothing", ZARN_CLIENT_ACKNOWLEDGE, false, AppStep::kAcknowledgeEach,
               false, kConfirm, {{0, 1, 2}}},
        AckRow{"ExplicitClientOnlyTheMessageGiven", ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE, false,
               AppStep::kAcknowledgeEach, false, kConfirm, {{0}, {1}, {2}}},
        AckRow{"DupsOkOneBatchBetweenSenderRuns", ZARN_DUPS_OK_ACKNOWLEDGE, false, AppStep::kNone, true, kConfirm,
               {{0, 1, 2}}},
        AckRow{"ExplicitDupsOkOneBatchBetweenSenderRuns", ZARN_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE, false,
               AppStep::kAcknowledgeEach, true, kConfirm, {{0, 1, 2}}},
        AckRow{"TransactedCommitNamesEveryDelivered", ZARN_AUTO_ACKNOWLEDGE, true, AppStep::kCommit, false, kCommit,
               {{0, 1, 2}}},
        AckRow{"NoAcknowledgeSendsNothing", ZARN_NO_ACKNOWLEDGE, false, AppStep::kAcknowledgeEach, false, kConfirm,
               {}}),
    [](const ::testing::TestParamInfo<AckRow>& info) { return std::string(info.param.name); });

// ---- what comes again ------------------------------------------------------------------------------

enum class GiveBack { kRecover, kRecoverTwice, kRollback, kCloseSession, kCloseConsumer, kLoseConnection };

struct RedeliveryRow {
    const char* name;
    zarnAcknowledgeMode mode;
    bool transacted;
    GiveBack how;
    int requestType;  // the request that gave the messages back, with "ds" of the three; 0: none
    zarn_int deliveryCount;
    friend void PrintTo(const RedeliveryRow& r, std::ostream* os) { *os << r.name; }
};

class RedeliveryTest : public QueueFixture, public ::testing::WithParamInterface<RedeliveryRow> {};

// Bugs caught: messages not sent again, sent again without JMSRedelivered or with the wrong
// delivery count, out of order, to a session that kept stale copies (a recover that does not drop
// what the session held), a "ds" that misses a delivered message, a redelivered message that can
// no longer be acknowledged.
TEST_P(RedeliveryTest, UnacknowledgedMessagesComeAgainMarked) {
    const RedeliveryRow& row = GetParam();
    zarnSession s = session(conn_, row.mode, row.transacted);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(3);
    receive(c, 3);
    ASSERT_TRUE(queueIs({0, 3}));
    sim_.clearRequests();

    zarnSession again = s;
    zarnMsgConsumer againConsumer = c;
    switch (row.how) {
        case GiveBack::kRecover: ASSERT_ZARN_OK(zarnSession_Recover(s)); break;
        case GiveBack::kRecoverTwice:
            ASSERT_ZARN_OK(zarnSession_Recover(s));
            receive(c, 3);
            ASSERT_ZARN_OK(zarnSession_Recover(s));
            got_.clear();
            break;
        case GiveBack::kRollback: ASSERT_ZARN_OK(zarnSession_Rollback(s)); break;
        case GiveBack::kCloseSession:
            ASSERT_ZARN_OK(zarnSession_Close(s));
            again = session(conn_, row.mode, row.transacted);
            againConsumer = queueConsumer(again);
            break;
        case GiveBack::kCloseConsumer:
            ASSERT_ZARN_OK(zarnMsgConsumer_Close(c));
            againConsumer = queueConsumer(s);
            break;
        case GiveBack::kLoseConnection: {
            ASSERT_EQ(sim_.dropClients(), 1);
            ASSERT_TRUE(queueIs({3, 0}));
            again = session(connect(urlOf(sim_)), row.mode, row.transacted);
            againConsumer = queueConsumer(again);
            break;
        }
    }
    const size_t before = got_.size();
    receive(againConsumer, 3);
    ASSERT_EQ(numbers(before), (std::vector<int>{1, 2, 3}));
    for (size_t i = before; i < got_.size(); ++i) {
        SCOPED_TRACE(got_[i].n);
        EXPECT_TRUE(got_[i].redelivered);
        EXPECT_EQ(got_[i].deliveryCount, row.deliveryCount);
    }
    if (row.requestType != 0) {
        const std::vector<zarnsim::RecordedRequest> asked = sim_.requests();
        const auto it = std::find_if(asked.begin(), asked.end(),
                                     [&](const zarnsim::RecordedRequest& r) { return r.type == row.requestType; });
        ASSERT_NE(it, asked.end());
        AckRecord a;
        std::string why;
        ASSERT_TRUE(zarnsim::toAckRecord(*it, &a, &why)) << why;
        ASSERT_TRUE(a.hasDelivered);
        std::vector<std::int64_t> ds = a.delivered;
        std::sort(ds.begin(), ds.end());
        EXPECT_EQ(ds, (std::vector<std::int64_t>{got_[0].sequence, got_[1].sequence, got_[2].sequence}));
    }
    // What came again is acknowledged like anything else.
    if (row.transacted) {
        ASSERT_ZARN_OK(zarnSession_Commit(again));
    } else {
        ASSERT_ZARN_OK(zarnMsg_Acknowledge(got_.back().msg.get()));
    }
    EXPECT_TRUE(queueIs({0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RedeliveryTest,
    ::testing::Values(RedeliveryRow{"Recover", ZARN_CLIENT_ACKNOWLEDGE, false, GiveBack::kRecover, kRecover, 2},
                      RedeliveryRow{"RecoverTwiceCountsThree", ZARN_CLIENT_ACKNOWLEDGE, false, GiveBack::kRecoverTwice,
                                    kRecover, 3},
                      RedeliveryRow{"Rollback", ZARN_AUTO_ACKNOWLEDGE, true, GiveBack::kRollback, kRollback, 2},
                      RedeliveryRow{"SessionClose", ZARN_CLIENT_ACKNOWLEDGE, false, GiveBack::kCloseSession,
                                    kDestroySession, 2},
                      RedeliveryRow{"ConsumerClose", ZARN_CLIENT_ACKNOWLEDGE, false, GiveBack::kCloseConsumer, 0, 2},
                      RedeliveryRow{"ConnectionLoss", ZARN_CLIENT_ACKNOWLEDGE, false, GiveBack::kLoseConnection, 0, 2}),
    [](const ::testing::TestParamInfo<RedeliveryRow>& info) { return std::string(info.param.name); });

class RecoverOneTest : public QueueFixture {};

// Bugs caught: the wrong message recovered, the recovered id kept (a later acknowledgement of it
// would fail or name it twice), the others disturbed.
TEST_F(RecoverOneTest, OnlyThatMessageComesAgain) {
    zarnSession s = session(conn_, ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(3);
    receive(c, 3);
    ASSERT_ZARN_OK(zarnMsg_Recover(got_[1].msg.get()));
    const std::vector<AckRecord> asked = records({kRecoverMsg});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].seqno, got_[1].sequence);
    receive(c, 1);
    EXPECT_EQ(got_[3].n, 2);
    EXPECT_TRUE(got_[3].redelivered);
    EXPECT_EQ(got_[3].deliveryCount, 2);
    // The first copy is no longer delivered; the second is.
    EXPECT_EQ(zarnMsg_Acknowledge(got_[1].msg.get()), ZARN_ILLEGAL_STATE);
    EXPECT_EQ(lastErrorText(), "Message not delivered.");
    for (size_t i : {0u, 2u, 3u}) ASSERT_ZARN_OK(zarnMsg_Acknowledge(got_[i].msg.get()));
    EXPECT_TRUE(queueIs({0, 0}));
}

// ---- through a listener ------------------------------------------------------------------------------

// What a listener saw, for a test thread to wait on. The listener may recover once and
// acknowledge what it sees last.
struct ListenerLog {
    std::mutex lock;
    std::condition_variable cv;
    zarnSession session = 0;
    bool recoverFirst = false;
    int acknowledgeAt = 0;  // acknowledge the message seen as this one (1-based); 0: never
    std::vector<std::tuple<int, bool, int>> seen;  // n, redelivered, delivery count
    size_t finished = 0;                            // listener calls done with the log
    zarn_status worst = ZARN_OK;

    static void onMessage(zarnMsgConsumer, zarnMsg m, void* closure) {
        auto* log = static_cast<ListenerLog*>(closure);
        zarn_int n = 0;
        zarn_int count = 0;
        zarn_bool redelivered = ZARN_FALSE;
        zarnMsg_GetIntProperty(m, "n", &n);
        zarnMsg_GetIntProperty(m, "JMSXDeliveryCount", &count);
        zarnMsg_GetRedelivered(m, &redelivered);
        size_t seenSoFar = 0;
        {
            std::scoped_lock g(log->lock);
            log->seen.emplace_back(n, redelivered == ZARN_TRUE, count);
            seenSoFar = log->seen.size();
        }
        zarn_status st = ZARN_OK;
        if (log->recoverFirst && seenSoFar == 1) st = zarnSession_Recover(log->session);
        if (static_cast<int>(seenSoFar) == log->acknowledgeAt) st = zarnMsg_Acknowledge(m);
        zarnMsg_Destroy(m);
        // The listener's last touch of the log: a test that saw `finished` may let it go.
        std::scoped_lock g(log->lock);
        if (st != ZARN_OK) log->worst = st;
        ++log->finished;
        log->cv.notify_all();
    }
    // Waits until `n` listener calls have returned (all but their last unlock).
    bool waitFor(size_t n) {
        std::unique_lock g(lock);
        return cv.wait_for(g, kWait, [&] { return finished >= n; });
    }
};

class ListenerAckTest : public QueueFixture {};

// Bugs caught: the automatic acknowledgement skipped or sent before the listener returns (a
// listener that fails would lose the message), several messages acknowledged at once.
TEST_F(ListenerAckTest, AutoModeAcknowledgesEachAfterItsListener) {
    ListenerLog log;
    zarnSession s = session(conn_, ZARN_AUTO_ACKNOWLEDGE);
    zarnMsgConsumer c = queueConsumer(s);
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, ListenerLog::onMessage, &log));
    enqueue(3);
    ASSERT_TRUE(log.waitFor(3));
    ASSERT_TRUE(queueIs({0, 0}));
    const std::vector<AckRecord> acks = records({kConfirm});
    ASSERT_EQ(acks.size(), 3u);
    for (const AckRecord& a : acks) EXPECT_EQ(a.seqs.size(), 1u);
    std::scoped_lock g(log.lock);
    EXPECT_ZARN_OK(log.worst);
}

// Bugs caught: a recover from inside the listener that deadlocks the dispatcher, hands out the
// messages the session held before the server's answer (stale copies), or loses them.
TEST_F(ListenerAckTest, RecoverInsideTheListenerBringsEverythingBackOnce) {
    ListenerLog log;
    log.recoverFirst = true;
    log.acknowledgeAt = 3;
    log.session = session(conn_, ZARN_CLIENT_ACKNOWLEDGE);
    zarnMsgConsumer c = queueConsumer(log.session);
    enqueue(2);  // both wait for the consumer, then go out together
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, ListenerLog::onMessage, &log));
    ASSERT_TRUE(log.waitFor(3));
    ASSERT_TRUE(queueIs({0, 0}));
    std::scoped_lock g(log.lock);
    EXPECT_ZARN_OK(log.worst);
    using Seen = std::tuple<int, bool, int>;
    EXPECT_EQ(log.seen, (std::vector<Seen>{Seen{1, false, 1}, Seen{1, true, 2}, Seen{2, true, 2}}));
}

// ---- refusals ------------------------------------------------------------------------------------

enum class Call { kCommit, kRollback, kRecover, kAcknowledgeTwice, kRecoverOne };

struct RefusalRow {
    const char* name;
    zarnAcknowledgeMode mode;
    bool transacted;
    Call call;
    zarn_status status;
    const char* text;  // null: none expected
    friend void PrintTo(const RefusalRow& r, std::ostream* os) { *os << r.name; }
};

class AckRefusalTest : public QueueFixture, public ::testing::WithParamInterface<RefusalRow> {};

// Bugs caught: a call accepted where the mode forbids it (or refused where it is a no-op), the
// wrong status or text, and anything sent on the way.
TEST_P(AckRefusalTest, RefusedOrIgnoredAsTheModeSays) {
    const RefusalRow& row = GetParam();
    zarnSession s = session(conn_, row.mode, row.transacted);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(1);
    receive(c, 1);
    sim_.clearRequests();
    zarn_status st = ZARN_OK;
    switch (row.call) {
        case Call::kCommit: st = zarnSession_Commit(s); break;
        case Call::kRollback: st = zarnSession_Rollback(s); break;
        case Call::kRecover: st = zarnSession_Recover(s); break;
        case Call::kAcknowledgeTwice:
            ASSERT_ZARN_OK(zarnMsg_Acknowledge(got_[0].msg.get()));
            sim_.clearRequests();
            st = zarnMsg_Acknowledge(got_[0].msg.get());
            break;
        case Call::kRecoverOne: st = zarnMsg_Recover(got_[0].msg.get()); break;
    }
    EXPECT_EQ(st, row.status);
    if (row.text != nullptr) {
        EXPECT_EQ(lastErrorText(), row.text);
    }
    EXPECT_TRUE(records({kConfirm, kCommit, kRollback, kRecover, kRecoverMsg}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AckRefusalTest,
    ::testing::Values(
        RefusalRow{"CommitNotTransacted", ZARN_CLIENT_ACKNOWLEDGE, false, Call::kCommit, ZARN_ILLEGAL_STATE,
                   "Session not transacted"},
        RefusalRow{"RollbackNotTransacted", ZARN_AUTO_ACKNOWLEDGE, false, Call::kRollback, ZARN_ILLEGAL_STATE,
                   "Session not transacted"},
        RefusalRow{"RecoverTransacted", ZARN_AUTO_ACKNOWLEDGE, true, Call::kRecover, ZARN_ILLEGAL_STATE,
                   "Illegal to call recover on transacted session"},
        RefusalRow{"RecoverNoAcknowledgeDoesNothing", ZARN_NO_ACKNOWLEDGE, false, Call::kRecover, ZARN_OK, nullptr},
        RefusalRow{"ExplicitAcknowledgeTwice", ZARN_EXPLICIT_CLIENT_ACKNOWLEDGE, false, Call::kAcknowledgeTwice,
                   ZARN_ILLEGAL_STATE, "Message not delivered."},
        RefusalRow{"RecoverOneOutsideExplicitModes", ZARN_CLIENT_ACKNOWLEDGE, false, Call::kRecoverOne,
                   ZARN_ILLEGAL_STATE, "Illegal acknowledge mode"},
        RefusalRow{"AcknowledgeInAutoModeDoesNothing", ZARN_AUTO_ACKNOWLEDGE, false, Call::kAcknowledgeTwice, ZARN_OK,
                   nullptr}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// ---- commit --------------------------------------------------------------------------------------

struct CommitFailureRow {
    const char* name;
    zarnsim::ErrorReply reply;
    zarn_status status;
    const char* text;
    bool heldIdsKept;  // the delivered ids stay for the next commit
    friend void PrintTo(const CommitFailureRow& r, std::ostream* os) { *os << r.name; }
};

class CommitFailureTest : public QueueFixture, public ::testing::WithParamInterface<CommitFailureRow> {};

// Bugs caught: the cause left out of the text (or added without one), the wrong status, the call
// chain without the public name, and a rolled-back commit that keeps ids the server has taken back.
TEST_P(CommitFailureTest, ReportsTheServersReasonAndCause) {
    const CommitFailureRow& row = GetParam();
    zarnSession s = session(conn_, ZARN_AUTO_ACKNOWLEDGE, true);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(2);
    receive(c, 2);
    sim_.scriptNext(kCommit, {zarnsim::ScriptedAction::Kind::kError, row.reply});
    EXPECT_EQ(zarnSession_Commit(s), row.status);
    EXPECT_EQ(lastErrorText(), row.text);
    const char* chain = nullptr;
    ASSERT_ZARN_OK(zarnErrorContext_GetLastErrorStackTrace(0, &chain));
    EXPECT_NE(std::string(chain).find("zarnSession_Commit"), std::string::npos) << chain;
    const auto ref = ServerFixture::sessionOf(s);
    qen::MutexGuard g(&ref->deliveredLock);
    EXPECT_EQ(ref->deliveredList.size(), row.heldIdsKept ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommitFailureTest,
    ::testing::Values(CommitFailureRow{"WithCause", {5, "Commit failed", "disk full"}, ZARN_EXCEPTION,
                                       "Commit failed : disk full", true},
                      CommitFailureRow{"WithoutCause", {5, "Commit failed", ""}, ZARN_EXCEPTION, "Commit failed", true},
                      CommitFailureRow{"RolledBack", {107, "Transaction rolled back", "timeout"},
                                       ZARN_TRANSACTION_ROLLBACK, "Transaction rolled back : timeout", false}),
    [](const ::testing::TestParamInfo<CommitFailureRow>& info) { return std::string(info.param.name); });

class CommitTest : public QueueFixture {};

// Bug caught: an empty "seqs" sent (or the commit skipped) when nothing was delivered.
TEST_F(CommitTest, NothingDeliveredSendsNoSeqs) {
    zarnSession s = session(conn_, ZARN_AUTO_ACKNOWLEDGE, true);
    ASSERT_ZARN_OK(zarnSession_Commit(s));
    const std::vector<AckRecord> commits = records({kCommit});
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_FALSE(commits[0].hasSeqs);
    EXPECT_EQ(commits[0].sessionId, ServerFixture::sessionOf(s)->sessid);
    EXPECT_NE(commits[0].requestId, 0);
}

// Bug caught: a commit inside the session's own listener refused like a close would be.
TEST_F(CommitTest, AllowedInTheSessionsOwnListener) {
    struct Seen {
        zarnSession session = 0;
        std::mutex lock;
        std::condition_variable cv;
        zarn_status status = ZARN_EXCEPTION;
        bool done = false;
    } seen;
    seen.session = session(conn_, ZARN_AUTO_ACKNOWLEDGE, true);
    zarnMsgConsumer c = queueConsumer(seen.session);
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(
        c,
        [](zarnMsgConsumer, zarnMsg m, void* closure) {
            auto* s = static_cast<Seen*>(closure);
            const zarn_status st = zarnSession_Commit(s->session);
            zarnMsg_Destroy(m);
            std::scoped_lock g(s->lock);
            s->status = st;
            s->done = true;
            s->cv.notify_all();
        },
        &seen));
    enqueue(1);
    {
        std::unique_lock g(seen.lock);
        ASSERT_TRUE(seen.cv.wait_for(g, kWait, [&] { return seen.done; }));
        EXPECT_ZARN_OK(seen.status);
    }
    EXPECT_TRUE(queueIs({0, 0}));
}

// ---- the flow reply carried along ----------------------------------------------------------------

class AckFlowTest : public QueueFixture {
protected:
    static zarnsim::SimulatorOptions windowOfTwo() {
        zarnsim::SimulatorOptions o = quietOptions();
        o.flowWindow = 2;
        return o;
    }
    AckFlowTest() : QueueFixture(windowOfTwo()) {}
};

// Bugs caught: the flow reply sent on its own beside the acknowledgement (or lost: the server
// would stop after two messages), carried for the wrong consumer.
TEST_F(AckFlowTest, DueFlowReplyTravelsOnTheAcknowledgement) {
    zarnSession s = session(conn_, ZARN_AUTO_ACKNOWLEDGE);
    zarnMsgConsumer c = queueConsumer(s);
    enqueue(6);
    receive(c, 6);
    ASSERT_TRUE(queueIs({0, 0}));
    const zarn_long consid = ServerFixture::consumerOf(c)->consid;
    int carried = 0;
    for (const AckRecord& a : records({kConfirm})) {
        if (!a.flowConsumer) continue;
        ++carried;
        EXPECT_EQ(*a.flowConsumer, consid);
        EXPECT_GT(a.flowCount.value_or(0), 0);
    }
    EXPECT_GT(carried, 0);
    for (const zarnsim::RecordedRequest& r : sim_.requests()) EXPECT_NE(r.type, kResponseOk) << formatRequest(r);
}

// ---- ZARN_NO_ACKNOWLEDGE: the tool's traffic ------------------------------------------------------

class NoAcknowledgeTest : public QueueFixture {};

// Bug caught: acknowledgement traffic added to the monitoring tool's session (topics, listener,
// acknowledge and recover called on every message).
TEST_F(NoAcknowledgeTest, TopicListenerSendsNoAcknowledgement) {
    struct Count {
        std::mutex lock;
        std::condition_variable cv;
        int n = 0;
        zarn_status worst = ZARN_OK;
    } count;
    zarnSession s = session(conn_, ZARN_NO_ACKNOWLEDGE);
    zarnTopic t = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&t, "$sys.monitor.>"));
    zarnMsgConsumer c = 0;
    ASSERT_ZARN_OK(zarnSession_CreateConsumer(s, &c, t, nullptr, ZARN_FALSE));
    zarnTopic_Destroy(t);
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(
        c,
        [](zarnMsgConsumer, zarnMsg m, void* closure) {
            auto* k = static_cast<Count*>(closure);
            const zarn_status st = zarnMsg_Acknowledge(m);
            zarnMsg_Destroy(m);
            std::scoped_lock g(k->lock);
            if (st != ZARN_OK) k->worst = st;
            ++k->n;
            k->cv.notify_all();
        },
        &count));
    ASSERT_TRUE(sim_.waitForConsumers(1, kWait));
    zarnsim::Event e;
    e.topic = "$sys.monitor.server.limits";
    std::string why;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sim_.publish(e, &why), 1) << why;
    {
        std::unique_lock g(count.lock);
        ASSERT_TRUE(count.cv.wait_for(g, kWait, [&] { return count.n == 3; }));
        EXPECT_ZARN_OK(count.worst);
    }
    ASSERT_ZARN_OK(zarnSession_Recover(s));
    // The close is answered in order: everything the session sent before it is recorded by then.
    ASSERT_ZARN_OK(zarnSession_Close(s));
    EXPECT_TRUE(sim_.acknowledgements().empty());
    for (const AckRecord& a : records({kDestroySession})) EXPECT_TRUE(a.delivered.empty());
}

// ---- durable subscriptions ---------------------------------------------------------------------------

class DurableTest : public QueueFixture {
protected:
    static constexpr const char* kTopic = "t.durable";

    zarnMsgConsumer durable(zarnSession s) {
        zarnTopic t = 0;
        EXPECT_ZARN_OK(zarnTopic_Create(&t, kTopic));
        zarnMsgConsumer c = 0;
        EXPECT_ZARN_OK(zarnSession_CreateDurableSubscriber(s, &c, t, "dur1", nullptr, ZARN_FALSE));
        zarnTopic_Destroy(t);
        // A first receive starts delivery; the server delivers a topic only to started consumers.
        zarnMsg none = nullptr;
        EXPECT_EQ(zarnMsgConsumer_ReceiveNoWait(c, &none), ZARN_NOT_FOUND);
        EXPECT_TRUE(sim_.waitForConsumers(1, kWait));
        return c;
    }
    void publish(int n) {
        for (int i = 1; i <= n; ++i) {
            zarnsim::Event e;
            e.topic = kTopic;
            e.props = {{"n", zarnsim::Value::int32(static_cast<std::int32_t>(got_.size()) + i)}};
            std::string why;
            ASSERT_EQ(sim_.publish(e, &why), 1) << why;
        }
    }
    // Two messages received by a first consumer of the durable and left unacknowledged at its
    // close; the second consumer of the same name; its id and the first one's.
    void leaveTwoBehind(zarnSession s, zarn_long* firstId, zarnMsgConsumer* second) {
        zarnMsgConsumer first = durable(s);
        *firstId = ServerFixture::consumerOf(first)->consid;
        publish(2);
        receive(first, 2);
        ASSERT_ZARN_OK(zarnMsgConsumer_Close(first));
        *second = durable(s);
    }
};

// Bugs caught: what a durable's closed consumer left unacknowledged forgotten (never acknowledged
// by anyone), acknowledged under the old consumer's id, or acknowledged twice.
TEST_F(DurableTest, NextConsumerOfTheNameAcknowledgesWhatTheLastLeft) {
    zarnSession s = session(conn_, ZARN_CLIENT_ACKNOWLEDGE);
    zarn_long firstId = 0;
    zarnMsgConsumer second = 0;
    leaveTwoBehind(s, &firstId, &second);
    publish(1);
    receive(second, 1);
    ASSERT_ZARN_OK(zarnMsg_Acknowledge(got_[2].msg.get()));
    const std::vector<AckRecord> acks = records({kConfirm});
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seqs, pairsOf(second, {0, 1, 2}));  // the stored ones were recorded first
    EXPECT_NE(acks[0].requestId, 0);  // a durable's acknowledgement waits for its reply
    // Acknowledged: nothing of them is stored any more.
    std::vector<qen::MsgIdRec> stored;
    const auto ref = ServerFixture::sessionOf(s);
    ASSERT_ZARN_OK(qen::_zarnConnection_getDurableMids(ref->_connection.get(), "dur1", &stored));
    EXPECT_TRUE(stored.empty());
}

// Bugs caught: a closing session that does not tell the server what the durable still owes
// ("rql"), or that names the wrong messages in it or in "ds".
TEST_F(DurableTest, ClosingSessionRequeuesWhatTheDurableStillOwes) {
    zarnSession s = session(conn_, ZARN_CLIENT_ACKNOWLEDGE);
    zarn_long firstId = 0;
    zarnMsgConsumer second = 0;
    leaveTwoBehind(s, &firstId, &second);
    sim_.clearRequests();
    ASSERT_ZARN_OK(zarnSession_Close(s));
    std::vector<zarnsim::RecordedRequest> closes;
    for (const zarnsim::RecordedRequest& r : sim_.requests())
        if (r.type == kDestroySession) closes.push_back(r);
    ASSERT_EQ(closes.size(), 1u);
    const zarnsim::Value* rql = zarnsim::findField(closes[0].fields, "rql");
    ASSERT_NE(rql, nullptr);
    std::vector<std::int64_t> longs;
    std::string why;
    ASSERT_TRUE(zarnsim::parseLongList(rql->text, &longs, &why)) << why;
    EXPECT_EQ(longs, (std::vector<std::int64_t>{firstId, got_[0].sequence, firstId, got_[1].sequence}));
    AckRecord close;
    ASSERT_TRUE(zarnsim::toAckRecord(closes[0], &close, &why)) << why;
    std::sort(close.delivered.begin(), close.delivered.end());
    EXPECT_EQ(close.delivered, (std::vector<std::int64_t>{got_[0].sequence, got_[1].sequence}));
}

// ---- temporary destinations ------------------------------------------------------------------------

class TempDestinationTest : public QueueFixture {};

// Bugs caught: deletion refused (the old ZARN_ILLEGAL_STATE), not sent to the server, sent twice,
// the handle kept after deletion, the server's refusal not passed on.
TEST_F(TempDestinationTest, DeletedOnTheServerThroughItsConnection) {
    zarnTemporaryQueue q = 0;
    ASSERT_ZARN_OK(zarnTemporaryQueue_Create(&q, conn_, 0, "$TMP$.a.1"));
    ASSERT_ZARN_OK(zarnTempDestination_delete(q));
    std::vector<zarnsim::RecordedRequest> sent;
    for (const zarnsim::RecordedRequest& r : sim_.requests())
        if (r.type == kTmpDestDestroy) sent.push_back(r);
    ASSERT_EQ(sent.size(), 1u);
    const zarnsim::Value* dest = zarnsim::findField(sent[0].fields, "dest");
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest->text, "$TMP$.a.1");
    // The handle went with the deletion.
    EXPECT_EQ(zarnTempDestination_delete(q), ZARN_INVALID_DESTINATION);

    zarnTemporaryTopic t = 0;
    ASSERT_ZARN_OK(zarnTemporaryTopic_Create(&t, conn_, 0, "$TMP$.a.2"));
    sim_.scriptNext(kTmpDestDestroy, {zarnsim::ScriptedAction::Kind::kError, {9, "Not allowed", ""}});
    EXPECT_NE(zarnTempDestination_delete(t), ZARN_OK);
    EXPECT_EQ(lastErrorText(), "Not allowed");
    zarn_short refs = -1;
    EXPECT_ZARN_OK(zarnTempDestination_getRefCount(t, &refs));  // still there
    EXPECT_ZARN_OK(zarnTempDestination_delete(t));
}

// ---- across a fault-tolerant switch ----------------------------------------------------------------

class AckFailoverTest : public ::testing::Test {
protected:
    static zarnsim::SimulatorOptions member(int peer) {
        zarnsim::SimulatorOptions o = quietOptions();
        o.ftPort = 0;
        o.ftPeerPort = peer;
        return o;
    }
    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        std::string why;
        a_ = std::make_unique<zarnsim::Simulator>(member(0));
        ASSERT_GT(a_->start(&why), 0) << why;
        b_ = std::make_unique<zarnsim::Simulator>(member(a_->ftPort()));
        ASSERT_GT(b_->start(&why), 0) << why;
        ASSERT_TRUE(a_->waitForPeer(kWait));
    }
    void TearDown() override {
        if (conn_ != 0) EXPECT_ZARN_OK(zarnConnection_Close(conn_));
        zarnErrorContext_Close(errors_);
    }
    zarnErrorContext errors_ = 0;
    std::unique_ptr<zarnsim::Simulator> a_;
    std::unique_ptr<zarnsim::Simulator> b_;
    zarnConnection conn_ = 0;
};

// Bugs caught: a message handed to the application before the switch handed out again after it
// (the redelivery not recognised), one never handed out (dropped as a duplicate when it was
// not), a pair acknowledged on both servers or on neither, the backup left holding messages.
TEST_F(AckFailoverTest, ClientModeLosesNothingAndAcknowledgesOnce) {
    constexpr int kCount = 20;
    const std::string urls = urlOf(*a_) + "," + urlOf(*b_);
    ASSERT_ZARN_OK(zarnConnection_Create(&conn_, urls.c_str(), nullptr, "admin", nullptr));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    zarnSession s = 0;
    ASSERT_ZARN_OK(zarnConnection_CreateSession(conn_, &s, ZARN_FALSE, ZARN_CLIENT_ACKNOWLEDGE));
    zarnQueue q = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&q, kQueue));
    zarnMsgConsumer c = 0;
    ASSERT_ZARN_OK(zarnSession_CreateConsumer(s, &c, q, nullptr, ZARN_FALSE));
    zarnQueue_Destroy(q);
    for (int i = 1; i <= kCount; ++i) {
        zarnsim::Event e;
        e.topic = kQueue;
        e.props = {{"n", zarnsim::Value::int32(i)}};
        std::string why;
        ASSERT_GT(a_->enqueue(e, &why), 0) << why;
    }
    std::vector<MsgPtr> kept;
    std::vector<int> seen;
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            zarnMsg m = nullptr;
            ASSERT_ZARN_OK(zarnMsgConsumer_ReceiveTimeout(c, &m, static_cast<zarn_long>(kWait.count())));
            zarn_int v = 0;
            EXPECT_ZARN_OK(zarnMsg_GetIntProperty(m, "n", &v));
            seen.push_back(v);
            kept.emplace_back(m);
        }
    };
    take(5);
    ASSERT_ZARN_OK(zarnMsg_Acknowledge(kept.back().get()));  // 1..5
    take(10);                                                // 6..15 held, not acknowledged
    ASSERT_TRUE(a_->waitForQueue(kQueue, {0, 15}, kWait));
    ASSERT_TRUE(b_->waitForQueue(kQueue, {0, 15}, kWait));
    std::string why;
    ASSERT_TRUE(a_->failover(&why)) << why;
    take(5);  // 16..20, from B
    ASSERT_ZARN_OK(zarnMsg_Acknowledge(kept.back().get()));

    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(b_->waitForQueue(kQueue, {0, 0}, kWait));
    // Every message acknowledged exactly once, on one server or the other.
    std::map<std::pair<std::int64_t, std::int64_t>, int> acknowledged;
    for (const auto* sim : {a_.get(), b_.get()}) {
        for (const AckRecord& a : sim->acknowledgements())
            if (a.type == kConfirm)
                for (const auto& pair : a.seqs) ++acknowledged[pair];
    }
    EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kCount));
    for (const auto& [pair, times] : acknowledged) EXPECT_EQ(times, 1) << pair.first << ":" << pair.second;
}

}  // namespace
