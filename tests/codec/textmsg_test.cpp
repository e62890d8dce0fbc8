// Single-value bodies (text and object messages), and the malformed-body table of the text,
// bytes, stream and object kinds.
#include <cstring>
#include <string>

#include "bodyframes.hpp"

using namespace bodytest;

namespace {

// The fixture supplies only the error context; each test creates and guards its own message.
class TextMsgTest : public ErrorContextFixture {};

// The count byte 0x03 is the text length 2 plus its terminating zero. The section length 4 covers
// the count, both letters and the zero.
TEST_F(TextMsgTest, HiHasGoldenBody) {
    zarnTextMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&msg));
    MsgGuard guard(msg);
    ASSERT_ZARN_OK(zarnTextMsg_SetText(msg, "hi"));
    uint32_t length = 0;
    Bytes content;
    ASSERT_TRUE(bodySection(frameOf(msg), &length, &content));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(content, (Bytes{0x03, 0x68, 0x69, 0x00}));
    MsgGuard got(received(msg));
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_GetText(got.msg, &text));
    EXPECT_STREQ(text, "hi");
}

// Setting a null text after a real one removes the body, so no body section is written. The
// receiving side then reports a null pointer. text starts as "x" so that an out-value the getter
// never touched would fail the null check.
TEST_F(TextMsgTest, NullTextSendsNoBody) {
    zarnTextMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&msg));
    MsgGuard guard(msg);
    ASSERT_ZARN_OK(zarnTextMsg_SetText(msg, "gone"));
    ASSERT_ZARN_OK(zarnTextMsg_SetText(msg, nullptr));
    uint32_t length = 0;
    Bytes content;
    EXPECT_FALSE(bodySection(frameOf(msg), &length, &content));
    MsgGuard got(received(msg));
    const char* text = "x";
    ASSERT_ZARN_OK(zarnTextMsg_GetText(got.msg, &text));
    EXPECT_EQ(text, nullptr);
}

// 500 repetitions of a 14-character phrase make 7000 characters, enough for the writer to
// compress. The bytes are rebuilt into a frame of kind 3, the text kind used by touch, and must
// read back whole.
TEST_F(TextMsgTest, CompressedTextReadsBack) {
    zarnTextMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&msg));
    MsgGuard guard(msg);
    std::string big;
    for (int i = 0; i < 500; ++i) big += "monitor event ";
    ASSERT_ZARN_OK(zarnTextMsg_SetText(msg, big.c_str()));
    bool compressed = false;
    const Bytes content = writtenBody(msg, true, &compressed);
    ASSERT_TRUE(compressed);
    MsgGuard got(fromFrame(frameWithBody(3, content, static_cast<uint32_t>(content.size()), true, true)));
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_GetText(got.msg, &text));
    EXPECT_EQ(text, big);
}

// A received text message refuses SetText and keeps its old text until MakeWriteable. After that
// call the new text replaces the old one.
TEST_F(TextMsgTest, ReceivedTextIsReadOnlyUntilCleared) {
    zarnTextMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&msg));
    MsgGuard guard(msg);
    ASSERT_ZARN_OK(zarnTextMsg_SetText(msg, "first"));
    MsgGuard got(received(msg));
    EXPECT_EQ(zarnTextMsg_SetText(got.msg, "second"), ZARN_MSG_NOT_WRITEABLE);
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_GetText(got.msg, &text));
    EXPECT_STREQ(text, "first");
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(got.msg));
    ASSERT_ZARN_OK(zarnTextMsg_SetText(got.msg, "second"));
    ASSERT_ZARN_OK(zarnTextMsg_GetText(got.msg, &text));
    EXPECT_STREQ(text, "second");
}

// Getters and setters called on a handle of another kind, or on a null handle, return
// ZARN_INVALID_MSG. The error text is checked once, for the map handle.
TEST_F(TextMsgTest, WrongKindIsIncorrectType) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    MsgGuard guard(map);
    const char* text = nullptr;
    EXPECT_EQ(zarnTextMsg_GetText(map, &text), ZARN_INVALID_MSG);
    EXPECT_EQ(lastError(), "Incorrect message type");
    EXPECT_EQ(zarnTextMsg_SetText(nullptr, "x"), ZARN_INVALID_MSG);
    void* bytes = nullptr;
    zarn_uint size = 0;
    EXPECT_EQ(zarnObjectMsg_GetObjectBytes(map, &bytes, &size), ZARN_INVALID_MSG);
}

class ObjectMsgTest : public ErrorContextFixture {};

// A size of zero counts as no object even when the pointer is not null, so the frame carries no
// body section.
TEST_F(ObjectMsgTest, EmptyObjectSendsNoBody) {
    zarnObjectMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnObjectMsg_Create(&msg));
    MsgGuard guard(msg);
    ASSERT_ZARN_OK(zarnObjectMsg_SetObjectBytes(msg, "abc", 0));
    uint32_t length = 0;
    Bytes content;
    EXPECT_FALSE(bodySection(frameOf(msg), &length, &content));
}

