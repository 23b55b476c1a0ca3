#include "core/catalogue/TextCollections.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <stdexcept>

namespace qen {
namespace {

// A UTF-8 locale for towupper_l, made once. glibc's built-in C.UTF-8 maps
// every Unicode character; without it only ASCII letters are folded.
locale_t Utf8Locale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

char32_t UpperOf(char32_t c) {
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - 32 : c;
    const locale_t l = Utf8Locale();
    if (l == static_cast<locale_t>(nullptr))
        return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
}

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or
// 0 when the bytes there are not one.
std::size_t Decode(std::string_view text, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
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
    if (text.size() - i <= extra)
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return extra + 1;
}

void Encode(char32_t cp, std::string& out) {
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

}  // namespace

bool TextSet::Add(std::string text) {
    if (Contains(text))
        return false;
    Items.push_back(std::move(text));
    return true;
}

bool TextSet::Contains(std::string_view text) const {
    return std::find(Items.begin(), Items.end(), text) != Items.end();
}

bool TextSet::Remove(std::string_view text) {
    const auto it = std::find(Items.begin(), Items.end(), text);
    if (it == Items.end())
        return false;
    Items.erase(it);
    return true;
}

std::string CaseInsensitiveTextMap::FoldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        char32_t cp = 0;
        const std::size_t n = Decode(key, i, cp);
        if (n == 0) {
            out += key[i++];
            continue;
        }
        const char32_t upper = UpperOf(cp);
        // A mapping outside the Unicode range, or into a surrogate, would not
        // be a character: keep the original then.
        if (upper > 0x10FFFF || (upper >= 0xD800 && upper <= 0xDFFF)) {
            out.append(key.substr(i, n));
        } else {
            Encode(upper, out);
        }
        i += n;
    }
    return out;
}

const std::string* CaseInsensitiveTextMap::Find(std::string_view key) const {
    const std::string folded = FoldKey(key);
    for (const auto& item : Items) {
        if (FoldKey(item.first) == folded)
            return &item.second;
    }
    return nullptr;
}

void CaseInsensitiveTextMap::Add(std::string key, std::string value) {
    if (Contains(key)) {
        throw std::invalid_argument("An item with the same key has already been added. Key: " +
                                    key);
    }
    Items.emplace_back(std::move(key), std::move(value));
}

void CaseInsensitiveTextMap::Set(std::string key, std::string value) {
    const std::string folded = FoldKey(key);
    for (auto& item : Items) {
        if (FoldKey(item.first) == folded) {
            item.second = std::move(value);
            return;
        }
    }
    Items.emplace_back(std::move(key), std::move(value));
}

}  // namespace qen
