/*
 * Tests the composite formatter, which fills numbered placeholders with arguments using invariant
 * number formatting, and the digit grouping of NumberFormat by configurable group sizes.
 */
#include "core/common/CompositeFormat.h"

#include <gtest/gtest.h>

#include <vector>

namespace qen {
namespace {

TEST(CompositeFormatTest, Patterns) {
    // Index 6 is an unsigned 64-bit value, so D3 is checked on it as well as D7 on a signed
    // integer.
    const std::vector<FormatArg> args = {12345, "text",          -2.5, 1234567.891, true,
                                         0.125, std::uint64_t{7}};
    const struct {
        const char* Pattern;
        const char* Expected;
    } cases[] = {
        {"{0} {1}", "12345 text"},
        {"{0:N0}|{2:N0}|{3:N0}|{3:N2}|{5:N2}",
         "12,345|-3|1,234,568|1,234,567.89|0.13"},  // half away from zero
        {"{2}|{5}|{4}|{6:D3}|{0:D7}", "-2.5|0.125|True|007|0012345"},
        {"{3:F1}|{0:F0}|{0:N}", "1234567.9|12345|12,345.00"},
        {"{0,8}|{1,-6}|{1,2}", "   12345|text  |text"},
        {"{{0}} }} {{", "{0} } {"},
        // Malformed or out-of-range placeholders stay as written.
        {"{7} {x} {} {-1} {0", "{7} {x} {} {-1} {0"},
        {"{0 {1}} } {", "{0 text} } {"},
        {"{0:Q9} {1:N0}", "12345 text"},  // a format without meaning: the ordinary text
        {"", ""},
    };
    // N0 of -2.5 gives -3 and N2 of 0.125 gives 0.13; a positive width pads on the left, a
    // negative one on the right, and a width below the text's length changes nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatComposite(c.Pattern, args, NumberFormat::Invariant()), c.Expected)
            << c.Pattern;
    }
}

TEST(CompositeFormatTest, GroupSizesFromTheRight) {
    const struct {
        std::vector<int> Sizes;
        std::int64_t Value;
        const char* Expected;
    } cases[] = {
        {{3}, 0, "0"},
        {{3}, 999, "999"},
        {{3}, 1000, "1,000"},
        {{3}, INT64_MIN, "-9,223,372,036,854,775,808"},
        {{3, 2}, 123456789, "12,34,56,789"},  // Indian grouping
        {{}, 123456789, "123456789"},
    };
    // With sizes 3 and 2, the first size is the rightmost group and the last repeats leftward:
    // 789, then 56, 34, 12; no sizes means no separators, and INT64_MIN prints in full.
    for (const auto& c : cases) {
        NumberFormat numbers;
        numbers.GroupSizes = c.Sizes;
        EXPECT_EQ(numbers.FormatGrouped(c.Value), c.Expected);
    }
}

}  // namespace
}  // namespace qen
