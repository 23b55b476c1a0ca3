/*
 * Turns numbers into text for people by locale. FromLocaleName reads the radix character,
 * thousands separator and grouping from a locale loaded with newlocale. It falls back to Invariant
 * for classic names, locales that cannot be loaded, and separators that are not UTF-8. Current
 * keeps the environment's format in a shared pointer under gCurrentMutex, and ResetCurrent
 * replaces it. FormatGrouped reduces each value to a sign, an integer digit string and a fraction
 * digit string, which FormatGroupedDigits joins through Group and DecimalSeparator. FormatShortest
 * swaps the '.' in JsonWriter's shortest text for DecimalSeparator.
 */
#include "core/common/NumberFormat.h"

#include <langinfo.h>
#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/common/JsonWriter.h"
#include "core/common/Utf8.h"

namespace qen {
namespace {

bool IsClassicName(std::string_view name) {
    // Names such as "C.UTF-8" count as classic, and so does an empty name, which is what an unset
    // environment gives.
    return name.empty() || name == "C" || name == "POSIX" || name.substr(0, 2) == "C.";
}

std::string EnvironmentLocaleName() {
    // LC_ALL wins over LC_NUMERIC, which wins over LANG; a variable set to an empty value is
    // passed over as if unset.
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

std::mutex gCurrentMutex;
// Callers receive shared pointers, so a format they still hold stays alive after ResetCurrent
// swaps in a new one.
std::shared_ptr<const NumberFormat> gCurrent;  // guarded by gCurrentMutex

// Rounds a decimal digit string (integer digits, then fraction digits) to
// `decimals` fraction digits, half away from zero.
void RoundDigits(std::string& whole, std::string& fraction, int decimals) {
    const auto keep = static_cast<std::size_t>(decimals);
    // A fraction already short enough is only padded: "5" with 3 decimals becomes "500", with no
    // rounding.
    if (fraction.size() <= keep) {
        fraction.append(keep - fraction.size(), '0');
        return;
    }
    // The digit string is the exact magnitude, so a first dropped digit of 5 or more means at
    // least half a unit: rounding up here is half away from zero, and the sign is handled
    // elsewhere.
    const bool up = fraction[keep] >= '5';
    fraction.resize(keep);
    if (!up)
        return;
    // The carry runs across integer and fraction digits together: 9.99 to 1 decimal gives "99",
    // then "00", then "100", split into whole "10" and fraction "0".
    std::string all = whole + fraction;
    std::size_t i = all.size();
    while (i > 0) {
        --i;
        if (all[i] == '9') {
            all[i] = '0';
        } else {
            ++all[i];
            break;
        }
        if (i == 0)
            all.insert(all.begin(), '1');
    }
    // The fraction stays exactly `keep` digits; a leading carry lengthens only the whole part.
    whole = all.substr(0, all.size() - keep);
    fraction = all.substr(all.size() - keep);
}

}  // namespace

NumberFormat NumberFormat::FromLocaleName(std::string_view name) {
    if (IsClassicName(name))
        return Invariant();
    const std::string owned(name);
    // Only the numeric category is loaded; the strings nl_langinfo_l returns belong to this
    // locale, so they are copied into std::string before freelocale below.
    locale_t locale = newlocale(LC_NUMERIC_MASK, owned.c_str(), static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr))
        return Invariant();  // not installed
    NumberFormat format;
    const char* decimal = nl_langinfo_l(RADIXCHAR, locale);
    const char* group = nl_langinfo_l(THOUSEP, locale);
    const char* grouping = nl_langinfo_l(GROUPING, locale);
    format.DecimalSeparator = decimal != nullptr ? decimal : ".";
    format.GroupSeparator = group != nullptr ? group : "";
    format.GroupSizes.clear();
    // POSIX grouping: one byte per group from the right, the last repeats,
    // CHAR_MAX (or a negative byte) ends grouping.
    for (const char* g = grouping; g != nullptr && *g != '\0'; ++g) {
        // Reading each byte as signed char makes a terminating byte of 255 come out negative
        // whether or not char is signed.
        const int size = static_cast<signed char>(*g);
        if (size <= 0 || size == CHAR_MAX)
            break;
        format.GroupSizes.push_back(size);
    }
    freelocale(locale);
    // A locale in another character set than UTF-8 cannot lend its
    // separators to UTF-8 text.
    if (format.DecimalSeparator.empty() || !Utf8::IsValid(format.DecimalSeparator) ||
        !Utf8::IsValid(format.GroupSeparator)) {
        return Invariant();
    }
    // Without a separator grouping would insert nothing, so Group is told to return the digits
    // unchanged.
    if (format.GroupSeparator.empty())
        format.GroupSizes.clear();
    return format;
}

NumberFormat NumberFormat::FromEnvironment() {
    return FromLocaleName(EnvironmentLocaleName());
}

std::shared_ptr<const NumberFormat> NumberFormat::Current() {
    std::lock_guard lock(gCurrentMutex);
    // The environment is read while the lock is held, so concurrent first callers all get the same
    // object.
    if (!gCurrent)
        gCurrent = std::make_shared<const NumberFormat>(FromEnvironment());
    return gCurrent;
}

void NumberFormat::ResetCurrent() {
    // The environment is read before the lock is taken, so Current callers are not held up by it.
    auto fresh = std::make_shared<const NumberFormat>(FromEnvironment());
    std::lock_guard lock(gCurrentMutex);
    gCurrent = std::move(fresh);
}

// Boundaries are counted from the right: with sizes {3, 2}, "123456789" gives cuts at 6, 4 and 2,
// and so "12,34,56,789". An empty string comes back empty.
std::string NumberFormat::Group(std::string_view digits) const {
    if (GroupSizes.empty())
        return std::string(digits);
    // Cut group boundaries from the right.
    std::vector<std::size_t> cuts;
    std::size_t remaining = digits.size();
    std::size_t index = 0;
    while (true) {
        const auto size = static_cast<std::size_t>(GroupSizes[index]);
        if (remaining <= size)
            break;
        remaining -= size;
        cuts.push_back(remaining);
        // Once the index reaches the final size it stays there, which makes the last size repeat.
        if (index + 1 < GroupSizes.size())
            ++index;
    }
    std::string out;
    out.reserve(digits.size() + cuts.size() * GroupSeparator.size());
    std::size_t start = 0;
    // Cuts were collected from right to left, so walking them in reverse emits groups from left to
    // right.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        out.append(digits.substr(start, *it - start));
        out += GroupSeparator;
        start = *it;
    }
    out.append(digits.substr(start));
    return out;
}

