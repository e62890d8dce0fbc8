// Consumers against a scripted server: the creation request and its selector fields, refusals,
// starting delivery with the listener, receive, and close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sess_fixture.hpp"

namespace {

using namespace sesstest;

// Request codes that the scripted server records and scripts by; kInitConsumer, kDestroyConsumer
// and kStartConsumer name the creation, close and delivery-start requests these tests inspect.
constexpr int kInitConsumer = 21;
constexpr int kDestroyConsumer = 22;
constexpr int kStartConsumer = 27;

// Each test gets a fresh session from the scripted server's fixture, so request counts start empty
// for every case.
class ConsumerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        session_ = newSession();
    }
    // Stays 0 until SetUp runs, and is then filled from newSession.
    zarnSession session_ = 0;
};

// sendsSelector and sendsBytes say whether the creation request should carry the selector text
// field and the compiled bytes field.
struct SelectorRow {
    const char* name;
    const char* selector;
    bool sendsSelector;
    bool sendsBytes;
};

class ConsumerSelectorTest : public ConsumerTest, public ::testing::WithParamInterface<SelectorRow> {};

// Catches: an empty selector sent, white space compiled, or the text trimmed or dropped.
TEST_P(ConsumerSelectorTest, SendsSelectorFieldsAsGiven) {
    // The row is a reference into the instantiated values and stays valid for the whole test.
    const SelectorRow& row = GetParam();
    newConsumer(session_, "cons.selector", row.selector);
    // Exactly one creation request must reach the server for one newConsumer call.
    auto sent = server_.received(kInitConsumer);
    ASSERT_EQ(sent.size(), 1u);
    const Value* text = field(sent[0], "selector");
    const Value* bytes = field(sent[0], "selbytes");
    // Field presence is asserted before any value is read, so a missing field cannot be
    // dereferenced below.
    ASSERT_EQ(text != nullptr, row.sendsSelector);
    ASSERT_EQ(bytes != nullptr, row.sendsBytes);
    if (text != nullptr) {
        // Compared exactly, so leading and trailing spaces must reach the server untouched, as in
        // " severity > 2 ".
        EXPECT_EQ(text->text, row.selector);
    }
    if (bytes != nullptr) {
        EXPECT_EQ(bytes->type, Value::Type::kBytes);
        EXPECT_FALSE(bytes->text.empty());
    }
    EXPECT_EQ(field(sent[0], "dest")->text, "cons.selector");
    // These are fixed values the plain creation request is expected to carry; delay 1 here
    // contrasts with the 0 sent when an event callback is given.
    EXPECT_EQ(field(sent[0], "dtype")->integer, 2);
    EXPECT_EQ(field(sent[0], "sessid")->integer, 100);
    ASSERT_NE(field(sent[0], "delay"), nullptr);
    EXPECT_EQ(field(sent[0], "delay")->integer, 1);
    EXPECT_EQ(field(sent[0], "nolocal"), nullptr);
}

// None and Empty send neither field; Blank sends the text but no bytes, because whitespace is not
// compiled; a real expression sends both.
INSTANTIATE_TEST_SUITE_P(Selectors, ConsumerSelectorTest,
                         ::testing::Values(SelectorRow{"None", nullptr, false, false},
                                           SelectorRow{"Empty", "", false, false},
                                           SelectorRow{"Blank", "   ", true, false},
                                           SelectorRow{"Compiled", " severity > 2 ", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: a selector that does not compile reaching the server, or a wrong status.
TEST_F(ConsumerTest, InvalidSelectorFailsAndSendsNothing) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "cons.bad"));
    zarnMsgConsumer c = 0;
    // "x = NULL" is rejected locally with ZARN_INVALID_SELECTOR, and the out handle must stay 0.
    EXPECT_EQ(zarnSession_CreateConsumer(session_, &c, topic, "x = NULL", ZARN_FALSE), ZARN_INVALID_SELECTOR);
    EXPECT_EQ(lastErrorText(), "Invalid comparison operation");
    EXPECT_EQ(c, 0u);
    zarnTopic_Destroy(topic);
    // Requests go out in order: the next creation is the first the server sees.
    newConsumer(session_, "cons.good");
    auto sent = server_.received(kInitConsumer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(field(sent[0], "dest")->text, "cons.good");
}

struct RefusalRow {
    const char* name;
    Answer answer;
    zarn_status status;
    const char* text;
};

class ConsumerRefusalTest : public ConsumerTest, public ::testing::WithParamInterface<RefusalRow> {};

// Catches: a refused creation that hands out a consumer, or loses the server's status and text.
TEST_P(ConsumerRefusalTest, RefusedCreationGivesNoConsumer) {
    const RefusalRow& row = GetParam();
    // The script replaces the server's reply to every creation request with the row's answer;
    // capturing by reference works because row outlives the call.
    server_.script(kInitConsumer, [&](const Request&) { return row.answer; });
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "cons.refused"));
    zarnMsgConsumer c = 0;
    // A null selector keeps the selector out of the reason for failure, so only the scripted
    // answer decides the status.
    EXPECT_EQ(zarnSession_CreateConsumer(session_, &c, topic, nullptr, ZARN_FALSE), row.status);
    EXPECT_EQ(lastErrorText(), row.text);
    EXPECT_EQ(c, 0u);
    // A refused creation must leave no consumer registered in the session's internal list.
    EXPECT_TRUE(ServerFixture::sessionOf(session_)->consumers.empty());
    zarnTopic_Destroy(topic);
}

