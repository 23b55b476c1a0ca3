/*
 * Upper-cases UTF-8 text into 32-bit characters and compares texts through those upper-cased
 * forms. ASCII letters are shifted by a fixed 32, and every other character goes through GLib's
 * simple upper-case mapping.
 */
#include "core/common/CaseFolding.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "core/common/Utf8.h"

namespace qen::CaseFolding {
namespace {

char32_t UpperOf(char32_t c) {
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - 32 : c;
    return static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(c)));
}

}  // namespace

char32_t ToUpper(char32_t c) {
    return UpperOf(c);
}

std::u32string ToUpper(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t n = Utf8::DecodeOne(text, i, c);
        if (n == 0) {
            // The byte b becomes 0xDC00 + b, so 0xFF becomes U+DCFF. Equal stray bytes still
            // compare equal, and only one byte is consumed before decoding resumes.
            out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.push_back(UpperOf(c));
            i += n;
        }
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    auto isAscii = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // The common case, plain ASCII on both sides, needs no decoding.
    if (isAscii(a) && isAscii(b)) {
        // Each ASCII byte is one character, so unequal lengths already mean unequal texts.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return UpperOf(static_cast<unsigned char>(x)) ==
                          UpperOf(static_cast<unsigned char>(y));
               });
    }
    return ToUpper(a) == ToUpper(b);
}

}  // namespace qen::CaseFolding
