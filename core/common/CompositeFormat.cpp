/*
 * Expands numbered placeholders into argument texts. FormatComposite scans the pattern once,
 * splits each placeholder into index, alignment and format, asks the FormatArg for its text, then
 * pads that text with spaces to the alignment. FormatArg::ToText uses ParseStandardFormat to
 * reduce the format to a kind letter and a precision. It then picks grouped, ungrouped,
 * zero-padded or plain output from the NumberFormat according to the argument's type.
 */
#include "core/common/CompositeFormat.h"

#include <charconv>
#include <cmath>

#include "core/common/DateTimeText.h"

namespace qen {
namespace {

// "N2" -> ('N', 2); "N" -> ('N', -1); nothing usable -> ('\0', -1).
std::pair<char, int> ParseStandardFormat(std::string_view format) {
    if (format.empty())
        return {'\0', -1};
    // Clearing bit 0x20 makes 'n', 'd' and 'f' match their capitals.
    const char kind = static_cast<char>(format[0] & ~0x20);  // upper case
    if (kind != 'N' && kind != 'D' && kind != 'F')
        return {'\0', -1};
    if (format.size() == 1)
        return {kind, -1};
    int precision = 0;
    const auto res = std::from_chars(format.data() + 1, format.data() + format.size(), precision);
    // from_chars accepts a leading minus, so "N-3" yields precision -3, which the callers treat
    // like no count; "N100" and "N2x" yield no kind.
    if (res.ec != std::errc() || res.ptr != format.data() + format.size() || precision > 99) {
        return {'\0', -1};
    }
    return {kind, precision};
}

std::string PadDigits(std::string digits, int width) {
    // The zeros go after a minus sign: "-42" at width 5 becomes "-00042". A width of zero or below
    // adds nothing.
    const bool negative = !digits.empty() && digits[0] == '-';
    const std::size_t length = digits.size() - (negative ? 1 : 0);
    if (width > 0 && length < static_cast<std::size_t>(width)) {
        digits.insert(negative ? 1 : 0, static_cast<std::size_t>(width) - length, '0');
    }
    return digits;
}

// The same conventions without digit grouping (the F format).
NumberFormat Ungrouped(const NumberFormat& numbers) {
    NumberFormat plain = numbers;
    plain.GroupSeparator.clear();
    plain.GroupSizes.clear();
    return plain;
}

// Number of characters (not bytes) of UTF-8 text, for alignment.
std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Bytes of the form 10xxxxxx continue a sequence and are skipped, so the two bytes of "é"
        // count once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

}  // namespace

std::string FormatArg::ToText(std::string_view format, const NumberFormat& numbers) const {
    // Named copies, not structured bindings: some compilers refuse to capture those in a lambda.
    const auto parsed = ParseStandardFormat(format);
    const auto kind = parsed.first;
    const auto precision = parsed.second;
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, TimeSpan>) {
                return DateTimeText::FormatTimeSpan(v);
            } else if constexpr (std::is_integral_v<T>) {
                // N and F default to two decimals; D without a count passes -1 to PadDigits, which
                // then pads nothing.
                if (kind == 'N')
                    return numbers.FormatGrouped(v, precision < 0 ? 2 : precision);
                if (kind == 'F') {
                    return Ungrouped(numbers).FormatGrouped(v, precision < 0 ? 2 : precision);
                }
                if (kind == 'D')
                    return PadDigits(numbers.FormatInteger(v), precision);
                return numbers.FormatInteger(v);
            } else {
                // For floats and doubles, NaN and infinities bypass N and F, and D has no effect;
                // all of these give the shortest text.
                const double d = static_cast<double>(v);
                if (kind == 'N' && std::isfinite(d))
                    return numbers.FormatGrouped(d, precision < 0 ? 2 : precision);
                if (kind == 'F' && std::isfinite(d)) {
                    return Ungrouped(numbers).FormatGrouped(d, precision < 0 ? 2 : precision);
                }
                return numbers.FormatShortest(v);
            }
        },
        Value);
}

std::string FormatComposite(std::string_view pattern, std::span<const FormatArg> args,
                            const NumberFormat& numbers) {
    std::string out;
    out.reserve(pattern.size() + 32);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '}') {
            // "}}" is one brace; a lone "}" is kept as it is.
            out += '}';
            // So "}}}" yields "}}": the first pair becomes one brace, and the last brace stays as
            // it is.
            i += (i + 1 < pattern.size() && pattern[i + 1] == '}') ? 2 : 1;
            continue;
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        // A placeholder: index, then optional ",alignment" and ":format".
        const std::size_t close = pattern.find('}', i + 1);
        const std::size_t nextOpen = pattern.find('{', i + 1);
        // An unclosed brace, or one with another '{' before its '}', is copied as a single '{' and
        // scanning resumes after it. So "{a{0}" keeps "{a" and still expands "{0}".
        if (close == std::string_view::npos ||
            (nextOpen != std::string_view::npos && nextOpen < close)) {
            out += '{';
            ++i;
            continue;
        }
        const std::string_view body = pattern.substr(i + 1, close - i - 1);
        const std::size_t colon = body.find(':');
        // Only the first colon splits, so the format may itself hold colons or commas; the
        // alignment is read only before the colon.
        const std::string_view head = body.substr(0, colon);
        const std::string_view format =
            colon == std::string_view::npos ? std::string_view{} : body.substr(colon + 1);
        const std::size_t comma = head.find(',');
        const std::string_view indexText = head.substr(0, comma);
        std::size_t index = 0;
        int alignment = 0;
        bool valid = !indexText.empty();
        if (valid) {
            const auto res =
                std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
            // The index must be all digits and below the argument count; a sign or spaces make the
            // placeholder invalid.
            valid = res.ec == std::errc() && res.ptr == indexText.data() + indexText.size() &&
                    index < args.size();
        }
        if (valid && comma != std::string_view::npos) {
            std::string_view alignText = head.substr(comma + 1);
            while (!alignText.empty() && alignText.front() == ' ')
                alignText.remove_prefix(1);
            while (!alignText.empty() && alignText.back() == ' ')
                alignText.remove_suffix(1);
            const auto res =
                std::from_chars(alignText.data(), alignText.data() + alignText.size(), alignment);
            // Spaces around the alignment are allowed, and its magnitude must stay below 1000.
            valid = !alignText.empty() && res.ec == std::errc() &&
                    res.ptr == alignText.data() + alignText.size() && alignment > -1000 &&
                    alignment < 1000;
        }
        if (!valid) {
            // The whole placeholder, braces included, is copied: "{5}" with two arguments stays
            // "{5}".
            out.append(pattern.substr(i, close - i + 1));
            i = close + 1;
            continue;
        }
        std::string text = args[index].ToText(format, numbers);
        const std::size_t width = static_cast<std::size_t>(alignment < 0 ? -alignment : alignment);
        const std::size_t length = CharacterCount(text);
        if (length < width) {
            // A positive alignment pads on the left (right-aligned) and a negative one on the
            // right: "{0,-5}" with "ab" gives "ab" plus three spaces. Longer texts are never cut.
            if (alignment > 0) {
                text.insert(0, width - length, ' ');
            } else {
                text.append(width - length, ' ');
            }
        }
        out += text;
        i = close + 1;
    }
    return out;
}

}  // namespace qen
