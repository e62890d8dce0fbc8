// Destinations and temporary destinations through their public handles, and the record's
// reference count shared with messages.
#include <string>

#include "dest.hpp"
#include "msgtest_support.hpp"
#include "tmpdest.hpp"
#include "zarn.hpp"
#include "zarnid.hpp"

namespace {

// Only the error context is needed, so that lastError can compare failure texts.
class DestTest : public ErrorContextFixture {};

TEST_F(DestTest, TopicKeepsNameAndType) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "$sys.monitor.>"));
    char name[300];
    ASSERT_ZARN_OK(zarnDestination_GetName(topic, name, sizeof name));
    EXPECT_STREQ(name, "$sys.monitor.>");
    zarnDestinationType type = ZARN_UNKNOWN;
    ASSERT_ZARN_OK(zarnDestination_GetType(topic, &type));
    EXPECT_EQ(type, ZARN_TOPIC);
    EXPECT_ZARN_OK(zarnTopic_Destroy(topic));
}

// Names are cut to the buffer and zero-terminated: 5 bytes hold "$sys" plus the zero, and 1 byte
// holds only the zero. A zero size or a null buffer is refused with ZARN_INVALID_ARG.
TEST_F(DestTest, GetNameCutsToBufferAndTerminates) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "$sys.monitor.>"));
    char name[5] = {'x', 'x', 'x', 'x', 'x'};
    ASSERT_ZARN_OK(zarnTopic_GetTopicName(topic, name, 5));
    EXPECT_STREQ(name, "$sys");
    char one[1] = {'x'};
    ASSERT_ZARN_OK(zarnDestination_GetName(topic, one, 1));
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(zarnDestination_GetName(topic, name, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnDestination_GetName(topic, nullptr, 5), ZARN_INVALID_ARG);
    zarnTopic_Destroy(topic);
}

// One refused call to zarnDestination_Create: nullOut passes a null out-pointer, and type is cast
// to zarnDestinationType as given.
struct CreateRow {
    const char* name;
    bool nullOut;
    int type;
    const char* destName;
    zarn_status expected;
};

class DestCreateTest : public ErrorContextFixture, public ::testing::WithParamInterface<CreateRow> {};

// Each refusal leaves dest at 0 and records the status's own text as the last error. A null
// out-pointer gives ZARN_INVALID_DESTINATION, not ZARN_INVALID_ARG, as the NullOut row shows.
TEST_P(DestCreateTest, RefusesBadArguments) {
    const CreateRow& row = GetParam();
    zarnDestination dest = 0;
    const zarn_status s = zarnDestination_Create(row.nullOut ? nullptr : &dest,
                                                 static_cast<zarnDestinationType>(row.type), row.destName);
    EXPECT_EQ(s, row.expected);
    EXPECT_EQ(dest, 0u);
    EXPECT_EQ(lastError(), zarnStatus_GetText(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DestCreateTest,
    ::testing::Values(CreateRow{"EmptyName", false, ZARN_QUEUE, "", ZARN_INVALID_ARG},
                      CreateRow{"NullName", false, ZARN_TOPIC, nullptr, ZARN_INVALID_ARG},
                      CreateRow{"NullOut", true, ZARN_QUEUE, "q", ZARN_INVALID_DESTINATION},
                      CreateRow{"UnknownType", false, ZARN_UNKNOWN, "q", ZARN_INVALID_ARG},
                      CreateRow{"UndefinedType", false, ZARN_DEST_UNDEFINED, "q", ZARN_INVALID_ARG}),
    [](const ::testing::TestParamInfo<CreateRow>& info) { return std::string(info.param.name); });

// zarnQueue_Create gives the same statuses: ZARN_INVALID_ARG for an empty name and
// ZARN_INVALID_DESTINATION for a null out-pointer.
TEST_F(DestTest, QueueCreateChecksArguments) {
    zarnQueue q = 0;
    EXPECT_EQ(zarnQueue_Create(&q, ""), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnQueue_Create(nullptr, "q"), ZARN_INVALID_DESTINATION);
}

// After Destroy the handle value no longer resolves. Each later call with it, a second Destroy
// included, gives ZARN_INVALID_DESTINATION, and so does handle 0.
TEST_F(DestTest, DestroyedHandleNoLongerResolves) {
    zarnQueue q = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&q, "orders"));
    ASSERT_ZARN_OK(zarnQueue_Destroy(q));
    char name[10];
    EXPECT_EQ(zarnQueue_GetQueueName(q, name, sizeof name), ZARN_INVALID_DESTINATION);
    EXPECT_EQ(zarnDestination_Destroy(q), ZARN_INVALID_DESTINATION);
    zarnDestinationType type;
    EXPECT_EQ(zarnDestination_GetType(q, &type), ZARN_INVALID_DESTINATION);
    EXPECT_EQ(zarnDestination_GetType(0, nullptr), ZARN_INVALID_DESTINATION);
}