// ServerError shows that the server's error text is passed through; NoConsumerId shows that an ok
// reply lacking the expected field still fails, with the client's own text.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ConsumerRefusalTest,
    ::testing::Values(RefusalRow{"ServerError", Answer::error(4, "Invalid selector"), ZARN_INVALID_SELECTOR,
                                 "Invalid selector"},
                      RefusalRow{"NoConsumerId", Answer::ok({{"other", Value::int32(1)}}), ZARN_EXCEPTION,
                                 "Failed to create consumer."}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: argument checks in the wrong order or with the wrong status.
TEST_F(ConsumerTest, ArgumentChecks) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "cons.args"));
    zarnQueue queue = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&queue, "cons.queue"));
    zarnMsgConsumer c = 0;
    struct Row {
        const char* name;
        zarn_status status;
        const char* text;
        std::function<zarn_status()> call;
    };
    // Each row breaks one argument, and all rows share c, so the check after each call proves no
    // row wrote a handle.
    const Row rows[] = {
        {"NullDestination", ZARN_INVALID_DESTINATION, "Destination is null.",
         [&] { return zarnSession_CreateConsumer(session_, &c, 0, nullptr, ZARN_FALSE); }},
        {"NullOut", ZARN_INVALID_ARG, "Invalid consumer.",
         [&] { return zarnSession_CreateConsumer(session_, nullptr, topic, nullptr, ZARN_FALSE); }},
        {"BadSession", ZARN_INVALID_ARG, "Invalid session.",
         [&] { return zarnSession_CreateConsumer(987654, &c, topic, nullptr, ZARN_FALSE); }},
        {"SharedOnQueue", ZARN_INVALID_DESTINATION, "Destination must be a topic.",
         [&] { return zarnSession_CreateSharedConsumer(session_, &c, queue, "name", nullptr); }},
        {"DurableWithoutName", ZARN_INVALID_ARG, "Durable name must be specified.",
         [&] { return zarnSession_CreateDurableSubscriber(session_, &c, topic, "", nullptr, ZARN_FALSE); }},
        {"SharedWithoutName", ZARN_INVALID_ARG, "Shared subscription name must be specified",
         [&] { return zarnSession_CreateSharedConsumer(session_, &c, topic, nullptr, nullptr); }},
    };
    // SCOPED_TRACE puts the row name on any failure inside this loop.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.status);
        EXPECT_EQ(lastErrorText(), row.text);
        EXPECT_EQ(c, 0u);
    }
    // No argument failure may send a creation request.
    EXPECT_TRUE(server_.received(kInitConsumer).empty());
    zarnTopic_Destroy(topic);
    zarnQueue_Destroy(queue);
}

// The listener receives ownership of msg and must destroy it.
void noopListener(zarnMsgConsumer, zarnMsg msg, void*) {
    zarnMsg_Destroy(msg);
}

