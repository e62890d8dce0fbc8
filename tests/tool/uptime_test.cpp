// Uptime text of monitor events: seconds with milliseconds below a minute, rounded h:mm:ss above.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "parse.hpp"

namespace {

// One row of the table: start and end in milliseconds, the size handed to the formatter (it may be
// smaller than the real 64-byte buffer), and the exact text expected back.
struct UptimeCase {
    const char* name;
    zarn_long start;
    zarn_long end;
    zarn_int bufferSize;
    const char* expected;
};

// Test logs name the row, not its bytes.
void PrintTo(const UptimeCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolUptimeTest : public testing::TestWithParam<UptimeCase> {};

// Checks that the formatter writes into the caller's buffer and returns that same pointer, and
// checks the text itself.
TEST_P(ToolUptimeTest, FormatsDuration) {
    const UptimeCase& c = GetParam();
    char buffer[64];
    const char* text = _zarn_UptimeString(buffer, c.bufferSize, c.start, c.end);
    EXPECT_EQ(text, buffer);
    EXPECT_STREQ(text, c.expected);
}

// The duration is end minus start, and a start after the end reads as zero. At a minute and above,
// exactly half a second is dropped (3599500 ms stays 0:59:59) and anything beyond it carries
// (3599501 ms gives 1:00:00). A size of 4 keeps three characters and the terminator, so "1:02:03"
// becomes "1:0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolUptimeTest,
    testing::Values(UptimeCase{"Zero", 1000, 1000, 30, "0.000"},
                    UptimeCase{"Negative", 5000, 1000, 30, "0.000"},
                    UptimeCase{"OneMillisecond", 0, 1, 30, "0.001"},
                    UptimeCase{"LastSecondsForm", 0, 59999, 30, "59.999"},
                    UptimeCase{"OneMinute", 0, 60000, 30, "0:01:00"},
                    UptimeCase{"HourMinuteSecond", 100, 100 + 3723456, 30, "1:02:03"},
                    UptimeCase{"HalfSecondDropped", 0, 3599500, 30, "0:59:59"},
                    UptimeCase{"AboveHalfSecondCarries", 0, 3599501, 30, "1:00:00"},
                    UptimeCase{"ManyHours", 0, 100LL * 3600000, 30, "100:00:00"},
                    UptimeCase{"LargestDurationDoesNotOverflow", 0, INT64_MAX, 30, "2562047788015:12:56"},
                    UptimeCase{"CutToBuffer", 0, 3723456, 4, "1:0"}),
    [](const testing::TestParamInfo<UptimeCase>& info) { return std::string(info.param.name); });

// With no buffer the formatter still returns readable placeholder text and writes nowhere.
TEST(ToolUptimeNullTest, NullBufferGivesQuestionMarks) {
    EXPECT_STREQ(_zarn_UptimeString(nullptr, 30, 0, 3723456), "???");
}

}  // namespace
