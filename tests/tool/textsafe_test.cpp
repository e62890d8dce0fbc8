// Server text made safe for the tool's outputs: control characters escaped for a terminal,
// invalid UTF-8 repaired for JSON, and the UTC time stamps of JSON lines and notices.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "isotime.hpp"
#include "textsafe.hpp"

namespace {

struct EscapeRow {
    const char* name;
    std::string text;
    bool keepLines;
    std::string shown;  // what a terminal gets
};

void PrintTo(const EscapeRow& row, std::ostream* os) {
    *os << row.name;
}

class ToolTerminalEscapeTest : public testing::TestWithParam<EscapeRow> {};

// Bugs caught: a control character reaching the terminal raw (one escape sequence can rewrite
// the screen or the window title), printable text altered, the lines of a body broken up.
TEST_P(ToolTerminalEscapeTest, ShowsControlsEscapedAndKeepsTheRest) {
    const EscapeRow& row = GetParam();
    std::string out = "prefix:";
    appendTerminalSafe(out, row.text, row.keepLines);
    EXPECT_EQ(out, "prefix:" + row.shown);
    EXPECT_EQ(needsTerminalEscapes(row.text, row.keepLines), row.shown != row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ToolTerminalEscapeTest,
    testing::Values(
        EscapeRow{"PlainAscii", "north east 42", false, "north east 42"},
        EscapeRow{"EscapeSequence", "a\x1b[31mred", false, "a\\x1b[31mred"},
        EscapeRow{"TitleSequenceWithBell", "\x1b]0;owned\x07", false, "\\x1b]0;owned\\x07"},
        EscapeRow{"NewlineAndTabInValue", "a\nb\tc\rd", false, "a\\x0ab\\x09c\\x0dd"},
        EscapeRow{"NewlineAndTabKeptInBody", "a\nb\tc\rd", true, "a\nb\tc\\x0dd"},
        EscapeRow{"NulAndUnitSeparator", std::string("x\0y\x1f", 4), false, "x\\x00y\\x1f"},
        EscapeRow{"Delete", "rub\x7fout", true, "rub\\x7fout"},
        EscapeRow{"C1InUtf8", "csi\xc2\x9b" "2J", false, "csi\\u009b2J"},
        EscapeRow{"FirstAndLastC1", "\xc2\x80\xc2\x9f", false, "\\u0080\\u009f"},
        EscapeRow{"NoBreakSpaceIsNoControl", "\xc2\xa0", false, "\xc2\xa0"},
        EscapeRow{"LoneC1Byte", "csi\x9b" "2J", false, "csi\\x9b2J"},
        EscapeRow{"ContinuationBytesOfValidCharacters", "\xe2\x82\xac \xc3\xa9", false, "\xe2\x82\xac \xc3\xa9"},
        EscapeRow{"OtherInvalidBytesUnchanged", "\xff\xfe", false, "\xff\xfe"},
        EscapeRow{"CutSequenceBeforeControl", "\xe2\x82\x1b", false, "\xe2\\x82\\x1b"}),
    [](const testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

struct Utf8Row {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired;
};

void PrintTo(const Utf8Row& row, std::ostream* os) {
    *os << row.name;
}

class ToolUtf8Test : public testing::TestWithParam<Utf8Row> {};

const std::string kFffd = "\xef\xbf\xbd";

// Bugs caught: an ill-formed sequence let through (the JSON writer then fails, or a reader gets
// text that is not UTF-8), a valid character replaced, more or fewer replacements than bytes.
TEST_P(ToolUtf8Test, RepairsEveryByteThatStartsNoCharacter) {
    const Utf8Row& row = GetParam();
    EXPECT_EQ(isValidUtf8(row.text), row.valid);
    std::string out;
    appendValidUtf8(out, row.text);
    EXPECT_EQ(out, row.repaired);
    EXPECT_TRUE(isValidUtf8(out));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ToolUtf8Test,
    testing::Values(Utf8Row{"Ascii", "abc", true, "abc"},
                    Utf8Row{"EveryLength", "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88", true,
                            "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88"},
                    Utf8Row{"LoneContinuation", "a\x80z", false, "a" + kFffd + "z"},
                    Utf8Row{"Latin1Byte", "caf\xe9", false, "caf" + kFffd},
                    Utf8Row{"OverlongSlash", "\xc0\xaf", false, kFffd + kFffd},
                    Utf8Row{"OverlongThreeBytes", "\xe0\x80\xaf", false, kFffd + kFffd + kFffd},
                    Utf8Row{"Surrogate", "\xed\xa0\x80", false, kFffd + kFffd + kFffd},
                    Utf8Row{"AboveLastCodePoint", "\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
                    Utf8Row{"LastCodePoint", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
                    Utf8Row{"CutAtEnd", "ok\xe2\x82", false, "ok" + kFffd + kFffd},
                    Utf8Row{"Ff", "\xff", false, kFffd}),
    [](const testing::TestParamInfo<Utf8Row>& info) { return std::string(info.param.name); });

struct TimeRow {
    const char* name;
    zarn_long ms;
    const char* text;
};

void PrintTo(const TimeRow& row, std::ostream* os) {
    *os << row.name;
}

class ToolIsoTimeTest : public testing::TestWithParam<TimeRow> {};

// Bugs caught: local time instead of UTC, milliseconds or fields without their leading zeros, a
// wrong day around leap days and before the epoch, a text of another length for extreme values.
TEST_P(ToolIsoTimeTest, WritesUtcWithMilliseconds) {
    char buffer[kIsoTimeSize];
    EXPECT_STREQ(isoUtcTime(GetParam().ms, buffer), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Times, ToolIsoTimeTest,
    testing::Values(TimeRow{"Epoch", 0, "1970-01-01T00:00:00.000Z"},
                    TimeRow{"EventOfTheExamples", 1636456653456LL, "2021-11-09T11:17:33.456Z"},
                    TimeRow{"LeapDay", 1709251199999LL, "2024-02-29T23:59:59.999Z"},
                    TimeRow{"BeforeTheEpoch", -1, "1969-12-31T23:59:59.999Z"},
                    TimeRow{"SmallestLong", INT64_MIN, "0000-01-01T00:00:00.000Z"},
                    TimeRow{"LargestLong", INT64_MAX, "9999-12-31T23:59:59.999Z"}),
    [](const testing::TestParamInfo<TimeRow>& info) { return std::string(info.param.name); });

}  // namespace