// Catches: delivery started more than once, or with a receive id other than -1 the first time.
TEST_F(ConsumerTest, SettingListenerStartsDeliveryOnce) {
    zarnMsgConsumer c = newConsumer(session_, "cons.start");
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, noopListener, nullptr));
    // A second set on the same consumer must not send a second start.
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, noopListener, nullptr));
    // waitFor blocks, up to a bound, until one start request has been recorded.
    ASSERT_TRUE(server_.waitFor(kStartConsumer, 1));
    // A request with a reply after the starts proves no second start is still on its way.
    newConsumer(session_, "cons.after");
    auto starts = server_.received(kStartConsumer);
    ASSERT_EQ(starts.size(), 1u);
    // The first start must carry -1 as its receive id.
    EXPECT_EQ(field(starts[0], "cactid")->integer, -1);
    EXPECT_EQ(field(starts[0], "consid")->integer, ServerFixture::consumerOf(c)->consid);
    EXPECT_EQ(field(starts[0], "sessid")->integer, 100);
    zarnMsgCallback cb = nullptr;
    // closure is preset to a non-null value, so the nullptr check below proves the getter
    // overwrote it with the closure given at set time.
    void* closure = &cb;
    EXPECT_ZARN_OK(zarnMsgConsumer_GetMsgListener(c, &cb, &closure));
    EXPECT_EQ(cb, noopListener);
    EXPECT_EQ(closure, nullptr);
}

// Catches: a close that sends twice, or none; getters answering on a closed consumer.
TEST_F(ConsumerTest, CloseSendsOneDestroy) {
    zarnMsgConsumer c = newConsumer(session_, "cons.close", "a = 1");
    // cref keeps the internal consumer object alive after Close, so its consid can be read and the
    // internal close called again.
    auto cref = ServerFixture::consumerOf(c);
    const char* selector = nullptr;
    EXPECT_ZARN_OK(zarnMsgConsumer_GetMsgSelector(c, &selector));
    EXPECT_STREQ(selector, "a = 1");
    ASSERT_ZARN_OK(zarnMsgConsumer_Close(c));
    // A second internal close on an already closed consumer must succeed without sending another
    // destroy.
    EXPECT_ZARN_OK(qen::_zarnMsgConsumer_close(cref.get()));
    ASSERT_TRUE(server_.waitFor(kDestroyConsumer, 1));
    // This creation gets its reply only after earlier requests, so a second destroy, if any, would
    // already be recorded.
    newConsumer(session_, "cons.after");
    auto destroys = server_.received(kDestroyConsumer);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(field(destroys[0], "consid")->integer, cref->consid);
    EXPECT_EQ(field(destroys[0], "sessid")->integer, 100);
    // The pending-close map is emptied once the server accepts the destroy.
    EXPECT_TRUE(ServerFixture::sessionOf(session_)->closeConsumerMap->empty());
}

// Catches: a refused asynchronous close that is never asked again.
TEST_F(ConsumerTest, RefusedCloseIsSentAgain) {
    int refusals = 1;
    server_.script(kDestroyConsumer, [&](const Request&) {
        // Post-decrement makes the first destroy see 1 > 0 and get the error; the next sees 0 and
        // gets ok.
        return refusals-- > 0 ? Answer::error(1, "busy") : Answer::ok();
    });
    zarnMsgConsumer c = newConsumer(session_, "cons.retry");
    ASSERT_ZARN_OK(zarnMsgConsumer_Close(c));
    // The refused close must be retried without any further call from the test.
    ASSERT_TRUE(server_.waitFor(kDestroyConsumer, 2));
    auto destroys = server_.received(kDestroyConsumer);
    // The retry is a new request with its own id but names the same consumer.
    EXPECT_NE(destroys[0].requestId, destroys[1].requestId);
    EXPECT_EQ(field(destroys[1], "consid")->integer, field(destroys[0], "consid")->integer);
}

// Catches: an event callback that is never told of a queued message, or a consumer with one that
// still asks the server to wait for a start.
TEST_F(ConsumerTest, EventCallbackHearsOfQueuedMessages) {
    struct Events {
        std::vector<std::pair<zarnMsgConsumer, zarn_int>> seen;
    } events;
    // The lambda captures nothing, so it converts to the plain callback pointer; events travels
    // through the closure.
    auto onEvent = [](zarnMsgConsumer consumer, zarn_int event, void* closure) {
        static_cast<Events*>(closure)->seen.emplace_back(consumer, event);
    };
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "cons.events"));
    zarnMsgConsumer c = 0;
    // The destination is only needed for creation, so the topic is destroyed right after.
    ASSERT_ZARN_OK(zarnSession_CreateConsumerEx(session_, &c, topic, ZARN_FALSE, ZARN_FALSE, nullptr, nullptr,
                                                ZARN_FALSE, onEvent, &events));
    zarnTopic_Destroy(topic);
    auto sent = server_.received(kInitConsumer);
    ASSERT_EQ(sent.size(), 1u);
    // With an event callback the request asks for no start delay.
    EXPECT_EQ(field(sent[0], "delay")->integer, 0);
    auto sref = ServerFixture::sessionOf(session_);
    auto cref = ServerFixture::consumerOf(c);
    qen::Msg* posted = nullptr;
    qen::_zarnMsg_createWithType(&posted, qen::typeCode(qen::MsgType::kTextMsg));
    // This posts the way the connection's reader does; the session takes its own reference, so the
    // test destroys its own copy next.
    ASSERT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), posted, true));
    qen::_zarnMsg_destroy(posted);
    // Exactly one event, for handle c, must have been reported synchronously during the post.
    EXPECT_EQ(events.seen, (std::vector<std::pair<zarnMsgConsumer, zarn_int>>{{c, 0}}));
}

