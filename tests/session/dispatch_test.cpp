// Message queues and the session dispatcher: priority lanes, the order messages reach listeners,
// expiry, flow replies, and listeners that change the session under the dispatcher.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgq.hpp"
#include "sd_time.hpp"
#include "sess_fixture.hpp"

namespace {

using namespace sesstest;

// ---- message queue ---------------------------------------------------------------------------

struct QueueRow {
    const char* name;
    std::vector<std::pair<zarn_int, zarn_long>> added;  // (priority, sequence) in arrival order
    std::vector<zarn_long> popped;                      // sequence numbers in pop order
};

class MsgQueueTest : public ::testing::TestWithParam<QueueRow> {};

qen::Msg* makeMsg(zarn_int priority, zarn_long sequence) {
    qen::Msg* m = nullptr;
    qen::_zarnMsg_createWithType(&m, qen::typeCode(qen::MsgType::kTextMsg));
    m->JMSPriority = priority;
    m->sequenceID = sequence;
    return m;
}

// Catches: lanes popped lowest first, priorities outside 0..9 lost or out of range, and arrivals
// out of sequence order handed out as they came.
TEST_P(MsgQueueTest, PopsHighestLaneFirstInSequenceOrder) {
    const QueueRow& row = GetParam();
    qen::MsgQueue* q = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgQueue_Create(&q));
    std::vector<qen::Msg*> msgs;
    for (auto [priority, seq] : row.added) {
        msgs.push_back(makeMsg(priority, seq));
        ASSERT_ZARN_OK(qen::_zarnMsgQueue_AddMessage(q, msgs.back()));
    }
    EXPECT_EQ(qen::_zarnMsgQueue_Count(q), row.added.size());
    std::vector<zarn_long> popped;
    qen::Msg* m = nullptr;
    while (qen::_zarnMsgQueue_Pop(q, &m) == ZARN_OK) popped.push_back(m->sequenceID);
    EXPECT_EQ(popped, row.popped);
    EXPECT_EQ(qen::_zarnMsgQueue_Pop(q, &m), ZARN_NOT_FOUND);
    zarn_int top = 5;
    EXPECT_ZARN_OK(qen::_zarnMsgQueue_getMaxPriority(q, &top));
    EXPECT_EQ(top, -1);
    qen::_zarnMsgQueue_Destroy(q);
    for (qen::Msg* x : msgs) qen::_zarnMsg_destroy(x);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, MsgQueueTest,
    ::testing::Values(QueueRow{"HigherPriorityFirst", {{2, 1}, {2, 2}, {7, 3}, {7, 4}}, {3, 4, 1, 2}},
                      QueueRow{"OutOfOrderWithinLane", {{4, 5}, {4, 2}, {4, 9}, {4, 3}}, {2, 3, 5, 9}},
                      QueueRow{"PriorityClampedIntoLanes", {{-3, 1}, {12, 2}, {9, 3}, {0, 4}}, {2, 3, 1, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a lane that keeps a burst's buffer forever, or loses messages when shrunk.
TEST(MsgQueueShrinkTest, BurstLaneShrinksAndKeepsOrder) {
    qen::MsgQueue* q = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgQueue_Create(&q));
    std::vector<qen::Msg*> msgs;
    for (int i = 0; i < 2000; ++i) {
        msgs.push_back(makeMsg(4, i));
        ASSERT_ZARN_OK(qen::_zarnMsgQueue_AddMessage(q, msgs.back()));
    }
    const zarn_uint burst = q->msgs[4]->nA;
    qen::Msg* m = nullptr;
    for (int i = 0; i < 1990; ++i) {
        ASSERT_ZARN_OK(qen::_zarnMsgQueue_Pop(q, &m));
        ASSERT_EQ(m->sequenceID, i);
    }
    ASSERT_NE(q->msgs[4], nullptr);
    EXPECT_LT(q->msgs[4]->nA, burst);
    for (int i = 1990; i < 2000; ++i) {
        ASSERT_ZARN_OK(qen::_zarnMsgQueue_Pop(q, &m));
        EXPECT_EQ(m->sequenceID, i);
    }
    qen::_zarnMsgQueue_Destroy(q);
    for (qen::Msg* x : msgs) qen::_zarnMsg_destroy(x);
}

// Catches: a receive id that overflows instead of starting again at -1.
TEST(MsgConsumerTest, ReceiveIdsRunDownAndWrap) {
    qen::MsgConsumer c;
    c.receiveId = 0;
    std::vector<zarn_int> ids;
    for (int i = 0; i < 3; ++i) {
        qen::_zarnMsgConsumer_changeReceiveId(&c);
        ids.push_back(c.receiveId);
    }
    EXPECT_EQ(ids, (std::vector<zarn_int>{-1, -2, -3}));
    c.receiveId = INT_MIN;
    qen::_zarnMsgConsumer_changeReceiveId(&c);
    EXPECT_EQ(c.receiveId, -1);
}

// ---- dispatcher ------------------------------------------------------------------------------

// What listeners saw, in order, with a bounded wait for a count.
struct Recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<zarn_long> seqs;
    std::vector<zarnMsgConsumer> consumers;
    std::function<void(zarnMsgConsumer, zarnMsg)> during;  // runs inside the listener

    static void listener(zarnMsgConsumer consumer, zarnMsg msg, void* closure) {
        auto* self = static_cast<Recorder*>(closure);
        if (self->during) self->during(consumer, msg);
        {
            std::scoped_lock lk(self->lock);
            self->seqs.push_back(qen::toMsg(msg)->sequenceID);
            self->consumers.push_back(consumer);
        }
        self->cv.notify_all();
        zarnMsg_Destroy(msg);
    }

    bool waitCount(size_t n) {
        std::unique_lock lk(lock);
        return cv.wait_for(lk, kWait, [&] { return seqs.size() >= n; });
    }

    std::vector<zarn_long> seen() {
        std::scoped_lock lk(lock);
        return seqs;
    }
};

class DispatchTest : public ServerFixture {
protected:
    // Posts as the connection's reader does: the session takes its own reference.
    void post(zarnSession s, zarnMsgConsumer c, zarn_int priority, zarn_long seq, zarn_long expiration = 0,
              zarn_int responseId = 0) {
        auto sref = sessionOf(s);
        auto cref = consumerOf(c);
        ASSERT_TRUE(sref && cref);
        qen::Msg* m = makeMsg(priority, seq);
        m->JMSExpiration = expiration;
        m->responseID = responseId;
        m->linkType = 0;
        qen::_zarnMsg_setSession(m, sref.get());
        EXPECT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), m, true));
        qen::_zarnMsg_destroy(m);
    }

    Recorder rec_;
};

