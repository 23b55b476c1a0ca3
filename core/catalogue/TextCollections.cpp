/*
 * Each collection puts an item in a vector and records its place in a hash index at the same time.
 * The index uses the exact text for TextSet and the folded key for CaseInsensitiveTextMap. Add and
 * Set call try_emplace on the index before touching the vector, so a duplicate is found and
 * handled before any item moves. Removal shifts later items, so TextSet rebuilds its whole index
 * afterwards.
 */
#include "core/catalogue/TextCollections.h"

#include <algorithm>
#include <stdexcept>

#include "core/common/CaseFolding.h"
#include "core/common/Utf8.h"

namespace qen {

bool TextSet::Add(std::string text) {
    // The place stored is Items.size(), the slot the pushed text will take; when the text is
    // present already, neither index nor vector changes.
    if (!Index.try_emplace(text, Items.size()).second)
        return false;
    Items.push_back(std::move(text));
    return true;
}

bool TextSet::Contains(std::string_view text) const {
    return Index.find(std::string(text)) != Index.end();
}

bool TextSet::Remove(std::string_view text) {
    const auto it = Index.find(std::string(text));
    if (it == Index.end())
        return false;
    // Erasing moves every later item down one place, so their stored places go stale; Reindex
    // rebuilds all of them, making Remove linear in the set's size.
    Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(it->second));
    Reindex();
    return true;
}

void TextSet::Reindex() {
    Index.clear();
    for (std::size_t i = 0; i < Items.size(); ++i)
        Index.emplace(Items[i], i);
}

std::string CaseInsensitiveTextMap::FoldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        char32_t cp = 0;
        const std::size_t n = Utf8::DecodeOne(key, i, cp);
        // A zero length means no character could be decoded at i, so that single byte is copied
        // unchanged and the scan moves on by one.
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
    const auto it = Index.find(FoldKey(key));
    return it == Index.end() ? nullptr : &Items[it->second].second;
}

void CaseInsensitiveTextMap::Add(std::string key, std::string value) {
    // Keys that fold alike collide here, so adding "c:" and then "C:" throws, and the message
    // shows the second key as it was given.
    if (!Index.try_emplace(FoldKey(key), Items.size()).second) {
        throw std::invalid_argument("An item with the same key has already been added. Key: " +
                                    key);
    }
    Items.emplace_back(std::move(key), std::move(value));
}

void CaseInsensitiveTextMap::Set(std::string key, std::string value) {
    // An existing key keeps its first spelling and place, and only its value changes: Set("c:", a)
    // then Set("C:", b) leaves the pair ("c:", b).
    const auto [it, added] = Index.try_emplace(FoldKey(key), Items.size());
    if (!added) {
        Items[it->second].second = std::move(value);
        return;
    }
    Items.emplace_back(std::move(key), std::move(value));
}

}  // namespace qen
