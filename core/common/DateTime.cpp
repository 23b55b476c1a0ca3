/*
 * Reads the system wall clock as UTC ticks and derives local time by adding the offset the C
 * library reports for that instant.
 */
#include "core/common/DateTime.h"

#include <time.h>

#include <chrono>

namespace qen {

DateTime DateTime::UtcNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return FromUnixTime(ns / 1'000'000'000, ns % 1'000'000'000);
}

DateTime DateTime::Now() {
    const DateTime utc = UtcNow();
    const std::time_t seconds =
        static_cast<std::time_t>((utc.Ticks() - kUnixEpochTicks) / TimeSpan::kTicksPerSecond);
    std::tm local{};
    // If the conversion fails, the UTC ticks are returned unchanged but marked Local.
    if (!::localtime_r(&seconds, &local))
        return FromTicks(utc.Ticks(), DateTimeKind::Local);
    // tm_gmtoff: seconds east of UTC in force at that instant.
    return FromTicks(
        utc.Ticks() + static_cast<std::int64_t>(local.tm_gmtoff) * TimeSpan::kTicksPerSecond,
        DateTimeKind::Local);
}

}  // namespace qen