// Catches: messages handed out in arrival order, lower priorities first, or a lane not kept in
// sequence order when the server's deliveries arrive out of order.
TEST_F(DispatchTest, StoppedSessionQueuesThenDeliversByPriorityAndSequence) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.order");
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    post(s, c, 2, 11);
    post(s, c, 2, 10);
    post(s, c, 7, 21);
    post(s, c, 7, 20);
    post(s, c, 2, 12);
    EXPECT_TRUE(rec_.seen().empty());  // not started: nothing handed out
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_TRUE(rec_.waitCount(5));
    EXPECT_EQ(rec_.seen(), (std::vector<zarn_long>{20, 21, 10, 11, 12}));
}

// Catches: expired messages reaching the listener, or the undelivered-queue exception missing.
TEST_F(DispatchTest, ExpiredMessagesAreDroppedExceptOnUndeliveredQueue) {
    zarnSession s = newSession();
    zarnMsgConsumer topicConsumer = newConsumer(s, "dispatch.expiry");
    zarnQueue undelivered = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&undelivered, "$sys.undelivered"));
    zarnMsgConsumer queueConsumer = 0;
    ASSERT_ZARN_OK(zarnSession_CreateConsumer(s, &queueConsumer, undelivered, nullptr, ZARN_FALSE));
    zarnQueue_Destroy(undelivered);
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(topicConsumer, Recorder::listener, &rec_));
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(queueConsumer, Recorder::listener, &rec_));
    const zarn_long past = qen::_zarn_GetCurrentTimeMilliseconds() - 60000;
    const zarn_long future = qen::_zarn_GetCurrentTimeMilliseconds() + 3600000;
    post(s, topicConsumer, 4, 1, past);
    post(s, topicConsumer, 4, 2, future);
    post(s, topicConsumer, 4, 3, 1);
    post(s, queueConsumer, 3, 4, past);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_TRUE(rec_.waitCount(2));
    // A later message proves the expired ones were passed over, not merely late.
    post(s, topicConsumer, 0, 5);
    ASSERT_TRUE(rec_.waitCount(3));
    EXPECT_EQ(rec_.seen(), (std::vector<zarn_long>{2, 4, 5}));
}

// Catches: the server's clock offset added to the local clock with a wrap-around at the 64-bit
// limits, which turns "the server is at the end of time" into "nothing has expired".
struct ClockLimitRow {
    const char* name;
    zarn_long offset;
    zarn_long expiresIn;  // ms from now
    bool delivered;
};

class DispatchClockLimitTest : public DispatchTest, public ::testing::WithParamInterface<ClockLimitRow> {};