std::string NumberFormat::FormatGroupedDigits(bool negative, std::string digits,
                                              std::string fraction) const {
    std::string out;
    // A value that rounds to zero has no sign.
    const bool allZero = digits.find_first_not_of('0') == std::string::npos &&
                         fraction.find_first_not_of('0') == std::string::npos;
    if (negative && !allZero)
        out += '-';
    out += Group(digits);
    if (!fraction.empty()) {
        out += DecimalSeparator;
        out += fraction;
    }
    return out;
}

// Integers are written with no separators and no locale at all.
std::string NumberFormat::FormatInteger(std::int64_t value) const {
    return std::to_string(value);
}
std::string NumberFormat::FormatInteger(std::uint64_t value) const {
    return std::to_string(value);
}

std::string NumberFormat::FormatGrouped(std::uint64_t value, int decimals) const {
    // The fraction is `decimals` zeros: 12345 with 2 decimals gives "12,345.00".
    return FormatGroupedDigits(false, std::to_string(value),
                               std::string(static_cast<std::size_t>(decimals), '0'));
}

std::string NumberFormat::FormatGrouped(std::int64_t value, int decimals) const {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808, which a
    // signed negation would overflow.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return FormatGroupedDigits(negative, std::to_string(magnitude),
                               std::string(static_cast<std::size_t>(decimals), '0'));
}

std::string NumberFormat::FormatGrouped(double value, int decimals) const {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-\xE2\x88\x9E" : "\xE2\x88\x9E";  // the infinity sign
    // The exact decimal expansion of the double (at most 1074 fraction
    // digits), so that only true ties round away from zero.
    std::string buffer(1100 + 320, '\0');
    const auto res = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                   std::chars_format::fixed, 1074);
    std::string_view text(buffer.data(), static_cast<std::size_t>(res.ptr - buffer.data()));
    const std::size_t dot = text.find('.');
    std::string whole(text.substr(0, dot));
    std::string fraction(dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1));
    RoundDigits(whole, fraction, decimals);
    // std::signbit rather than value < 0, so the sign of a negative value that rounds to zero is
    // judged by FormatGroupedDigits.
    return FormatGroupedDigits(std::signbit(value), whole, fraction);
}

std::string NumberFormat::FormatShortest(double value) const {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-\xE2\x88\x9E" : "\xE2\x88\x9E";
    // NaN and infinities are handled above, before the JsonWriter call; exponent forms such as
    // "1E+15" have no dot and stay as they are.
    std::string text = JsonWriter::ShortestText(value);
    if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
        text.replace(dot, 1, DecimalSeparator);
    }
    return text;
}

std::string NumberFormat::FormatShortest(float value) const {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-\xE2\x88\x9E" : "\xE2\x88\x9E";
    // The same as the double overload, with the float's own shortest text.
    std::string text = JsonWriter::ShortestText(value);
    if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
        text.replace(dot, 1, DecimalSeparator);
    }
    return text;
}

}  // namespace qen
