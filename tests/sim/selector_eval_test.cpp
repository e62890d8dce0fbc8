// The simulator's selector evaluation: selectors compiled by the client library are decoded and
// evaluated against message properties with three-valued logic; malformed compiled forms are
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire.hpp"
#include "selector_eval.hpp"
#include "selparse.hpp"

namespace {

using zarnsim::CompiledSelector;
using zarnsim::SelectorTruth;
using zarnsim::SelectorValue;

// The message every row is evaluated against.
const std::map<std::string, SelectorValue>& message() {
    // A function-local static, built once and shared by every row. The "word" value is 6 bytes
    // long, so LikeUnderscoreIsOneCharacter passes only if '_' takes both bytes of its two-byte
    // character.
    static const std::map<std::string, SelectorValue> props = {
        {"color", SelectorValue::of("red")},
        {"size", SelectorValue::of(int64_t{10})},
        {"weight", SelectorValue::of(2.5)},
        {"flag", SelectorValue::of(true)},
        {"off", SelectorValue::of(false)},
        {"path", SelectorValue::of("a_b%c")},
        {"word", SelectorValue::of("h\xC3\xA9llo")},  // one two-byte character
        {"JMSPriority", SelectorValue::of(4)},
        {"JMSType", SelectorValue::of("order")},
    };
    return props;
}

// Number 2 is answered only for JMSPriority; any other name arriving with 2 yields null. All other
// names are found in the map by name, and absent ones give null.
SelectorValue lookup(std::string_view name, int propertyId) {
    // Header fields come with their number; the simulator answers them from the header.
    if (propertyId == 2 && name != "JMSPriority") return SelectorValue::null();
    auto found = message().find(std::string(name));
    return found == message().end() ? SelectorValue::null() : found->second;
}

// Compiles with the client library, then decodes with the simulator. Failures are non-fatal
// expectations, and the selector is still returned; undecoded, it evaluates False.
CompiledSelector compile(const char* text) {
    std::vector<uint8_t> bytes;
    std::string reason;
    EXPECT_EQ(qen::Selector_compile(text, &bytes, &reason), ZARN_OK) << text << ": " << reason;
    CompiledSelector selector;
    std::string error;
    EXPECT_TRUE(CompiledSelector::decode(bytes.data(), bytes.size(), &selector, &error)) << text << ": " << error;
    return selector;
}

struct EvalRow {
    const char* name;
    const char* selector;
    SelectorTruth expected;
};

class SelectorEvalTest : public ::testing::TestWithParam<EvalRow> {};

TEST_P(SelectorEvalTest, EvaluatesAgainstMessage) {
    const EvalRow& row = GetParam();
    const CompiledSelector selector = compile(row.selector);
    EXPECT_EQ(selector.evaluate(lookup), row.expected);
    // matches is true only for True, so Unknown filters a message out just as False does.
    EXPECT_EQ(selector.matches(lookup), row.expected == SelectorTruth::True);
}

constexpr SelectorTruth T = SelectorTruth::True;
constexpr SelectorTruth F = SelectorTruth::False;
constexpr SelectorTruth U = SelectorTruth::Unknown;

// Worked rows: size*weight is 10*2.5 = 25 as a double; size/4 is 10/4 = 2 after integer
// truncation; size/(size-10) divides by zero and gives Unknown. BetweenNullFoldsFalse expects
// False, while the absent-property rows expect Unknown. Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Semantics, SelectorEvalTest,
    ::testing::Values(
        EvalRow{"StringEqual", "color = 'red'", T}, EvalRow{"StringNotEqual", "color <> 'red'", F},
        EvalRow{"AbsentIsUnknown", "missing = 'red'", U}, EvalRow{"NotOfUnknownIsUnknown", "NOT (missing = 'red')", U},
        EvalRow{"IsNullOfAbsent", "missing IS NULL", T}, EvalRow{"IsNotNullOfPresent", "color IS NOT NULL", T},
        EvalRow{"IsNullOfPresent", "color IS NULL", F},
        EvalRow{"UnknownAndFalseIsFalse", "missing = 1 AND size = 0", F},
        EvalRow{"UnknownAndTrueIsUnknown", "missing = 1 AND size = 10", U},
        EvalRow{"UnknownOrTrueIsTrue", "missing = 1 OR size = 10", T},
        EvalRow{"UnknownOrFalseIsUnknown", "missing = 1 OR size = 0", U},
        EvalRow{"TypeMismatchIsUnknown", "color = 5", U}, EvalRow{"StringOrderIsUnknown", "color < path", U},
        EvalRow{"BooleanProperty", "flag", T}, EvalRow{"FalseBooleanProperty", "off", F},
        EvalRow{"NonBooleanAsConditionIsUnknown", "color", U},
        EvalRow{"IntegerAgainstDouble", "size > 9.5", T}, EvalRow{"DoubleProperty", "weight = 2.5", T},
        EvalRow{"ArithmeticPromotes", "size * weight = 25", T}, EvalRow{"IntegerDivisionTruncates", "size / 4 = 2", T},
        EvalRow{"DivisionByZeroPropertyIsUnknown", "size / (size - 10) = 1", U},
        EvalRow{"ArithmeticWithAbsentIsUnknown", "missing + 1 > 0", U},
        EvalRow{"UnaryMinus", "-size = -10", T},
        EvalRow{"Between", "size BETWEEN 5 AND 10", T}, EvalRow{"BetweenBelow", "size BETWEEN 11 AND 20", F},
        EvalRow{"NotBetween", "size NOT BETWEEN 11 AND 20", T}, EvalRow{"NotBetweenInside", "size NOT BETWEEN 1 AND 10", F},
        EvalRow{"BetweenAbsentIsUnknown", "missing BETWEEN 1 AND 2", U},
        EvalRow{"BetweenNullFoldsFalse", "size BETWEEN NULL AND 20", F},
        EvalRow{"In", "color IN ('blue', 'red')", T}, EvalRow{"NotIn", "color NOT IN ('blue', 'red')", F},
        EvalRow{"InMiss", "color IN ('blue')", F}, EvalRow{"InAbsentIsUnknown", "missing IN ('blue')", U},
        EvalRow{"NotInAbsentIsUnknown", "missing NOT IN ('blue')", U},
        EvalRow{"InOfNumberIsUnknown", "size IN ('10')", U},
        EvalRow{"LikePercent", "color LIKE 'r%'", T}, EvalRow{"LikeUnderscore", "color LIKE 'r_d'", T},
        EvalRow{"LikeWholeOnly", "color LIKE 'r'", F}, EvalRow{"NotLike", "color NOT LIKE 'b%'", T},
        EvalRow{"LikeEscapedUnderscore", "path LIKE 'a\\_b%' ESCAPE '\\'", T},
        EvalRow{"LikeEscapedUnderscoreIsLiteral", "color LIKE 'r\\_d' ESCAPE '\\'", F},
        EvalRow{"LikeEscapedPercent", "path LIKE '%!%c' ESCAPE '!'", T},
        EvalRow{"LikeUnderscoreIsOneCharacter", "word LIKE 'h_llo'", T},
        EvalRow{"LikeAbsentIsUnknown", "missing LIKE 'a%'", U},
        EvalRow{"LikeBacktracks", "path LIKE '%b%c'", T},
        EvalRow{"HeaderField", "JMSPriority > 3 AND JMSType = 'order'", T},
        EvalRow{"FoldedTrue", "1 + 2 = 3", T}, EvalRow{"FoldedFalse", "'a' = 'b'", F}),
    [](const ::testing::TestParamInfo<EvalRow>& info) { return std::string(info.param.name); });

