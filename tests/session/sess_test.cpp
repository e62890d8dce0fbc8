// Sessions against a scripted server: the creation request and its reply, acknowledge modes,
// start, close and the refusal to close a session from its own listener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "qenstrm.hpp"
#include "sess_fixture.hpp"

namespace {

using namespace sesstest;

constexpr int kInitSession = 16;
constexpr int kDestroySession = 17;

class SessionTest : public ServerFixture {};

struct ModeRow {
    const char* name;
    zarn_bool transacted;
    zarn_int mode;
    zarn_int sentAc;       // "ac" on the wire
    zarn_int reported;     // zarnSession_GetAcknowledgeMode
};

class SessionModeTest : public ServerFixture, public ::testing::WithParamInterface<ModeRow> {};

// Catches: explicit modes sent as themselves, modes rewritten for transacted sessions, or the
// application's mode lost after creation.
TEST_P(SessionModeTest, SendsServerModeAndReportsApplicationMode) {
    const ModeRow& row = GetParam();
    zarnSession s = 0;
    ASSERT_ZARN_OK(zarnConnection_CreateSession(conn_, &s, row.transacted, static_cast<zarnAcknowledgeMode>(row.mode)));
    auto sent = server_.received(kInitSession);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(field(sent[0], "ac"), nullptr);
    EXPECT_EQ(field(sent[0], "ac")->type, Value::Type::kInt);
    EXPECT_EQ(field(sent[0], "ac")->integer, row.sentAc);
    EXPECT_EQ(field(sent[0], "tx")->integer, row.transacted);
    EXPECT_EQ(field(sent[0], "stype")->type, Value::Type::kByte);
    EXPECT_EQ(field(sent[0], "stype")->integer, 0);
    EXPECT_EQ(field(sent[0], "xa")->integer, 0);
    zarnAcknowledgeMode mode = ZARN_AUTO_ACKNOWLEDGE;
    EXPECT_ZARN_OK(zarnSession_GetAcknowledgeMode(s, &mode));
    EXPECT_EQ(mode, row.reported);
    zarn_long id = 0;
    EXPECT_ZARN_OK(zarnSession_GetId(s, &id));
    EXPECT_EQ(id, 100);
    EXPECT_ZARN_OK(zarnSession_Close(s));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SessionModeTest,
    ::testing::Values(ModeRow{"NoAcknowledge", ZARN_FALSE, 22, 22, 22}, ModeRow{"Auto", ZARN_FALSE, 1, 1, 1},
                      ModeRow{"ExplicitClient", ZARN_FALSE, 23, 2, 23},
                      ModeRow{"ExplicitDupsOk", ZARN_FALSE, 24, 3, 24},
                      ModeRow{"TransactedKeepsAnyMode", ZARN_TRUE, 25, 25, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: an invalid mode that still reaches the server.
TEST_F(SessionTest, InvalidModeIsRefusedBeforeAnythingIsSent) {
    for (zarn_int mode : {0, 4, 25}) {
        SCOPED_TRACE(mode);
        zarnSession s = 0;
        EXPECT_EQ(zarnConnection_CreateSession(conn_, &s, ZARN_FALSE, static_cast<zarnAcknowledgeMode>(mode)),
                  ZARN_INVALID_ARG);
        EXPECT_EQ(lastErrorText(), "Invalid acknowledge mode value " + std::to_string(mode));
        EXPECT_EQ(s, 0u);
    }
    // A good creation afterwards is the first request the server sees.
    newSession();
    EXPECT_EQ(server_.received(kInitSession).size(), 1u);
}

struct ReplyRow {
    const char* name;
    Answer answer;
    zarn_status status;
    const char* text;
};

class SessionReplyTest : public ServerFixture, public ::testing::WithParamInterface<ReplyRow> {};

// Catches: a malformed or refused reply that still yields a session, or wrong status and text.
TEST_P(SessionReplyTest, BadReplyFailsCreation) {
    const ReplyRow& row = GetParam();
    server_.script(kInitSession, [&](const Request&) { return row.answer; });
    zarnSession s = 0;
    EXPECT_EQ(zarnConnection_CreateSession(conn_, &s, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE), row.status);
    EXPECT_EQ(lastErrorText(), row.text);
    EXPECT_EQ(s, 0u);
    // Nothing was left in the connection: closing it sends no session destroy.
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    EXPECT_TRUE(server_.received(kDestroySession).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SessionReplyTest,
    ::testing::Values(
        ReplyRow{"ZeroSessionId",
                 Answer::ok({{"sessid", Value::int64(0)}, {"msgid", Value::string("X")}}),
                 ZARN_EXCEPTION, "Malformed server response"},
        ReplyRow{"MissingMsgid", Answer::ok({{"sessid", Value::int64(5)}}), ZARN_EXCEPTION,
                 "Malformed server response"},
        ReplyRow{"ServerRefuses", Answer::error(21, "Too many sessions"), ZARN_SERVER_LIMIT, "Too many sessions"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a server that hands out a session id twice taking over the first session's entry.
TEST_F(SessionTest, RepeatedSessionIdIsRefused) {
    server_.script(kInitSession, [](const Request&) {
        return Answer::ok({{"sessid", Value::int64(7)}, {"msgid", Value::string("S7")}});
    });
    zarnSession first = newSession();
    zarnSession second = 0;
    EXPECT_EQ(zarnConnection_CreateSession(conn_, &second, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE), ZARN_EXCEPTION);
    EXPECT_EQ(lastErrorText(), "Malformed server response");
    EXPECT_EQ(second, 0u);
    zarn_long id = 0;
    EXPECT_ZARN_OK(zarnSession_GetId(first, &id));
    EXPECT_EQ(id, 7);
    EXPECT_ZARN_OK(zarnSession_Close(first));
}

// Catches: a session created on a stopped connection that delivers anyway, or one that start
// does not reach.
TEST_F(SessionTest, SessionFollowsConnectionStart) {
    zarnSession s = newSession();
    auto sref = ServerFixture::sessionOf(s);
    EXPECT_FALSE(sref->started);
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    EXPECT_TRUE(sref->started);
}

// Catches: a second close that sends again, or a close that leaves the session registered.
TEST_F(SessionTest, CloseSendsOneDestroyWithSessionId) {
    zarnSession s = newSession();
    auto sref = ServerFixture::sessionOf(s);
    ASSERT_ZARN_OK(zarnSession_Close(s));
    EXPECT_ZARN_OK(qen::_zarnSession_close(sref.get(), false, false));
    auto sent = server_.received(kDestroySession);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(field(sent[0], "sessid")->integer, 100);
    ASSERT_NE(field(sent[0], "ds"), nullptr);
    EXPECT_EQ(field(sent[0], "ds")->type, Value::Type::kBytes);
    EXPECT_TRUE(sref->closed.load());
    // The handle lives while this test holds a use; the session answers as closed.
    zarnAcknowledgeMode mode;
    EXPECT_EQ(zarnSession_GetAcknowledgeMode(s, &mode), ZARN_ILLEGAL_STATE);
    EXPECT_EQ(lastErrorText(), "Session is closed.");
    // Closing the connection afterwards does not close it again.
    ASSERT_ZARN_OK(zarnConnection_Close(conn_));
    conn_ = 0;
    EXPECT_EQ(server_.received(kDestroySession).size(), 1u);
}

// Catches: a listener allowed to close its own session (it would wait for itself), or one
// refused for another session's close.
TEST_F(SessionTest, CloseFromOwnListenerIsRefusedFromAnotherAllowed) {
    zarnSession own = newSession();
    zarnSession other = newSession();
    zarnMsgConsumer c = newConsumer(own, "sess.legality");
    struct Seen {
        zarnSession own, other;
        zarn_status ownStatus = ZARN_OK, otherStatus = ZARN_EXCEPTION;
        std::string ownText;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    } seen;
    seen.own = own;
    seen.other = other;
    auto listener = [](zarnMsgConsumer, zarnMsg msg, void* closure) {
        auto* st = static_cast<Seen*>(closure);
        st->ownStatus = zarnSession_Close(st->own);
        st->ownText = lastErrorText();
        st->otherStatus = zarnSession_Close(st->other);
        zarnMsg_Destroy(msg);
        std::scoped_lock lk(st->lock);
        st->done = true;
        st->cv.notify_all();
    };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(c, listener, &seen));
    ASSERT_ZARN_OK(zarnConnection_Start(conn_));
    auto sref = ServerFixture::sessionOf(own);
    auto cref = ServerFixture::consumerOf(c);
    qen::Msg* m = nullptr;
    qen::_zarnMsg_createWithType(&m, qen::typeCode(qen::MsgType::kTextMsg));
    m->linkType = 0;
    ASSERT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), m, true));
    qen::_zarnMsg_destroy(m);
    std::unique_lock lk(seen.lock);
    ASSERT_TRUE(seen.cv.wait_for(lk, kWait, [&] { return seen.done; }));
    EXPECT_EQ(seen.ownStatus, ZARN_ILLEGAL_STATE);
    EXPECT_EQ(seen.ownText, "Illegal to close a session from a consumer's callback.");
    EXPECT_EQ(seen.otherStatus, ZARN_OK);
    EXPECT_FALSE(sref->closed.load());
}

// Posts a message for the consumer as the connection's reader does.
void postTo(zarnSession s, zarnMsgConsumer c, zarn_long seq) {
    auto sref = ServerFixture::sessionOf(s);
    auto cref = ServerFixture::consumerOf(c);
    qen::Msg* m = nullptr;
    qen::_zarnMsg_createWithType(&m, qen::typeCode(qen::MsgType::kTextMsg));
    m->sequenceID = seq;
    m->cmid = static_cast<zarn_int>(seq);
    m->linkType = 0;
    qen::_zarnMsg_setSession(m, sref.get());
    EXPECT_ZARN_OK(qen::_zarnSession_postMessage(sref.get(), cref.get(), m, true));
    qen::_zarnMsg_destroy(m);
}

std::string varLongs(std::initializer_list<zarn_long> values) {
    std::string out;
    for (zarn_long v : values) {
        std::uint8_t buf[16];
        const int n = zarnsim::encodeVarLong(buf, v);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

// Catches: acknowledgement hooks not installed, an acknowledgement that leaves out earlier
// messages, or one sent in the mode that acknowledges nothing.
TEST_F(SessionTest, AcknowledgeCoversEveryDeliveredMessage) {
    for (zarnAcknowledgeMode mode : {ZARN_CLIENT_ACKNOWLEDGE, ZARN_NO_ACKNOWLEDGE}) {
        SCOPED_TRACE(mode);
        zarnSession s = newSession(mode);
        zarnMsgConsumer c = newConsumer(s, "sess.ack");
        ASSERT_ZARN_OK(zarnConnection_Start(conn_));
        zarnMsg last = nullptr;
        for (zarn_long seq = 1; seq <= 3; ++seq) {
            postTo(s, c, seq);
            if (last != nullptr) zarnMsg_Destroy(last);
            ASSERT_ZARN_OK(zarnMsgConsumer_ReceiveNoWait(c, &last));
        }
        EXPECT_ZARN_OK(zarnMsg_Acknowledge(last));
        zarnMsg_Destroy(last);
        EXPECT_ZARN_OK(zarnSession_Close(s));  // a request with a reply: everything before it has arrived
    }
    auto confirms = server_.received(9);
    ASSERT_EQ(confirms.size(), 1u);
    const zarn_long consid = 500;
    EXPECT_EQ(field(confirms[0], "sessid")->integer, 100);
    ASSERT_NE(field(confirms[0], "seqs"), nullptr);
    EXPECT_EQ(field(confirms[0], "seqs")->text, varLongs({consid, 1, consid, 2, consid, 3}));
}

// Catches: topic or closed consumers written into the switch-over state, wrong field order, or
// queued messages kept across the switch.
TEST_F(SessionTest, SwitchOverWritesQueueConsumerStateAndClearsQueues) {
    zarnSession s = newSession();
    zarnQueue queue = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&queue, "sess.q"));
    zarnMsgConsumer onQueue = 0;
    ASSERT_ZARN_OK(zarnSession_CreateConsumer(s, &onQueue, queue, nullptr, ZARN_FALSE));
    zarnQueue_Destroy(queue);
    zarnMsgConsumer onTopic = newConsumer(s, "sess.t");
    auto listener = [](zarnMsgConsumer, zarnMsg msg, void*) { zarnMsg_Destroy(msg); };
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(onQueue, listener, nullptr));  // activated, receiving, id -1
    postTo(s, onTopic, 9);
    auto sref = ServerFixture::sessionOf(s);
    auto qref = ServerFixture::consumerOf(onQueue);
    auto tref = ServerFixture::consumerOf(onTopic);
    sref->deliveredMax = 42;
    ASSERT_EQ(qen::_zarnMsgQueue_Count(tref->msgQueue), 1u);
    qen::Stream* consids = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_create(&consids, 64));
    ASSERT_ZARN_OK(qen::_zarnSession_onFTSwitch(sref.get(), consids));
    zarn_ubyte* data = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_getBuffer(consids, &data));
    const std::string written(reinterpret_cast<const char*>(data),
                              static_cast<size_t>(qen::_zarnStream_getPosition(consids)));
    qen::_zarnStream_destroy(consids);
    EXPECT_EQ(written, varLongs({qref->consid}) + std::string("\x01\x01\xff\xff\xff\xff", 6));
    EXPECT_EQ(sref->maxSequence.load(), 42u);
    EXPECT_EQ(qen::_zarnMsgQueue_Count(tref->msgQueue), 0u);
}

// Catches: message factory results without the session or of the wrong kind.
TEST_F(SessionTest, FactoryMessagesHaveTheirKind) {
    zarnSession s = newSession();
    struct Row {
        const char* name;
        zarn_status (*create)(zarnSession, zarnMsg*);
        zarnMsgType type;
    };
    const Row rows[] = {{"Plain", zarnSession_CreateMessage, ZARN_MESSAGE},
                        {"Bytes", zarnSession_CreateBytesMessage, ZARN_BYTES_MESSAGE},
                        {"Map", zarnSession_CreateMapMessage, ZARN_MAP_MESSAGE},
                        {"Stream", zarnSession_CreateStreamMessage, ZARN_STREAM_MESSAGE},
                        {"Text", zarnSession_CreateTextMessage, ZARN_TEXT_MESSAGE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zarnMsg m = nullptr;
        ASSERT_ZARN_OK(row.create(s, &m));
        zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
        EXPECT_ZARN_OK(zarnMsg_GetBodyType(m, &type));
        EXPECT_EQ(type, row.type);
        zarnMsg_Destroy(m);
    }
    zarnMsg text = nullptr;
    ASSERT_ZARN_OK(zarnSession_CreateTextMessageEx(s, &text, "hello"));
    const char* body = nullptr;
    EXPECT_ZARN_OK(zarnTextMsg_GetText(text, &body));
    EXPECT_STREQ(body, "hello");
    zarnMsg_Destroy(text);
}

}  // namespace
