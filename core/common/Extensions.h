#pragma once
// Small conversions that several subsystems share: byte counts for people,
// durations without their fraction of a second, and phase timing.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/common/DateTime.h"

namespace qen {

class Stopwatch {
public:
    Stopwatch() : Start(std::chrono::steady_clock::now()) {}
    TimeSpan Elapsed() const;
    void Restart() { Start = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point Start;
};

class Extensions {
public:
    // "0 B", else the value in the largest unit up to EB that keeps it below
    // 1024, with exactly one decimal ("1.5 KB", "1024.0 KB", "-5.0 B"). The
    // decimal separator is "." whatever the locale.
    static std::string BytesToString(std::int64_t bytes);

    // The span without its fraction of a second, truncated toward zero.
    static TimeSpan TrimMiliseconds(TimeSpan span);

    // The time since the last start, restarting the stopwatch from zero.
    static TimeSpan StopGetElapsedAndRestart(Stopwatch& stopwatch);
};

}  // namespace qen