// Prefixes the node bytes with their count as a 4-byte big-endian word. For example, {0x07}
// becomes 00 00 00 01 07.
std::vector<uint8_t> framedBytes(std::vector<uint8_t> node) {
    const size_t n = node.size();
    node.insert(node.begin(), 4, 0);
    qen::writeBE32(node.data(), static_cast<uint32_t>(n));
    return node;
}

struct MalformedRow {
    const char* name;
    std::vector<uint8_t> bytes;
};

class SelectorDecodeTest : public ::testing::TestWithParam<MalformedRow> {};

TEST_P(SelectorDecodeTest, RefusesMalformedForm) {
    const MalformedRow& row = GetParam();
    // Starts from a working selector that evaluates True, so the last check can show that a failed
    // decode left it untouched.
    CompiledSelector selector = compile("flag");
    std::string error;
    // A refusal must also fill in a reason; an empty error fails the row.
    EXPECT_FALSE(CompiledSelector::decode(row.bytes.data(), row.bytes.size(), &selector, &error));
    EXPECT_FALSE(error.empty());
    // The selector given is left as it was.
    EXPECT_EQ(selector.evaluate(lookup), SelectorTruth::True);
}

// x = 'a' : 02 06 00 | 01 01 01 00 00 02 78 00 | 01 02 01 02 61 00
const std::vector<uint8_t> kEqualNode = {0x02, 0x06, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02, 0x78,
                                         0x00, 0x01, 0x02, 0x01, 0x02, 0x61, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Malformed, SelectorDecodeTest,
    ::testing::Values(
        MalformedRow{"Empty", {}}, MalformedRow{"OnlyCount", {0, 0, 0, 0}},
        MalformedRow{"CountTooLarge", {0, 0, 0, 9, 0x01, 0x1F}},
        MalformedRow{"CountTooSmall", {0, 0, 0, 1, 0x01, 0x1F}},
        MalformedRow{"TrailingBytes", framedBytes({0x01, 0x1F, 0x00})},
        MalformedRow{"UnknownTag", framedBytes({0x07})}, MalformedRow{"UnknownValueKind", framedBytes({0x01, 0x63})},
        MalformedRow{"UnknownOperator", framedBytes({0x02, 0x2D, 0x00, 0x01, 0x1F, 0x01, 0x1F})},
        MalformedRow{"AbsentTop", framedBytes({0x00})},
        MalformedRow{"MissingRightOperand", framedBytes({0x02, 0x06, 0x00, 0x01, 0x1F, 0x00})},
        MalformedRow{"TruncatedOperation", framedBytes({0x02, 0x06, 0x00, 0x01, 0x1F})},
        MalformedRow{"TruncatedInteger", framedBytes({0x01, 0x03, 0x00, 0x00})},
        MalformedRow{"StringWithoutZero", framedBytes({0x01, 0x02, 0x01, 0x02, 0x61, 0x62})},
        MalformedRow{"StringLengthPastEnd", framedBytes({0x01, 0x02, 0x01, 0x7F, 0x61, 0x00})},
        MalformedRow{"StringLengthZero", framedBytes({0x01, 0x02, 0x01, 0x00})},
        MalformedRow{"StringNullLength", framedBytes({0x01, 0x02, 0x01, 0xF0})},
        MalformedRow{"BadVarLongWidth", framedBytes({0x01, 0x02, 0x01, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        MalformedRow{"EscapeIndexOutsidePattern",
                     framedBytes({0x02, 0x2E, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02, 0x78, 0x00, 0x01, 0x02,
                                  0x05, 0x02, 0x61, 0x00, 0x00, 0x05})},
        MalformedRow{"HugeListCount", framedBytes({0x02, 0x2C, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02, 0x78, 0x00,
                                                   0x01, 0x17, 0xE8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        MalformedRow{"InWithoutList", framedBytes({0x02, 0x2C, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02, 0x78, 0x00,
                                                   0x01, 0x02, 0x01, 0x02, 0x61, 0x00})},
        MalformedRow{"ListAsTop", framedBytes({0x01, 0x17, 0x00})},
        MalformedRow{"LikeWithNumber", framedBytes({0x02, 0x2E, 0x00, 0x01, 0x1F, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 1})},
        MalformedRow{"DeepNesting", [] {
                         // Builds 5000 repeats of a three-byte prefix, one two-byte item and 5000
                         // closing zero bytes, a 20002-byte node. The decoder must refuse it
                         // rather than accept it.
                         std::vector<uint8_t> node;
                         for (int i = 0; i < 5000; ++i) node.insert(node.end(), {0x02, 0x2A, 0x00});
                         node.insert(node.end(), {0x01, 0x1F});
                         for (int i = 0; i < 5000; ++i) node.push_back(0x00);
                         return framedBytes(node);
                     }()}),
    [](const ::testing::TestParamInfo<MalformedRow>& info) { return std::string(info.param.name); });

TEST(SelectorDecodeTest, HandWrittenFormEvaluates) {
    // kEqualNode is written by hand rather than compiled, so this checks the decoder against the
    // layout shown above it.
    const std::vector<uint8_t> bytes = framedBytes(kEqualNode);
    CompiledSelector selector;
    std::string error;
    ASSERT_TRUE(CompiledSelector::decode(bytes.data(), bytes.size(), &selector, &error)) << error;
    // Each call gives a lookup that answers only the name "x". A null value, or any other name,
    // yields null.
    auto withX = [](const char* value) {
        return [value](std::string_view name, int) {
            return name == "x" && value != nullptr ? SelectorValue::of(value) : SelectorValue::null();
        };
    };
    EXPECT_EQ(selector.evaluate(withX("a")), SelectorTruth::True);
    EXPECT_EQ(selector.evaluate(withX("b")), SelectorTruth::False);
    // The lookup returns null for x, so the comparison is Unknown rather than False.
    EXPECT_EQ(selector.evaluate(withX(nullptr)), SelectorTruth::Unknown);
}

TEST(SelectorDecodeTest, EveryTruncationIsRefused) {
    std::vector<uint8_t> full;
    // Compiled from a selector that uses LIKE with ESCAPE, IN and BETWEEN, so each of those
    // readers meets the cut.
    ASSERT_EQ(qen::Selector_compile("x LIKE 'a!%' ESCAPE '!' AND y IN ('p','q') AND z BETWEEN 1.5 AND 9", &full),
              ZARN_OK);
    // Tries every prefix shorter than the full form, from empty up to one byte short.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        // Keep the count consistent so that the node decoder meets the short data.
        if (cut >= 4) {
            // Rewrites the count to match the bytes kept; for example, cut 10 keeps count 6 with 6
            // node bytes. Prefixes under 4 bytes have no complete count word and are refused on
            // that alone.
            qen::writeBE32(shorter.data(), static_cast<uint32_t>(cut - 4));
        }
        CompiledSelector selector;
        std::string error;
        EXPECT_FALSE(CompiledSelector::decode(shorter.data(), shorter.size(), &selector, &error));
    }
}

TEST(SelectorDecodeTest, UndecodedSelectorMatchesNothing) {
    // A default-constructed selector must evaluate False, not Unknown, so it matches no message.
    const CompiledSelector selector;
    EXPECT_EQ(selector.evaluate(lookup), SelectorTruth::False);
}

}  // namespace
