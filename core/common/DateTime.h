#pragma once
// Date-times and time spans as the catalogue stores them.
//
// A DateTime is one 64-bit value: the low 62 bits count 100 ns ticks since
// 0001-01-01 00:00:00, the top two bits hold the kind (0 unspecified, 1 UTC,
// 2 local, 3 local in the repeated hour at the end of daylight-saving time).
// Two date-times are equal when their tick counts are equal, whatever their
// kinds. A TimeSpan is a signed count of 100 ns ticks.

#include <compare>
#include <cstdint>

namespace qen {

enum class DateTimeKind : std::uint8_t {
    Unspecified = 0,
    Utc = 1,
    Local = 2,
    LocalAmbiguousDst = 3
};

struct TimeSpan {
    std::int64_t Ticks = 0;

    static constexpr std::int64_t kTicksPerMillisecond = 10'000;
    static constexpr std::int64_t kTicksPerSecond = 10'000'000;
    static constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
    static constexpr std::int64_t kTicksPerHour = 60 * kTicksPerMinute;
    static constexpr std::int64_t kTicksPerDay = 24 * kTicksPerHour;

    constexpr TimeSpan() = default;
    constexpr explicit TimeSpan(std::int64_t ticks) : Ticks(ticks) {}

    static constexpr TimeSpan FromSeconds(double seconds) {
        return TimeSpan(static_cast<std::int64_t>(seconds * static_cast<double>(kTicksPerSecond)));
    }
    constexpr double TotalSeconds() const {
        return static_cast<double>(Ticks) / static_cast<double>(kTicksPerSecond);
    }

    friend constexpr bool operator==(TimeSpan a, TimeSpan b) = default;
    friend constexpr auto operator<=>(TimeSpan a, TimeSpan b) = default;
};

struct DateTime {
    static constexpr std::uint64_t kTicksMask = 0x3FFF'FFFF'FFFF'FFFFull;
    static constexpr int kKindShift = 62;
    // Ticks from 0001-01-01 to the Unix epoch 1970-01-01.
    static constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000LL;
    // 9999-12-31 23:59:59.9999999, the largest representable instant.
    static constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999LL;

    // The raw stored value: ticks in the low 62 bits, kind in the top 2.
    std::uint64_t Value = 0;

    constexpr DateTime() = default;
    static constexpr DateTime FromRaw(std::uint64_t raw) {
        DateTime d;
        d.Value = raw;
        return d;
    }
    static constexpr DateTime FromTicks(std::int64_t ticks, DateTimeKind kind) {
        return FromRaw((static_cast<std::uint64_t>(ticks) & kTicksMask) |
                       (static_cast<std::uint64_t>(kind) << kKindShift));
    }
    // Seconds and nanoseconds since the Unix epoch, as a UTC time.
    static constexpr DateTime FromUnixTime(std::int64_t seconds, std::int64_t nanoseconds) {
        return FromTicks(kUnixEpochTicks + seconds * TimeSpan::kTicksPerSecond + nanoseconds / 100,
                         DateTimeKind::Utc);
    }
    static DateTime UtcNow();
    // The local wall-clock time (kind Local).
    static DateTime Now();

    constexpr std::int64_t Ticks() const { return static_cast<std::int64_t>(Value & kTicksMask); }
    constexpr DateTimeKind Kind() const { return static_cast<DateTimeKind>(Value >> kKindShift); }
    constexpr TimeSpan TimeOfDay() const { return TimeSpan(Ticks() % TimeSpan::kTicksPerDay); }

    friend constexpr bool operator==(DateTime a, DateTime b) { return a.Ticks() == b.Ticks(); }
    friend constexpr auto operator<=>(DateTime a, DateTime b) { return a.Ticks() <=> b.Ticks(); }
};

}  // namespace qen
