/*
 * Formats a count with the digit grouping of the current NumberFormat.
 */
#include "core/catalogue/CatalogueLogText.h"

#include "core/common/NumberFormat.h"

namespace qen::detail {

std::string GroupDigits(std::int64_t value) {
    return NumberFormat::Current()->FormatGrouped(value);
}

}  // namespace qen::detail
