/*
 * Tests the text forms of dates, times and time spans: formatting by kind with offsets taken from
 * the local zone, strict parsing back to ticks and kind, and span round trips out to both
 * extremes. Expected ticks are built from calendar fields through std::chrono, and a scoped TZ
 * setting pins the local zone, so offsets do not depend on the machine.
 */
#include "core/common/DateTimeText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qen {
namespace {

// The fractions below imply ten million ticks per second: 5'000'000 ticks print as .5.
constexpr std::int64_t kSecond = TimeSpan::kTicksPerSecond;

// Ticks of a calendar date and time (proleptic Gregorian).
std::int64_t TicksOf(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                     std::int64_t fraction = 0) {
    // Days are counted from 1970 and are negative for earlier dates; adding kUnixEpochTicks moves
    // the result onto the tick scale.
    const auto days =
        std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch().count();
    return DateTime::kUnixEpochTicks + ((days * 86400LL) + hh * 3600 + mm * 60 + ss) * kSecond +
           fraction;
}

// Sets TZ for the lifetime of the object; POSIX rules need no time-zone files.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The previous value is kept so the destructor can restore it, or unset TZ if there was
        // none.
        if (const char* old = std::getenv("TZ"))
            Old = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; without it, local-time conversion could keep using
        // the old zone.
        tzset();
    }
    ~ScopedTimeZone() {
        if (Old) {
            setenv("TZ", Old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> Old;
};

// UTC+1, with summer time at UTC+2 from the last Sunday of March until 03:00 on the last Sunday of
// October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(DateTimeTextTest, FormatsByKind) {
    ScopedTimeZone tz(kCentralEurope);
    const struct {
        std::int64_t Ticks;
        DateTimeKind Kind;
        const char* Text;
    } cases[] = {
        {TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Utc, "2024-03-01T10:20:30Z"},
        {TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Local, "2024-03-01T10:20:30+01:00"},
        {TicksOf(2024, 7, 1, 10, 20, 30), DateTimeKind::Local, "2024-07-01T10:20:30+02:00"},
        {TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Unspecified, "2024-03-01T10:20:30"},
        {TicksOf(2024, 3, 1, 10, 20, 30, 1'234'500), DateTimeKind::Utc,
         "2024-03-01T10:20:30.12345Z"},
        {TicksOf(2024, 3, 1, 10, 20, 30, 1), DateTimeKind::Utc, "2024-03-01T10:20:30.0000001Z"},
        {TicksOf(1, 1, 1, 0, 0, 0), DateTimeKind::Unspecified, "0001-01-01T00:00:00"},
        {DateTime::kMaxTicks, DateTimeKind::Utc, "9999-12-31T23:59:59.9999999Z"},
        // The repeated hour at the end of summer time: a plain local time is
        // standard time, one marked as the daylight occurrence is summer time.
        {TicksOf(2024, 10, 27, 2, 30, 0), DateTimeKind::Local, "2024-10-27T02:30:00+01:00"},
        {TicksOf(2024, 10, 27, 2, 30, 0), DateTimeKind::LocalAmbiguousDst,
         "2024-10-27T02:30:00+02:00"},
    };
    // Trailing zeros of the fraction are dropped and a zero fraction is left out entirely; the
    // maximum tick prints all seven digits.
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeText::FormatDateTime(DateTime::FromTicks(c.Ticks, c.Kind)), c.Text);
    }
}

TEST(DateTimeTextTest, ParsesBackToTheSameInstant) {
    ScopedTimeZone tz(kCentralEurope);
    const struct {
        const char* Text;
        std::optional<std::int64_t> Ticks;
        DateTimeKind Kind;
    } cases[] = {
        {"2024-03-01T10:20:30Z", TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Utc},
        {"2024-03-01T10:20:30.5", TicksOf(2024, 3, 1, 10, 20, 30, 5'000'000),
         DateTimeKind::Unspecified},
        // An offset is turned into the local clock's time of that instant.
        {"2024-03-01T10:20:30+01:00", TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Local},
        {"2024-03-01T08:20:30-01:00", TicksOf(2024, 3, 1, 10, 20, 30), DateTimeKind::Local},
        {"2024-02-29T00:00:00.1234567Z", TicksOf(2024, 2, 29, 0, 0, 0, 1'234'567),
         DateTimeKind::Utc},
        {"2023-02-29T00:00:00Z", std::nullopt, DateTimeKind::Utc},
        {"2024-03-01T24:00:00Z", std::nullopt, DateTimeKind::Utc},
        {"2024-03-01T10:20:30.12345678Z", std::nullopt, DateTimeKind::Utc},
        {"2024-03-01T10:20:30.Z", std::nullopt, DateTimeKind::Utc},
        {"2024-03-01 10:20:30Z", std::nullopt, DateTimeKind::Utc},
        {"2024-03-01T10:20:30ZZ", std::nullopt, DateTimeKind::Utc},
        {"0000-01-01T00:00:00", std::nullopt, DateTimeKind::Utc},
    };
    // Refused: 29 February of a non-leap year, hour 24, eight fraction digits, a dot with no
    // digits, a space instead of T, text after Z, and year 0.
    for (const auto& c : cases) {
        const auto parsed = DateTimeText::ParseDateTime(c.Text);
        ASSERT_EQ(parsed.has_value(), c.Ticks.has_value()) << c.Text;
        if (!parsed)
            continue;
        // An offset is converted: 08:20:30 at -01:00 is 09:20:30 UTC, which is 10:20:30 in the
        // pinned zone.
        EXPECT_EQ(parsed->Ticks(), *c.Ticks) << c.Text;
        EXPECT_EQ(parsed->Kind(), c.Kind) << c.Text;
    }
}

TEST(DateTimeTextTest, TimeSpans) {
    const struct {
        std::int64_t Ticks;
        const char* Text;
    } cases[] = {
        {0, "00:00:00"},
        {(3600 + 2 * 60 + 3) * kSecond + 5'000'000, "01:02:03.5000000"},
        {26 * 3600 * kSecond, "1.02:00:00"},
        {-(90 * kSecond + 1), "-00:01:30.0000001"},
        {INT64_MAX, "10675199.02:48:05.4775807"},
        {INT64_MIN, "-10675199.02:48:05.4775808"},
    };
    // Days appear only when nonzero, followed by a dot; a nonzero fraction prints all seven
    // digits; a minus sign leads.
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeText::FormatTimeSpan(TimeSpan(c.Ticks)), c.Text);
        const auto back = DateTimeText::ParseTimeSpan(c.Text);
        ASSERT_TRUE(back.has_value()) << c.Text;
        EXPECT_EQ(back->Ticks, c.Ticks) << c.Text;
    }
    // Hours need two digits and must stay below 24; 10675199.02:48:05.4775808 is one tick past the
    // largest span and is refused, although its negative parses.
    for (const char* bad : {"", "1:00:00", "24:00:00", "00:60:00", "1.:00:00:00", "00:00:00.",
                            "00:00:00.12345678", "10675199.02:48:05.4775808", "00:00:00 "}) {
        EXPECT_FALSE(DateTimeText::ParseTimeSpan(bad).has_value()) << bad;
    }
    // Fewer than seven fraction digits are read as leading digits, so .5 is half a second.
    EXPECT_EQ(DateTimeText::ParseTimeSpan("00:00:00.5")->Ticks, 5'000'000);
}

}  // namespace
}  // namespace qen
