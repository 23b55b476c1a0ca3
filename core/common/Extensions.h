#pragma once
// Small conversions that several subsystems share: byte counts for people,
// durations without their fraction of a second, and phase timing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/common/Clock.h"
#include "core/common/DateTime.h"

namespace qen {

// Measures time on the monotonic clock. A default-made stopwatch runs from
// zero at once; one made with kStopped waits, at zero, for Start. Elapsed
// adds up every running stretch since the last Reset or Restart. Safe to
// read from any thread while another starts or stops it.
class Stopwatch {
public:
    struct StoppedTag {};
    static constexpr StoppedTag kStopped{};

    Stopwatch() : Stopwatch(Clock::System()) {}
    explicit Stopwatch(StoppedTag) : Stopwatch(Clock::System(), kStopped) {}
    // The clock must outlive the stopwatch.
    explicit Stopwatch(const Clock& clock);
    Stopwatch(const Clock& clock, StoppedTag);
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

    TimeSpan Elapsed() const;
    bool IsRunning() const;
    // Nothing happens when it runs already.
    void Start();
    // Keeps the time so far; nothing happens when it is stopped already.
    void Stop();
    // Stopped, zero.
    void Reset();
    // Running from zero.
    void Restart();

private:
    TimeSpan ElapsedLocked() const;

    const Clock& TheClock;
    mutable std::mutex Mutex;  // guards the three members below
    bool Running = false;
    Clock::TimePoint StartedAt;     // while running
    Clock::Duration Accumulated{};  // of the stretches before StartedAt
};

class Extensions {
public:
    // "0 B", else the value in the largest unit up to EB that keeps it below
    // 1024, with exactly one decimal ("1.5 KB", "1024.0 KB", "-5.0 B"). The
    // decimal separator is "." whatever the locale.
    static std::string BytesToString(std::int64_t bytes);

    // The span without its fraction of a second, truncated toward zero.
    static TimeSpan TrimMiliseconds(TimeSpan span);

    // Stops the stopwatch, takes its elapsed time and restarts it from zero.
    static TimeSpan StopGetElapsedAndRestart(Stopwatch& stopwatch);
};

}  // namespace qen
