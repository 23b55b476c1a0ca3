/*
 * Provides the process-wide system clock and a manual clock that moves only through Advance. The
 * manual clock keeps its elapsed time and its sleepers' deadlines under one mutex. Every change to
 * either notifies one condition variable, which is how SleepUntil, Advance and WaitForSleepers
 * observe each other.
 */
#include "core/common/Clock.h"

#include <algorithm>

namespace qen {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint SteadyNow() const override { return std::chrono::steady_clock::now(); }
    DateTime UtcNow() const override { return DateTime::UtcNow(); }
    bool SleepUntil(TimePoint deadline, std::stop_token token) override {
        std::mutex mutex;
        std::condition_variable_any cv;
        // The predicate never holds, so wait_until returns false whether the deadline passes or a
        // stop arrives; the result then depends only on the token.
        std::unique_lock lock(mutex);
        // Only a stop request can end the wait early; the predicate is the token.
        return !cv.wait_until(lock, token, deadline, [] { return false; }) &&
               !token.stop_requested();
    }
};

}  // namespace

Clock& Clock::System() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(DateTime utcStart) : UtcStart(utcStart) {}

Clock::TimePoint ManualClock::SteadyNow() const {
    std::lock_guard lock(Mutex);
    return TimePoint(Elapsed);
}

DateTime ManualClock::UtcNow() const {
    std::lock_guard lock(Mutex);
    // Elapsed in 100 ns ticks: 1.5 s of advances gives 15,000,000 ticks, added to the start
    // instant.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
            Elapsed)
            .count();
    return DateTime::FromTicks(UtcStart.Ticks() + ticks, DateTimeKind::Utc);
}

bool ManualClock::SleepUntil(TimePoint deadline, std::stop_token token) {
    std::unique_lock lock(Mutex);
    Deadlines.push_back(deadline);
    Changed.notify_all();
    const bool reached = Changed.wait(lock, token, [&] { return TimePoint(Elapsed) >= deadline; });
    // Removes one entry equal to this deadline; sleepers sharing a deadline hold equal entries, so
    // any one of them serves.
    Deadlines.erase(std::find(Deadlines.begin(), Deadlines.end(), deadline));
    Changed.notify_all();
    return reached && !token.stop_requested();
}

void ManualClock::Advance(Duration step) {
    std::lock_guard lock(Mutex);
    Elapsed += step;
    Changed.notify_all();
}

bool ManualClock::IsQuietLocked(std::size_t count) const {
    const TimePoint now(Elapsed);
    return Deadlines.size() == count &&
           std::all_of(Deadlines.begin(), Deadlines.end(), [&](TimePoint d) { return d > now; });
}

bool ManualClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, limit, [&] { return IsQuietLocked(count); });
}

}  // namespace qen