// The copy has its own handle, so it keeps the name and type after the original is destroyed;
// copying from the destroyed handle then fails.
TEST_F(DestTest, CopyIsIndependent) {
    zarnQueue q = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&q, "orders"));
    zarnDestination copy = 0;
    ASSERT_ZARN_OK(zarnDestination_Copy(q, &copy));
    EXPECT_NE(copy, q);
    ASSERT_ZARN_OK(zarnQueue_Destroy(q));
    char name[10];
    ASSERT_ZARN_OK(zarnDestination_GetName(copy, name, sizeof name));
    EXPECT_STREQ(name, "orders");
    zarnDestinationType type = ZARN_UNKNOWN;
    ASSERT_ZARN_OK(zarnDestination_GetType(copy, &type));
    EXPECT_EQ(type, ZARN_QUEUE);
    zarnDestination_Destroy(copy);
    EXPECT_EQ(zarnDestination_Copy(q, &copy), ZARN_INVALID_DESTINATION);
}

// A stand-in connection: a registered object of the connection kind.
struct FakeConnection {
    // The record that _zarnObjectId_Init fills in; the fixture passes the whole struct to
    // _zarnObjectId_Set as the object.
    qen::ObjectIdRec obj;
};

// Given to _zarnObjectId_Init as the free callback, so the object is deleted through it and not by
// the test directly.
void freeFakeConnection(void* p) { delete static_cast<FakeConnection*>(p); }

class TempDestTest : public ErrorContextFixture {
protected:
    // _zarn_Allocate runs first. The object is then set up with the connection kind and given a
    // handle, so that temporary destinations can find it through connHandle_.
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_EQ(qen::_zarn_Allocate(), ZARN_OK);
        conn_ = new FakeConnection();
        ASSERT_ZARN_OK(qen::_zarnObjectId_Init(&conn_->obj, qen::kConnectionKind, nullptr, freeFakeConnection));
        ASSERT_ZARN_OK(qen::_zarnObjectId_Set(conn_, &connHandle_));
    }
    // Looks the handle up as a connection and, when it is found, releases the object through
    // _zarnObjectId_ReleaseEx.
    void TearDown() override {
        void* obj = nullptr;
        if (qen::_zarnObjectId_GetEx(connHandle_, qen::kConnectionKind, &obj, ZARN_FALSE, 1) == ZARN_OK) {
            qen::_zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
        }
        ErrorContextFixture::TearDown();
    }
    FakeConnection* conn_ = nullptr;
    zarn_uint connHandle_ = 0;
};

// The temporary stores session 42 and the connection handle. Its own reference count starts at 0
// and is separate from the object uses that _zarnObjectId_GetRefs counts.
TEST_F(TempDestTest, CarriesSessionAndConnection) {
    zarnTemporaryQueue tq = 0;
    ASSERT_ZARN_OK(zarnTemporaryQueue_Create(&tq, connHandle_, 42, "$TMP$.q1"));
    zarn_long sess = 0;
    ASSERT_ZARN_OK(zarnTempDestination_getSessionID(tq, &sess));
    EXPECT_EQ(sess, 42);
    zarnConnection conn = 0;
    ASSERT_ZARN_OK(zarnTempDestination_getConnection(tq, &conn));
    EXPECT_EQ(conn, connHandle_);
    zarn_short refs = -1;
    ASSERT_ZARN_OK(zarnTempDestination_getRefCount(tq, &refs));
    EXPECT_EQ(refs, 0);
    // A null out-pointer is refused with ZARN_INVALID_ARG.
    EXPECT_EQ(zarnTempDestination_getRefCount(tq, nullptr), ZARN_INVALID_ARG);
    // The temporary holds a use of its connection until it goes.
    EXPECT_EQ(qen::_zarnObjectId_GetRefs(conn_), 2);
    ASSERT_ZARN_OK(zarnDestination_Destroy(tq));
    EXPECT_EQ(qen::_zarnObjectId_GetRefs(conn_), 1);
}

