// The message record: defaults, life cycle and reference count, header accessors with their
// checks and texts, destinations carried by messages, and the no-session acknowledgement paths.
#include <string>

#include "dest.hpp"
#include "msg.hpp"
#include "msgtest_support.hpp"

namespace {

// Fixture holding a plain message in msg_. Tests that destroy msg_ themselves set it to nullptr,
// so TearDown does not destroy it a second time.
class MsgTest : public ErrorContextFixture {
protected:
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnMsg_Create(&msg_));
    }
    void TearDown() override {
        if (msg_ != nullptr) zarnMsg_Destroy(msg_);
        ErrorContextFixture::TearDown();
    }
    zarnMsg msg_ = nullptr;
};

// Each out value starts at something other than the expected default, so every check proves the
// getter wrote. The defaults read here are priority 4, ZARN_PERSISTENT, destination 0,
// ZARN_MESSAGE, a null ID, linkType -1 and one reference.
TEST_F(MsgTest, NewMessageHasDefaults) {
    zarn_int priority = -1;
    ASSERT_ZARN_OK(zarnMsg_GetPriority(msg_, &priority));
    EXPECT_EQ(priority, 4);
    zarnDeliveryMode mode = ZARN_NON_PERSISTENT;
    ASSERT_ZARN_OK(zarnMsg_GetDeliveryMode(msg_, &mode));
    EXPECT_EQ(mode, ZARN_PERSISTENT);
    zarnDestination dest = 123;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(msg_, &dest));
    EXPECT_EQ(dest, 0u);
    zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
    ASSERT_ZARN_OK(zarnMsg_GetBodyType(msg_, &type));
    EXPECT_EQ(type, ZARN_MESSAGE);
    const char* id = "x";
    ASSERT_ZARN_OK(zarnMsg_GetMessageID(msg_, &id));
    EXPECT_EQ(id, nullptr);
    qen::Msg* m = qen::toMsg(msg_);
    EXPECT_EQ(m->linkType, -1);
    EXPECT_EQ(m->refs.load(), 1);
}

// cmid rises with creation order: the message made second has the larger number.
TEST_F(MsgTest, CreationNumbersRise) {
    zarnMsg other = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&other));
    EXPECT_GT(qen::toMsg(other)->cmid, qen::toMsg(msg_)->cmid);
    zarnMsg_Destroy(other);
}

// Kinds 1 to 6 map to the six body types in the table. A message made with kind 12 keeps the
// response ID 7 and priority 9 it was made with, but GetBodyType refuses it with ZARN_INVALID_MSG.
TEST_F(MsgTest, BodyTypeFollowsKind) {
    struct Row {
        zarn_int kind;
        zarnMsgType expected;
    };
    const Row rows[] = {{1, ZARN_BYTES_MESSAGE}, {2, ZARN_STREAM_MESSAGE}, {3, ZARN_TEXT_MESSAGE},
                        {4, ZARN_OBJECT_MESSAGE}, {5, ZARN_MAP_MESSAGE}, {6, ZARN_MESSAGE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        qen::Msg* m = nullptr;
        ASSERT_ZARN_OK(qen::_zarnMsg_createWithType(&m, row.kind));
        zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
        ASSERT_ZARN_OK(zarnMsg_GetBodyType(qen::toHandle(m), &type));
        EXPECT_EQ(type, row.expected);
        qen::_zarnMsg_destroy(m);
    }
    qen::Msg* control = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsg_createWithTypeRidPriority(&control, 12, 7, 9));
    zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
    EXPECT_EQ(zarnMsg_GetBodyType(qen::toHandle(control), &type), ZARN_INVALID_MSG);
    EXPECT_EQ(control->responseID, 7);
    EXPECT_EQ(control->JMSPriority, 9);
    qen::_zarnMsg_destroy(control);
}

// The retain raises the count to 2, so the first Destroy only drops it to 1. The record keeps its
// fingerprint and still accepts calls until the second Destroy.
TEST_F(MsgTest, RaisedCountFreesAtSecondDestroy) {
    qen::Msg* m = qen::toMsg(msg_);
    ASSERT_ZARN_OK(qen::_zarnMsg_retain(m));
    ASSERT_ZARN_OK(zarnMsg_Destroy(msg_));
    EXPECT_EQ(m->fingerprint, qen::kMsgFingerprint);
    EXPECT_EQ(m->refs.load(), 1);
    ASSERT_ZARN_OK(zarnMsg_SetPriority(msg_, 1));  // still usable
    ASSERT_ZARN_OK(zarnMsg_Destroy(msg_));
    msg_ = nullptr;  // freed: a third call would be the caller's fault
}

