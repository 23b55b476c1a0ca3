#pragma once
// Numbers in console messages, written in the user's locale (LC_NUMERIC,
// else LANG). The C and POSIX locales, and a locale this system does not
// have, read as the invariant culture: "," between groups of three digits
// and "." as the decimal point.

#include <cstdint>
#include <string>

namespace qen {

// Digit grouping, no decimals: 1234567 -> "1,234,567".
std::string FormatCount(std::int64_t value);
// Digit grouping and exactly one decimal, rounded half away from zero: 2.25 -> "2.3".
std::string FormatOneDecimal(double value);

}  // namespace qen
