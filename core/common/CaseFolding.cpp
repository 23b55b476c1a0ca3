#include "core/common/CaseFolding.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>

namespace qen::CaseFolding {
namespace {

// Decodes one character at p; returns its length in bytes, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t DecodeOne(const unsigned char* p, const unsigned char* end, char32_t& out) {
    const unsigned char c = *p;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t extra;
    char32_t cp;
    char32_t minimum;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= extra)
        return 0;
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return extra + 1;
}

char32_t Upper(char32_t c) {
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - 32 : c;
    return static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(c)));
}

}  // namespace

std::u32string ToUpper(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t c;
        const std::size_t n = DecodeOne(p, end, c);
        if (n == 0) {
            out.push_back(0xDC00 + *p);
            ++p;
        } else {
            out.push_back(Upper(c));
            p += n;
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
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return Upper(static_cast<unsigned char>(x)) ==
                          Upper(static_cast<unsigned char>(y));
               });
    }
    return ToUpper(a) == ToUpper(b);
}

}  // namespace qen::CaseFolding
