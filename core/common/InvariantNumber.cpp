#include "core/common/InvariantNumber.h"

#include <charconv>
#include <cmath>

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

}  // namespace qen
