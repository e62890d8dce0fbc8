// Error replies read from real message records: status and text from "err" and "desc", the cause
// of a failed commit, and the caller's error context left as it was.
#include <string>

#include "msg.hpp"
#include "msgreply.hpp"
#include "protocol.hpp"
#include "zarn.hpp"
#include "zarn_test.hpp"

namespace {

using namespace qen;

// A reply record of a chosen kind, destroyed with the fixture.
class ReplyFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx_)); }
    void TearDown() override {
        if (reply_ != nullptr) _zarnMsg_destroy(reply_);
        EXPECT_ZARN_OK(zarnErrorContext_Close(ctx_));
    }
    void makeReply(zarn_int type) { ASSERT_ZARN_OK(_zarnMsg_createWithType(&reply_, type)); }

    Msg* reply_ = nullptr;
    zarnErrorContext ctx_ = 0;
};

using MsgReplyTest = ReplyFixture;

TEST_F(MsgReplyTest, ErrorCodeWithoutDescGivesTableText) {
    makeReply(typeCode(MsgType::kResponseErr));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(toHandle(reply_), "err", 27));
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    // With only "err" set and no "desc", the status comes from the code (27 gives
    // ZARN_NOT_PERMITTED) and the text is the fixed text for that status.
    EXPECT_ZARN_OK(_zarn_buildException(reply_, &text, &status));
    EXPECT_EQ(status, ZARN_NOT_PERMITTED);
    EXPECT_STREQ(text, "Not permitted.");
}

TEST_F(MsgReplyTest, DescriptionIsTheTextAndEmptyDescriptionFails) {
    makeReply(typeCode(MsgType::kResponseErr));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(toHandle(reply_), "err", 3));
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(toHandle(reply_), "desc", "Topic 'x' not found"));
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    // When "desc" is set it becomes the text, while the status is still taken from "err" (3 gives
    // ZARN_INVALID_DESTINATION).
    EXPECT_ZARN_OK(_zarn_buildException(toHandle(reply_), &text, &status));
    EXPECT_EQ(status, ZARN_INVALID_DESTINATION);
    EXPECT_STREQ(text, "Topic 'x' not found");

    // Overwriting "desc" with an empty string does not fall back to the table text for err 3: the
    // result is the generic ZARN_EXCEPTION with "Operation failed".
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(toHandle(reply_), "desc", ""));
    EXPECT_ZARN_OK(_zarn_buildException(reply_, &text, &status));
    EXPECT_EQ(status, ZARN_EXCEPTION);
    EXPECT_STREQ(text, "Operation failed");
}

TEST_F(MsgReplyTest, OkReplyIsAnInvalidResponse) {
    // 10 is the type of the shared OK reply, as OpeningMakesTheSharedOkReply checks; asking that
    // kind of reply for an exception gives the invalid-response text.
    makeReply(10);
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    EXPECT_ZARN_OK(_zarn_buildException(reply_, &text, &status));
    EXPECT_EQ(status, ZARN_EXCEPTION);
    EXPECT_STREQ(text, "Invalid server response.");
}

TEST_F(MsgReplyTest, UnreadableErrKeepsCallersRecordedFailure) {
    makeReply(typeCode(MsgType::kResponseErr));
    // A double in "err" cannot be read as the int code, so the reader falls back to the generic
    // failure below.
    ASSERT_ZARN_OK(zarnMsg_SetDoubleProperty(toHandle(reply_), "err", 27.5));
    // Records a failure as if it came from the send path, so the test can check that building the
    // exception neither replaces this text nor adds to its chain.
    _zarnLocalErrorString_Write("_zarnConnection_send", "%s", "request failed");
    const char* before = nullptr;
    ASSERT_ZARN_OK(zarnErrorContext_GetLastErrorString(0, &before));
    const std::string kept = before;
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    EXPECT_ZARN_OK(_zarn_buildException(reply_, &text, &status));
    EXPECT_EQ(status, ZARN_EXCEPTION);
    EXPECT_STREQ(text, "Operation failed");
    const char* after = nullptr;
    const char* chain = nullptr;
    ASSERT_ZARN_OK(zarnErrorContext_GetLastErrorString(0, &after));
    ASSERT_ZARN_OK(zarnErrorContext_GetLastErrorStackTrace(0, &chain));
    EXPECT_EQ(kept, after);
    // The chain holds only the one function written above; a frame added by the reply reader would
    // appear here.
    EXPECT_STREQ(chain, "_zarnConnection_send\n");
}

TEST_F(MsgReplyTest, CauseIsAppendedToTheText) {
    makeReply(typeCode(MsgType::kResponseErr));
    // The "cause" string property is joined to the text already in the caller's string with " : ".
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(toHandle(reply_), "cause", "store full"));
    std::string text = "Transaction failed";
    EXPECT_ZARN_OK(_zarnSession_addCauseToError(&text, reply_));
    EXPECT_EQ(text, "Transaction failed : store full");
}

TEST(MsgReplyNoConnectionTest, NullReplyMeansTheServerWentAway) {
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    // Cast so that the null has the record pointer type; with no reply at all the status is the
    // generic one and the text reports the terminated connection.
    EXPECT_ZARN_OK(_zarn_buildException(static_cast<Msg*>(nullptr), &text, &status));
    EXPECT_EQ(status, ZARN_EXCEPTION);
    EXPECT_STREQ(text, "Connection has been terminated by the server");
}

TEST(CodecSetUpTest, OpeningMakesTheSharedOkReply) {
    // Opening the library makes the OK reply it shares; its type is the 10 that
    // OkReplyIsAnInvalidResponse gives to its own reply.
    ASSERT_ZARN_OK(_zarn_Allocate());
    const auto* ok = static_cast<const Msg*>(_zarn_getZarnx().response_ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->type, 10);
}

}  // namespace