// A null handle is refused by getters, Destroy and setters alike, and the error chain names the
// refusing function. ByteSize returns a size rather than a status, so it answers 0.
TEST_F(MsgTest, NullMessageIsInvalid) {
    zarn_int priority = 0;
    EXPECT_EQ(zarnMsg_GetPriority(nullptr, &priority), ZARN_INVALID_MSG);
    EXPECT_EQ(chain(), "zarnMsg_GetPriority\n");
    EXPECT_EQ(zarnMsg_Destroy(nullptr), ZARN_INVALID_MSG);
    EXPECT_EQ(zarnMsg_SetStringProperty(nullptr, "a", "b"), ZARN_INVALID_MSG);
    EXPECT_EQ(zarnMsg_ByteSize(nullptr), 0);
}

// Worked trace: after 5, setting 0 then 9 succeeds; 10 and -1 are refused and the value stays 9.
// The else branch sets a bad value a second time and checks the error text that call leaves
// behind.
TEST_F(MsgTest, PriorityRange) {
    struct Row {
        zarn_int value;
        zarn_status expected;
    };
    const Row rows[] = {{0, ZARN_OK}, {9, ZARN_OK}, {10, ZARN_INVALID_ARG}, {-1, ZARN_INVALID_ARG}};
    ASSERT_ZARN_OK(zarnMsg_SetPriority(msg_, 5));
    zarn_int last = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(zarnMsg_SetPriority(msg_, row.value), row.expected);
        zarn_int now = -1;
        ASSERT_ZARN_OK(zarnMsg_GetPriority(msg_, &now));
        if (row.expected == ZARN_OK) {
            last = row.value;
        } else {
            EXPECT_EQ(zarnMsg_SetPriority(msg_, row.value), ZARN_INVALID_ARG);
            EXPECT_EQ(lastError(), "Priority out of range");
        }
        EXPECT_EQ(now, last);  // a failed set keeps the old value
    }
}

// 1, 22 and 2 are accepted; 0 and 3 are refused with a text. A refused set changes nothing, so the
// last accepted value, 2, reads back as ZARN_PERSISTENT.
TEST_F(MsgTest, DeliveryModeAcceptsOnlyKnownModes) {
    struct Row {
        int value;
        zarn_status expected;
    };
    const Row rows[] = {{1, ZARN_OK}, {22, ZARN_OK}, {2, ZARN_OK}, {0, ZARN_INVALID_ARG}, {3, ZARN_INVALID_ARG}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(zarnMsg_SetDeliveryMode(msg_, static_cast<zarnDeliveryMode>(row.value)), row.expected);
        if (row.expected != ZARN_OK) {
            EXPECT_EQ(lastError(), "Invalid delivery mode");
        }
    }
    zarnDeliveryMode mode = ZARN_RELIABLE;
    ASSERT_ZARN_OK(zarnMsg_GetDeliveryMode(msg_, &mode));
    EXPECT_EQ(mode, ZARN_PERSISTENT);
}

