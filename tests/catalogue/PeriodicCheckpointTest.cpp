/*
 * Drives PeriodicCheckpoint with injected clocks to check when TryRun runs its action: once per
 * interval measured from the end of the last run, never for a non-positive interval, re-armed
 * after a throwing action, and at most once per interval across threads. FakeClock turns a shared
 * seconds counter into the Clock the checkpoint reads. The last test uses its own clock, which
 * stalls one thread at a chosen moment.
 */
#include "core/catalogue/PeriodicCheckpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace qen {
namespace {

struct FakeClock {
    std::atomic<std::int64_t> Seconds{0};
    PeriodicCheckpoint::Clock Get() {
        return [this] {
            // Reads the counter at each call, so the action and the test can move time between
            // calls.
            return DateTime::FromTicks(Seconds.load() * TimeSpan::kTicksPerSecond + 1,
                                       DateTimeKind::Utc);
        };
    }
};

TEST(PeriodicCheckpointTest, RunsOncePerIntervalCountedFromTheEndOfARun) {
    FakeClock clock;
    PeriodicCheckpoint checkpoint(TimeSpan::FromSeconds(60), clock.Get());
    int runs = 0;
    auto action = [&] {
        ++runs;
        clock.Seconds += 5;  // the run itself takes five seconds
    };
    const struct {
        std::int64_t At;
        bool Runs;
    } calls[] = {{59, false}, {61, true}, {62, false}, {125, false}, {126, true}};
    for (const auto& c : calls) {
        clock.Seconds = c.At;
        EXPECT_EQ(checkpoint.TryRun(action), c.Runs) << "at " << c.At;
    }
    EXPECT_EQ(runs, 2);
}

TEST(PeriodicCheckpointTest, NonPositiveIntervalNeverRuns) {
    for (std::int64_t ticks : {0LL, -1LL}) {
        FakeClock clock;
        PeriodicCheckpoint checkpoint{TimeSpan(ticks), clock.Get()};
        clock.Seconds = 1'000'000;
        // A zero or negative interval never comes due, however far time moves.
        EXPECT_FALSE(checkpoint.TryRun([] { FAIL() << "ran"; }));
    }
}

TEST(PeriodicCheckpointTest, FailedActionRearmsAndPassesTheErrorOn) {
    FakeClock clock;
    PeriodicCheckpoint checkpoint(TimeSpan::FromSeconds(60), clock.Get());
    clock.Seconds = 61;
    EXPECT_THROW(checkpoint.TryRun([] { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    // The throw at 61 still restarts the interval, so the next run is due at 121.
    EXPECT_FALSE(checkpoint.TryRun([] {}));  // re-armed: not due again yet
    clock.Seconds = 121;
    EXPECT_TRUE(checkpoint.TryRun([] {}));
}

TEST(PeriodicCheckpointTest, CallDuringARunAnswersFalseAtOnce) {
    FakeClock clock;
    PeriodicCheckpoint checkpoint(TimeSpan::FromSeconds(60), clock.Get());
    clock.Seconds = 61;
    bool inner = true;
    EXPECT_TRUE(checkpoint.TryRun([&] {
        // A call that blocked here would deadlock on join; it must return false at once.
        std::thread other([&] { inner = checkpoint.TryRun([] {}); });
        other.join();
    }));
    EXPECT_FALSE(inner);
}

// The late thread found the action due before the first run ended, and
// takes the running flag only after it was released: it must not run the
// action a second time for the same interval.
thread_local bool tLateThread = false;

TEST(PeriodicCheckpointTest, LateThreadDoesNotRunTheSameIntervalAgain) {
    std::atomic<std::int64_t> seconds{0};
    std::promise<void> lateIsWaiting;
    std::promise<void> firstRunDone;
    std::shared_future<void> firstRunDoneFuture = firstRunDone.get_future().share();
    std::atomic<bool> lateWaited{false};
    PeriodicCheckpoint checkpoint(TimeSpan::FromSeconds(60), [&] {
        // Only the first clock read on the late thread stalls: it signals the main thread, then
        // waits until the first run has finished.
        if (tLateThread && !lateWaited.exchange(true)) {
            lateIsWaiting.set_value();
            firstRunDoneFuture.wait();
        }
        return DateTime::FromTicks(seconds.load() * TimeSpan::kTicksPerSecond, DateTimeKind::Utc);
    });
    seconds = 61;
    std::atomic<int> runs{0};
    bool lateRan = true;
    std::thread late([&] {
        tLateThread = true;
        lateRan = checkpoint.TryRun([&] { ++runs; });
    });
    lateIsWaiting.get_future().wait();
    // The main thread runs the action while the late thread is parked inside its own TryRun.
    EXPECT_TRUE(checkpoint.TryRun([&] { ++runs; }));
    firstRunDone.set_value();
    late.join();
    // On waking with time still at 61, the late thread must treat the interval as already served.
    EXPECT_FALSE(lateRan);
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qen
