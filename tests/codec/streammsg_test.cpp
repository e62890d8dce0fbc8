// Stream messages: element bytes, conversions on read, the read position, modes, compression and
// nested messages.
#include <cstring>
#include <string>

#include "bodyframes.hpp"

using namespace bodytest;

namespace {

// Each test starts with a fresh, empty stream message in write mode. TearDown destroys it only
// while msg_ is still set, so a test that destroys it itself must clear msg_ first.
class StreamMsgTest : public ErrorContextFixture {
protected:
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnStreamMsg_Create(&msg_));
    }
    void TearDown() override {
        if (msg_ != nullptr) zarnMsg_Destroy(msg_);
        ErrorContextFixture::TearDown();
    }
    zarnStreamMsg msg_ = nullptr;
};

// Writes an int and a string, then checks both the written bytes and the conversion on read: the
// int 5 comes back through ReadString as "5". The body length 9 is exactly the size of the content
// bytes, so the length counts no extra framing.
TEST_F(StreamMsgTest, IntAndStringHaveGoldenBodyAndConvertOnRead) {
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(msg_, 5));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteString(msg_, "x"));
    uint32_t length = 0;
    Bytes content;
    // bodySection finds the body section of the written frame and returns false when the frame has
    // none; NestedTextMessageIsRefused relies on that false result.
    ASSERT_TRUE(bodySection(frameOf(msg_), &length, &content));
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(content, (Bytes{0x05, 0x00, 0x00, 0x00, 0x05, 0x09, 0x02, 0x78, 0x00}));

    // received() hands back a second message read from msg_'s frame, ready for reading. MsgGuard
    // destroys it when the test ends.
    MsgGuard got(received(msg_));
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadString(got.msg, &text));
    EXPECT_STREQ(text, "5");
    // The first element was consumed: the next read is the string.
    ASSERT_ZARN_OK(zarnStreamMsg_ReadString(got.msg, &text));
    EXPECT_STREQ(text, "x");
    // Reading past the last element yields ZARN_MSG_EOF rather than a failure status.
    EXPECT_EQ(zarnStreamMsg_ReadString(got.msg, &text), ZARN_MSG_EOF);
}

// 70000 lies outside the short range, whose largest value is 32767, so ReadShort must fail. The
// element stays current after the failure, which is why the following ReadLong still sees 70000
// instead of EOF.
TEST_F(StreamMsgTest, FailedConversionDoesNotAdvance) {
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(msg_, 70000));
    // Reset switches the message to read mode at the first element. Without it the read would be
    // refused, as ModesRefuseTheOtherDirection shows.
    ASSERT_ZARN_OK(zarnStreamMsg_Reset(msg_));
    zarn_short s = 0;
    EXPECT_EQ(zarnStreamMsg_ReadShort(msg_, &s), ZARN_CONVERSION_FAILED);
    EXPECT_EQ(lastError(), "Invalid conversion, Name=''. Can not convert int to short value");
    zarn_long l = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadLong(msg_, &l));
    EXPECT_EQ(l, 70000);
}

// Writes one element of every kind, then reads them back in the same order from a received copy.
// The last three elements are read as generic fields, so their types are checked through
// field.type.
TEST_F(StreamMsgTest, EveryElementKindRoundTrips) {
    static const zarn_double doubles[2] = {1.5, -2.5};
    ASSERT_ZARN_OK(zarnStreamMsg_WriteBoolean(msg_, ZARN_TRUE));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteByte(msg_, 3));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteShort(msg_, -4));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteChar(msg_, 0x41));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteLong(msg_, 1LL << 40));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteFloat(msg_, 2.5f));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteDouble(msg_, 3.25));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteBytes(msg_, "\x01\x02", 2));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteDoubleArray(msg_, doubles, 2));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteString(msg_, nullptr));
    zarnMapMsg inner = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&inner));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(inner, "k", 9));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteMapMsg(msg_, inner));
    // The nested map is destroyed before the read side runs, yet its value 9 is still expected
    // below. The stream therefore must not depend on the inner handle once WriteMapMsg has
    // returned.
    ASSERT_ZARN_OK(zarnMsg_Destroy(inner));

    MsgGuard got(received(msg_));
    zarn_bool b = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadBoolean(got.msg, &b));
    EXPECT_EQ(b, ZARN_TRUE);
    zarn_byte by = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadByte(got.msg, &by));
    EXPECT_EQ(by, 3);
    zarn_short sh = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadShort(got.msg, &sh));
    EXPECT_EQ(sh, -4);
    zarn_wchar ch = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadChar(got.msg, &ch));
    EXPECT_EQ(ch, 0x41);
    zarn_long l = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadLong(got.msg, &l));
    EXPECT_EQ(l, 1LL << 40);
    zarn_float f = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadFloat(got.msg, &f));
    EXPECT_EQ(f, 2.5f);
    zarn_double d = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadDouble(got.msg, &d));
    EXPECT_EQ(d, 3.25);
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadBytes(got.msg, &bytes, &size));
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02", 2), 0);
    zarnMsgField field{};
    ASSERT_ZARN_OK(zarnStreamMsg_ReadField(got.msg, &field));
    EXPECT_EQ(field.type, ZARN_DOUBLE_ARRAY);
    ASSERT_EQ(field.count, 2);
    EXPECT_EQ(static_cast<const zarn_double*>(field.data.arrayValue)[1], -2.5);
    // The array field is freed before the same field struct is filled again by the next ReadField.
    EXPECT_ZARN_OK(zarnStreamMsg_FreeField(&field));
    ASSERT_ZARN_OK(zarnStreamMsg_ReadField(got.msg, &field));
    // A null string is stored as an element of its own and reads back as a field of type
    // ZARN_NULL, not as an empty string.
    EXPECT_EQ(field.type, ZARN_NULL);
    ASSERT_ZARN_OK(zarnStreamMsg_ReadField(got.msg, &field));
    ASSERT_EQ(field.type, ZARN_MAP_MSG);
    zarn_int k = 0;
    ASSERT_ZARN_OK(zarnMapMsg_GetInt(field.data.msgValue, "k", &k));
    EXPECT_EQ(k, 9);
    EXPECT_EQ(zarnStreamMsg_ReadField(got.msg, &field), ZARN_MSG_EOF);
}