TEST_F(MsgTest, NullOutParameterIsRefusedWithText) {
    // All eight calls run before any check. The error text is checked only after the separate
    // GetCorrelationID call, so it is that call's text.
    const zarn_status results[] = {
        zarnMsg_GetPriority(msg_, nullptr),     zarnMsg_GetMessageID(msg_, nullptr),
        zarnMsg_GetTimestamp(msg_, nullptr),    zarnMsg_GetRedelivered(msg_, nullptr),
        zarnMsg_GetDestination(msg_, nullptr),  zarnMsg_GetDeliveryTime(msg_, nullptr),
        zarnMsg_GetExpiration(msg_, nullptr),   zarnMsg_GetEncoding(msg_, nullptr),
    };
    for (zarn_status s : results) EXPECT_EQ(s, ZARN_INVALID_ARG);
    EXPECT_EQ(zarnMsg_GetCorrelationID(msg_, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The 'value' parameter is a memory address location and cannot be NULL");
}

// Changing the caller's buffer after the set leaves the stored ID unchanged. Setting nullptr
// clears the ID back to a null read.
TEST_F(MsgTest, HeaderStringsAreCopied) {
    std::string text = "ID:1";
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg_, text.c_str()));
    ASSERT_ZARN_OK(zarnMsg_SetCorrelationID(msg_, "corr"));
    ASSERT_ZARN_OK(zarnMsg_SetType(msg_, "kind"));
    ASSERT_ZARN_OK(zarnMsg_SetEncoding(msg_, "UTF-8"));
    text[0] = 'X';
    const char* value = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetMessageID(msg_, &value));
    EXPECT_STREQ(value, "ID:1");
    ASSERT_ZARN_OK(zarnMsg_GetCorrelationID(msg_, &value));
    EXPECT_STREQ(value, "corr");
    ASSERT_ZARN_OK(zarnMsg_GetType(msg_, &value));
    EXPECT_STREQ(value, "kind");
    ASSERT_ZARN_OK(zarnMsg_GetEncoding(msg_, &value));
    EXPECT_STREQ(value, "UTF-8");
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg_, nullptr));
    ASSERT_ZARN_OK(zarnMsg_GetMessageID(msg_, &value));
    EXPECT_EQ(value, nullptr);
}

// Only ZARN_TRUE counts as redelivered. The other non-zero value, 2, is stored as ZARN_FALSE.
TEST_F(MsgTest, RedeliveredOnlyForOne) {
    ASSERT_ZARN_OK(zarnMsg_SetRedelivered(msg_, static_cast<zarn_bool>(2)));
    zarn_bool value = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMsg_GetRedelivered(msg_, &value));
    EXPECT_EQ(value, ZARN_FALSE);
    ASSERT_ZARN_OK(zarnMsg_SetRedelivered(msg_, ZARN_TRUE));
    ASSERT_ZARN_OK(zarnMsg_GetRedelivered(msg_, &value));
    EXPECT_EQ(value, ZARN_TRUE);
}

// Destroying the application's topic handle does not remove the message's destination. The message
// gives out the same handle on each get, and that handle dies with the message.
TEST_F(MsgTest, DestinationOutlivesApplicationHandle) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "prices.eu"));
    ASSERT_ZARN_OK(zarnMsg_SetDestination(msg_, topic));
    ASSERT_ZARN_OK(zarnTopic_Destroy(topic));
    zarnDestination dest = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(msg_, &dest));
    ASSERT_NE(dest, 0u);
    char name[32];
    ASSERT_ZARN_OK(zarnDestination_GetName(dest, name, sizeof name));
    EXPECT_STREQ(name, "prices.eu");
    zarnDestination again = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(msg_, &again));
    EXPECT_EQ(again, dest);
    // The message's own handle goes with the message.
    ASSERT_ZARN_OK(zarnMsg_Destroy(msg_));
    msg_ = nullptr;
    EXPECT_EQ(zarnDestination_GetName(dest, name, sizeof name), ZARN_INVALID_DESTINATION);
}

// An unknown handle is refused. A registered queue comes back as the very handle the application
// passed in. Setting 0 clears the reply-to without destroying the application's queue.
TEST_F(MsgTest, DestinationSettersCheckHandles) {
    EXPECT_EQ(zarnMsg_SetDestination(msg_, 999999), ZARN_INVALID_DESTINATION);
    zarnQueue queue = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&queue, "replies"));
    ASSERT_ZARN_OK(zarnMsg_SetReplyTo(msg_, queue));
    zarnDestination reply = 0;
    ASSERT_ZARN_OK(zarnMsg_GetReplyTo(msg_, &reply));
    EXPECT_EQ(reply, queue);  // a registered record hands out its own handle
    ASSERT_ZARN_OK(zarnMsg_SetReplyTo(msg_, 0));
    ASSERT_ZARN_OK(zarnMsg_GetReplyTo(msg_, &reply));
    EXPECT_EQ(reply, 0u);
    char name[16];
    ASSERT_ZARN_OK(zarnQueue_GetQueueName(queue, name, sizeof name));  // clearing kept the app's handle
    zarnQueue_Destroy(queue);
}

