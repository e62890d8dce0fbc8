// Selector compiler tests: scanning, tree building, checking and folding, and the compiled form
// the server receives, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "selparse.hpp"
#include "zarn/errctx.h"

namespace {

using qen::SelectorException;
using qen::SelectorPtr;

// Reads two hex digits per byte in either case and skips every other character, so the spaces and
// double spaces in the rows only aid reading; "0A 1f" gives {0x0A, 0x1F}, and an odd trailing
// digit is dropped.
std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Writes uppercase pairs separated by single spaces, so a failed comparison prints two readable
// byte listings instead of raw vectors.
std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// The whole compiled form: a 4-byte big-endian count of the node bytes, then the node.
std::vector<uint8_t> framed(const std::string& nodeHex) {
    // writeBE32 puts the node's size into the first four bytes; kTrue has two bytes, so
    // framed(kTrue) is 00 00 00 02 01 1F.
    std::vector<uint8_t> node = hexBytes(nodeHex);
    std::vector<uint8_t> out(4);
    qen::writeBE32(out.data(), static_cast<uint32_t>(node.size()));
    out.insert(out.end(), node.begin(), node.end());
    return out;
}

// Node encodings used below, spelled out once.
const std::string kX = "01 01 01 00 00 02 78 00";  // identifier x
// These fixed encodings are compared byte for byte in the rows, so a change in the writer's output
// shows up as a mismatch here.
const std::string kTrue = "01 1F";
const std::string kFalse = "01 20";
const std::string kNull = "01 1E";
// longNode prefixes eight value bytes, given most significant first, as the SignedLiteral row
// shows with -5 written as FF FF FF FF FF FF FF FB.
std::string longNode(const std::string& eightBytes) { return "01 03 " + eightBytes; }
const std::string kOne = longNode("00 00 00 00 00 00 00 01");
const std::string kFive = longNode("00 00 00 00 00 00 00 05");

// One golden case; name becomes the test's name through the printer lambda at the end of the
// instantiation.
struct CompileRow {
    const char* name;
    const char* selector;
    std::string nodeHex;  // the node after the 4-byte count
};

class SelectorCompileTest : public ::testing::TestWithParam<CompileRow> {};

// The compiled bytes are turned into hex text and compared with the framed expectation; on a
// refusal, the reason and position are printed with the failure.
TEST_P(SelectorCompileTest, WritesExactCompiledForm) {
    const CompileRow& row = GetParam();
    std::vector<uint8_t> bytes;
    std::string reason;
    int position = -1;
    ASSERT_EQ(qen::Selector_compile(row.selector, &bytes, &reason, &position), ZARN_OK) << reason << " at " << position;
    EXPECT_EQ(toHex(bytes), toHex(framed(row.nodeHex)));
}

// The printer lambda turns each row's name into the test name, so names must be unique and made
// only of letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Golden, SelectorCompileTest,
    ::testing::Values(
        CompileRow{"FoldedSumIsTrue", "1 + 2 = 3", kTrue},
        CompileRow{"StringEquality", "color = 'red'",
                   "02 06 00  01 01 01 00 00 06 63 6F 6C 6F 72 00  01 02 01 04 72 65 64 00"},
        CompileRow{"DoubledQuoteInLiteral", "x = 'it''s'", "02 06 00 " + kX + " 01 02 01 05 69 74 27 73 00"},
        CompileRow{"InList", "x IN ('a','b')", "02 2C 00 " + kX + " 01 17 02 02 61 00 02 62 00"},
        CompileRow{"NotInSingleString", "x NOT IN ('a')", "02 2C 01 " + kX + " 01 17 01 02 61 00"},
        CompileRow{"LikeWithEscapeInPattern", "name LIKE 'a\\_%' ESCAPE '\\'",
                   "02 2E 00  01 01 01 00 00 05 6E 61 6D 65 00  01 02 05 05 61 5C 5F 25 00 00 01"},
        CompileRow{"NotLikeEscapeAbsentFromPattern", "name NOT LIKE 'a#%' ESCAPE '!'",
                   "02 2E 01  01 01 01 00 00 05 6E 61 6D 65 00  01 02 01 04 61 23 25 00"},
        CompileRow{"BetweenBecomesTwoComparisons", "x BETWEEN 1 AND 5",
                   "02 28 02  02 0D 02 " + kX + kOne + "  02 0B 02 " + kX + kFive},
        CompileRow{"NotBetweenBecomesOr", "x NOT BETWEEN 1 AND 5",
                   "02 29 02  02 0A 02 " + kX + kOne + "  02 0C 02 " + kX + kFive},
        CompileRow{"BetweenNullIsFalse", "x BETWEEN NULL AND 5", kFalse},
        CompileRow{"NotBetweenNullIsTrue", "x NOT BETWEEN NULL AND 5", kTrue},
        CompileRow{"BetweenThenAndSplitsAtSecondAnd", "x BETWEEN 1 AND 5 AND y = 2",
                   "02 28 00  02 28 02  02 0D 02 " + kX + kOne + " 02 0B 02 " + kX + kFive +
                       "  02 06 00 01 01 01 00 00 02 79 00 " + longNode("00 00 00 00 00 00 00 02")},
        CompileRow{"IsNull", "x IS NULL", "02 2B 00 " + kX + kNull},
        CompileRow{"IsNotNull", "x IS NOT NULL", "02 2B 01 " + kX + kNull},
        CompileRow{"ArithmeticFoldsBeforeComparison", "x > 2 * 3 + 1",
                   "02 0C 00 " + kX + longNode("00 00 00 00 00 00 00 07")},
        CompileRow{"ArithmeticWithIdentifierStays", "x * 2.5 > 1",
                   "02 0C 00  02 10 00 " + kX + " 01 04 40 04 00 00 00 00 00 00 " + kOne},
        CompileRow{"MinusGroupsToTheLeft", "x - 1 - 2 > 0",
                   "02 0C 00  02 0F 00  02 0F 00 " + kX + kOne + longNode("00 00 00 00 00 00 00 02") +
                       longNode("00 00 00 00 00 00 00 00")},
        CompileRow{"MinusAfterIdentifierIsOperator", "x -5 > 0",
                   "02 0C 00  02 0F 00 " + kX + kFive + longNode("00 00 00 00 00 00 00 00")},
        CompileRow{"SignedLiteral", "x > -5", "02 0C 00 " + kX + longNode("FF FF FF FF FF FF FF FB")},
        CompileRow{"UnaryMinusHasNoRight", "-x > 1", "02 0C 00  02 0F 00 " + kX + " 00 " + kOne},
        CompileRow{"ParenthesesGroupArithmetic", "(x + 1) * 2 > 3",
                   "02 0C 00  02 10 00  02 0E 00 " + kX + kOne + longNode("00 00 00 00 00 00 00 02") +
                       longNode("00 00 00 00 00 00 00 03")},
        CompileRow{"OctalLiteral", "x = 010", "02 06 00 " + kX + longNode("00 00 00 00 00 00 00 08")},
        CompileRow{"HexLiteral", "x = 0x1F", "02 06 00 " + kX + longNode("00 00 00 00 00 00 00 1F")},
        CompileRow{"LongSuffix", "x = 5L", "02 06 00 " + kX + kFive},
        CompileRow{"ExponentIsDouble", "x = 1.5e3", "02 06 00 " + kX + " 01 04 40 97 70 00 00 00 00 00"},
        CompileRow{"TinyDoubleIsZero", "x = 1e-999", "02 06 00 " + kX + " 01 04 00 00 00 00 00 00 00 00"},
        CompileRow{"LeadingDotIsDouble", "x = .5", "02 06 00 " + kX + " 01 04 3F E0 00 00 00 00 00 00"},
        CompileRow{"SmallestLong", "x = -9223372036854775808",
                   "02 06 00 " + kX + longNode("80 00 00 00 00 00 00 00")},
        CompileRow{"FalseLiteral", "x = FALSE", "02 06 00 " + kX + kFalse},
        CompileRow{"HeaderFieldCarriesTypeAndId", "JMSPriority > 4",
                   "02 0C 00  01 01 01 05 02 0C 4A 4D 53 50 72 69 6F 72 69 74 79 00 " +
                       longNode("00 00 00 00 00 00 00 04")},
        CompileRow{"StringHeaderLike", "JMSType LIKE 'a%'",
                   "02 2E 00  01 01 01 02 06 08 4A 4D 53 54 79 70 65 00  01 02 01 03 61 25 00"},
        CompileRow{"BareIdentifierEqualsTrue", "flag", "02 06 00  01 01 01 00 00 05 66 6C 61 67 00 " + kTrue},
        CompileRow{"TrueAndXIsXEqualsTrue", "TRUE AND x", "02 06 00 " + kX + kTrue},
        CompileRow{"XOrTrueIsTrue", "x OR TRUE", kTrue},
        CompileRow{"NotOfIdentifier", "NOT x", "02 2A 00 " + kX + " 00"},
        CompileRow{"NotTrueFolds", "NOT TRUE", kFalse},
        CompileRow{"OrGroupsToTheRight", "x OR y OR z",
                   "02 29 00 " + kX + " 02 29 00 01 01 01 00 00 02 79 00 01 01 01 00 00 02 7A 00"},
        CompileRow{"KeywordsIgnoreCase", "x is not null and Not y", "02 28 00  02 2B 01 " + kX + kNull +
                                                                        " 02 2A 00 01 01 01 00 00 02 79 00 00"},
        CompileRow{"RedundantParentheses", "((x = 1))", "02 06 00 " + kX + kOne},
        CompileRow{"StringsFoldUnequal", "'a' = 'b'", kFalse},
        CompileRow{"StringsFoldNotEqual", "'a' <> 'b'", kTrue},
        CompileRow{"IntegerEqualsDouble", "1 = 1.0", kTrue},
        CompileRow{"IntegerGreaterThanDouble", "2 > 1.5", kTrue},
        CompileRow{"IntegerDivisionTruncates", "-7 / 2 = -3", kTrue},
        CompileRow{"IntegerAdditionWraps", "9223372036854775807 + 1 < 0", kTrue},
        CompileRow{"SmallestDividedByMinusOneWraps", "-9223372036854775808 / -1 < 0", kTrue},
        CompileRow{"DoubleArithmetic", "x = 1.5 * 2", "02 06 00 " + kX + " 01 04 40 08 00 00 00 00 00 00"},
        CompileRow{"NotEqualOperator", "x <> 1", "02 07 00 " + kX + kOne},
        CompileRow{"LessOrEqualOperator", "x <= 1", "02 0B 00 " + kX + kOne}),
    [](const ::testing::TestParamInfo<CompileRow>& info) { return std::string(info.param.name); });

