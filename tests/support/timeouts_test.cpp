// The time-out factor's reading rule: the build and the scripts read the same text the same way,
// so a value one of them takes differently would scale one bound and not another.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "timeouts.hpp"

namespace {

struct ScaleRow {
    const char* name;
    const char* text;
    double scale;
};

// Test logs name the row, not its bytes.
void PrintTo(const ScaleRow& row, std::ostream* os) {
    *os << row.name;
}

class TimeoutScaleTest : public ::testing::TestWithParam<ScaleRow> {};

// Catches: a fraction cut off ("2.5" read as 2), a shortening factor accepted, or a text with
// trailing words, a sign or an exponent taken for a number.
TEST_P(TimeoutScaleTest, ReadsDecimalFactorOfAtLeastOne) {
    EXPECT_DOUBLE_EQ(zarntest::parseTimeoutScale(GetParam().text), GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TimeoutScaleTest,
    ::testing::Values(ScaleRow{"Absent", nullptr, 1.0}, ScaleRow{"Empty", "", 1.0}, ScaleRow{"Whole", "3", 3.0},
                      ScaleRow{"Fraction", "2.5", 2.5}, ScaleRow{"LeadingZeros", "02.05", 2.05},
                      ScaleRow{"TrailingPoint", "4.", 4.0}, ScaleRow{"BelowOne", "0.5", 1.0},
                      ScaleRow{"Zero", "0", 1.0}, ScaleRow{"Negative", "-3", 1.0},
                      ScaleRow{"Exponent", "1e1", 1.0}, ScaleRow{"TwoPoints", "1.2.3", 1.0},
                      ScaleRow{"TrailingWord", "3x", 1.0}, ScaleRow{"OnlyPoint", ".", 1.0},
                      ScaleRow{"Blank", " 3", 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
