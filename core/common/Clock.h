#pragma once
// The time source of timers and throttles, replaceable so that code which
// waits or compares intervals can be driven step by step.
//
// SteadyNow is monotonic and measures intervals; UtcNow is the wall clock
// for time stamps. SleepUntil blocks until SteadyNow reaches the deadline or
// the token is stopped, without spinning.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/common/DateTime.h"

namespace qen {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint SteadyNow() const = 0;
    virtual DateTime UtcNow() const = 0;
    // True when the deadline was reached, false when the token stopped first.
    virtual bool SleepUntil(TimePoint deadline, std::stop_token token) = 0;

    // The system's clocks; one object for the whole process.
    static Clock& System();
};

// A clock that moves only when told to. Sleepers wake when Advance carries
// the time to their deadline. WaitForSleepers lets a test wait until the
// threads under test have finished reacting to an advance and are asleep
// again, so nothing has to be timed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(DateTime utcStart = DateTime::FromUnixTime(1'700'000'000, 0));

    TimePoint SteadyNow() const override;
    DateTime UtcNow() const override;
    bool SleepUntil(TimePoint deadline, std::stop_token token) override;

    void Advance(Duration step);
    // Blocks until exactly `count` threads sleep with deadlines still ahead
    // of the current time. False after `limit` of real time (a hung test
    // fails instead of blocking the suite).
    bool WaitForSleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    bool IsQuietLocked(std::size_t count) const;

    mutable std::mutex Mutex;  // guards Elapsed and Deadlines
    mutable std::condition_variable_any Changed;
    Duration Elapsed{};
    std::vector<TimePoint> Deadlines;  // one per sleeping thread
    const DateTime UtcStart;
};

}  // namespace qen
