// The -count and -timeout limits as the printer and the main thread meet in them: the count
// reached with exactly the Nth event, the quiet time ending the wait with its own status (that it
// runs from the last event is checked end to end).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "limits.hpp"
#include "timeouts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class ToolLimitsTest : public testing::Test {
  protected:
    void SetUp() override { limits_Reset(); }
    void TearDown() override { limits_Reset(); }
};

TEST_F(ToolLimitsTest, NoLimitIsInactive) {
    limits_Configure(0, 0);
    EXPECT_FALSE(limits_Active());
    limits_EventPrinted();
    EXPECT_FALSE(limits_CountReached());
}

// Bugs caught: the count reached one event early or late, the printer not told to stop, the
// waiting main thread not woken when the printer reaches it.
TEST_F(ToolLimitsTest, CountIsReachedWithTheNthEvent) {
    limits_Configure(3, 0);
    ASSERT_TRUE(limits_Active());
    auto end = std::async(std::launch::async, [] { return limits_WaitForEnd(); });
    limits_EventPrinted();
    limits_EventPrinted();
    EXPECT_FALSE(limits_CountReached());
    limits_EventPrinted();
    EXPECT_TRUE(limits_CountReached());
    ASSERT_EQ(end.wait_for(zarntest::waitBound()), std::future_status::ready);
    EXPECT_EQ(end.get(), kExitCountReached);
}

// Bugs caught: the quiet time not ending the wait, ended early, or given the count's status.
TEST_F(ToolLimitsTest, QuietTimeEndsWithItsOwnStatus) {
    limits_Configure(0, 200);
    const auto start = Clock::now();
    limits_Start();
    EXPECT_EQ(limits_WaitForEnd(), kExitIdle);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
}

// Bugs caught: a count reached before the main thread waits lost, so that it waits for ever.
TEST_F(ToolLimitsTest, CountReachedBeforeTheWaitEndsItAtOnce) {
    limits_Configure(1, 0);
    limits_EventPrinted();
    auto end = std::async(std::launch::async, [] { return limits_WaitForEnd(); });
    ASSERT_EQ(end.wait_for(zarntest::waitBound()), std::future_status::ready);
    EXPECT_EQ(end.get(), kExitCountReached);
}

}  // namespace
