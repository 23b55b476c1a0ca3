#pragma once
// The text collections of the settings record.
//
// TextSet keeps its texts unique (compared exactly, byte by byte) and in the
// order they were added, so a settings document reads and iterates the way
// it was written. CaseInsensitiveTextMap keeps its pairs in insertion order
// and compares keys character by character in their simple upper-case form,
// the rule drive roots need on systems whose paths ignore case. Both keep
// their items in a vector and find them through a hash index, so a settings
// document of any size reads in linear time.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qen {

class TextSet {
public:
    TextSet() = default;
    TextSet(std::initializer_list<std::string> texts) {
        for (const auto& t : texts)
            Add(t);
    }

    // True when the text was not there yet.
    bool Add(std::string text);
    bool Contains(std::string_view text) const;
    bool Remove(std::string_view text);
    void Clear() {
        Items.clear();
        Index.clear();
    }

    std::size_t size() const { return Items.size(); }
    bool empty() const { return Items.empty(); }
    auto begin() const { return Items.begin(); }
    auto end() const { return Items.end(); }

    friend bool operator==(const TextSet& a, const TextSet& b) { return a.Items == b.Items; }

private:
    void Reindex();
    std::vector<std::string> Items;
    std::unordered_map<std::string, std::size_t> Index;  // text -> its place in Items
};

class CaseInsensitiveTextMap {
public:
    using value_type = std::pair<std::string, std::string>;

    // Adds a pair; throws std::invalid_argument when a key equal to it
    // without regard to case is present already.
    void Add(std::string key, std::string value);
    // Sets the value of a key, adding the pair at the end when it is new.
    void Set(std::string key, std::string value);
    const std::string* Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }
    void Clear() {
        Items.clear();
        Index.clear();
    }

    std::size_t size() const { return Items.size(); }
    bool empty() const { return Items.empty(); }
    auto begin() const { return Items.begin(); }
    auto end() const { return Items.end(); }

    friend bool operator==(const CaseInsensitiveTextMap& a, const CaseInsensitiveTextMap& b) {
        return a.Items == b.Items;
    }

    // The simple upper-case form of every character of UTF-8 text; bytes
    // that are not well-formed UTF-8 are kept as they are.
    static std::string FoldKey(std::string_view key);

private:
    std::vector<value_type> Items;
    std::unordered_map<std::string, std::size_t> Index;  // folded key -> its place in Items
};

}  // namespace qen
