/*
 * Writes and reads date-times as ISO 8601 text and time spans as "[-][d.]hh:mm:ss[.fffffff]",
 * using hand-written digit routines over caller buffers. Calendar dates come from std::chrono day
 * counts shifted by kUnixEpochDays. Local offsets come from mktime and localtime_r, so local
 * results depend on the process's time zone. Formatting a Local value recomputes its offset from
 * that zone. Parsing a text with an offset turns it into this zone's local time, so the written
 * offset is not kept.
 */
#include "core/common/DateTimeText.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace qen::DateTimeText {
namespace {

constexpr std::int64_t kTicksPerSecond = TimeSpan::kTicksPerSecond;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = DateTime::kUnixEpochTicks / TimeSpan::kTicksPerDay;

// `value` in decimal, zero-padded to `width` (at most 20) digits, written
// at `out`; returns the end.
char* PutDigits(char* out, std::uint64_t value, int width) {
    // 24 bytes hold the 20 digits of the largest 64-bit value, which is the most that width can
    // ask for.
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    // The do-while writes at least one digit, so zero gives "0" even at width 0 or 1.
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (end - p < width)
        *--p = '0';
    const auto n = static_cast<std::size_t>(end - p);
    std::memcpy(out, p, n);
    return out + n;
}

// Two digits of a value below 100.
char* PutTwo(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // Reads exactly count digits with no sign; on failure pos stays where it was.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// One to seven digits of a fraction of a second, as ticks.
bool ReadFraction(std::string_view text, std::size_t& pos, std::int64_t& ticks) {
    std::size_t n = 0;
    ticks = 0;
    // An eighth digit fails the parse rather than being rounded away.
    while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') {
        if (n == 7)
            return false;
        ticks = ticks * 10 + (text[pos + n] - '0');
        ++n;
    }
    if (n == 0)
        return false;
    // Scaled to seven places: "5" becomes 5,000,000 ticks (half a second), and "0012" becomes
    // 12,000.
    for (std::size_t i = n; i < 7; ++i)
        ticks *= 10;
    pos += n;
    return true;
}

}  // namespace

// Seconds east of UTC that the process's time zone applies to a local wall-clock time given in
// ticks; daylight picks the occurrence in a repeated hour.
int LocalOffsetSeconds(std::int64_t localTicks, bool daylight) {
    const std::int64_t localSeconds =
        localTicks / kTicksPerSecond - DateTime::kUnixEpochTicks / kTicksPerSecond;
    // Floor division keeps times before 1970 on the right day: -1 second gives day -1 and second
    // of day 86,399.
    const std::int64_t dayNumber = localSeconds >= 0 ? localSeconds / kSecondsPerDay
                                                     : -((-localSeconds - 1) / kSecondsPerDay) - 1;
    // The day number becomes a civil date for the broken-down time that mktime reads.
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{dayNumber}}};
    const std::int64_t secondOfDay = localSeconds - dayNumber * kSecondsPerDay;
    std::tm wall{};
    wall.tm_year = static_cast<int>(ymd.year()) - 1900;
    wall.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    wall.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    wall.tm_hour = static_cast<int>(secondOfDay / 3600);
    wall.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    wall.tm_sec = static_cast<int>(secondOfDay % 60);

    // The offset of the instant that shows this wall-clock time with the
    // given daylight-saving state, when there is one.
    auto offsetWith = [&](int isDst) -> std::optional<int> {
        std::tm tm = wall;
        tm.tm_isdst = isDst;
        // mktime normalises the fields. Converting back and comparing shows whether this wall time
        // really exists with this daylight-saving flag.
        const std::time_t t = std::mktime(&tm);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr)
            return std::nullopt;
        if (local.tm_year != wall.tm_year || local.tm_mon != wall.tm_mon ||
            local.tm_mday != wall.tm_mday || local.tm_hour != wall.tm_hour ||
            local.tm_min != wall.tm_min || local.tm_sec != wall.tm_sec) {
            return std::nullopt;
        }
        // A mismatched flag means mktime reinterpreted the time, so that offset is not the one
        // asked for.
        if (isDst >= 0 && (local.tm_isdst > 0) != (isDst > 0))
            return std::nullopt;
        return static_cast<int>(local.tm_gmtoff);
    };
    // In a repeated hour a plain local time is taken as standard time; one
    // marked as the daylight-saving occurrence as daylight time.
    const std::optional<int> preferred = offsetWith(daylight ? 1 : 0);
    if (preferred)
        return *preferred;
    // Outside a repeated hour only one flag fits, so the other flag is tried before giving up.
    if (const std::optional<int> other = offsetWith(daylight ? 0 : 1))
        return *other;
    // A wall-clock time the clock skipped: the offset mktime settles on.
    std::tm tm = wall;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return 0;
    return static_cast<int>(local.tm_gmtoff);
}

