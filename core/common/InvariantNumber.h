#pragma once
// Decimal numbers in the one notation the program accepts from users,
// whatever their locale: optional blanks, an optional sign, digits with an
// optional "." as the decimal point, an optional exponent, optional blanks.
// No digit grouping, no "," as decimal point, no hexadecimal, no names such
// as "inf" or "nan". A value beyond the type's range is refused.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qen {

std::optional<double> ParseInvariantDouble(std::string_view text);
// Reads the text as a float directly, so it rounds once (never through a double).
std::optional<float> ParseInvariantSingle(std::string_view text);
// A whole number: optional blanks, an optional sign, decimal digits, optional
// blanks; refused outside [min, max].
std::optional<std::int64_t> ParseInvariantInteger(std::string_view text, std::int64_t min,
                                                  std::int64_t max);

}  // namespace qen
