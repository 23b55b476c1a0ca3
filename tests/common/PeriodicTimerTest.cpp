#include "core/common/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace qen {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimerTest, TicksAtTheDueTimeThenEveryPeriodWithoutMakingUpMissedTicks) {
    ManualClock clock;
    std::atomic<int> ticks{0};
    PeriodicTimer timer(clock, [&] { ++ticks; });
    timer.Start(500ms, 500ms);

    const struct {
        std::chrono::milliseconds Step;
        int Expected;
    } steps[] = {
        {0ms, 0},
        {499ms, 0},
        {1ms, 1},
        {499ms, 1},
        {1ms, 2},
        // 1.5 s at once: one tick for the passed deadline, one to catch up, no third
        {1500ms, 4},
        {499ms, 4},
        {1ms, 5},
    };
    int at = 0;
    for (const auto& step : steps) {
        at += static_cast<int>(step.Step.count());
        clock.Advance(step.Step);
        ASSERT_TRUE(clock.WaitForSleepers(1)) << "at " << at << " ms";
        EXPECT_EQ(ticks.load(), step.Expected) << "at " << at << " ms";
    }
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    clock.Advance(10s);
    EXPECT_TRUE(clock.WaitForSleepers(0));
    EXPECT_EQ(ticks.load(), 5);
}

TEST(PeriodicTimerTest, StopWakesASleepingTimerAtOnce) {
    // With the system clock an hour-long wait must end on the stop request;
    // a timer that only polled would hang this test.
    std::atomic<int> ticks{0};
    PeriodicTimer timer(Clock::System(), [&] { ++ticks; });
    timer.Start(1h, 1h);
    EXPECT_TRUE(timer.IsRunning());
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(ticks.load(), 0);
}

TEST(PeriodicTimerTest, RestartBeginsANewDueTime) {
    ManualClock clock;
    std::atomic<int> ticks{0};
    PeriodicTimer timer(clock, [&] { ++ticks; });
    timer.Start(500ms, 500ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(400ms);
    timer.Start(500ms, 500ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(400ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(ticks.load(), 0);
    clock.Advance(100ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace qen
