#pragma once
// Texts with numbered placeholders: "Excluded '{0}' because {1} ({2:N0} so far)."
//
// A placeholder is "{" index [ "," alignment ] [ ":" format ] "}"; "{{" and
// "}}" stand for one brace. The pattern is read once, left to right, so an
// argument's text is never scanned again: a path holding "{0}" stays as it
// is. A placeholder that is malformed, or whose index has no argument, is
// kept literally instead of failing: a log line must never be lost to its
// own text. Formats: "N" with an optional count of decimals (grouped
// digits, rounded half away from zero), "D" with an optional minimum digit
// count for integers, "F" with decimals; any other format gives the
// argument's ordinary text.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/common/DateTime.h"
#include "core/common/NumberFormat.h"

namespace qen {

class FormatArg {
public:
    FormatArg(const char* text) : Value(std::string(text)) {}
    FormatArg(std::string_view text) : Value(std::string(text)) {}
    FormatArg(const std::string& text) : Value(text) {}
    FormatArg(bool value) : Value(value) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg(T value) {
        if constexpr (std::is_signed_v<T>) {
            Value = static_cast<std::int64_t>(value);
        } else {
            Value = static_cast<std::uint64_t>(value);
        }
    }
    FormatArg(float value) : Value(value) {}
    FormatArg(double value) : Value(value) {}
    FormatArg(TimeSpan value) : Value(value) {}

    // The text of the argument under a format ("" for none).
    std::string ToText(std::string_view format, const NumberFormat& numbers) const;

private:
    std::variant<std::string, bool, std::int64_t, std::uint64_t, float, double, TimeSpan> Value;
};

std::string FormatComposite(std::string_view pattern, std::span<const FormatArg> args,
                            const NumberFormat& numbers);

}  // namespace qen