TEST_P(DispatchClockLimitTest, ExpiryHoldsAtTheLimitsOfTheServersClock) {
    const ClockLimitRow& row = GetParam();
    qen::ObjectRef<qen::Connection> conn;
    ASSERT_ZARN_OK(qen::ObjectRef<qen::Connection>::acquire(conn_, qen::kConnectionKind, false, &conn));
    {
        qen::MutexGuard g(&conn->UTCoffsetLock);
        conn->UTCoffset = row.offset;
    }
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.clock");
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    post(s, c, 4, 1, qen::_zarn_GetCurrentTimeMilliseconds() + row.expiresIn);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    post(s, c, 4, 2);  // never expires: its arrival shows the first was judged
    ASSERT_TRUE(rec_.waitCount(row.delivered ? 2 : 1));
    const std::vector<zarn_long> expected = row.delivered ? std::vector<zarn_long>{1, 2} : std::vector<zarn_long>{2};
    EXPECT_EQ(rec_.seen(), expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, DispatchClockLimitTest,
                         ::testing::Values(ClockLimitRow{"ServerAtTheEndOfTime", INT64_MAX, 3600000, false},
                                           ClockLimitRow{"ServerAtTheStartOfTime", INT64_MIN, -3600000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: a flow reply sent too early, too late, with the wrong count, or counters not reset.
TEST_F(DispatchTest, FlowReplyGoesOutWhenRequestedCountIsConsumed) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.flow");
    auto cref = consumerOf(c);
    std::vector<std::pair<zarn_int, zarn_int>> countersBefore;  // (consumed, request) per call
    size_t repliesAtThird = 0;
    rec_.during = [&](zarnMsgConsumer, zarnMsg msg) {
        {
            qen::MutexGuard g(&cref->lock);
            countersBefore.emplace_back(cref->fc[0].consumed, cref->fc[0].request);
        }
        if (qen::toMsg(msg)->sequenceID == 3) {
            // Sent before this listener call: the server has it, or will without further sends.
            EXPECT_TRUE(server_.waitFor(10, 1));
            repliesAtThird = server_.received(10).size();
        }
    };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    post(s, c, 4, 1);
    post(s, c, 4, 2);
    post(s, c, 4, 3, 0, 5);  // asks for a reply after min(5, 0 + 3) messages
    {
        qen::MutexGuard g(&cref->lock);
        EXPECT_EQ(cref->fc[0].request, 3);
    }
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_TRUE(rec_.waitCount(3));
    EXPECT_EQ(countersBefore, (std::vector<std::pair<zarn_int, zarn_int>>{{1, 3}, {2, 3}, {0, 0}}));
    EXPECT_EQ(repliesAtThird, 1u);
    auto replies = server_.received(10);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(field(replies[0], "fcc"), nullptr);
    EXPECT_EQ(field(replies[0], "fcc")->integer, 3);
    EXPECT_EQ(field(replies[0], "consid")->integer, cref->consid);
    EXPECT_EQ(field(replies[0], "sessid")->integer, sessionOf(s)->sessid);
}

// Catches: a flow reply that cannot go because the server is gone for good ending the dispatcher,
// so the messages that had arrived before the loss are never handed out.
TEST_F(DispatchTest, MessagesQueuedAtAFinalLossAreDeliveredPastAFlowReplyThatCannotGo) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.loss");
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool open = false;
    rec_.during = [&](zarnMsgConsumer, zarnMsg msg) {
        if (qen::toMsg(msg)->sequenceID != 1) return;
        std::unique_lock lk(gateLock);
        gateCv.wait_for(lk, kWait, [&] { return open; });
    };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    post(s, c, 4, 1);
    post(s, c, 4, 2, 0, 2);  // a flow reply is due once the second is handed out
    post(s, c, 4, 3);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    // The listener holds the first message while the server goes and the connection starts to
    // close; the other two are still queued then.
    qen::ObjectRef<qen::Connection> conn;
    ASSERT_ZARN_OK(qen::ObjectRef<qen::Connection>::acquire(conn_, qen::kConnectionKind, false, &conn));
    server_.dropClients();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!conn->closing.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(conn->closing.load());
    {
        std::scoped_lock lk(gateLock);
        open = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(rec_.waitCount(3)) << "delivered: " << rec_.seen().size();
    EXPECT_EQ(rec_.seen(), (std::vector<zarn_long>{1, 2, 3}));
}

// Catches: a listener that closes its own consumer deadlocking on itself, or the dispatcher
// stopping for the session's other consumers afterwards.
TEST_F(DispatchTest, ListenerClosingItsOwnConsumerLetsOthersContinue) {
    zarnSession s = newSession();
    zarnMsgConsumer first = newConsumer(s, "dispatch.first");
    zarnMsgConsumer second = newConsumer(s, "dispatch.second");
    const zarn_long firstId = consumerOf(first)->consid;
    zarn_status closeStatus = ZARN_EXCEPTION;
    rec_.during = [&](zarnMsgConsumer consumer, zarnMsg) {
        if (consumer == first) closeStatus = zarnMsgConsumer_Close(consumer);
    };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(first, Recorder::listener, &rec_));
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(second, Recorder::listener, &rec_));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    post(s, first, 9, 1);
    ASSERT_TRUE(rec_.waitCount(1));
    post(s, second, 4, 2);
    ASSERT_TRUE(rec_.waitCount(2));
    EXPECT_EQ(closeStatus, ZARN_OK);
    EXPECT_EQ(rec_.seen(), (std::vector<zarn_long>{1, 2}));
    ASSERT_TRUE(server_.waitFor(22, 1));
    auto destroys = server_.received(22);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(field(destroys[0], "consid")->integer, firstId);
}

// Catches: a dispatcher thread left running with no listener, or none started again.
TEST_F(DispatchTest, RemovingLastListenerStopsDispatcherAndSettingOneStartsAnother) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.restart");
    auto sref = sessionOf(s);
    auto hasDispatcher = [&] {
        qen::_zarnClientLock_lock(sref->dispatchLock);
        const bool has = sref->dispatcher != nullptr;
        qen::_zarnClientLock_unlock(sref->dispatchLock);
        return has;
    };
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    EXPECT_TRUE(hasDispatcher());
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, nullptr, nullptr));
    EXPECT_FALSE(hasDispatcher());
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    EXPECT_TRUE(hasDispatcher());
    post(s, c, 4, 1);
    ASSERT_TRUE(rec_.waitCount(1));
}

