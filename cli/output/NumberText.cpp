/*
 * Formats counts and one-decimal numbers with the user locale's digit-group separator, grouping
 * sizes and decimal point. These are read once into a cached NumberStyle, and the invariant
 * defaults are kept when the locale is C, POSIX or cannot be loaded. Digits are produced
 * locale-independently by std::to_string or snprintf "%.0f", and Group then inserts the
 * separators.
 */
#include "cli/output/NumberText.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <string_view>

namespace qen {
namespace {

struct NumberStyle {
    std::string Group = ",";
    std::string Decimal = ".";
    std::string Grouping = "\3";  // as std::numpunct::grouping()
};

NumberStyle LoadStyle() {
    NumberStyle style;
    try {
        // std::locale("") throws when the environment names a locale that is not installed; the
        // catch below then leaves the defaults.
        std::locale user("");
        std::string name = user.name();
        // Keeps "," and groups of three rather than the C locale's ungrouped punctuation.
        if (name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0)
            return style;
        const auto& punct = std::use_facet<std::numpunct<char>>(user);
        style.Group = std::string(1, punct.thousands_sep());
        style.Decimal = std::string(1, punct.decimal_point());
        style.Grouping = punct.grouping();
    } catch (const std::exception&) {
        // A locale named by the environment that is not installed.
    }
    return style;
}

const NumberStyle& Style() {
    // Loaded on first use; a later locale change in the environment is not seen.
    static const NumberStyle style = LoadStyle();
    return style;
}

// Inserts group separators into a run of digits, from the right.
std::string Group(std::string_view digits) {
    const NumberStyle& style = Style();
    // An empty grouping, or a first size of zero or less, means no grouping at all.
    if (style.Grouping.empty() || style.Grouping[0] <= 0)
        return std::string(digits);
    std::string out;
    std::size_t groupIndex = 0;
    int size = style.Grouping[0];
    int inGroup = 0;
    // Right to left, prepending. "1234567" with "\3" gives "1,234,567"; with "\3\2" it gives
    // "12,34,567".
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (inGroup == size) {
            out.insert(0, style.Group);
            inGroup = 0;
            // The last size given repeats.
            if (groupIndex + 1 < style.Grouping.size() && style.Grouping[groupIndex + 1] > 0) {
                size = style.Grouping[++groupIndex];
            }
        }
        out.insert(out.begin(), digits[i]);
        ++inGroup;
    }
    return out;
}

}  // namespace

std::string FormatCount(std::int64_t value) {
    // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808 without
    // overflow.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string text = Group(std::to_string(magnitude));
    return value < 0 ? "-" + text : text;
}

std::string FormatOneDecimal(double value) {
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : (value < 0 ? "-Infinity" : "Infinity");
    // std::round sends halves away from zero: 2.25 becomes 22.5, then 23, then "2.3". -0.04
    // becomes 0 tenths, which drops the sign.
    double tenths = std::round(std::fabs(value) * 10.0);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", tenths);
    std::string digits = buffer;
    // Padding to two digits gives 0 tenths a whole part: "00" becomes "0.0".
    if (digits.size() < 2)
        digits.insert(0, 2 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - 1);
    std::string text = Group(whole) + Style().Decimal + digits.back();
    return (value < 0 && tenths != 0) ? "-" + text : text;
}

}  // namespace qen
