/*
 * Checks that detail::GroupDigits groups digits exactly as the current NumberFormat does, for
 * zero, small, large and negative values and for INT64_MIN.
 */
#include "core/catalogue/CatalogueLogText.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/common/NumberFormat.h"

namespace qen {
namespace {

TEST(CatalogueLogTextTest, GroupsDigitsAsEveryLocalizedNumber) {
    const NumberFormat& numbers = *NumberFormat::Current();
    const std::int64_t values[] = {0, 999, 100000, -1234567, INT64_MIN};
    for (std::int64_t value : values)
        EXPECT_EQ(detail::GroupDigits(value), numbers.FormatGrouped(value)) << value;
}

}  // namespace
}  // namespace qen