// selector is a std::string rather than a pointer so rows can hold generated texts such as
// manyInStrings(32768) and the long chains; position is 1-based or 0-based depending on the group,
// as the row comments say.
struct RefusalRow {
    const char* name;
    std::string selector;
    const char* reason;
    int position;
};

class SelectorRefusalTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(SelectorRefusalTest, RefusesWithReasonAndPosition) {
    const RefusalRow& row = GetParam();
    // Starts with one stray byte so the final check proves a refusal empties the output rather
    // than leaving it untouched.
    std::vector<uint8_t> bytes = {0xAA};
    std::string reason;
    int position = -1;
    EXPECT_EQ(qen::Selector_compile(row.selector.c_str(), &bytes, &reason, &position), ZARN_INVALID_SELECTOR);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(position, row.position);
    EXPECT_TRUE(bytes.empty());
}

// Builds an IN list with count copies of 'a'; manyInStrings(2) gives "x IN ('a','a')". The counts
// 32767 and 32768 sit on either side of the limit the refusal reason names.
std::string manyInStrings(int count) {
    std::string text = "x IN (";
    for (int i = 0; i < count; ++i) text += i == 0 ? "'a'" : ",'a'";
    return text + ")";
}

// Each refusal row gives the exact reason text and position Selector_compile must report for its
// selector.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SelectorRefusalTest,
    ::testing::Values(
        // Scanner errors: 1-based position of the offending character.
        RefusalRow{"LetterAfterClosingQuote", "a='x'b", "Invalid selector syntax", 6},
        RefusalRow{"UnterminatedString", "a = 'x", "String literal not terminated", 5},
        RefusalRow{"UnknownCharacter", "a = !", "Invalid selector syntax", 5},
        RefusalRow{"InWithoutParenthesis", "x IN 'a'", "Invalid selector syntax", 6},
        RefusalRow{"InWithNumbers", "x IN (1,2)", "Invalid selector syntax", 8},
        RefusalRow{"OctalWithEight", "018 = x", "Invalid selector syntax", 3},
        RefusalRow{"HexWithFraction", "x = 0x1F.5", "Invalid selector syntax", 9},
        RefusalRow{"ExponentWithoutDigits", "x = 1e", "Invalid selector syntax", 7},
        RefusalRow{"ExponentWithoutMantissa", "x = .e5", "Invalid selector syntax", 6},
        RefusalRow{"LetterAfterNumber", "5abc = 1", "Invalid selector syntax", 2},
        RefusalRow{"IntegerTooLarge", "x = 9223372036854775808", "Invalid selector syntax", 5},
        RefusalRow{"DoubleTooLarge", "x = 1e999", "Invalid selector syntax", 5},
        RefusalRow{"DoubleTooLargeByDigits", "x = 0.001e312", "Invalid selector syntax", 5},
        RefusalRow{"GreaterAtEnd", "x >", "Invalid selector syntax", 3},
        RefusalRow{"PlusAtEnd", "x = 1 +", "Invalid selector syntax", 7},
        RefusalRow{"TooManyInStrings", manyInStrings(32768), "IN cannot have more than 32767 string literals.", 3},
        // Structural errors: the token's 0-based position.
        RefusalRow{"MissingClose", "(a = 1", "Missing closing parenthesis", 0},
        RefusalRow{"ExtraClose", "a = 1)", "Unbalanced closing parenthesis", 5},
        RefusalRow{"KeywordAsName", "and = 1", "Invalid selector syntax", 0},
        RefusalRow{"AndAtEnd", "x = 1 AND", "Invalid selector syntax", 6},
        RefusalRow{"NotAComparison", "x / 2", "Invalid selector syntax", 0},
        RefusalRow{"InListOfNumbers", "x IN ( 1 , 2 )", "Invalid selector syntax", 7},
        RefusalRow{"IsWithoutNull", "x IS 5", "Invalid selector syntax: illegal IS operation", 2},
        RefusalRow{"InAfterLiteral", "5 IN ('a')", "Invalid selector syntax: illegal IN operation", 2},
        RefusalRow{"LikeWithNumber", "x LIKE 5", "Invalid selector syntax: illegal LIKE operation", 2},
        RefusalRow{"EscapeWithoutLiteral", "x LIKE 'a' ESCAPE", "Invalid selector syntax: missing escape character", 11},
        RefusalRow{"EscapeTooLong", "x LIKE 'a' ESCAPE 'ab'",
                   "Invalid selector syntax: escape character must be a literal string of length 1", 18},
        RefusalRow{"TwoBetweens", "x BETWEEN 1 AND 2 BETWEEN 3 AND 4", "Invalid selector syntax", 18},
        // Checks.
        RefusalRow{"CompareWithNull", "x = NULL", "Invalid comparison operation", 2},
        RefusalRow{"NullOnLeft", "NULL = x", "Invalid selector syntax", 5},
        RefusalRow{"OrderStrings", "'a' < 'b'", "Invalid comparison operation", 4},
        RefusalRow{"StringEqualsNumber", "'a' = 1", "Invalid comparison operation", 4},
        RefusalRow{"DivisionByIntegerZero", "x / 0 > 1", "Division by zero", 2},
        RefusalRow{"DivisionByDoubleZero", "x / 0.0 > 1", "Division by zero", 2},
        RefusalRow{"StringArithmetic", "'abc' + 1 = 2", "Invalid arithmetic operation, selector is always false", 6},
        RefusalRow{"NullArithmetic", "x * NULL > 1", "Arithmetic with NULL detected, selector is always false", 2},
        RefusalRow{"NumericHeaderLike", "JMSPriority LIKE 'a%'", "Invalid left side of LIKE operator", 12},
        RefusalRow{"NumericHeaderIn", "JMSPriority IN ('a')", "Invalid left side of IN operator", 12},
        RefusalRow{"BetweenStrings", "x BETWEEN 'a' AND 'b'", "Invalid operand of BETWEEN operation", 2},
        RefusalRow{"BetweenOnString", "'s' BETWEEN 1 AND 2", "Invalid logical operation", 4},
        RefusalRow{"AndOfNumber", "x AND 5", "Invalid logical operation", 2},
        RefusalRow{"BareNumber", "5", "Invalid comparison operation", 0},
        RefusalRow{"DeepParentheses", std::string(600, '(') + "x" + std::string(600, ')'),
                   "Selector expression nested too deeply", 512},
        RefusalRow{"LongArithmeticChain", [] {
                       // Appends 600 additions to "x = 1", enough to pass the nesting limit while
                       // LongChainsBelowTheDepthLimitCompile shows 200 do not.
                       std::string text = "x = 1";
                       for (int i = 0; i < 600; ++i) text += " + 1";
                       return text;
                   }(),
                   "Selector expression nested too deeply", 4},
        RefusalRow{"LongOrChain", [] {
                       // 600 ORs on a single identifier, so the depth limit is reached through the
                       // logical chain instead of through parentheses or arithmetic.
                       std::string text = "x";
                       for (int i = 0; i < 600; ++i) text += " OR x";
                       return text;
                   }(),
                   "Selector expression nested too deeply", 0}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// Null, empty, whitespace-only and empty parentheses all count as no selector: success with no
// bytes. The output is seeded with one byte to prove it is cleared, and SCOPED_TRACE gets "(null)"
// instead of a null pointer.
TEST(SelectorCompileTest, BlankTextHasNoCompiledForm) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "   \t\n", "()"}) {
        SCOPED_TRACE(text == nullptr ? "(null)" : text);
        std::vector<uint8_t> bytes = {1};
        EXPECT_EQ(qen::Selector_compile(text, &bytes), ZARN_OK);
        EXPECT_TRUE(bytes.empty());
    }
}

