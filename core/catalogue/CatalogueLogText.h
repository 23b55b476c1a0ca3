#pragma once
// Number and duration forms of the catalogue's log lines.

#include <cstdint>
#include <string>

#include "core/common/DateTime.h"

namespace qen::detail {

// A count with the user's digit grouping ("100,000"); where the user's
// locale defines none (the C locale), groups of three with ",".
std::string GroupDigits(std::int64_t value);

// A time span as [-][d.]hh:mm:ss[.fffffff]; the fraction only when it is
// not zero.
std::string FormatElapsed(TimeSpan span);

// Ticks elapsed on the steady clock since `start`.
TimeSpan ElapsedSince(std::int64_t steadyStartNanoseconds);
std::int64_t SteadyNowNanoseconds();

}  // namespace qen::detail
