// Time, local-time texts and sleeping, with a fixed clock and the time zone set to UTC.
#include "sd_time.hpp"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform_test.hpp"
#include "sd_env.hpp"

namespace qen {
namespace {

// 2026-12-16 08:09:07.042 UTC.
constexpr zarn_long kFixedSeconds = 1797408547;
// The 42 extra milliseconds are added as 42000000 nanoseconds, so every reading of this clock has
// a sub-second part: 42 as milliseconds and 42000000 as nanoseconds in the tests below.
constexpr zarn_long kFixedNanos = kFixedSeconds * 1000000000LL + 42000000LL;
// Mutable on purpose: the second clock callable reads it on every call, so a test can move the
// monotonic time by assigning to it, as DeltaIsMeasuredFromTheBaseline does.
zarn_long monotonicNow = 5000;

// Both callables are captureless lambdas, the first giving wall-clock nanoseconds since the epoch
// and the second the current monotonicNow.
const Clock kFixedClock{[] { return kFixedNanos; }, [] { return monotonicNow; }};

class FixedClockFixture : public ::testing::Test {
  protected:
    // TZ is saved before it is overwritten so TearDown can put it back, and tzset must follow the
    // change or the C library's local-time conversions would keep using the previous zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) savedTz_ = tz;
        _zarnEnv_Set("TZ", "UTC", ZARN_TRUE);
        tzset();
        // The clock installed before is kept so TearDown can restore it rather than leaving the
        // fixed clock in place for later tests.
        previous_ = _zarnTime_SetClock(&kFixedClock);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order; when TZ was not set before, it is cleared rather than
        // left as UTC, and tzset runs again so the restored zone takes effect.
        _zarnTime_SetClock(previous_);
        if (hadTz_) {
            _zarnEnv_Set("TZ", savedTz_.c_str(), ZARN_TRUE);
        } else {
            _zarnEnv_Clear("TZ");
        }
        tzset();
    }
    const Clock* previous_ = nullptr;
    bool hadTz_ = false;
    std::string savedTz_;
};

using TimeTest = FixedClockFixture;

TEST_F(TimeTest, LocalTimeTextsOfNow) {
    char buf[64];
    ASSERT_ZARN_OK(_zarn_GetCurrentLocalTimeStr(buf, sizeof buf));
    EXPECT_STREQ(buf, "2026-12-16 08:09:07");
    char date[16] = "untouched";
    char time[16] = "untouched";
    ASSERT_ZARN_OK(_zarn_GetCurrentLocalTimeStr2(date, sizeof date, time, sizeof time));
    EXPECT_STREQ(date, "2026-12-16");
    EXPECT_STREQ(time, "08:09:07");
    char onlyTime[16] = "untouched";
    // The date can be skipped with a null buffer and size 0 when only the time text is wanted.
    ASSERT_ZARN_OK(_zarn_GetCurrentLocalTimeStr2(nullptr, 0, onlyTime, sizeof onlyTime));
    EXPECT_STREQ(onlyTime, "08:09:07");
    // Size 5 holds four characters plus the terminator, so the text is cut to the year and the
    // call still succeeds.
    ASSERT_ZARN_OK(_zarn_GetCurrentLocalTimeStr(buf, 5));
    EXPECT_STREQ(buf, "2026");
    EXPECT_EQ(_zarn_GetCurrentLocalTimeStr(nullptr, 5), ZARN_INVALID_ARG);
}

TEST_F(TimeTest, LocalTimeValueAndMilliseconds) {
    LocalTime lt;
    zarn_int millis = -1;
    ASSERT_ZARN_OK(_zarn_GetCurrentLocalTimeMillis(&lt, &millis));
    EXPECT_EQ(lt.year, 2026);
    EXPECT_EQ(lt.month, 12);
    EXPECT_EQ(lt.day, 16);
    EXPECT_EQ(lt.hour, 8);
    EXPECT_EQ(lt.minute, 9);
    EXPECT_EQ(lt.second, 7);
    EXPECT_EQ(millis, 42);
    EXPECT_EQ(_zarn_GetCurrentMillis(), 42);
    EXPECT_EQ(_zarn_GetCurrentTimeMilliseconds(), kFixedSeconds * 1000 + 42);
    zarn_long s = 0;
    zarn_long ns = 0;
    _zarn_GetCurrentTime(&s, &ns);
    EXPECT_EQ(s, kFixedSeconds);
    EXPECT_EQ(ns, 42000000);
    // Epoch 0 read with TZ=UTC falls on 1 January 1970.
    ASSERT_ZARN_OK(_zarn_GetLocalTime(0, &lt));
    EXPECT_EQ(lt.year, 1970);
    EXPECT_EQ(lt.month, 1);
    EXPECT_EQ(_zarn_GetLocalTime(0, nullptr), ZARN_INVALID_ARG);
}

TEST_F(TimeTest, CalendarTextOfMillisecondsHasNoNewline) {
    char buf[64];
    ASSERT_ZARN_OK(_zarn_GetLocalTimeStr(0, buf, sizeof buf));
    EXPECT_STREQ(buf, "Thu Jan  1 00:00:00 1970");
    // The trailing 999 milliseconds leave no trace: the text has whole seconds only.
    ASSERT_ZARN_OK(_zarn_GetLocalTimeStr(kFixedSeconds * 1000 + 999, buf, sizeof buf));
    EXPECT_STREQ(buf, "Wed Dec 16 08:09:07 2026");
    // Size 4 leaves room for three characters and the terminator.
    ASSERT_ZARN_OK(_zarn_GetLocalTimeStr(0, buf, 4));
    EXPECT_STREQ(buf, "Thu");
}

TEST_F(TimeTest, DeltaIsMeasuredFromTheBaseline) {
    // The baseline is taken at 5000 and the monotonic time moved to 12000, so both delta functions
    // must report 12000 - 5000 = 7000.
    monotonicNow = 5000;
    zarn_long base = _zarn_SetTimeBaselineFast();
    monotonicNow = 12000;
    EXPECT_EQ(_zarn_GetTimeDeltaFast(base), 7000);
    EXPECT_EQ(_zarn_GetTimeDeltaAccurate(base), 7000);
}

// Runs without the fixture, against the real clock, so the 1 ms sleep is checked with
// std::chrono::steady_clock; zero and negative durations must return without failing.
TEST(SleepTest, ZeroAndNegativeReturnAndOneMillisecondSleeps) {
    _zarn_Sleep(0);
    _zarn_Sleep(-10);
    auto start = std::chrono::steady_clock::now();
    _zarn_Sleep(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace qen
