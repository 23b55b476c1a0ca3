#include "core/common/Extensions.h"

#include <cmath>

namespace qen {

namespace {

TimeSpan ToTimeSpan(Clock::Duration duration) {
    return TimeSpan(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / 100);
}

}  // namespace

Stopwatch::Stopwatch(const Clock& clock)
    : TheClock(clock), Running(true), StartedAt(clock.SteadyNow()) {}

Stopwatch::Stopwatch(const Clock& clock, StoppedTag) : TheClock(clock) {}

TimeSpan Stopwatch::ElapsedLocked() const {
    Clock::Duration total = Accumulated;
    if (Running)
        total += TheClock.SteadyNow() - StartedAt;
    return ToTimeSpan(total);
}

TimeSpan Stopwatch::Elapsed() const {
    std::lock_guard lock(Mutex);
    return ElapsedLocked();
}

bool Stopwatch::IsRunning() const {
    std::lock_guard lock(Mutex);
    return Running;
}

void Stopwatch::Start() {
    std::lock_guard lock(Mutex);
    if (Running)
        return;
    Running = true;
    StartedAt = TheClock.SteadyNow();
}

void Stopwatch::Stop() {
    std::lock_guard lock(Mutex);
    if (!Running)
        return;
    Accumulated += TheClock.SteadyNow() - StartedAt;
    Running = false;
}

void Stopwatch::Reset() {
    std::lock_guard lock(Mutex);
    Running = false;
    Accumulated = {};
}

void Stopwatch::Restart() {
    std::lock_guard lock(Mutex);
    Running = true;
    Accumulated = {};
    StartedAt = TheClock.SteadyNow();
}

std::string Extensions::BytesToString(std::int64_t bytes) {
    if (bytes == 0)
        return "0 B";
    static constexpr const char* kUnits[] = {" B", " KB", " MB", " GB", " TB", " PB", " EB"};
    constexpr int kLastUnit = 6;
    // Only counts of at least 1024 change unit, so every negative count and
    // every count below 1024 is written in bytes, from the integer itself:
    // a double would lose digits of the largest ones.
    if (bytes < 1024)
        return std::to_string(bytes) + ".0 B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < kLastUnit) {
        value /= 1024.0;
        ++unit;
    }
    // Midpoints round away from zero (1280 B is "1.3 KB"); the value is a
    // byte count divided by a power of two, so value * 10 is exact enough to
    // see them. Printing tenths as integers keeps the locale out of it. The
    // value is below 8 EB here, so the tenths fit easily.
    const auto tenths = static_cast<std::int64_t>(std::round(value * 10.0));
    std::string text = std::to_string(tenths / 10);
    text += '.';
    text += static_cast<char>('0' + tenths % 10);
    text += kUnits[unit];
    return text;
}

TimeSpan Extensions::TrimMiliseconds(TimeSpan span) {
    return TimeSpan(span.Ticks - span.Ticks % TimeSpan::kTicksPerSecond);
}

TimeSpan Extensions::StopGetElapsedAndRestart(Stopwatch& stopwatch) {
    stopwatch.Stop();
    const TimeSpan elapsed = stopwatch.Elapsed();
    stopwatch.Restart();
    return elapsed;
}

}  // namespace qen