// After the application destroys the handle the message gave out, the next get must hand out a
// fresh, working handle for the same destination.
TEST_F(MsgTest, ApplicationDestroysHandleTheMessageGaveOut) {
    qen::Destination* d = nullptr;
    ASSERT_ZARN_OK(qen::_zarnDestination_create(&d, ZARN_QUEUE, const_cast<char*>("q.a"), ZARN_TRUE));
    ASSERT_ZARN_OK(qen::_zarnMsg_setDestination(qen::toMsg(msg_), d));
    qen::_zarnDestination_release(d);
    zarnDestination handle = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(msg_, &handle));
    ASSERT_ZARN_OK(zarnDestination_Destroy(handle));
    zarnDestination fresh = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(msg_, &fresh));
    char name[16];
    ASSERT_ZARN_OK(zarnDestination_GetName(fresh, name, sizeof name));
    EXPECT_STREQ(name, "q.a");
}

// With no session, Acknowledge succeeds and does nothing, while Recover is refused with
// ZARN_INVALID_MSG and a text.
TEST_F(MsgTest, AcknowledgeWithoutSessionDoesNothing) {
    EXPECT_ZARN_OK(zarnMsg_Acknowledge(msg_));
    EXPECT_EQ(zarnMsg_Acknowledge(nullptr), ZARN_INVALID_MSG);
    EXPECT_EQ(zarnMsg_Recover(msg_), ZARN_INVALID_MSG);
    EXPECT_EQ(lastError(), "Invalid message.");
}

struct FakeSession {
    zarn_int mode = 2;
    int confirms = 0;
    int recovers = 0;
    int uses = 0;
};

// Hook table: the first two entries add and remove a use, and the last two count confirms and
// recovers. Two entries are null, and the rest return fixed values or the session's mode.
const qen::MsgSessionHooks kHooks = {
    [](qen::Session* s) { ++reinterpret_cast<FakeSession*>(s)->uses; },
    [](qen::Session* s) { --reinterpret_cast<FakeSession*>(s)->uses; },
    nullptr,
    nullptr,
    [](qen::Session*) -> zarn_long { return 77; },
    [](qen::Session* s) { return reinterpret_cast<FakeSession*>(s)->mode; },
    [](qen::Session*) { return false; },
    [](qen::Session*) -> zarn_int { return 1; },
    [](qen::Session*) -> zarn_long { return 5; },
    [](qen::Session* s, qen::Msg*) -> zarn_status {
        ++reinterpret_cast<FakeSession*>(s)->confirms;
        return ZARN_OK;
    },
    [](qen::Session* s, qen::Msg*) -> zarn_status {
        ++reinterpret_cast<FakeSession*>(s)->recovers;
        return ZARN_OK;
    },
};

// The hooks are installed for the whole process and removed at the end. Attaching the session adds
// one use. No confirm happens without a sequence ID, or while mode is 1 or 3. Mode 2 confirms
// once. Recover goes through the session hook. Destroying the message gives the use back.
TEST_F(MsgTest, AcknowledgeGoesThroughSessionUnlessAutomatic) {
    qen::_zarnMsg_setSessionHooks(&kHooks);
    FakeSession session;
    qen::Msg* m = qen::toMsg(msg_);
    ASSERT_ZARN_OK(qen::_zarnMsg_setSession(m, reinterpret_cast<qen::Session*>(&session)));
    EXPECT_EQ(session.uses, 1);
    ASSERT_ZARN_OK(zarnMsg_Acknowledge(msg_));
    EXPECT_EQ(session.confirms, 0);  // no sequence number yet
    m->sequenceID = 9;
    for (zarn_int mode : {1, 3}) {
        session.mode = mode;
        ASSERT_ZARN_OK(zarnMsg_Acknowledge(msg_));
    }
    EXPECT_EQ(session.confirms, 0);
    session.mode = 2;
    ASSERT_ZARN_OK(zarnMsg_Acknowledge(msg_));
    EXPECT_EQ(session.confirms, 1);
    ASSERT_ZARN_OK(zarnMsg_Recover(msg_));
    EXPECT_EQ(session.recovers, 1);
    ASSERT_ZARN_OK(zarnMsg_Destroy(msg_));
    msg_ = nullptr;
    EXPECT_EQ(session.uses, 0);
    qen::_zarnMsg_setSessionHooks(nullptr);
}

}  // namespace