// The body is a count byte followed by the raw bytes. The received copy returns the same three
// bytes and refuses to be changed.
TEST_F(ObjectMsgTest, BytesFormRoundTrip) {
    zarnObjectMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnObjectMsg_Create(&msg));
    MsgGuard guard(msg);
    ASSERT_ZARN_OK(zarnObjectMsg_SetObjectBytes(msg, "\x01\x02\x03", 3));
    uint32_t length = 0;
    Bytes content;
    ASSERT_TRUE(bodySection(frameOf(msg), &length, &content));
    EXPECT_EQ(content, (Bytes{0x03, 0x01, 0x02, 0x03}));
    MsgGuard got(received(msg));
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnObjectMsg_GetObjectBytes(got.msg, &bytes, &size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03", 3), 0);
    EXPECT_EQ(zarnObjectMsg_SetObjectBytes(got.msg, "x", 1), ZARN_MSG_NOT_WRITEABLE);
}

TEST_F(ObjectMsgTest, CompressedObjectReadsBack) {
    zarnObjectMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnObjectMsg_Create(&msg));
    MsgGuard guard(msg);
    // 4000 copies of one byte compress well. Kind 4 is the object kind, which matches touch's
    // default branch.
    const std::string big(4000, '\x07');
    ASSERT_ZARN_OK(zarnObjectMsg_SetObjectBytes(msg, big.data(), static_cast<zarn_uint>(big.size())));
    bool compressed = false;
    const Bytes content = writtenBody(msg, true, &compressed);
    ASSERT_TRUE(compressed);
    MsgGuard got(fromFrame(frameWithBody(4, content, static_cast<uint32_t>(content.size()), true, true)));
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnObjectMsg_GetObjectBytes(got.msg, &bytes, &size));
    ASSERT_EQ(size, big.size());
    EXPECT_EQ(std::memcmp(bytes, big.data(), size), 0);
}

// Malformed bodies of the kinds that must end exactly at their section length.
struct MalformedRow {
    // Used as the test's display name, so it must be a valid identifier.
    const char* name;
    // The message kind: 1 bytes, 2 stream, 3 text, anything else object, matching touch's
    // dispatch.
    uint8_t kind;
    Bytes content;
    // The section length written into the frame. It may differ from content's size, which is how
    // several rows cut a value short or leave bytes over.
    uint32_t declared;
    // The exact text lastError() must hold after the failed access.
    const char* text;
};

// Each row builds a frame whose body of the given kind is malformed. The test then checks that the
// first access fails with that kind's own error text.
class BodyMalformedTest : public ErrorContextFixture,
                          public ::testing::WithParamInterface<MalformedRow> {
protected:
    // Any accessor that lifts the body of the row's kind.
    static zarn_status touch(zarnMsg msg, uint8_t kind) {
        // Kind 1 asks for the body length, kind 2 reads an int, kind 3 gets the text, and anything
        // else gets the object bytes. Each of these has to parse the body before it can answer.
        switch (kind) {
            case 1: {
                zarn_int len = 0;
                return zarnBytesMsg_GetBodyLength(msg, &len);
            }
            case 2: {
                zarn_int v = 0;
                return zarnStreamMsg_ReadInt(msg, &v);
            }
            case 3: {
                const char* t = nullptr;
                return zarnTextMsg_GetText(msg, &t);
            }
            default: {
                void* b = nullptr;
                zarn_uint n = 0;
                return zarnObjectMsg_GetObjectBytes(msg, &b, &n);
            }
        }
    }
};

TEST_P(BodyMalformedTest, FailsWithTheKindsText) {
    const MalformedRow& row = GetParam();
    // Creating the message is expected to succeed, because the body is not checked until it is
    // first accessed.
    MsgGuard msg(fromFrame(frameWithBody(row.kind, row.content, row.declared)));
    ASSERT_NE(msg.msg, nullptr);
    EXPECT_EQ(touch(msg.msg, row.kind), ZARN_EXCEPTION);
    EXPECT_EQ(lastError(), row.text);
    // A failed lift is retried, and fails the same way.
    EXPECT_EQ(touch(msg.msg, row.kind), ZARN_EXCEPTION);
}

// Each row breaks one rule of its kind: a count running past the declared length, bytes left over
// after the value, text without its zero, a negative count, a value past the end, or an unknown
// element type.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyMalformedTest,
    ::testing::Values(
        MalformedRow{"TextCountPastLength", 3, {0x03, 0x68, 0x69}, 3, "Corrupted zarnTextMsg body"},
        MalformedRow{"TextTrailingByte", 3, {0x03, 0x68, 0x69, 0x00, 0x00}, 5,
                     "Corrupted zarnTextMsg body"},
        MalformedRow{"TextWithoutZero", 3, {0x03, 0x68, 0x69, 0x6A}, 4, "Corrupted zarnTextMsg body"},
        MalformedRow{"BytesCountPastLength", 1, {0x06, 0x00, 0x00}, 3, "Corrupted zarnBytesMsg body"},
        MalformedRow{"BytesTrailingByte", 1, {0x01, 0x05, 0x09}, 3, "Corrupted zarnBytesMsg body"},
        MalformedRow{"BytesNegativeCount", 1, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                     9, "Corrupted zarnBytesMsg body"},
        MalformedRow{"StreamValuePastLength", 2, {0x05, 0x00, 0x00, 0x00}, 4,
                     "Corrupted zarnStreamMsg body"},
        MalformedRow{"StreamUnknownType", 2, {0x13}, 1, "Corrupted zarnStreamMsg body"},
        MalformedRow{"ObjectCountPastLength", 4, {0x05, 0x01}, 2, "Corrupted zarnObjectMsg body"},
        MalformedRow{"ObjectTrailingByte", 4, {0x01, 0x01, 0x01}, 3, "Corrupted zarnObjectMsg body"}),
    [](const ::testing::TestParamInfo<MalformedRow>& info) { return info.param.name; });

}  // namespace
