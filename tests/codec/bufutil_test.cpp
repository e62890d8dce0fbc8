// Byte-exact tests of the buffer-level encoders: var-longs, forced var-longs, typed longs and the
// null-able UTF-8 text form.
#include <cstdint>
#include <string>
#include <vector>

#include "bufutil.hpp"
#include "zarn_test.hpp"

namespace {

using Bytes = std::vector<zarn_ubyte>;

// Renders bytes as upper-case hex pairs joined by single spaces, so a golden-byte mismatch shows
// as a readable string diff; for example {0x1A, 0x81, 0x2C} becomes "1A 81 2C".
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (zarn_ubyte c : b) {
        if (!out.empty()) out += ' ';
        // High nibble first, then low nibble: 0x2C gives '2' (0x2C >> 4 = 2), then 'C' (0x2C & 15
        // = 12).
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One golden case: the value, its exact untagged encoding, and a name that the lambda at the end
// of the instantiation turns into the test's suffix.
struct VarLongRow {
    const char* name;
    zarn_long value;
    Bytes bytes;
};

class BufUtilVarLongTest : public ::testing::TestWithParam<VarLongRow> {};

// Checks both directions for each row. The encoder must write exactly the golden bytes, and
// _zarn_GetVarLongSize must predict their count. The decoder must then read them back to the value
// and move the cursor to the very end, so no byte is left over or read past.
TEST_P(BufUtilVarLongTest, EncodesGoldenBytesAndDecodesBack) {
    const VarLongRow& row = GetParam();
    // Sixteen bytes is more than the widest row, which has nine, so the encoder never runs short
    // here.
    zarn_ubyte buf[16] = {};
    zarn_ubyte* cursor = buf;
    ASSERT_ZARN_OK(qen::_zarnBuf_EncodeVarLong(&cursor, buf + sizeof buf, row.value, qen::kNoTag));
    EXPECT_EQ(hex(Bytes(buf, cursor)), hex(row.bytes));
    // Per the rows, the size goes through 1, 2, 4, 5, 6 and 9 bytes. 0..127 take one byte, and
    // 128..16383 take two: 128 is 0x80 0x80, the marker on top of the value's high byte, and 16383
    // is 0x3FFF, giving BF FF. -1 has the one-byte form 0xF0, while -2 and the int64 extremes take
    // nine.
    EXPECT_EQ(qen::_zarn_GetVarLongSize(row.value), static_cast<zarn_int>(row.bytes.size()));

    const zarn_ubyte* in = row.bytes.data();
    zarn_long back = 0;
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeVarLongEx(&in, row.bytes.data() + row.bytes.size(), &back,
                                                 qen::kNoTag));
    EXPECT_EQ(back, row.value);
    EXPECT_EQ(in, row.bytes.data() + row.bytes.size());
}

// Every shorter prefix is a truncated var-long: ZARN_EOF and the cursor stays put.
TEST_P(BufUtilVarLongTest, TruncatedInputFailsWithEof) {
    const VarLongRow& row = GetParam();
    for (size_t n = 0; n < row.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes prefix(row.bytes.begin(), row.bytes.begin() + static_cast<long>(n));
        const zarn_ubyte* in = prefix.data();
        // v is preset to 12345, so the check below shows that a failed decode leaves the output
        // untouched; n runs from 0, the empty input, to one short of the full encoding.
        zarn_long v = 12345;
        // Truncation here gives ZARN_EOF, whereas the typed-long decoder further down gives
        // ZARN_MSG_EOF for the same case.
        EXPECT_EQ(qen::_zarnBuf_DecodeVarLongEx(&in, prefix.data() + n, &v, qen::kNoTag), ZARN_EOF);
        EXPECT_EQ(in, prefix.data());
        EXPECT_EQ(v, 12345);
    }
}

// Golden vectors.
INSTANTIATE_TEST_SUITE_P(
    Golden, BufUtilVarLongTest,
    ::testing::Values(
        VarLongRow{"Zero", 0, {0x00}},
        VarLongRow{"Max1Byte", 127, {0x7F}},
        VarLongRow{"Min2Byte", 128, {0x80, 0x80}},
        VarLongRow{"Max2Byte", 16383, {0xBF, 0xFF}},
        VarLongRow{"Min4Byte", 16384, {0xC0, 0x00, 0x40, 0x00}},
        VarLongRow{"Max4Byte", (1LL << 29) - 1, {0xDF, 0xFF, 0xFF, 0xFF}},
        VarLongRow{"TwoPow29", 1LL << 29, {0xE4, 0x20, 0x00, 0x00, 0x00}},
        VarLongRow{"TwoPow32", 1LL << 32, {0xE5, 0x01, 0x00, 0x00, 0x00, 0x00}},
        VarLongRow{"MinusOne", -1, {0xF0}},
        VarLongRow{"MinusTwo", -2, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        VarLongRow{"Int64Max", INT64_MAX, {0xE8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        VarLongRow{"Int64Min", INT64_MIN, {0xE8, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<VarLongRow>& info) { return std::string(info.param.name); });

// First bytes 0xE9 and 0xEF lie just past 0xE8, the nine-byte marker of the golden rows. Sixteen
// zero bytes follow, so the rejection comes from the marker and not from a short buffer; it gives
// ZARN_EXCEPTION and the cursor does not move.
TEST(BufUtilTest, VarLongMarkerAboveEightBytesIsRejected) {
    for (zarn_ubyte first : {0xE9, 0xEF}) {
        SCOPED_TRACE(static_cast<int>(first));
        Bytes in(16, 0);
        in[0] = first;
        const zarn_ubyte* p = in.data();
        zarn_long v = 0;
        EXPECT_EQ(qen::_zarnBuf_DecodeVarLongEx(&p, in.data() + in.size(), &v, qen::kNoTag),
                  ZARN_EXCEPTION);
        EXPECT_EQ(p, in.data());
    }
}

// Each encoder checks the full width before writing: on failure the bytes and the cursor stay as
// they were. By the golden rows, 2^29 needs five bytes; 65536 with tag 0x3F needs a tag byte plus
// five; "abc" needs a length byte, three letters and a trailing zero. Each of these is more than
// the four available.
TEST(BufUtilTest, EncodeWithoutRoomLeavesBufferAndCursorAlone) {
    zarn_ubyte buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    zarn_ubyte* cursor = buf;
    EXPECT_EQ(qen::_zarnBuf_EncodeVarLong(&cursor, buf + 4, 1LL << 29, qen::kNoTag),
              ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cursor, buf);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(qen::_zarnBuf_EncodeTypedLong(&cursor, buf + 4, 65536, 0x3F), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cursor, buf);
    EXPECT_EQ(qen::_zarnBuf_EncodeUTF8Ex(&cursor, buf + 4, "abc", 3, qen::kNoTag),
              ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cursor, buf);
}

// A tag other than kNoTag is written as one byte ahead of the value. 300 is 0x12C, so after tag 26
// (0x1A) comes the two-byte form: 0x80 | 0x01, then 0x2C.
TEST(BufUtilTest, TagIsWrittenFirstAndCheckedOnReading) {
    zarn_ubyte buf[8] = {};
    zarn_ubyte* cursor = buf;
    ASSERT_ZARN_OK(qen::_zarnBuf_EncodeVarLong(&cursor, buf + 8, 300, 26));
    EXPECT_EQ(hex(Bytes(buf, cursor)), "1A 81 2C");

    const zarn_ubyte* in = buf;
    zarn_long v = 0;
    // A mismatched tag gives ZARN_INVALID_TYPE and leaves the cursor on the tag, which is why the
    // next decode from the same cursor succeeds.
    EXPECT_EQ(qen::_zarnBuf_DecodeVarLongEx(&in, cursor, &v, 27), ZARN_INVALID_TYPE);
    EXPECT_EQ(in, buf);
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeVarLongEx(&in, cursor, &v, 26));
    EXPECT_EQ(v, 300);

    cursor = buf;
    // The typed long puts its own type byte after the tag. 5 fits in one byte, so the result is 3F
    // (tag 63), 02 (the one-value-byte type), 05.
    ASSERT_ZARN_OK(qen::_zarnBuf_EncodeTypedLong(&cursor, buf + 8, 5, 63));
    EXPECT_EQ(hex(Bytes(buf, cursor)), "3F 02 05");
    in = buf;
    // The next decode reuses the same cursor, so this failure must not advance it.
    EXPECT_EQ(qen::_zarnBuf_DecodeTypedLong(&in, cursor, &v, 62), ZARN_INVALID_TYPE);
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeTypedLong(&in, cursor, &v, 63));
    EXPECT_EQ(v, 5);
}

// Same shape as VarLongRow, but for the typed-long form, whose first byte names the width.
struct TypedLongRow {
    const char* name;
    zarn_long value;
    Bytes bytes;
};

class BufUtilTypedLongTest : public ::testing::TestWithParam<TypedLongRow> {};

// Per the rows, type byte 0x02 carries one value byte, 0x04 two, 0x05 four and 0x06 eight. 255 and
// 65535 fill the short forms, so those hold no sign, and -1 takes all eight.
TEST_P(BufUtilTypedLongTest, EncodesGoldenBytesAndDecodesBack) {
    const TypedLongRow& row = GetParam();
    zarn_ubyte buf[16] = {};
    zarn_ubyte* cursor = buf;
    ASSERT_ZARN_OK(qen::_zarnBuf_EncodeTypedLong(&cursor, buf + sizeof buf, row.value, qen::kNoTag));
    EXPECT_EQ(hex(Bytes(buf, cursor)), hex(row.bytes));
    EXPECT_EQ(qen::_zarnBuf_GetTypedLongSize(row.value), static_cast<zarn_int>(row.bytes.size()));

    const zarn_ubyte* in = row.bytes.data();
    zarn_long back = 0;
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeTypedLong(&in, row.bytes.data() + row.bytes.size(), &back,
                                                 qen::kNoTag));
    EXPECT_EQ(back, row.value);

    // Every proper prefix, the empty one included, must fail with ZARN_MSG_EOF and keep the cursor
    // at the start.
    for (size_t n = 0; n < row.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes prefix(row.bytes.begin(), row.bytes.begin() + static_cast<long>(n));
        const zarn_ubyte* p = prefix.data();
        EXPECT_EQ(qen::_zarnBuf_DecodeTypedLong(&p, prefix.data() + n, &back, qen::kNoTag),
                  ZARN_MSG_EOF);
        EXPECT_EQ(p, prefix.data());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Golden, BufUtilTypedLongTest,
    ::testing::Values(
        TypedLongRow{"Five", 5, {0x02, 0x05}},
        TypedLongRow{"Max1Byte", 255, {0x02, 0xFF}},
        TypedLongRow{"ThreeHundred", 300, {0x04, 0x01, 0x2C}},
        TypedLongRow{"Max2Byte", 65535, {0x04, 0xFF, 0xFF}},
        TypedLongRow{"Min4Byte", 65536, {0x05, 0x00, 0x01, 0x00, 0x00}},
        TypedLongRow{"Max4Byte", 0xFFFFFFFFLL, {0x05, 0xFF, 0xFF, 0xFF, 0xFF}},
        TypedLongRow{"TwoPow32", 1LL << 32, {0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        TypedLongRow{"MinusOne", -1, {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<TypedLongRow>& info) { return std::string(info.param.name); });

// A type byte outside the four widths gives ZARN_INVALID_TYPE, and the cursor stays put even
// though eight value bytes follow.
TEST(BufUtilTest, TypedLongWithUnknownTypeByteIsInvalidType) {
    for (zarn_ubyte type : {0x00, 0x01, 0x03, 0x07, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(type));
        Bytes in{type, 0, 0, 0, 0, 0, 0, 0, 0};
        const zarn_ubyte* p = in.data();
        zarn_long v = 0;
        EXPECT_EQ(qen::_zarnBuf_DecodeTypedLong(&p, in.data() + in.size(), &v, qen::kNoTag),
                  ZARN_INVALID_TYPE);
        EXPECT_EQ(p, in.data());
    }
}

// minlen is the smallest width asked for; the result may be wider.
struct ForcedRow {
    const char* name;
    zarn_long value;
    zarn_int minlen;
    Bytes bytes;
};

class BufUtilForcedVarLongTest : public ::testing::TestWithParam<ForcedRow> {};

// A forced var-long keeps at least its minimum width and still decodes to its value, so a slot
// reserved in one width can be rewritten later.
TEST_P(BufUtilForcedVarLongTest, WritesAtLeastMinimumWidthAndDecodes) {
    const ForcedRow& row = GetParam();
    zarn_ubyte buf[16] = {};
    // Returns the number of bytes written. Per the rows, the width never falls below what the
    // value needs: minlen 3 gives the four-byte form, 200 at minlen 1 still takes two bytes, 2^30
    // at minlen 2 takes five, and -1 at minlen 2 takes nine.
    const zarn_int n = qen::_zarn_EncodeForcedVarLong(buf, row.value, row.minlen);
    EXPECT_EQ(hex(Bytes(buf, buf + n)), hex(row.bytes));
    const zarn_ubyte* p = buf;
    zarn_long back = 0;
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeVarLongEx(&p, buf + n, &back, qen::kNoTag));
    EXPECT_EQ(back, row.value);

    // Resetting keeps the width and reads back as zero.
    qen::_zarn_ResetVarLong(buf);
    p = buf;
    ASSERT_ZARN_OK(qen::_zarnBuf_DecodeVarLongEx(&p, buf + n, &back, qen::kNoTag));
    EXPECT_EQ(back, 0);
    EXPECT_EQ(p, buf + n);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, BufUtilForcedVarLongTest,
    ::testing::Values(
        ForcedRow{"ZeroWidth1", 0, 1, {0x00}},
        ForcedRow{"MinusOneWidth1", -1, 1, {0xF0}},
        ForcedRow{"FiveWidth2", 5, 2, {0x80, 0x05}},
        ForcedRow{"FiveWidth3", 5, 3, {0xC0, 0x00, 0x00, 0x05}},
        ForcedRow{"FiveWidth4", 5, 4, {0xC0, 0x00, 0x00, 0x05}},
        ForcedRow{"FiveWidth5", 5, 5, {0xE4, 0x00, 0x00, 0x00, 0x05}},
        ForcedRow{"FiveWidth9", 5, 9, {0xE8, 0, 0, 0, 0, 0, 0, 0, 0x05}},
        ForcedRow{"TwoHundredWidth1", 200, 1, {0x80, 0xC8}},
        ForcedRow{"BigWidth2", 1LL << 30, 2, {0xE4, 0x40, 0x00, 0x00, 0x00}},
        ForcedRow{"MinusOneWidth2", -1, 2, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<ForcedRow>& info) { return std::string(info.param.name); });

// Per the rows, the length field is the text length plus one for the trailing zero byte: "ab"
// gives 03 61 62 00 and "" gives 01 00. A null text is the single byte F0, the var-long for -1.
// len cuts the text, so "abcdef" with len 1 writes only "a".
TEST(BufUtilTest, Utf8TextFormsMatchGoldenBytes) {
    struct Row {
        const char* name;
        const char* text;
        zarn_int len;
        Bytes bytes;
    };
    const Row rows[] = {
        {"TwoLetters", "ab", 2, {0x03, 0x61, 0x62, 0x00}},
        {"Empty", "", 0, {0x01, 0x00}},
        {"Null", nullptr, 0, {0xF0}},
        {"LengthCutsText", "abcdef", 1, {0x02, 0x61, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zarn_ubyte buf[16] = {};
        zarn_ubyte* cursor = buf;
        ASSERT_ZARN_OK(qen::_zarnBuf_EncodeUTF8Ex(&cursor, buf + sizeof buf, row.text, row.len,
                                                  qen::kNoTag));
        EXPECT_EQ(hex(Bytes(buf, cursor)), hex(row.bytes));
        // _zarnBuf_GetUTF8Size takes -1 for a null text, matching its one-byte form.
        EXPECT_EQ(qen::_zarnBuf_GetUTF8Size(row.text ? row.len : -1),
                  static_cast<zarn_int>(row.bytes.size()));
    }
}

}  // namespace