// Uses the two-argument overload, with no reason or position out-parameters, so the reason can
// only arrive through the error context created here; it is closed at the end.
TEST(SelectorCompileTest, RefusalReasonReachesErrorContext) {
    zarnErrorContext context = 0;
    ASSERT_EQ(zarnErrorContext_Create(&context), ZARN_OK);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(qen::Selector_compile("x / 0 > 1", &bytes), ZARN_INVALID_SELECTOR);
    const char* text = nullptr;
    // The last error text must contain the refusal reason, and the trace must name
    // Selector_compile.
    ASSERT_EQ(zarnErrorContext_GetLastErrorString(0, &text), ZARN_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("Division by zero"), std::string::npos) << text;
    const char* chain = nullptr;
    ASSERT_EQ(zarnErrorContext_GetLastErrorStackTrace(0, &chain), ZARN_OK);
    EXPECT_NE(std::string(chain).find("Selector_compile"), std::string::npos) << chain;
    EXPECT_EQ(zarnErrorContext_Close(context), ZARN_OK);
}

// 200 ORs and 200 additions compile successfully, while the refusal rows show 600 of either exceed
// the depth limit, so the limit falls between the two.
TEST(SelectorCompileTest, LongChainsBelowTheDepthLimitCompile) {
    std::string ors = "x = 1";
    std::string sums = "x = 1";
    for (int i = 0; i < 200; ++i) {
        ors += " OR x = 1";
        sums += " + y";
    }
    std::vector<uint8_t> bytes;
    EXPECT_EQ(qen::Selector_compile(ors.c_str(), &bytes), ZARN_OK);
    EXPECT_EQ(qen::Selector_compile(sums.c_str(), &bytes), ZARN_OK);
}

