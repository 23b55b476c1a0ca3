#pragma once
// Number forms of the catalogue's log lines.

#include <cstdint>
#include <string>

namespace qen::detail {

// A count with the user's digit grouping ("100,000"), the same as every
// other localized number (NumberFormat).
std::string GroupDigits(std::int64_t value);

}  // namespace qen::detail