// A written message refuses reads, and a reset message refuses writes. MakeWriteable keeps the
// elements already present: the int 1 written first is still read first after the second write.
TEST_F(StreamMsgTest, ModesRefuseTheOtherDirection) {
    zarn_int i = 0;
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(msg_, 1));
    EXPECT_EQ(zarnStreamMsg_ReadInt(msg_, &i), ZARN_MSG_NOT_READABLE);
    ASSERT_ZARN_OK(zarnStreamMsg_Reset(msg_));
    EXPECT_EQ(zarnStreamMsg_WriteInt(msg_, 2), ZARN_MSG_NOT_WRITEABLE);
    ASSERT_ZARN_OK(zarnStreamMsg_ReadInt(msg_, &i));
    EXPECT_EQ(zarnStreamMsg_ReadInt(msg_, &i), ZARN_MSG_EOF);
    // Writable again: the position goes to the end and writes append.
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(msg_));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(msg_, 2));
    ASSERT_ZARN_OK(zarnStreamMsg_Reset(msg_));
    ASSERT_ZARN_OK(zarnStreamMsg_ReadInt(msg_, &i));
    EXPECT_EQ(i, 1);
    ASSERT_ZARN_OK(zarnStreamMsg_ReadInt(msg_, &i));
    EXPECT_EQ(i, 2);
}

// Four hundred copies of one string give a body large enough to compress. The compressed bytes are
// wrapped in a frame of kind 2, the stream kind as in BodyMalformedTest's touch, and every element
// must come back, followed by EOF.
TEST_F(StreamMsgTest, CompressedBodyReadsBack) {
    for (int i = 0; i < 400; ++i) ASSERT_ZARN_OK(zarnStreamMsg_WriteString(msg_, "repeated"));
    bool compressed = false;
    // writtenBody is asked to compress and reports whether it did. The test requires that it did;
    // otherwise the reads below would not exercise decompression.
    const Bytes content = writtenBody(msg_, true, &compressed);
    ASSERT_TRUE(compressed);
    MsgGuard got(fromFrame(frameWithBody(2, content, static_cast<uint32_t>(content.size()), true, true)));
    const char* text = nullptr;
    for (int i = 0; i < 400; ++i) {
        ASSERT_ZARN_OK(zarnStreamMsg_ReadString(got.msg, &text));
        ASSERT_STREQ(text, "repeated");
    }
    EXPECT_EQ(zarnStreamMsg_ReadString(got.msg, &text), ZARN_MSG_EOF);
}

// Three invalid writes are each refused. Afterwards the frame has no body section at all, so none
// of the refused writes left a partial element behind.
TEST_F(StreamMsgTest, NestedTextMessageIsRefused) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    MsgGuard guard(text);
    EXPECT_EQ(zarnStreamMsg_WriteMapMsg(msg_, text), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The nested message is not a zarnMapMsg");
    // A stream message may not be nested into itself.
    EXPECT_EQ(zarnStreamMsg_WriteStreamMsg(msg_, msg_), ZARN_INVALID_ARG);
    static const zarn_int ints[1] = {1};
    EXPECT_EQ(zarnStreamMsg_WriteIntArray(msg_, ints, -1), ZARN_INVALID_ARG);
    uint32_t length = 0;
    Bytes content;
    EXPECT_FALSE(bodySection(frameOf(msg_), &length, &content));
}

TEST_F(StreamMsgTest, DeepNestingIsRefusedNotRecursedInto) {
    // 200 nested stream messages, each holding the next: type 18, 4-byte length, body.
    Bytes content;
    // The nesting is built from the inside out. The first pass wraps an empty body, giving length
    // 0, and each later pass puts a type byte and a length in front of everything built so far.
    for (int depth = 0; depth < 200; ++depth) {
        Bytes outer = {18};
        putInt(outer, static_cast<uint32_t>(content.size()));
        outer.insert(outer.end(), content.begin(), content.end());
        content = outer;
    }
    MsgGuard got(fromFrame(frameWithBody(2, content)));
    zarnMsgField field{};
    // The reader refuses this depth with the corrupted-body error instead of descending through
    // all 200 levels.
    EXPECT_EQ(zarnStreamMsg_ReadField(got.msg, &field), ZARN_EXCEPTION);
    EXPECT_EQ(lastError(), "Corrupted zarnStreamMsg body");
}

}  // namespace