// 32767 is the largest accepted count; the expected head follows the 4-byte framing count and ends
// with the first 'a' literal.
TEST(SelectorCompileTest, MaximalInListCompiles) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(qen::Selector_compile(manyInStrings(32767).c_str(), &bytes), ZARN_OK);
    // count var-long 32767 takes the 4-byte form
    const std::vector<uint8_t> head = hexBytes("02 2C 00 " + kX + " 01 17 C0 00 7F FF 02 61 00");
    // Checked first so that comparing head against bytes.begin() + 4 cannot run past the end.
    ASSERT_GT(bytes.size(), 4 + head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin() + 4));
    // 4 framing bytes, 3 for the operation header, 8 for x, 2 before the count, 4 for the count,
    // then 3 bytes per 'a' literal: 4 + 3 + 8 + 2 + 4 + 32767 * 3.
    EXPECT_EQ(bytes.size(), 4 + 3 + 8 + 2 + 4 + 32767u * 3);
}

// Trees that no selector text produces, built by hand to reach the checker's and writer's guards.
qen::TypedObjectPtr name(const char* text) {
    // Each helper wraps a token at position 0 in a TypedObject so hand-built trees look like ones
    // Selector_buildTree produces.
    return qen::TypedObject_createToken(
        qen::ZarnxSelectorToken_create2(0, qen::TOK_NAME, qen::TypedObject_createString(text), 1));
}
qen::TypedObjectPtr stringToken(const char* text) {
    return qen::TypedObject_createToken(
        qen::ZarnxSelectorToken_create2(0, qen::TOK_STRING, qen::TypedObject_createString(text), 1));
}
qen::TypedObjectPtr integer(int64_t value) {
    return qen::TypedObject_createToken(
        qen::ZarnxSelectorToken_create1(0, qen::TOK_NUMBER_INTEGER, qen::TypedObject_createLong(value)));
}
qen::TypedObjectPtr keyword(qen::ZarnxTokenType type) {
    return qen::TypedObject_createToken(qen::ZarnxSelectorToken_create0(0, type));
}
qen::TypedObjectPtr operation(qen::ZarnxTokenType op, qen::TypedObjectPtr left, qen::TypedObjectPtr right) {
    // Both subtrees are moved into the operation, so a built node owns its children.
    return qen::TypedObject_createOperation(qen::Operation_create1(op, std::move(left), std::move(right), 0));
}
// Wraps a single element in a vector object, the shape used as the right side of IN.
qen::TypedObjectPtr listOf(qen::TypedObjectPtr element) {
    auto list = qen::TypedObject_createVector();
    list->vector.push_back(std::move(element));
    return list;
}

