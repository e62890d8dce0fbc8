// Bounded string services, the token reader and the password scrambling.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform_test.hpp"
#include "sd_ssl.hpp"
#include "sd_string.hpp"

namespace qen {
namespace {

// One case for _zarn_StringCopy: destlen is the capacity of dest and srclen limits how much of src
// is read. In the rows a srclen of 0 lets the whole source through, so only destlen cuts it.
// result is the expected return value, the number of characters stored without the terminator.
struct CopyRow {
    const char* name;
    const char* src;
    std::size_t destlen;
    std::size_t srclen;
    const char* expected;
    std::size_t result;
};

class StringCopyTest : public ::testing::TestWithParam<CopyRow> {};

TEST_P(StringCopyTest, CopiesCutAndTerminates) {
    const CopyRow& row = GetParam();
    char dest[16];
    // Filling dest with 'X' exposes a missing terminator, because EXPECT_STREQ would then run on
    // into the fill. When destlen is 0 the fill also shows that not even the first byte was
    // touched.
    std::memset(dest, 'X', sizeof dest);
    EXPECT_EQ(_zarn_StringCopy(dest, row.destlen, row.src, row.srclen), row.result);
    if (row.destlen > 0) {
        EXPECT_STREQ(dest, row.expected);
    } else {
        EXPECT_EQ(dest[0], 'X');  // nothing written at all
    }
}

// Worked rows: "abcdef" with destlen 4 leaves room for 3 characters plus the terminator, so the
// result is "abc" and 3. A srclen of 10 on "ab" still stops at the source's own terminator and
// returns 2. A destlen of 1 holds only the terminator, so 0 characters are copied.
INSTANTIATE_TEST_SUITE_P(Rows, StringCopyTest,
                         ::testing::Values(CopyRow{"SixCharactersIntoFourBytes", "abcdef", 4, 0, "abc", 3},
                                           CopyRow{"FitsWhole", "abc", 16, 0, "abc", 3},
                                           CopyRow{"SourceLengthLimits", "abcdef", 16, 2, "ab", 2},
                                           CopyRow{"SourceLengthBeyondText", "ab", 16, 10, "ab", 2},
                                           CopyRow{"OneByteHoldsOnlyTheTerminator", "abc", 1, 0, "", 0},
                                           CopyRow{"ZeroLengthCopiesNothing", "abc", 0, 0, "", 0}),
                         [](const ::testing::TestParamInfo<CopyRow>& info) {
                             // Each row's name field becomes the suffix of its generated test, so
                             // a failing case is reported by name rather than by index.
                             return std::string(info.param.name);
                         });

TEST(StringTest, CatAppendsWithinTheBufferAndTerminatesAnUnterminatedOne) {
    char dest[8] = "ab";
    // The buffer has 8 bytes and "ab" already fills 2 of them, leaving room for 5 more characters
    // and the terminator. So "cdefg" is appended and the call returns the total length 7, not the
    // number of characters appended.
    EXPECT_EQ(_zarn_StringCat(dest, sizeof dest, "cdefghij", 0), 7u);
    EXPECT_STREQ(dest, "abcdefg");
    char raw[4] = {'w', 'x', 'y', 'z'};
    // raw has no terminator. The call stores one in the last byte, which leaves "wxy", and no room
    // remains for "q". The result is 3.
    EXPECT_EQ(_zarn_StringCat(raw, sizeof raw, "q", 0), 3u);
    EXPECT_STREQ(raw, "wxy");
    char part[8] = "a";
    // A srclen of 2 appends only "bc" from "bcd", which gives "abc" and a result of 3.
    EXPECT_EQ(_zarn_StringCat(part, sizeof part, "bcd", 2), 3u);
    EXPECT_STREQ(part, "abc");
}

TEST(StringTest, BufnlenTerminatesAtTheLastByte) {
    char raw[3] = {'a', 'b', 'c'};
    // A buffer with no terminator is given one in its last byte, so 3 bytes yield a length of 2
    // and raw[2] becomes '\0'.
    EXPECT_EQ(_zarn_bufnlen(raw, sizeof raw), 2u);
    EXPECT_EQ(raw[2], '\0');
    EXPECT_EQ(_zarn_strnlen("abcdef", 4), 4u);
    // _zarn_strnlen stops at its limit, 4 of the 6 characters, and counts a null text as 0.
    EXPECT_EQ(_zarn_strnlen(nullptr, 4), 0u);
}

TEST(StringTest, SnprintfReturnsWhatWasWritten) {
    char buf[5];
    // The return value is what was written, not the length the full output would need. "abcdefgh"
    // in 5 bytes gives "abcd" and 4 where the C library would return 8. A size of 0 writes nothing
    // and returns 0.
    EXPECT_EQ(_zarn_snprintf(buf, sizeof buf, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(_zarn_snprintf(buf, sizeof buf, "%d", 12), 2);
    EXPECT_STREQ(buf, "12");
    EXPECT_EQ(_zarn_snprintf(buf, 0, "%d", 12), 0);
}

// Formats of text and "%s" alone are filled in by hand: the same text and result as the C
// library's, truncation, null texts and "%%" included.
const char* volatile gNoText = nullptr;  // null, unknown to the compiler

// Sizes reach the calls unknown to the compiler, which would otherwise warn about the cuts the
// cases make on purpose.
size_t opaque(size_t size) {
    // Reading the size through a volatile copy keeps the compiler from folding it into a constant.
    const volatile size_t hidden = size;
    return hidden;
}

void checkFormat(size_t knownSize, int (*ours)(char*, size_t), int (*libc)(char*, size_t)) {
    const size_t size = opaque(knownSize);
    // The two buffers start with different fill bytes, so a side that leaves out its terminator
    // cannot accidentally compare equal.
    std::vector<char> a(size, 'X');
    std::vector<char> b(size, 'Y');
    const int n = ours(a.data(), size);
    const int full = libc(b.data(), size);
    EXPECT_STREQ(a.data(), b.data());
    // ours reports what it wrote while the C library reports the full length. The expected count
    // is therefore the library's full length capped at size - 1. Example: "[server]
    // $sys.monitor.>" is 23 characters, so a size of 10 expects 9 and a size of 1 expects 0.
    EXPECT_EQ(n, std::min(full, static_cast<int>(size) - 1));
}

// Both lambdas receive the same format and arguments, so each case checks one format on both
// sides. Because they capture nothing they convert to the plain function pointers that checkFormat
// takes.
#define CHECK_FORMAT(size, ...)                                                                  \
    checkFormat(                                                                                 \
        size, [](char* b, size_t n) { return _zarn_snprintf(b, n, __VA_ARGS__); },               \
        [](char* b, size_t n) { return std::snprintf(b, n, __VA_ARGS__); })

TEST(StringTest, StringOnlyFormatsMatchTheCLibrary) {
    CHECK_FORMAT(64, "[%s] %s", "server", "$sys.monitor.>");
    CHECK_FORMAT(10, "[%s] %s", "server", "$sys.monitor.>");  // cut inside the second text
    CHECK_FORMAT(1, "[%s] %s", "server", "$sys.monitor.>");
    CHECK_FORMAT(64, "[%s] %s", gNoText, "x");
    CHECK_FORMAT(64, "100%% of %s%s", "ab", "");
    CHECK_FORMAT(5, "%s", "abcdefgh");
    CHECK_FORMAT(8, "no texts at all%s", "");
    CHECK_FORMAT(6, "%s%%", "1234");  // the "%" is what does not fit
}

// "%f"'s text without printf: the same rounding (ties of the exact binary value included), the
// same texts for inf, nan and -0, and the same cut in a short buffer.
TEST(StringTest, FixedTextMatchesPercentF) {
    // The values cover both signs of zero and of NaN, values where rounding at the sixth decimal
    // decides the text, the smallest subnormal, values widened from float, and the largest finite
    // doubles, whose text is longer than 300 characters.
    const double values[] = {0.0, -0.0, 1.5, -2.25, 0.0000005, 0.0000015, 2.5e-7, 0.1234565, 1e22,
                             123456789.0000005, 5e-324, 1.7976931348623157e308, -1.7976931348623157e308,
                             static_cast<double>(3.4028235e38F), static_cast<double>(1.1F),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    for (const double v : values) {
        // 330 bytes hold the longest text, -1.7976931348623157e308, which is a sign, 309 integer
        // digits, a point and six decimals. Sizes 8 and 1 force cuts, and size 1 leaves only the
        // terminator.
        for (const size_t knownSize : {size_t{330}, size_t{8}, size_t{1}}) {
            const size_t size = opaque(knownSize);
            SCOPED_TRACE(std::to_string(v) + " in " + std::to_string(size));
            std::vector<char> ours(size, 'X');
            std::vector<char> libc(size, 'Y');
            const int n = _zarn_FormatFixed(ours.data(), size, v);
            const int full = std::snprintf(libc.data(), size, "%f", v);
            EXPECT_STREQ(ours.data(), libc.data());
            // As in checkFormat, the count written is the library's full length capped at size -
            // 1.
            EXPECT_EQ(n, std::min(full, static_cast<int>(size) - 1));
        }
    }
}

TEST(StringTest, CaseInsensitiveComparisons) {
    EXPECT_EQ(_zarn_strcasecmp("-Server", "-server"), 0);
    // The comparison is case-folded. By raw character codes 'a' (97) would sort after 'B' (66),
    // yet the result is negative.
    EXPECT_LT(_zarn_strcasecmp("a", "B"), 0);
    // Only the first 3 characters are compared, so the differing fourth one matters only once the
    // limit is 4.
    EXPECT_EQ(_zarn_strncasecmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(_zarn_strncasecmp("ABCx", "abcy", 4), 0);
}

// Reads every token of text with the delimiter; the last entry is the status that ended it.
std::vector<std::string> readAll(const char* text, char delimiter, int size, zarn_status* end) {
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    char* pos = copy.data();
    std::vector<std::string> tokens;
    std::vector<char> buf(static_cast<std::size_t>(size));
    // The guard ends the loop after 32 reads so that a reader which never finishes cannot hang the
    // test. Reaching it reports ZARN_OK, which no row expects.
    for (int guard = 0; guard < 32; ++guard) {
        zarn_status s = _parse_GetNextToken(&pos, delimiter, buf.data(), size);
        // The first status other than ZARN_OK ends the reading, and the tokens read before it are
        // kept.
        if (s != ZARN_OK) {
            *end = s;
            return tokens;
        }
        tokens.emplace_back(buf.data());
    }
    *end = ZARN_OK;
    return tokens;
}

struct TokenRow {
    const char* name;
    const char* text;
    char delimiter;
    int size;
    std::vector<std::string> tokens;
    zarn_status end;
};

class TokenReaderTest : public ::testing::TestWithParam<TokenRow> {};

TEST_P(TokenReaderTest, ReadsTokensInOrder) {
    const TokenRow& row = GetParam();
    zarn_status end = ZARN_OK;
    EXPECT_EQ(readAll(row.text, row.delimiter, row.size, &end), row.tokens);
    EXPECT_EQ(end, row.end);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TokenReaderTest,
    ::testing::Values(
        TokenRow{"QuotedDelimiterStaysInToken", "a : \"b:c\" :", ':', 64, {"a", "b:c", ""}, ZARN_NOT_FOUND},
        TokenRow{"LastTokenEndsTheText", "x,y", ',', 64, {"x", "y"}, ZARN_NOT_FOUND},
        TokenRow{"NewlineEndsTheText", "x\ny", ',', 64, {"x"}, ZARN_NOT_FOUND},
        TokenRow{"DoubledQuoteBecomesOne", "\"a\"\"b\",c", ',', 64, {"a\"b", "c"}, ZARN_NOT_FOUND},
        TokenRow{"BlanksAroundAreDropped", "  p q  ,r", ',', 64, {"p q", "r"}, ZARN_NOT_FOUND},
        TokenRow{"UnclosedQuoteIsInvalidField", "a,\"bc", ',', 64, {"a"}, ZARN_INVALID_FIELD},
        TokenRow{"TokenExactlyFillingTheBuffer", "abc,d", ',', 4, {"abc", "d"}, ZARN_NOT_FOUND},
        TokenRow{"TokenTooLongForTheBuffer", "abcd,e", ',', 4, {}, ZARN_INSUFFICIENT_BUFFER},
        TokenRow{"EmptyTextGivesOneEmptyToken", "", ',', 64, {""}, ZARN_NOT_FOUND}),
    [](const ::testing::TestParamInfo<TokenRow>& info) { return std::string(info.param.name); });

TEST(TokenReaderArgsTest, BadArgumentsAndFailuresLeaveThePosition) {
    char text[] = "abcd,e";
    char* pos = text;
    char buf[4];
    EXPECT_EQ(_parse_GetNextToken(nullptr, ',', buf, 4), ZARN_INVALID_ARG);
    EXPECT_EQ(_parse_GetNextToken(&pos, ',', nullptr, 4), ZARN_INVALID_ARG);
    EXPECT_EQ(_parse_GetNextToken(&pos, ',', buf, 0), ZARN_INVALID_ARG);
    // "abcd" does not fit in 4 bytes. After this failure the position still points at the start of
    // text.
    EXPECT_EQ(_parse_GetNextToken(&pos, ',', buf, 4), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(pos, text);
    char* none = nullptr;
    // A null position counts as the end of the text, not as a bad argument.
    EXPECT_EQ(_parse_GetNextToken(&none, ',', buf, 4), ZARN_NOT_FOUND);
}

// Any text ends: each successful read moves the position forward or ends it, and nothing is
// read or written out of bounds (the sanitizers watch).
TEST(TokenReaderArgsTest, ArbitraryTextsAlwaysTerminate) {
    // The alphabet holds the characters the reader treats specially (the delimiter, quotes, blanks
    // and newline) plus one plain letter, so that random texts mix them.
    const char alphabet[] = {'a', ',', '"', ' ', '\n', '\t'};
    unsigned seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        seed = seed * 1103515245u + 12345u;
        // The higher bits of the linear congruential seed choose a length from 0 to 23. The text
        // vector keeps one extra byte for the terminator.
        std::size_t len = (seed >> 16) % 24;
        std::vector<char> text(len + 1, '\0');
        for (std::size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            text[i] = alphabet[(seed >> 16) % sizeof alphabet];
        }
        char* pos = text.data();
        char buf[8];
        int reads = 0;
        while (_parse_GetNextToken(&pos, ',', buf, sizeof buf) == ZARN_OK) {
            ASSERT_LT(++reads, 64) << "no progress on '" << text.data() << "'";
            // After each successful read the position either becomes null or lies past the first
            // character and no further than the terminator.
            ASSERT_TRUE(pos == nullptr || (pos > text.data() && pos <= text.data() + len));
            // Each token, with its terminator, has to fit within the 8-byte buffer.
            ASSERT_LT(std::strlen(buf), sizeof buf);
        }
    }
}

TEST(TokenReaderArgsTest, TrimAndRemoveQuotes) {
    // The result is freed with std::free, so _parse_strtrim returns a newly allocated copy. Tabs
    // and newlines are trimmed along with spaces.
    char* trimmed = _parse_strtrim(" \t a b \n");
    ASSERT_NE(trimmed, nullptr);
    EXPECT_STREQ(trimmed, "a b");
    std::free(trimmed);
    char quoted[] = "\"say \"\"hi\"\"\"";
    _parse_RemoveQuotes(quoted);
    EXPECT_STREQ(quoted, "say \"hi\"");
    char plain[] = "no\"quote";
    // A text that is not enclosed in quotes is left as it is, inner quote included.
    _parse_RemoveQuotes(plain);
    EXPECT_STREQ(plain, "no\"quote");
}

// The length as the server reads it back from the first four bytes.
int serverLength(const unsigned char* b) {
    // The length is read back from the first four bytes. Byte 3 XOR byte 0 gives the high byte,
    // byte 2 XOR byte 1 gives the low byte, and a fixed offset is subtracted.
    return ((b[3] ^ b[0]) * 256 + (b[2] ^ b[1])) - 935;
}

struct MangleRow {
    const char* name;
    std::size_t length;
    // mangled is the expected output length. The rows show a 4-byte head followed by the body
    // padded to whole 16-byte blocks, at least one block: 17 characters become 4 + 32 = 36, and
    // 4096 become 4100. The empty password is the exception and gives only the head, 4 bytes.
    std::size_t mangled;
};

class ManglePasswordTest : public ::testing::TestWithParam<MangleRow> {};

TEST_P(ManglePasswordTest, RoundTripsAndServerRecoversTheLength) {
    const MangleRow& row = GetParam();
    std::string password(row.length, '\0');
    // The characters cycle through 90 printable characters starting at '!', so none is '\0' and
    // the length of c_str matches row.length.
    for (std::size_t i = 0; i < row.length; ++i) password[i] = static_cast<char>('!' + i % 90);
    // The spare byte is needed because the output buffer must be larger than the mangled length,
    // as the small-output test shows.
    std::vector<unsigned char> out(row.mangled + 1);
    std::size_t outlen = 0;
    ASSERT_ZARN_OK(_zarn_ManglePassword(password.c_str(), out.data(), out.size(), &outlen));
    EXPECT_EQ(outlen, row.mangled);
    EXPECT_EQ(serverLength(out.data()), static_cast<int>(row.length));
    // The first two bytes, read as a little-endian value, form the key, and it may not be 0.
    EXPECT_NE(out[0] | (out[1] << 8), 0) << "key must not be 0";
    std::vector<char> back(row.length + 1);
    ASSERT_ZARN_OK(_zarn_DemanglePassword(out.data(), outlen, back.data(), back.size()));
    EXPECT_EQ(std::string(back.data()), password);
    // Shorter passwords are skipped, presumably because a few bytes could match the plain text by
    // chance.
    if (row.length >= 4) {
        EXPECT_NE(std::memcmp(out.data() + 4, password.data(), row.length), 0) << "password left readable";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ManglePasswordTest,
                         ::testing::Values(MangleRow{"Empty", 0, 4}, MangleRow{"One", 1, 20},
                                           MangleRow{"Five", 5, 20}, MangleRow{"Fifteen", 15, 20},
                                           MangleRow{"Sixteen", 16, 20}, MangleRow{"Seventeen", 17, 36},
                                           MangleRow{"FourKilobytes", 4096, 4100}),
                         [](const ::testing::TestParamInfo<MangleRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(ManglePasswordArgsTest, SamePasswordMangledTwiceDiffers) {
    unsigned char a[32];
    unsigned char b[32];
    std::size_t la = 0;
    std::size_t lb = 0;
    ASSERT_ZARN_OK(_zarn_ManglePassword("secret", a, sizeof a, &la));
    ASSERT_ZARN_OK(_zarn_ManglePassword("secret", b, sizeof b, &lb));
    ASSERT_EQ(la, lb);
    // Mangling the same password twice gives bytes of the same length but different content, so
    // each call brings in fresh randomness.
    EXPECT_NE(std::memcmp(a, b, la), 0);
}

TEST(ManglePasswordArgsTest, BadArgumentsAndSmallOutput) {
    unsigned char out[64];
    // 99 is a sentinel value that shows a failing call leaves len untouched.
    std::size_t len = 99;
    EXPECT_EQ(_zarn_ManglePassword(nullptr, out, sizeof out, &len), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_ManglePassword("pw", nullptr, sizeof out, &len), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarn_ManglePassword("pw", out, sizeof out, nullptr), ZARN_INVALID_ARG);
    // An output of a single byte is refused as a bad argument, while 20 bytes, exactly the needed
    // size, get ZARN_INSUFFICIENT_BUFFER instead.
    EXPECT_EQ(_zarn_ManglePassword("pw", out, 1, &len), ZARN_INVALID_ARG);
    // 20 bytes are needed, and the output must be larger than that.
    EXPECT_EQ(_zarn_ManglePassword("pw", out, 20, &len), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 99u);
    EXPECT_ZARN_OK(_zarn_ManglePassword("pw", out, 21, &len));
    EXPECT_EQ(len, 20u);
}

TEST(ManglePasswordArgsTest, DemangleRefusesInconsistentBytes) {
    unsigned char out[32];
    std::size_t len = 0;
    ASSERT_ZARN_OK(_zarn_ManglePassword("abcde", out, sizeof out, &len));
    char back[64];
    // Three bytes cannot even hold the head, and one byte short of the produced length does not
    // match the length the bytes record. Both cases are reported as a corrupt message.
    EXPECT_EQ(_zarn_DemanglePassword(out, 3, back, sizeof back), ZARN_CORRUPT_MSG);
    EXPECT_EQ(_zarn_DemanglePassword(out, len - 1, back, sizeof back), ZARN_CORRUPT_MSG);
    // "abcde" needs 5 characters plus the terminator, so 5 bytes are too few and 6 are enough.
    EXPECT_EQ(_zarn_DemanglePassword(out, len, back, 5), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_ZARN_OK(_zarn_DemanglePassword(out, len, back, 6));
    EXPECT_STREQ(back, "abcde");
}

TEST(RandomTest, RandIsThirtyOneBits) {
    _zarn_srand(12345);
    bool differs = false;
    zarn_int first = _zarn_rand();
    for (int i = 0; i < 64; ++i) {
        zarn_int v = _zarn_rand();
        // After seeding, every value is non-negative, and at least one of the 64 differs from the
        // first.
        EXPECT_GE(v, 0);
        differs = differs || v != first;
    }
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace qen
