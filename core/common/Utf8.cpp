/*
 * Decodes and measures UTF-8 strictly. DecodeOne reads one code point and returns length 0 for any
 * invalid sequence. CharAt turns such a sequence into U+FFFD and moves one byte on.
 * AppendCodePoint encodes a code point. Utf16Length counts UTF-16 units and fails on invalid
 * input, and IsValid is that check.
 */
#include "core/common/Utf8.h"

#include <cstring>

namespace qen::Utf8 {

// Requires i < text.size(); returns the sequence length, or 0 with codePoint left untouched.
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& codePoint) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        codePoint = c;
        return 1;
    }
    std::size_t extra;
    char32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed
    // U+10FFFF, so all of them fall to the error branch.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence needs extra + 1 bytes from i, so fewer remaining bytes mean a truncated sequence.
    if (text.size() - i <= extra)
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not text.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    codePoint = cp;
    return extra + 1;
}

std::size_t CharAt(std::string_view text, std::size_t i, char32_t& codePoint) {
    const std::size_t n = DecodeOne(text, i, codePoint);
    if (n == 0) {
        // Moving on by one byte lets decoding pick up again at the next byte.
        codePoint = 0xFFFD;
        return 1;
    }
    return n;
}

void AppendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::uint64_t> Utf16Length(std::string_view text) {
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Most text is ASCII: eight such bytes are eight units.
        while (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) != 0)
                break;
            i += 8;
            units += 8;
        }
        if (i == text.size())
            break;
        char32_t cp;
        const std::size_t n = DecodeOne(text, i, cp);
        if (n == 0)
            return std::nullopt;
        // Code points above U+FFFF take a surrogate pair, so two units.
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

bool IsValid(std::string_view text) {
    return Utf16Length(text).has_value();
}

}  // namespace qen::Utf8
