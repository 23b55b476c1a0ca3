/*
 * Parses locale-free decimal text. Validate trims blanks, drops one leading '+' and checks the
 * grammar itself, so from_chars only converts text that has already passed the check. Parse then
 * refuses any conversion error, any unconsumed character and any non-finite result. Whole numbers
 * take a separate path that accepts no point or exponent and checks the range by hand.
 */
#include "core/common/InvariantNumber.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qen {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks the grammar and returns the number's text without blanks and
// without a leading "+" (which from_chars does not take).
std::optional<std::string_view> Validate(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    // digits counts both sides of the point, so "5." and ".5" pass the grammar check but "." and
    // "-" do not.
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return std::nullopt;
    }
    // Anything left over, such as a second point or a blank inside the number, refuses the whole
    // text.
    if (i != text.size())
        return std::nullopt;
    return text;
}

template <typename T>
std::optional<T> Parse(std::string_view text) {
    auto valid = Validate(text);
    if (!valid)
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(valid->data(), valid->data() + valid->size(), value);
    // An out-of-range value makes from_chars report an error, so such text is refused rather than
    // clamped; isfinite is a further check on the result.
    if (ec != std::errc() || end != valid->data() + valid->size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> ParseInvariantDouble(std::string_view text) {
    return Parse<double>(text);
}
std::optional<float> ParseInvariantSingle(std::string_view text) {
    return Parse<float>(text);
}

std::optional<std::int64_t> ParseInvariantInteger(std::string_view text, std::int64_t min,
                                                  std::int64_t max) {
    // Trims blanks and takes one sign itself, then allows only digits, so "1.0", "1e3" and "- 5"
    // are all refused.
    std::string_view digits = text;
    while (!digits.empty() && IsBlank(digits.front()))
        digits.remove_prefix(1);
    while (!digits.empty() && IsBlank(digits.back()))
        digits.remove_suffix(1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (!IsDigit(c))
            return std::nullopt;
    }
    // Parse the magnitude unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    // A magnitude beyond the uint64 range comes back as a from_chars error and is refused.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    std::int64_t value;
    if (negative) {
        // The negative limit is one larger: "-9223372036854775808" gives magnitude 2^63, which is
        // allowed here, and 0 - 2^63 in unsigned arithmetic converts to the int64 minimum.
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(magnitude);
    }
    // When min is above max, every value is refused.
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace qen
