// What sessions and consumers carry across a fault-tolerant switch, with a connection over a
// two-server list of scripted servers (A, then B): the consumer state of queue consumers in the
// re-initialisation's "qcstate", the transacted sessions in "txok", and a consumer close that A
// never answered, sent again to B.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "qenstrm.hpp"
#include "sess_fixture.hpp"
#include "zarn/lib.h"

namespace {

using namespace sesstest;
using qen::MsgType;
using qen::typeCode;

// Type code of the connection's login request; the first one that B receives marks the
// re-initialisation after A is dropped.
constexpr int kLogin = typeCode(MsgType::kInitConnection);
constexpr int kDestroyConsumer = typeCode(MsgType::kDestroyConsumer);

// One entry of "qcstate".
struct ConsumerState {
    zarn_long consid = 0;
    bool activated = false;
    bool receiving = false;
    zarn_int receiveId = 0;
};

// Reads "qcstate" with the library's own stream reader; false on bytes that do not parse whole.
bool parseConsumerState(const std::string& bytes, std::vector<ConsumerState>* out) {
    // Each entry is read as a variable-length consid, two booleans and an int, until the parser's
    // position reaches the end of the bytes; an entry cut short fails the whole parse.
    qen::Stream* raw = nullptr;
    if (qen::_zarnStream_createParser(&raw, bytes.data(), static_cast<zarn_int>(bytes.size())) != ZARN_OK) return false;
    // Owning the parser here destroys it on each early return as well as on success.
    std::unique_ptr<qen::Stream, void (*)(qen::Stream*)> parser(raw, qen::_zarnStream_destroy);
    while (qen::_zarnStream_getPosition(raw) < static_cast<zarn_int>(bytes.size())) {
        ConsumerState entry;
        zarn_bool activated = ZARN_FALSE;
        zarn_bool receiving = ZARN_FALSE;
        if (qen::_zarnStream_readVarLong(raw, &entry.consid) != ZARN_OK ||
            qen::_zarnStream_readBoolean(raw, &activated) != ZARN_OK ||
            qen::_zarnStream_readBoolean(raw, &receiving) != ZARN_OK ||
            qen::_zarnStream_readInt(raw, &entry.receiveId) != ZARN_OK)
            return false;
        // Only an exact ZARN_TRUE counts as set; any other byte value reads as false.
        entry.activated = activated == ZARN_TRUE;
        entry.receiving = receiving == ZARN_TRUE;
        out->push_back(entry);
    }
    return true;
}

// A listener that only frees each message; setting it is what puts a consumer into the receiving
// state.
void ignoreMessage(zarnMsgConsumer, zarnMsg message, void*) { zarnMsg_Destroy(message); }

// Two scripted servers and one connection given both URLs; the connection logs in to A at creation
// and can switch to B, which later tests check through the logins and requests B records.
class SessFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        ASSERT_GT(a_.start(), 0) << a_.error();
        ASSERT_GT(b_.start(), 0) << b_.error();
        // A comes first in the list, so A takes the initial login and B is reached only after A
        // drops its clients.
        const std::string urls = "tcp://127.0.0.1:" + std::to_string(a_.port()) + ",tcp://127.0.0.1:" +
                                 std::to_string(b_.port());
        ASSERT_ZARN_OK(zarnConnection_Create(&conn_, urls.c_str(), nullptr, "admin", nullptr));
    }
    void TearDown() override {
        if (conn_ != 0) EXPECT_ZARN_OK(zarnConnection_Close(conn_));
        zarnErrorContext_Close(errors_);
    }

    // The queue or topic handle is destroyed right after the consumer is created, as the fixture's
    // newConsumer does with its topic.
    zarnMsgConsumer consumerOn(zarnSession session, bool queue, const char* name) {
        zarnMsgConsumer c = 0;
        if (queue) {
            zarnQueue q = 0;
            EXPECT_ZARN_OK(zarnQueue_Create(&q, name));
            EXPECT_ZARN_OK(zarnSession_CreateConsumer(session, &c, q, nullptr, ZARN_FALSE));
            zarnQueue_Destroy(q);
        } else {
            zarnTopic t = 0;
            EXPECT_ZARN_OK(zarnTopic_Create(&t, name));
            EXPECT_ZARN_OK(zarnSession_CreateConsumer(session, &c, t, nullptr, ZARN_FALSE));
            zarnTopic_Destroy(t);
        }
        return c;
    }

    // The re-initialisation B received once A dropped the connection.
    Request switchToB() {
        // Dropping A's clients forces the switch; an empty Request comes back if B saw no login
        // within the wait bound.
        a_.dropClients();
        EXPECT_TRUE(b_.waitFor(kLogin, 1));
        const std::vector<Request> logins = b_.received(kLogin);
        return logins.empty() ? Request{} : logins.front();
    }

    zarnErrorContext errors_ = 0;
    ScriptedServer a_;
    ScriptedServer b_;
    zarnConnection conn_ = 0;
};

