// Tests of the selector writer: big-endian primitives, var-longs and null-able texts byte for
// byte, growth past the initial buffer, positions and the copy of the written bytes.
#include <cstring>
#include <string>
#include <vector>

#include "mem.hpp"
#include "protocol.hpp"
#include "stream.hpp"
#include "zarn_test.hpp"

namespace {

using Bytes = std::vector<zarn_ubyte>;

// Renders n bytes as upper-case hex pairs separated by single spaces, high nibble first; for
// example, 0x1F gives "1F" (0x1F >> 4 = 1, 0x1F & 15 = 15).
std::string hex(const zarn_ubyte* b, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (!out.empty()) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

class ZarnxStreamTest : public ::testing::Test {
protected:
    // Each test gets a fresh stream, so positions and contents never carry over between tests.
    void SetUp() override { ASSERT_ZARN_OK(qen::ZarnxStream_create(&s_)); }
    void TearDown() override { qen::ZarnxStream_destroy(s_); }

    // Shows only the bytes from the start of the buffer up to the current position, not the whole
    // buffer.
    std::string bytes() const {
        return hex(qen::ZarnxStream_getData(s_), static_cast<size_t>(qen::ZarnxStream_getPosition(s_)));
    }

    qen::ZarnxStream* s_ = nullptr;
};

TEST_F(ZarnxStreamTest, WritesEachValueBigEndian) {
    // A table row holds the name shown in failure traces, a writer that makes exactly one write
    // call, and the hex the stream must then hold.
    struct Row {
        const char* name;
        zarn_status (*write)(qen::ZarnxStream*);
        const char* bytes;
    };
    const Row rows[] = {
        {"Byte", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeByte(s, -1); }, "FF"},
        {"Short", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeShort(s, 0x1234); }, "12 34"},
        {"Int", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeInt(s, 2); }, "00 00 00 02"},
        {"Long", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeLong(s, -2); },
         "FF FF FF FF FF FF FF FE"},
        {"Double", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeDouble(s, 1.0); },
         "3F F0 00 00 00 00 00 00"},
        {"VarLong", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeVarLong(s, 16384); },
         "C0 00 40 00"},
        {"String", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeString(s, "abc", 2); },
         "03 61 62 00"},
        {"NullString", [](qen::ZarnxStream* s) { return qen::ZarnxStream_writeString(s, nullptr, 0); },
         "F0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rewinding to zero before each row means bytes() shows only that row's output, because it
        // reads from the start of the buffer to the position.
        ASSERT_ZARN_OK(qen::ZarnxStream_setPosition(s_, 0));
        ASSERT_ZARN_OK(row.write(s_));
        EXPECT_EQ(bytes(), row.bytes);
    }
}

// Enough writes to pass the 256-byte start several times; everything written stays intact.
TEST_F(ZarnxStreamTest, GrowsBeforeWritingPastTheEnd) {
    // 1000 ints take 4000 bytes, many times the 256-byte start, so the buffer has to grow
    // repeatedly before the large text is written.
    for (zarn_int i = 0; i < 1000; ++i) {
        ASSERT_ZARN_OK(qen::ZarnxStream_writeInt(s_, i));
    }
    const std::string text(300000, 't');
    ASSERT_ZARN_OK(qen::ZarnxStream_writeString(s_, text.c_str(), static_cast<zarn_int>(text.size())));
    ASSERT_ZARN_OK(qen::ZarnxStream_writeLong(s_, 7));
    const zarn_ubyte* data = qen::ZarnxStream_getData(s_);
    for (zarn_int i = 0; i < 1000; ++i) {
        const zarn_ubyte* p = data + 4 * i;
        // Reading every int back after all the growth checks that earlier bytes survived each
        // reallocation and were written big-endian.
        ASSERT_EQ(static_cast<zarn_int>(qen::readBE32(p)), i);
    }
    // var-long 300001 takes 4 bytes, then the text and its zero.
    EXPECT_EQ(qen::ZarnxStream_getPosition(s_), 4000 + 4 + 300000 + 1 + 8);
    EXPECT_EQ(data[4000 + 4 + 300000], 0);
    EXPECT_EQ(hex(data + 4000 + 4 + 300001, 8), "00 00 00 00 00 00 00 07");
}

TEST_F(ZarnxStreamTest, PositionPatchAndCopy) {
    // The first int is a placeholder. Once the body is written, it is patched with the body
    // length: end 6 minus the 4-byte header gives 2.
    ASSERT_ZARN_OK(qen::ZarnxStream_writeInt(s_, 0));
    ASSERT_ZARN_OK(qen::ZarnxStream_writeByte(s_, 1));
    ASSERT_ZARN_OK(qen::ZarnxStream_writeByte(s_, 0x1F));
    const zarn_int end = qen::ZarnxStream_getPosition(s_);
    ASSERT_ZARN_OK(qen::ZarnxStream_setPosition(s_, 0));
    ASSERT_ZARN_OK(qen::ZarnxStream_writeInt(s_, end - 4));
    ASSERT_ZARN_OK(qen::ZarnxStream_setPosition(s_, end));
    zarn_ubyte* copy = qen::ZarnxStream_getCopyData(s_);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(hex(copy, 6), "00 00 00 02 01 1F");
    // The copy is a separate allocation that the caller frees; the stream still owns its own
    // buffer.
    qen::memFree(copy);

    // Both out-of-range positions, negative and past the 256-byte start, are refused and leave the
    // position at end.
    EXPECT_EQ(qen::ZarnxStream_setPosition(s_, -1), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::ZarnxStream_setPosition(s_, 257), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::ZarnxStream_getPosition(s_), end);
}

TEST_F(ZarnxStreamTest, NullArgumentsAreRefused) {
    EXPECT_EQ(qen::ZarnxStream_create(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::ZarnxStream_writeInt(nullptr, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::ZarnxStream_writeString(nullptr, "a", 1), ZARN_INVALID_ARG);
    // Null streams give neutral values (0 or nullptr) rather than a status, and destroy accepts
    // null without failing.
    EXPECT_EQ(qen::ZarnxStream_getPosition(nullptr), 0);
    EXPECT_EQ(qen::ZarnxStream_getData(nullptr), nullptr);
    EXPECT_EQ(qen::ZarnxStream_getCopyData(nullptr), nullptr);
    qen::ZarnxStream_destroy(nullptr);
}

}  // namespace