// build is a function pointer, so each test run builds its own fresh tree from the row instead of
// sharing one; the row lambdas are captureless and convert to it.
struct TreeRow {
    const char* name;
    qen::TypedObjectPtr (*build)();
    bool collapse;  // run the checker; otherwise only the writer
    const char* reason;
};

class SelectorTreeGuardTest : public ::testing::TestWithParam<TreeRow> {};

// Depending on collapse, the tree goes either to collapseOperation or straight to Selector_getWire
// without checking, so the writer's own guards are reached; a refused write must leave the stream
// null.
TEST_P(SelectorTreeGuardTest, RefusesTree) {
    const TreeRow& row = GetParam();
    qen::Selector selector;
    selector.expressionTree = row.build();
    SelectorException error;
    if (row.collapse) {
        error = qen::collapseOperation(&selector.expressionTree);
    } else {
        qen::ZarnxStream* stream = nullptr;
        error = qen::Selector_getWire(&selector, &stream);
        EXPECT_EQ(stream, nullptr);
    }
    // Asserted, not expected, because the next line dereferences the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->reason, row.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Guards, SelectorTreeGuardTest,
    ::testing::Values(
        TreeRow{"BetweenWithoutAnd",
                [] { return operation(qen::TOK_KEY_BETWEEN, name("x"), integer(5)); }, true,
                "Invalid syntax of BETWEEN operation"},
        TreeRow{"IsOnLiteral",
                [] { return operation(qen::TOK_KEY_IS, stringToken("a"), keyword(qen::TOK_KEY_NULL)); }, true,
                "Invalid left side of IS operator"},
        TreeRow{"InWithoutList", [] { return operation(qen::TOK_KEY_IN, name("x"), stringToken("a")); }, true,
                "Invalid right side of IN operator"},
        TreeRow{"OperandIsComma", [] { return operation(qen::TOK_EQUAL, name("x"), keyword(qen::TOK_COMMA)); },
                true, "Invalid selector syntax"},
        TreeRow{"WriteComma", [] { return operation(qen::TOK_EQUAL, name("x"), keyword(qen::TOK_COMMA)); }, false,
                "Invalid token type detected while serializing selector"},
        TreeRow{"WriteNumberInInList", [] { return operation(qen::TOK_KEY_IN, name("x"), listOf(integer(1))); },
                false, "Invalid object detected while serializing selector"},
        TreeRow{"WriteBareValue",
                [] { return operation(qen::TOK_EQUAL, name("x"), qen::TypedObject_createLong(1)); }, false,
                "Invalid value detected while serializing selector"},
        TreeRow{"WriteEscapeIndexBeyondSixteenBits",
                [] {
                    // ORing 4 into the pattern's flags turns the token's 1 into 5, the value
                    // LikeRecordsEscapeIndex sees on a pattern with ESCAPE, so the writer handles
                    // escapeIndex, and the 40000 set here is the value it must refuse.
                    auto pattern = stringToken("a");
                    pattern->token->flags |= 4;
                    pattern->token->escapeIndex = 40000;
                    return operation(qen::TOK_KEY_LIKE, name("x"), std::move(pattern));
                },
                false, "Invalid value detected while serializing selector"}),
    [](const ::testing::TestParamInfo<TreeRow>& info) { return std::string(info.param.name); });