// A temporary cannot be copied: the call gives ZARN_NOT_PERMITTED with its own text, and the
// out-handle stays 0.
TEST_F(TempDestTest, CopyIsRefused) {
    zarnTemporaryQueue tq = 0;
    ASSERT_ZARN_OK(zarnTemporaryQueue_Create(&tq, connHandle_, 1, "$TMP$.q2"));
    zarnDestination copy = 0;
    EXPECT_EQ(zarnDestination_Copy(tq, &copy), ZARN_NOT_PERMITTED);
    EXPECT_EQ(lastError(), "A temporary destination is unique. It can not be copied.");
    EXPECT_EQ(copy, 0u);
    zarnDestination_Destroy(tq);
}

// 999999 is a handle the fixture never registered, so the connection lookup fails with
// ZARN_INVALID_ARG. A null out-pointer and an empty name give the same statuses as for ordinary
// destinations.
TEST_F(TempDestTest, UnknownConnectionIsInvalidArg) {
    zarnTemporaryTopic tt = 0;
    EXPECT_EQ(zarnTemporaryTopic_Create(&tt, 999999, 1, "$TMP$.t"), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnTemporaryTopic_Create(nullptr, connHandle_, 1, "$TMP$.t"), ZARN_INVALID_DESTINATION);
    EXPECT_EQ(zarnTemporaryTopic_Create(&tt, connHandle_, 1, ""), ZARN_INVALID_ARG);
}

// Builds the temporary from the connection object itself. Two adds and one subtract leave the
// count at 1, which is read through the public handle that _zarnObjectId_GetId gives.
TEST_F(TempDestTest, RefCountMovesUnderLock) {
    qen::Destination* d = nullptr;
    ASSERT_ZARN_OK(qen::_zarnTempDestination_create(&d, conn_, 7, ZARN_TOPIC, "$TMP$.t1"));
    ASSERT_ZARN_OK(qen::_zarnTempDestination_addRefCount(d));
    ASSERT_ZARN_OK(qen::_zarnTempDestination_addRefCount(d));
    ASSERT_ZARN_OK(qen::_zarnTempDestination_SubtractRefCount(d));
    zarn_short refs = 0;
    ASSERT_ZARN_OK(zarnTempDestination_getRefCount(qen::_zarnObjectId_GetId(d), &refs));
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(qen::_zarnTempDestination_addRefCount(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "Invalid arg.");
    zarnDestination_Destroy(qen::_zarnObjectId_GetId(d));
}

// The status fakeDestroy returns, which the test sets before each delete.
zarn_status gDeleteResult = ZARN_OK;
int gDeleteCalls = 0;
// Installed through _zarnTempDestination_setDestroyHook as the step that delete calls; it counts
// its calls and returns gDeleteResult.
zarn_status fakeDestroy(void*, qen::Destination*) {
    ++gDeleteCalls;
    return gDeleteResult;
}

// A failed delete returns the hook's status and keeps the handle. A successful one drops the
// handle, so after two hook calls a third delete finds no destination and records "Invalid
// Destination".
TEST_F(TempDestTest, DeleteAsksConnectionOnceAndDropsHandle) {
    qen::_zarnTempDestination_setDestroyHook(fakeDestroy);
    gDeleteCalls = 0;
    zarnTemporaryQueue tq = 0;
    ASSERT_ZARN_OK(zarnTemporaryQueue_Create(&tq, connHandle_, 1, "$TMP$.q3"));
    gDeleteResult = ZARN_SERVER_NOT_CONNECTED;
    EXPECT_EQ(zarnTempDestination_delete(tq), ZARN_SERVER_NOT_CONNECTED);
    char name[20];
    ASSERT_ZARN_OK(zarnTempDestination_GetName(tq, name, sizeof name));  // still there after a failure
    gDeleteResult = ZARN_OK;
    ASSERT_ZARN_OK(zarnTempDestination_delete(tq));
    EXPECT_EQ(gDeleteCalls, 2);
    EXPECT_EQ(zarnTempDestination_delete(tq), ZARN_INVALID_DESTINATION);
    EXPECT_EQ(lastError(), "Invalid Destination");
    // The hook is global, so it is cleared here for the tests that follow.
    qen::_zarnTempDestination_setDestroyHook(nullptr);
}

// zarnTempDestination_delete refuses the handle of an ordinary queue with
// ZARN_INVALID_DESTINATION.
TEST_F(DestTest, DeleteOfOrdinaryDestinationIsInvalid) {
    zarnQueue q = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&q, "q"));
    EXPECT_EQ(zarnTempDestination_delete(q), ZARN_INVALID_DESTINATION);
    zarnQueue_Destroy(q);
}

}  // namespace