std::string FormatDateTime(DateTime value) {
    char text[kMaxDateTimeText];
    return std::string(text, WriteDateTime(text, value));
}

char* WriteDateTime(char* out, DateTime value) {
    const std::int64_t ticks = value.Ticks();
    // Ticks are never negative, so plain division gives the day and the second of the day.
    const std::int64_t totalSeconds = ticks / kTicksPerSecond;
    const std::chrono::sys_days days{
        std::chrono::days{totalSeconds / kSecondsPerDay - kUnixEpochDays}};
    const std::chrono::year_month_day ymd{days};
    const auto secondOfDay = static_cast<unsigned>(totalSeconds % kSecondsPerDay);

    // Years 1 to 9999 always fill four digits, so year 33 is written "0033".
    char* p = PutDigits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
    *p++ = '-';
    p = PutTwo(p, static_cast<unsigned>(ymd.month()));
    *p++ = '-';
    p = PutTwo(p, static_cast<unsigned>(ymd.day()));
    *p++ = 'T';
    p = PutTwo(p, secondOfDay / 3600);
    *p++ = ':';
    p = PutTwo(p, secondOfDay / 60 % 60);
    *p++ = ':';
    p = PutTwo(p, secondOfDay % 60);
    // ".fffffff" with trailing zeros dropped; nothing for zero.
    if (auto fraction = static_cast<std::uint64_t>(ticks % kTicksPerSecond); fraction != 0) {
        // Trailing zeros come off: 1,500,000 ticks become "15" with two digits, and 12,000 ticks
        // become "0012" with four, keeping the leading zeros.
        int digits = 7;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        *p++ = '.';
        p = PutDigits(p, fraction, digits);
    }

    switch (value.Kind()) {
        case DateTimeKind::Utc:
            *p++ = 'Z';
            break;
        case DateTimeKind::Local:
        case DateTimeKind::LocalAmbiguousDst: {
            // The offset is looked up again for this wall time, not stored: -19,800 seconds gives
            // 330 minutes and "-05:30".
            const int offset =
                LocalOffsetSeconds(ticks, value.Kind() == DateTimeKind::LocalAmbiguousDst);
            const int minutes = (offset < 0 ? -offset : offset) / 60;
            *p++ = offset < 0 ? '-' : '+';
            p = PutDigits(p, static_cast<std::uint64_t>(minutes / 60), 2);
            *p++ = ':';
            p = PutDigits(p, static_cast<std::uint64_t>(minutes % 60), 2);
            break;
        }
        case DateTimeKind::Unspecified:
            break;
    }
    return p;
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    auto expect = [&](char c) {
        if (pos >= text.size() || text[pos] != c)
            return false;
        ++pos;
        return true;
    };
    // Every field has a fixed width, so "2024-1-05T..." fails, as does a space in place of 'T'.
    if (!ReadDigits(text, pos, 4, year) || !expect('-') || !ReadDigits(text, pos, 2, month) ||
        !expect('-') || !ReadDigits(text, pos, 2, day) || !expect('T') ||
        !ReadDigits(text, pos, 2, hour) || !expect(':') || !ReadDigits(text, pos, 2, minute) ||
        !expect(':') || !ReadDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // ok() rejects days such as February 30, and a second of 60 is refused.
    if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!ReadFraction(text, pos, fraction))
            return std::nullopt;
    }
    // The civil date is turned back into days since 0001-01-01, then into ticks with the time of
    // day and the fraction added.
    const std::int64_t days =
        std::chrono::sys_days{ymd}.time_since_epoch().count() + kUnixEpochDays;
    const std::int64_t ticks =
        ((days * kSecondsPerDay) + hour * 3600 + minute * 60 + second) * kTicksPerSecond + fraction;
    // With no suffix the ticks are kept as written, with kind Unspecified.
    if (pos == text.size())
        return DateTime::FromTicks(ticks, DateTimeKind::Unspecified);
    // 'Z' must be the last character; anything after it fails.
    if (text[pos] == 'Z' && pos + 1 == text.size())
        return DateTime::FromTicks(ticks, DateTimeKind::Utc);
    if (text[pos] != '+' && text[pos] != '-')
        return std::nullopt;
    const bool negative = text[pos] == '-';
    ++pos;
    int offsetHours, offsetMinutes;
    // The offset must be exactly "hh:mm" at the end of the text, with hours up to 14.
    if (!ReadDigits(text, pos, 2, offsetHours) || !expect(':') ||
        !ReadDigits(text, pos, 2, offsetMinutes) || pos != text.size() || offsetHours > 14 ||
        offsetMinutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offsetTicks =
        (negative ? -1 : 1) * (offsetHours * 3600LL + offsetMinutes * 60LL) * kTicksPerSecond;
    // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00 UTC.
    const std::int64_t utcTicks = ticks - offsetTicks;
    // An offset may push a valid local date outside 0001..9999 in UTC, and that fails.
    if (utcTicks < 0 || utcTicks > DateTime::kMaxTicks)
        return std::nullopt;
    // The instant as the local clock shows it.
    const std::time_t t = static_cast<std::time_t>(utcTicks / kTicksPerSecond -
                                                   DateTime::kUnixEpochTicks / kTicksPerSecond);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return std::nullopt;
    // The value is shifted by this machine's offset at that instant, so the same instant written
    // with any offset parses to the same Local value.
    const std::int64_t localTicks =
        utcTicks + static_cast<std::int64_t>(local.tm_gmtoff) * kTicksPerSecond;
    if (localTicks < 0 || localTicks > DateTime::kMaxTicks)
        return std::nullopt;
    return DateTime::FromTicks(localTicks, DateTimeKind::Local);
}

