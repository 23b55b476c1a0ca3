#pragma once
// The settings check of the comparison, shared by its preparation and the
// comparison step itself.

#include "core/catalogue/Settings.h"

namespace qen::detail {

// Refuses settings a comparison cannot run with: a Percent that is not a
// finite number from 0 to 100. Throws std::invalid_argument with the reason.
void ValidateCompareSettings(const Settings& settings);

}  // namespace qen::detail