// Catches: wrong statuses of the receive forms.
TEST_F(ConsumerTest, ReceiveWithoutMessages) {
    zarnMsgConsumer c = newConsumer(session_, "cons.receive");
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    zarnMsg m = nullptr;
    // A negative timeout is rejected before any wait.
    EXPECT_EQ(zarnMsgConsumer_ReceiveTimeout(c, &m, -5), ZARN_INVALID_ARG);
    EXPECT_EQ(lastErrorText(), "Negative timeout.");
    // With nothing queued, NoWait fails at once with ZARN_NOT_FOUND, while a 20 ms timeout ends
    // with ZARN_TIMEOUT; m is never set.
    EXPECT_EQ(zarnMsgConsumer_ReceiveNoWait(c, &m), ZARN_NOT_FOUND);
    EXPECT_EQ(zarnMsgConsumer_ReceiveTimeout(c, &m, 20), ZARN_TIMEOUT);
    EXPECT_EQ(m, nullptr);
}

// Catches: a posted message that receive does not see.
TEST_F(ConsumerTest, ReceiveReturnsPostedMessage) {
    zarnMsgConsumer c = newConsumer(session_, "cons.receive");
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    auto sref = ServerFixture::sessionOf(session_);
    auto cref = ServerFixture::consumerOf(c);
    qen::Msg* posted = nullptr;
    qen::_zarnMsg_createWithType(&posted, qen::typeCode(qen::MsgType::kTextMsg));
    // Sequence 42 marks the message, so the received one can be identified.
    posted->sequenceID = 42;
    posted->linkType = 0;
    ASSERT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), posted, true));
    qen::_zarnMsg_destroy(posted);
    zarnMsg m = nullptr;
    // The blocking receive returns at once because the message is already queued.
    ASSERT_ZARN_OK(zarnMsgConsumer_Receive(c, &m));
    EXPECT_EQ(qen::toMsg(m)->sequenceID, 42);
    zarnMsg_Destroy(m);
}

// Catches: a blocked receive that cannot be broken off, or ends with the wrong status.
TEST_F(ConsumerTest, BreakFromReceiveEndsBlockedReceive) {
    zarnMsgConsumer c = newConsumer(session_, "cons.break");
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    auto sref = ServerFixture::sessionOf(session_);
    zarn_status status = ZARN_OK;
    std::string text;
    std::thread receiver([&] {
        zarnErrorContext ctx = 0;
        // The receiving thread makes its own error context before reading lastErrorText there.
        zarnErrorContext_Create(&ctx);
        zarnMsg m = nullptr;
        status = zarnMsgConsumer_Receive(c, &m);
        text = lastErrorText();
        zarnErrorContext_Close(ctx);
    });
    // Waits (bounded) until the receiver is registered as the session's waiter.
    bool waiting = false;
    // Polling is bounded by kWait, so a receive that never registers fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        // dispatchOwner is read under dispatchLock; non-null means the receiver is blocked as the
        // session's waiter.
        qen::_zarnClientLock_lock(sref->dispatchLock);
        waiting = sref->dispatchOwner != nullptr;
        qen::_zarnClientLock_unlock(sref->dispatchLock);
        if (!waiting) std::this_thread::yield();
    }
    ASSERT_TRUE(waiting);
    // Called from the main thread while the receiver is blocked; join waits for the receive to
    // return.
    EXPECT_ZARN_OK(zarnMsgConsumer_BreakFromReceive(c));
    receiver.join();
    // A broken-off receive reports ZARN_USER_INTR with its own text, not a timeout.
    EXPECT_EQ(status, ZARN_USER_INTR);
    EXPECT_EQ(text, "Receive was terminated by the user.");
}

}  // namespace