std::string FormatTimeSpan(TimeSpan value) {
    char text[kMaxTimeSpanText];
    return std::string(text, WriteTimeSpan(text, value));
}

char* WriteTimeSpan(char* out, TimeSpan value) {
    char* p = out;
    // The magnitude as unsigned, so the most negative span has one too.
    std::uint64_t ticks = static_cast<std::uint64_t>(value.Ticks);
    if (value.Ticks < 0) {
        *p++ = '-';
        // Unsigned negation: for the most negative span this gives 2^63, which no signed value
        // holds.
        ticks = 0 - ticks;
    }
    const std::uint64_t perSecond = static_cast<std::uint64_t>(kTicksPerSecond);
    // Only the hours within the last day are shown there; whole days go to the prefix, so 25 hours
    // gives "1.01:00:00".
    const std::uint64_t totalSeconds = ticks / perSecond;
    const std::uint64_t days = totalSeconds / kSecondsPerDay;
    const auto secondOfDay = static_cast<unsigned>(totalSeconds % kSecondsPerDay);
    // Days appear only when nonzero, and hours always take two digits, so 90 minutes is
    // "01:30:00".
    if (days > 0) {
        p = PutDigits(p, days, 1);
        *p++ = '.';
    }
    p = PutTwo(p, secondOfDay / 3600);
    *p++ = ':';
    p = PutTwo(p, secondOfDay / 60 % 60);
    *p++ = ':';
    p = PutTwo(p, secondOfDay % 60);
    // Unlike date-times, the fraction keeps all seven digits: half a second is ".5000000".
    if (const std::uint64_t fraction = ticks % perSecond; fraction != 0) {
        *p++ = '.';
        p = PutDigits(p, fraction, 7);
    }
    return p;
}

std::optional<TimeSpan> ParseTimeSpan(std::string_view text) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++pos;
    // Days: digits followed by "."; otherwise the digits are the hours.
    std::int64_t days = 0;
    const std::size_t dot = text.find('.', pos);
    const std::size_t colon = text.find(':', pos);
    // A dot before the first colon marks days: "1.02:03:04" has one day. In "02:03:04.5" the dot
    // follows a colon and begins the fraction.
    if (dot != std::string_view::npos && colon != std::string_view::npos && dot < colon) {
        // The days field must have one to eight characters, all digits.
        if (dot == pos || dot - pos > 8)
            return std::nullopt;
        for (std::size_t i = pos; i < dot; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            days = days * 10 + (text[i] - '0');
        }
        pos = dot + 1;
    }
    int hours, minutes, seconds;
    auto expect = [&](char c) {
        if (pos >= text.size() || text[pos] != c)
            return false;
        ++pos;
        return true;
    };
    // Hours stop at 23, so longer spans must use the days field: "24:00:00" fails.
    if (!ReadDigits(text, pos, 2, hours) || !expect(':') || !ReadDigits(text, pos, 2, minutes) ||
        !expect(':') || !ReadDigits(text, pos, 2, seconds) || hours > 23 || minutes > 59 ||
        seconds > 59) {
        return std::nullopt;
    }
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!ReadFraction(text, pos, fraction))
            return std::nullopt;
    }
    // Any trailing text, such as a second fraction or a suffix, fails.
    if (pos != text.size())
        return std::nullopt;
    // At most eight digits of days: the magnitude fits 64 unsigned bits; it
    // must also fit the signed range (one more tick for a negative span).
    const std::uint64_t magnitude = ((static_cast<std::uint64_t>(days) * kSecondsPerDay) +
                                     hours * 3600u + minutes * 60u + seconds) *
                                        static_cast<std::uint64_t>(kTicksPerSecond) +
                                    static_cast<std::uint64_t>(fraction);
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    // The negative limit is 2^63, which 0 - magnitude turns into the most negative value.
    if (magnitude > kMaxPositive + (negative ? 1 : 0))
        return std::nullopt;
    return TimeSpan(negative ? static_cast<std::int64_t>(0 - magnitude)
                             : static_cast<std::int64_t>(magnitude));
}

}  // namespace qen::DateTimeText
