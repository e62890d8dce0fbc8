// Bytes messages: the body bytes, the read and write modes, reads past the end, compression and
// making a received body writable again.
#include <cstring>
#include <string>

#include "bodyframes.hpp"

using namespace bodytest;

namespace {

// Each test starts from a new bytes message, which can only be written until Reset. TearDown
// destroys it before the base fixture closes the error context.
class BytesMsgTest : public ErrorContextFixture {
protected:
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnBytesMsg_Create(&msg_));
    }
    void TearDown() override {
        if (msg_ != nullptr) zarnMsg_Destroy(msg_);
        ErrorContextFixture::TearDown();
    }
    zarnBytesMsg msg_ = nullptr;
};

// Two writes give a six-byte body, yet the frame's body length field says 7. It counts one leading
// byte (0x06) before the big-endian int 1 and short 2, while GetBodyLength reports only the six
// data bytes.
TEST_F(BytesMsgTest, IntThenShortHasGoldenBodyAndReadsBack) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(msg_, 1));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteShort(msg_, 2));
    uint32_t length = 0;
    Bytes content;
    ASSERT_TRUE(bodySection(frameOf(msg_), &length, &content));
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(content, (Bytes{0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));

    MsgGuard got(received(msg_));
    for (zarnBytesMsg m : {msg_, got.msg}) {
        // The sender's own message must be Reset to switch from writing to reading; the received
        // copy can already be read, so it is read as is.
        if (m == msg_) ASSERT_ZARN_OK(zarnBytesMsg_Reset(m));
        zarn_int i = 0;
        zarn_short s = 0;
        zarn_byte b = 0;
        EXPECT_ZARN_OK(zarnBytesMsg_ReadInt(m, &i));
        EXPECT_EQ(i, 1);
        EXPECT_ZARN_OK(zarnBytesMsg_ReadShort(m, &s));
        EXPECT_EQ(s, 2);
        // No byte is left after the six, so even a one-byte read gives ZARN_MSG_EOF.
        EXPECT_EQ(zarnBytesMsg_ReadByte(m, &b), ZARN_MSG_EOF);
        zarn_int len = 0;
        EXPECT_ZARN_OK(zarnBytesMsg_GetBodyLength(m, &len));
        EXPECT_EQ(len, 6);
    }
}

// The reads use the unsigned variants to show that the bytes come back as written: byte -3 returns
// as 253 (256 - 3), and char 0xFFFE as unsigned short 0xFFFE.
TEST_F(BytesMsgTest, EveryPrimitiveRoundTrips) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteBoolean(msg_, ZARN_TRUE));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteByte(msg_, -3));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteChar(msg_, 0xFFFE));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteLong(msg_, -9000000000LL));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteFloat(msg_, 0.5f));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteDouble(msg_, 1e300));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteUTF(msg_, "utf"));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteBytes(msg_, "\xAA\xBB", 2));
    MsgGuard got(received(msg_));
    zarn_bool bo = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadBoolean(got.msg, &bo));
    EXPECT_EQ(bo, ZARN_TRUE);
    zarn_ubyte ub = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadUnsignedByte(got.msg, &ub));
    EXPECT_EQ(ub, 253);
    zarn_ushort us = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadUnsignedShort(got.msg, &us));
    EXPECT_EQ(us, 0xFFFE);
    zarn_long l = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadLong(got.msg, &l));
    EXPECT_EQ(l, -9000000000LL);
    zarn_float f = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadFloat(got.msg, &f));
    EXPECT_EQ(f, 0.5f);
    zarn_double d = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadDouble(got.msg, &d));
    EXPECT_EQ(d, 1e300);
    const char* utf = nullptr;
    zarn_int utfLen = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadUTF(got.msg, &utf, &utfLen));
    EXPECT_EQ(std::string(utf, static_cast<size_t>(utfLen)), "utf");
    const void* raw = nullptr;
    zarn_int got2 = 0;
    // Asks for up to 10 bytes, but only the 2 that are left come back.
    ASSERT_ZARN_OK(zarnBytesMsg_ReadBytes(got.msg, &raw, 10, &got2));
    ASSERT_EQ(got2, 2);
    EXPECT_EQ(std::memcmp(raw, "\xAA\xBB", 2), 0);
}

// A length of 0 is refused with ZARN_INVALID_ARG and its own text. A request larger than the rest
// gives the rest, 4 of 10. A read at the end is not an error: it gives n = -1 and a null pointer.
TEST_F(BytesMsgTest, ReadBytesGivesWhatIsLeftThenMinusOne) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(msg_, 0x01020304));
    ASSERT_ZARN_OK(zarnBytesMsg_Reset(msg_));
    const void* raw = nullptr;
    zarn_int n = 0;
    EXPECT_EQ(zarnBytesMsg_ReadBytes(msg_, &raw, 0, &n), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The requested length must be a positive value");
    ASSERT_ZARN_OK(zarnBytesMsg_ReadBytes(msg_, &raw, 10, &n));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(raw, "\x01\x02\x03\x04", 4), 0);
    ASSERT_ZARN_OK(zarnBytesMsg_ReadBytes(msg_, &raw, 10, &n));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(raw, nullptr);
}

