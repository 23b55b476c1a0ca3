/*
 * Turns bytes that may be damaged into well-formed UTF-8. ReplaceInvalid copies each valid
 * sequence unchanged and writes one U+FFFD for each byte that cannot start a sequence and for each
 * sequence that is cut short. FromUtf16Le pairs surrogates and re-encodes each code point with the
 * local encoder. Neither function keeps state between calls.
 */
#include "core/common/Utf8Lossy.h"

namespace qen::Utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes one code point in one to four bytes, chosen by its range. Callers here never pass a
// surrogate or a value above U+10FFFF. For example, 0xE9 gives C3 A9 and 0x1F600 gives F0 9F 98
// 80.
void AppendCodePoint(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string ReplaceInvalid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    std::string out;
    // Reserving the input size fits valid text exactly, and replacements only make the output
    // longer.
    out.reserve(bytes.size());
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        // Lead byte: how many continuation bytes follow and the range the
        // first of them must lie in (this excludes overlong forms,
        // surrogates and values above U+10FFFF).
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            // The bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so each one is
            // replaced on its own.
            out.append(kReplacement);
            ++p;
            continue;
        }
        int taken = 1;
        bool ok = true;
        for (int i = 1; i <= extra; ++i) {
            // A sequence cut off by the end of the input also becomes one U+FFFD.
            if (p + i >= end) {
                ok = false;
                break;
            }
            const unsigned char b = p[i];
            const unsigned char bLo = i == 1 ? lo : 0x80;
            const unsigned char bHi = i == 1 ? hi : 0xBF;
            if (b < bLo || b > bHi) {
                ok = false;
                break;
            }
            ++taken;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(taken));
        } else {
            out.append(kReplacement);
        }
        // On failure p skips only the lead byte and the continuation bytes accepted so far, so the
        // byte that broke the sequence is read again as a new start. For example, E0 A0 41 gives
        // taken 2 and one U+FFFD, then 'A'.
        p += taken;
    }
    return out;
}

std::string FromUtf16Le(const std::uint8_t* data, std::size_t units) {
    std::string out;
    // unitAt reads two bytes per unit, so data must hold 2 * units bytes; the reserve is only a
    // first guess at the output size.
    out.reserve(units);
    auto unitAt = [&](std::size_t i) {
        return static_cast<std::uint32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t next = unitAt(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // A high surrogate followed by a low one makes one code point, and both units are
                // consumed. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                AppendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate becomes U+FFFD, and so does a high one at the end or before a unit that
        // is not a low surrogate; the unit after it is then read on its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
            out.append(kReplacement);
        } else {
            AppendCodePoint(out, u);
        }
    }
    return out;
}

}  // namespace qen::Utf8
