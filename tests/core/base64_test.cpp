// Padded Base64 (RFC 2045 alphabet) as the proxy handshake sends credentials: padding, the
// room rule, and refused arguments.
#include <cstring>
#include <string>

#include "buf.hpp"
#include "zarn_test.hpp"

using namespace qen;

struct Base64Row {
    std::string name;
    std::string input;
    zarn_uint maxlen;
    zarn_status status;
    std::string expected;
};

class Base64Test : public ::testing::TestWithParam<Base64Row> {};

TEST_P(Base64Test, EncodesWithPadding) {
    const Base64Row& row = GetParam();
    char out[64];
    // Prefilling the output with '#' and setting outlen to 999 lets a refused call be seen to have
    // left both untouched.
    std::memset(out, '#', sizeof out);
    zarn_uint outlen = 999;
    // The row's room is passed to the encoder as the output size, so it must not exceed the real
    // array; otherwise a faulty room check could write past it.
    ASSERT_LE(row.maxlen, sizeof out);
    EXPECT_EQ(_zarn_BytesToPaddedBase64String(row.input.data(), static_cast<zarn_uint>(row.input.size()), out,
                                              row.maxlen, &outlen, 1),
              row.status);
    if (row.status == ZARN_OK) {
        EXPECT_STREQ(out, row.expected.c_str());
        // The output is NUL-terminated, and the reported length counts only the Base64 characters,
        // e.g. 4 for "Zm9v".
        EXPECT_EQ(outlen, row.expected.size());
    } else {
        EXPECT_EQ(out[0], '#');  // nothing written
        EXPECT_EQ(outlen, 999u);
    }
}

// The room rule is pinned from both sides. Three bytes encode to four characters yet need room 9,
// and 8 is refused. One byte also encodes to four characters yet needs room 6, and 5 is refused.
// Each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, Base64Test,
    ::testing::Values(Base64Row{"ThreeBytesNoPadding", "foo", 9, ZARN_OK, "Zm9v"},
                      Base64Row{"TwoBytesOnePad", "fo", 64, ZARN_OK, "Zm8="},
                      Base64Row{"OneByteTwoPads", "f", 64, ZARN_OK, "Zg=="},
                      Base64Row{"SixBytes", "foobar", 64, ZARN_OK, "Zm9vYmFy"},
                      Base64Row{"HighBits", std::string("\xFF\xFE\xFD\x00", 4), 64, ZARN_OK, "//79AA=="},
                      Base64Row{"UserWithoutPassword", "user:", 64, ZARN_OK, "dXNlcjo="},
                      Base64Row{"ProxyCredentials", "Aladdin:open sesame", 64, ZARN_OK,
                                "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                      Base64Row{"ThreeBytesIntoEight", "foo", 8, ZARN_INSUFFICIENT_BUFFER, ""},
                      Base64Row{"OneByteIntoFive", "f", 5, ZARN_INSUFFICIENT_BUFFER, ""},
                      Base64Row{"OneByteIntoSix", "f", 6, ZARN_OK, "Zg=="}),
    [](const auto& info) { return info.param.name; });

TEST(Base64ArgsTest, MissingOrEmptyArgumentsAreRefused) {
    char out[16];
    zarn_uint outlen = 0;
    // Each call breaks exactly one argument: null input, zero length, null output, null length
    // pointer, or a zero last flag. Room 16 is enough for three bytes, so only the broken argument
    // can cause the refusal.
    EXPECT_EQ(_zarn_BytesToPaddedBase64String(nullptr, 3, out, sizeof out, &outlen, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_BytesToPaddedBase64String("abc", 0, out, sizeof out, &outlen, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_BytesToPaddedBase64String("abc", 3, nullptr, sizeof out, &outlen, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_BytesToPaddedBase64String("abc", 3, out, sizeof out, nullptr, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_BytesToPaddedBase64String("abc", 3, out, sizeof out, &outlen, 0), ZARN_INVALID_ARG);
}