TEST_F(SessFailoverTest, ResumptionCarriesTheQueueConsumersAndTheIdleTransactedSessions) {
    zarnSession plain = 0;
    zarnSession transacted = 0;
    ASSERT_ZARN_OK(zarnConnection_CreateSession(conn_, &plain, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE));
    ASSERT_ZARN_OK(zarnConnection_CreateSession(conn_, &transacted, ZARN_TRUE, ZARN_AUTO_ACKNOWLEDGE));
    zarnMsgConsumer listening = consumerOn(plain, true, "q.listening");
    zarnMsgConsumer idle = consumerOn(plain, true, "q.idle");
    // This consumer is left out of "qcstate", which is why exactly two entries are expected below.
    consumerOn(plain, false, "t.topic");  // topics are the server's to keep
    ASSERT_ZARN_OK(zarnMsgConsumer_SetMsgListener(listening, ignoreMessage, nullptr));

    const Request resume = switchToB();
    const Value* qcstate = field(resume, "qcstate");
    ASSERT_NE(qcstate, nullptr);
    std::vector<ConsumerState> states;
    ASSERT_TRUE(parseConsumerState(qcstate->text, &states));
    ASSERT_EQ(states.size(), 2u);
    const auto listeningRef = ServerFixture::consumerOf(listening);
    const auto idleRef = ServerFixture::consumerOf(idle);
    for (const ConsumerState& s : states) {
        // A consid that matches neither consumer falls through to idleRef and then fails the
        // ASSERT on the next line.
        const auto& ref = s.consid == listeningRef->consid ? listeningRef : idleRef;
        SCOPED_TRACE(s.consid);
        ASSERT_EQ(s.consid, ref->consid);
        EXPECT_EQ(s.activated, ref->activated);
        EXPECT_EQ(s.receiving, ref->receiving);
        EXPECT_EQ(s.receiveId, ref->receiveId);
    }
    // Guards against a vacuous match: the two entries must differ in the receiving flag, set only
    // on the consumer with a listener.
    EXPECT_TRUE(listeningRef->receiving);
    EXPECT_FALSE(idleRef->receiving);

    // "txok" must hold the transacted session's id as one variable-length value and nothing else;
    // the plain session is not listed.
    const Value* txok = field(resume, "txok");
    ASSERT_NE(txok, nullptr);
    qen::Stream* raw = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_createParser(&raw, txok->text.data(), static_cast<zarn_int>(txok->text.size())));
    zarn_long sessid = 0;
    EXPECT_ZARN_OK(qen::_zarnStream_readVarLong(raw, &sessid));
    EXPECT_EQ(sessid, ServerFixture::sessionOf(transacted)->sessid);
    // The position equal to the size proves no further session ids follow.
    EXPECT_EQ(qen::_zarnStream_getPosition(raw), static_cast<zarn_int>(txok->text.size()));
    qen::_zarnStream_destroy(raw);
}

TEST_F(SessFailoverTest, ConsumerCloseTheLostServerNeverAnsweredIsSentToTheBackup) {
    // A never answers the consumer destroy, so that close stays unanswered when A is dropped.
    a_.script(kDestroyConsumer, [](const Request&) { return Answer::none(); });
    zarnSession session = 0;
    ASSERT_ZARN_OK(zarnConnection_CreateSession(conn_, &session, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE));
    zarnMsgConsumer c = consumerOn(session, false, "t.closing");
    const zarn_long consid = ServerFixture::consumerOf(c)->consid;
    ASSERT_ZARN_OK(zarnMsgConsumer_Close(c));
    // Waiting until A has the request ensures the close was sent before the switch, so a destroy
    // that B receives is a resend.
    ASSERT_TRUE(a_.waitFor(kDestroyConsumer, 1));

    switchToB();
    ASSERT_TRUE(b_.waitFor(kDestroyConsumer, 1));
    const std::vector<Request> closes = b_.received(kDestroyConsumer);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(field(closes[0], "consid")->integer, consid);
    EXPECT_EQ(field(closes[0], "sessid")->integer, ServerFixture::sessionOf(session)->sessid);
    // Answered by B: nothing of it stays pending once a later reply has been handled.
    consumerOn(session, false, "t.after");
    const auto sref = ServerFixture::sessionOf(session);
    // The map is read under its own lock; it may never have been created or may have been emptied,
    // and both count as nothing pending.
    qen::MutexGuard g(&sref->closeConsumerMapLock);
    EXPECT_TRUE(!sref->closeConsumerMap || sref->closeConsumerMap->empty());
}

}  // namespace