// Scanner-level properties that the compiled form does not show.
class SelectorScanTest : public ::testing::Test {
protected:
    // Only scans: Selector_create runs without tree building, and the token list is read from the
    // root token's value. A static empty vector is returned when no selector or root exists so
    // callers can still test size() and empty(); the reference stays valid only until the next
    // scan replaces selector_.
    const qen::TypedVector& scan(const char* text) {
        auto error = qen::Selector_create(text, &selector_);
        EXPECT_FALSE(error.has_value()) << (error ? error->reason : "");
        static const qen::TypedVector kEmpty;
        if (!selector_ || !selector_->root) return kEmpty;
        return selector_->root->token->value->vector;
    }
    // at() throws on an index past the end, so a shorter token list than expected fails the test
    // instead of reading out of range.
    static const qen::ZarnxSelectorToken& token(const qen::TypedVector& tokens, size_t i) {
        return *tokens.at(i)->token;
    }
    // Owned by the fixture and replaced by every Selector_create call, so each scan drops the
    // previous selector.
    SelectorPtr selector_;
};

TEST_F(SelectorScanTest, ComparisonTokens) {
    // Leading and trailing blanks are trimmed before positions are counted: selchars is "color =
    // 'red'" with length 13, and the string token's 0-based position 8 is its opening quote.
    const auto& tokens = scan("  color = 'red'  ");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(token(tokens, 0).type, qen::TOK_NAME);
    EXPECT_EQ(token(tokens, 0).flags, 1);
    EXPECT_EQ(token(tokens, 0).position, 0);
    EXPECT_EQ(token(tokens, 1).type, qen::TOK_EQUAL);
    EXPECT_EQ(token(tokens, 2).type, qen::TOK_STRING);
    EXPECT_EQ(token(tokens, 2).position, 8);
    EXPECT_EQ(token(tokens, 2).value->text, "red");
    EXPECT_EQ(selector_->selchars, "color = 'red'");
    EXPECT_EQ(selector_->length, 13);
}

