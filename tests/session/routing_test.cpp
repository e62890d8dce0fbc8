// Deliveries from the connection's inbound dispatch to real sessions and consumers: the
// connection's routing meets the session's posting and dispatcher through the session table.
// Frames are handed in as the link's reader hands them: each frame, then the end of the batch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sess_fixture.hpp"

namespace {

using namespace sesstest;

// Every listener call: the consumer, the message record (to tell copies apart) and, for a
// listener that tries, the result of closing the connection from inside.
struct Deliveries {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<zarnMsgConsumer, zarnMsg>> calls;
    zarnConnection closeFromListener = 0;
    zarn_status closeStatus = ZARN_OK;
    std::string closeText;

    static void onMessage(zarnMsgConsumer consumer, zarnMsg msg, void* closure) {
        auto* d = static_cast<Deliveries*>(closure);
        zarn_status closeStatus = ZARN_OK;
        std::string closeText;
        if (d->closeFromListener != 0) {
            closeStatus = zarnConnection_Close(d->closeFromListener);
            closeText = lastErrorText();
        }
        std::scoped_lock lock(d->m);
        d->calls.emplace_back(consumer, msg);
        d->closeStatus = closeStatus;
        d->closeText = closeText;
        d->cv.notify_all();
        // Records are compared by address only; the message stays alive until the test ends.
    }
    bool waitForCalls(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return calls.size() >= n; });
    }
    ~Deliveries() {
        for (auto& c : calls) zarnMsg_Destroy(c.second);
    }
};

class RoutingTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        session_ = newSession();
        ASSERT_NE(session_, 0u);
        sessionId_ = sessionOf(session_)->sessid;
    }

    zarnMsgConsumer addConsumer(Deliveries* d) {
        zarnMsgConsumer c = newConsumer(session_, "$sys.monitor.routing");
        EXPECT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, Deliveries::onMessage, d));
        return c;
    }

    static zarn_long idOf(zarnMsgConsumer c) { return consumerOf(c)->consid; }

    // One data message for the consumers listed, handed to the connection as its reader does.
    void deliver(const std::vector<std::int64_t>& consumerIds, std::int64_t sequence) {
        zarnMsg msg = 0;
        ASSERT_ZARN_OK(zarnMsg_Create(&msg));
        const zarnsim::Bytes frame = zarnsim::frameOfMessage(msg);
        zarnMsg_Destroy(msg);
        zarnsim::Bytes out;
        zarnsim::appendDelivery(out, frame, sessionId_, consumerIds.data(), consumerIds.size(), sequence);
        qen::ObjectRef<qen::Connection> conn;
        ASSERT_ZARN_OK(qen::ObjectRef<qen::Connection>::acquire(conn_, qen::kConnectionKind, false, &conn));
        ASSERT_ZARN_OK(
            qen::_serverLink_onEventProcessMessage(conn.get(), out.data(), static_cast<zarn_int>(out.size())));
        qen::_serverLink_onEventBatchEnd(conn.get());
    }

    zarnSession session_ = 0;
    zarn_long sessionId_ = 0;
};

// Catches: a closed or unknown consumer served, copies missing (two consumers sharing one record)
// or the session's dispatcher not woken after the batch.
TEST_F(RoutingTest, MessageGoesToEveryOpenKnownConsumerWithCopiesForAllButTheLast) {
    Deliveries d;
    const zarnMsgConsumer first = addConsumer(&d);
    const zarnMsgConsumer closed = addConsumer(&d);
    const zarnMsgConsumer last = addConsumer(&d);
    const zarn_long firstId = idOf(first), closedId = idOf(closed), lastId = idOf(last);
    ASSERT_ZARN_OK(zarnMsgConsumer_Close(closed));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    deliver({firstId, 999, closedId, lastId}, 1);
    // A second message for the last consumer only: once it is in, the first one was handled.
    deliver({lastId}, 2);
    ASSERT_TRUE(d.waitForCalls(3));
    std::scoped_lock lock(d.m);
    ASSERT_EQ(d.calls.size(), 3U);
    int toFirst = 0, toLast = 0;
    zarnMsg firstRecord = 0, lastRecord = 0;
    for (const auto& [consumer, msg] : d.calls) {
        EXPECT_NE(consumer, closed);
        if (consumer == first && toFirst++ == 0) firstRecord = msg;
        if (consumer == last && toLast++ == 0) lastRecord = msg;
    }
    EXPECT_EQ(toFirst, 1);
    EXPECT_EQ(toLast, 2);
    // The first message reached both consumers as records of their own.
    EXPECT_NE(firstRecord, lastRecord);
}

TEST_F(RoutingTest, CloseFromAMessageListenerIsRefused) {
    Deliveries d;
    d.closeFromListener = conn_;
    const zarnMsgConsumer c = addConsumer(&d);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    deliver({idOf(c)}, 1);
    ASSERT_TRUE(d.waitForCalls(1));
    std::scoped_lock lock(d.m);
    EXPECT_EQ(d.closeStatus, ZARN_ILLEGAL_STATE);
    EXPECT_EQ(d.closeText, "Illegal to close a connection from a consumer's callback.");
}

}  // namespace
