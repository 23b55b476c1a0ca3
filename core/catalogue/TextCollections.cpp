#include "core/catalogue/TextCollections.h"

#include <algorithm>
#include <stdexcept>

#include "core/common/CaseFolding.h"
#include "core/common/Utf8.h"

namespace qen {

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
        const std::size_t n = Utf8::DecodeOne(key, i, cp);
        if (n == 0) {
            out += key[i++];
            continue;
        }
        const char32_t upper = CaseFolding::ToUpper(cp);
        // A mapping outside the Unicode range, or into a surrogate, would not
        // be a character: keep the original then.
        if (upper > 0x10FFFF || (upper >= 0xD800 && upper <= 0xDFFF)) {
            out.append(key.substr(i, n));
        } else {
            Utf8::AppendCodePoint(out, upper);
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