// Catches: stop returning while a listener still runs.
TEST_F(DispatchTest, StopReturnsOnlyAfterRunningListenerReturned) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.stop");
    std::mutex gate;
    std::condition_variable gateCv;
    bool inside = false;
    bool release = false;
    bool returned = false;
    rec_.during = [&](zarnMsgConsumer, zarnMsg) {
        std::unique_lock lk(gate);
        inside = true;
        gateCv.notify_all();
        gateCv.wait_for(lk, kWait, [&] { return release; });
        returned = true;
    };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Recorder::listener, &rec_));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    post(s, c, 4, 1);
    {
        std::unique_lock lk(gate);
        ASSERT_TRUE(gateCv.wait_for(lk, kWait, [&] { return inside; }));
        release = true;  // the listener may leave once stop has started waiting
        gateCv.notify_all();
    }
    auto sref = sessionOf(s);
    ASSERT_ZARN_OK(qen::_zarnSession_stop(sref.get()));
    {
        std::scoped_lock lk(gate);
        EXPECT_TRUE(returned);
    }
    qen::_zarnSession_start(sref.get());
}

// Catches: a session listener that misses consumers without listeners of their own, or one
// accepted beside consumer listeners.
TEST_F(DispatchTest, SessionListenerServesEveryConsumer) {
    zarnSession withConsumerListener = newSession();
    zarnMsgConsumer busy = newConsumer(withConsumerListener, "dispatch.busy");
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(busy, Recorder::listener, &rec_));
    EXPECT_EQ(qen::_zarnSession_setSessionListener(sessionOf(withConsumerListener).get(), Recorder::listener, &rec_),
              ZARN_ILLEGAL_STATE);
    EXPECT_EQ(lastErrorText(), "Can not set session listener when consumers have listeners");

    zarnSession s = newSession();
    zarnMsgConsumer a = newConsumer(s, "dispatch.a");
    ASSERT_ZARN_OK(qen::_zarnSession_setSessionListener(sessionOf(s).get(), Recorder::listener, &rec_));
    zarnMsgConsumer b = newConsumer(s, "dispatch.b");  // joins the session listener's queue
    EXPECT_EQ(zarnMsgConsumer_SetMsgListener(a, Recorder::listener, &rec_), ZARN_ILLEGAL_STATE);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    post(s, a, 4, 1);
    post(s, b, 4, 2);
    ASSERT_TRUE(rec_.waitCount(2));
    EXPECT_EQ(rec_.seen(), (std::vector<zarn_long>{1, 2}));
    ASSERT_ZARN_OK(qen::_zarnSession_setSessionListener(sessionOf(s).get(), nullptr, nullptr));
}

// Catches: messages for a closed consumer queued (and leaked) or handed out.
TEST_F(DispatchTest, MessageForClosedConsumerIsDropped) {
    zarnSession s = newSession();
    zarnMsgConsumer c = newConsumer(s, "dispatch.closed");
    auto cref = consumerOf(c);
    ASSERT_ZARN_OK(zarnMsgConsumer_Close(c));
    auto sref = sessionOf(s);
    qen::Msg* m = makeMsg(4, 1);
    EXPECT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), m, true));
    EXPECT_EQ(qen::_zarnMsgQueue_Count(cref->msgQueue), 0u);
    EXPECT_EQ(m->refs.load(), 1);
    qen::_zarnMsg_destroy(m);
}

}  // namespace