// A new message is write-only: reads and GetBodyLength give ZARN_MSG_NOT_READABLE until Reset,
// after which writes give ZARN_MSG_NOT_WRITEABLE.
TEST_F(BytesMsgTest, ModesRefuseTheOtherDirection) {
    zarn_int i = 0;
    EXPECT_EQ(zarnBytesMsg_ReadInt(msg_, &i), ZARN_MSG_NOT_READABLE);
    EXPECT_EQ(zarnBytesMsg_GetBodyLength(msg_, &i), ZARN_MSG_NOT_READABLE);
    // The out-pointer is checked before the mode.
    EXPECT_EQ(zarnBytesMsg_ReadInt(msg_, nullptr), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(msg_, 5));
    ASSERT_ZARN_OK(zarnBytesMsg_Reset(msg_));
    EXPECT_EQ(zarnBytesMsg_WriteInt(msg_, 6), ZARN_MSG_NOT_WRITEABLE);
    ASSERT_ZARN_OK(zarnBytesMsg_ReadInt(msg_, &i));
    EXPECT_EQ(i, 5);
    // Reset of a read-only body rewinds it.
    ASSERT_ZARN_OK(zarnBytesMsg_Reset(msg_));
    ASSERT_ZARN_OK(zarnBytesMsg_ReadInt(msg_, &i));
    EXPECT_EQ(i, 5);
}

// Failed reads leave the position where it was. A four-byte int and a text read both fail on the
// two-byte body, yet a short still reads from the start.
TEST_F(BytesMsgTest, ShortReadLeavesPositionForSmallerRead) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteShort(msg_, 0x0102));
    ASSERT_ZARN_OK(zarnBytesMsg_Reset(msg_));
    zarn_int i = 0;
    EXPECT_EQ(zarnBytesMsg_ReadInt(msg_, &i), ZARN_MSG_EOF);
    const char* utf = nullptr;
    zarn_int len = 0;
    // 0x0102 announces 258 bytes of text that are not there.
    EXPECT_EQ(zarnBytesMsg_ReadUTF(msg_, &utf, &len), ZARN_MSG_EOF);
    zarn_short s = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadShort(msg_, &s));
    EXPECT_EQ(s, 0x0102);
}

// 3000 copies of one letter compress well, so writtenBody returns a compressed block. It is
// wrapped in a hand-built frame whose header carries the compression marker, and the received
// message reports and returns the 3000 original bytes.
TEST_F(BytesMsgTest, CompressedBodyReadsBack) {
    const std::string big(3000, 'q');
    ASSERT_ZARN_OK(zarnBytesMsg_WriteBytes(msg_, big.data(), static_cast<zarn_int>(big.size())));
    bool compressed = false;
    const Bytes content = writtenBody(msg_, true, &compressed);
    ASSERT_TRUE(compressed);
    MsgGuard got(fromFrame(frameWithBody(1, content, static_cast<uint32_t>(content.size()), true, true)));
    zarn_int len = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_GetBodyLength(got.msg, &len));
    EXPECT_EQ(len, 3000);
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_GetBytes(got.msg, &bytes, &size));
    ASSERT_EQ(size, 3000u);
    EXPECT_EQ(std::memcmp(bytes, big.data(), size), 0);
}

// MakeWriteable keeps the received content, and new writes follow it: int 7, then int 8, both read
// back after Reset.
TEST_F(BytesMsgTest, MadeWriteableAppendsAfterReceivedBytes) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(msg_, 7));
    MsgGuard got(received(msg_));
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(got.msg));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(got.msg, 8));
    ASSERT_ZARN_OK(zarnBytesMsg_Reset(got.msg));
    zarn_int a = 0;
    zarn_int b = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_ReadInt(got.msg, &a));
    ASSERT_ZARN_OK(zarnBytesMsg_ReadInt(got.msg, &b));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
}

// SetBytes replaces the earlier int instead of appending to it. After ClearBody, GetBytes gives
// size 0, and the written frame has no body section at all rather than an empty one.
TEST_F(BytesMsgTest, SetBytesReplacesBodyAndClearBodyEmptiesIt) {
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(msg_, 7));
    ASSERT_ZARN_OK(zarnBytesMsg_SetBytes(msg_, "\x01\x02\x03", 3));
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnBytesMsg_GetBytes(msg_, &bytes, &size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03", 3), 0);
    ASSERT_ZARN_OK(zarnMsg_ClearBody(msg_));
    ASSERT_ZARN_OK(zarnBytesMsg_GetBytes(msg_, &bytes, &size));
    EXPECT_EQ(size, 0u);
    uint32_t length = 0;
    Bytes content;
    EXPECT_FALSE(bodySection(frameOf(msg_), &length, &content));
}

}  // namespace