// After an operator a sign joins the number, giving three tokens with -5; after an identifier the
// minus is its own token, giving five tokens x, -, 5, >, 0.
TEST_F(SelectorScanTest, SignBelongsToLiteralOnlyWhereAnOperandStarts) {
    const auto& signedTokens = scan("x > -5");
    ASSERT_EQ(signedTokens.size(), 3u);
    EXPECT_EQ(token(signedTokens, 2).type, qen::TOK_NUMBER_INTEGER);
    EXPECT_EQ(token(signedTokens, 2).value->longValue, -5);

    const auto& operatorTokens = scan("x -5 > 0");
    ASSERT_EQ(operatorTokens.size(), 5u);
    EXPECT_EQ(token(operatorTokens, 1).type, qen::TOK_MINUS);
    EXPECT_EQ(token(operatorTokens, 2).value->longValue, 5);
}

TEST_F(SelectorScanTest, HeaderIdentifierIsMarked) {
    // Token indices 0, 4 and 8 are the three identifiers, each followed by an operator, a number
    // and AND; only the exactly spelled header name gets a property id and operand type.
    const auto& tokens = scan("JMSPriority > 4 AND JMSFoo = 1 AND jmspriority = 2");
    EXPECT_EQ(token(tokens, 0).propertyId, 2);
    EXPECT_EQ(token(tokens, 0).operandType, 5);
    EXPECT_EQ(token(tokens, 4).propertyId, 0);  // not a header field
    EXPECT_EQ(token(tokens, 8).propertyId, 0);  // header names keep their case
}

