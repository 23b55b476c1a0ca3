#pragma once
// The text forms of date-times and time spans in JSON documents and logs.
//
// A date-time is written yyyy-MM-ddTHH:mm:ss, then "." and its seven-digit
// fraction of a second with trailing zeros dropped (nothing when it is
// zero), then "Z" for UTC, the local time zone's offset at that instant
// (+hh:mm or -hh:mm) for a local time, nothing for an unspecified one.
// A time span is [-][d.]hh:mm:ss[.fffffff]: days only when there are any,
// the fraction only when it is not zero.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/DateTime.h"

namespace qen::DateTimeText {

// Room for the longest texts below, a local time with its offset
// ("9999-12-31T23:59:59.9999999+14:00") and the widest span
// ("-10675199.02:48:05.4775808").
inline constexpr std::size_t kMaxDateTimeText = 40;
inline constexpr std::size_t kMaxTimeSpanText = 32;

std::string FormatDateTime(DateTime value);
// The same text written at `out`, which has room for kMaxDateTimeText
// bytes; returns its end.
char* WriteDateTime(char* out, DateTime value);
// Reads the form above, with one to seven fraction digits. "Z" gives a UTC
// time; an offset gives the local time of that instant; neither gives an
// unspecified time. Nothing for any other text or an impossible date.
std::optional<DateTime> ParseDateTime(std::string_view text);

std::string FormatTimeSpan(TimeSpan value);
// Written at `out`, with room for kMaxTimeSpanText bytes; returns the end.
char* WriteTimeSpan(char* out, TimeSpan value);
// Reads [-][d.]hh:mm:ss[.f...] with hours below 24, minutes and seconds
// below 60 and one to seven fraction digits.
std::optional<TimeSpan> ParseTimeSpan(std::string_view text);

// The offset from UTC, in seconds, of the local time zone at the local
// wall-clock time given in ticks. `daylight` chooses the earlier instant of
// a repeated hour when a clock was set back.
int LocalOffsetSeconds(std::int64_t localTicks, bool daylight);

}  // namespace qen::DateTimeText