TEST_F(SelectorScanTest, LikeRecordsEscapeIndex) {
    // The tree is built from the tokens Selector_create leaves behind, so the two calls must come
    // in this order.
    ASSERT_FALSE(qen::Selector_create("name LIKE 'a\\_%' ESCAPE '\\'", &selector_).has_value());
    ASSERT_FALSE(qen::Selector_buildTree(selector_.get()).has_value());
    const qen::Operation* like = qen::TypedObject_asOperation(selector_->expressionTree.get());
    ASSERT_NE(like, nullptr);
    const qen::ZarnxSelectorToken* pattern = qen::TypedObject_asToken(like->right.get());
    ASSERT_NE(pattern, nullptr);
    // The escape character sits at index 1 of the pattern a\_%, and the flags go from a plain
    // string's 1 to 5.
    EXPECT_EQ(pattern->escapeIndex, 1);
    EXPECT_EQ(pattern->flags, 5);
    // A tree that did not fold to a constant reports TOK_EXPRESSION.
    EXPECT_EQ(qen::Selector_getSelectorExpressionType(selector_.get()), qen::TOK_EXPRESSION);
}

TEST_F(SelectorScanTest, BlankSelectorHasNoTokensAndNoTree) {
    // A blank text scans to no tokens; tree building still succeeds but leaves no tree, the
    // expression type is 0, and Selector_getWire succeeds.
    EXPECT_TRUE(scan("   ").empty());
    ASSERT_FALSE(qen::Selector_buildTree(selector_.get()).has_value());
    EXPECT_EQ(selector_->expressionTree, nullptr);
    EXPECT_EQ(qen::Selector_getSelectorExpressionType(selector_.get()), 0);
    // The stream is seeded with a non-null value so the check below proves Selector_getWire writes
    // null when there is no tree.
    qen::ZarnxStream* stream = reinterpret_cast<qen::ZarnxStream*>(1);
    EXPECT_FALSE(qen::Selector_getWire(selector_.get(), &stream).has_value());
    EXPECT_EQ(stream, nullptr);
}

TEST_F(SelectorScanTest, ExpressionTypeOfFoldedSelector) {
    // "1 = 2" folds during tree building, so the type reported is the folded constant, not
    // TOK_EXPRESSION.
    ASSERT_FALSE(qen::Selector_create("1 = 2", &selector_).has_value());
    ASSERT_FALSE(qen::Selector_buildTree(selector_.get()).has_value());
    EXPECT_EQ(qen::Selector_getSelectorExpressionType(selector_.get()), qen::TOK_KEY_FALSE);
}

TEST_F(SelectorScanTest, FailedScanLeavesNoSelector) {
    // A refused scan must leave selector_ null and not half-built.
    auto error = qen::Selector_create("a = 'x", &selector_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(selector_, nullptr);
}

TEST(SelectorInitTest, InitIsRepeatable) {
    // A second Selector_initParser call must also succeed; Selector_destroyParser is then called
    // once.
    EXPECT_EQ(qen::Selector_initParser(), ZARN_OK);
    EXPECT_EQ(qen::Selector_initParser(), ZARN_OK);
    qen::Selector_destroyParser();
}

}  // namespace
