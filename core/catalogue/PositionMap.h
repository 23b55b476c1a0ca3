#pragma once
// A small map keyed by a sample key (seconds, float64).
//
// Keys are looked up by exact equality, as the sample-key arithmetic makes
// them; -0.0 and +0.0 are the same key, and so are all NaNs (a stored
// duration may be NaN, and a key that never matches itself would be stored
// twice and then refused by every reader of the catalogue). Entries
// keep their insertion order, so a catalogue that is loaded and saved again
// gives identical bytes. An entry holds only a handful of positions, so a
// flat vector beats any tree or hash table here.

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace qen {

template <typename T>
class PositionMap {
public:
    using value_type = std::pair<double, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return Items.begin(); }
    iterator end() { return Items.end(); }
    const_iterator begin() const { return Items.begin(); }
    const_iterator end() const { return Items.end(); }
    std::size_t size() const { return Items.size(); }
    bool empty() const { return Items.empty(); }
    void clear() { Items.clear(); }
    void reserve(std::size_t n) { Items.reserve(n); }

    T* Find(double key) {
        for (auto& item : Items) {
            if (SameKey(item.first, key))
                return &item.second;
        }
        return nullptr;
    }
    const T* Find(double key) const { return const_cast<PositionMap*>(this)->Find(key); }
    bool Contains(double key) const { return Find(key) != nullptr; }

    // Sets the value of a key, adding the key at the end when it is new.
    T& Set(double key, T value) {
        if (T* existing = Find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        Items.emplace_back(Normalize(key), std::move(value));
        return Items.back().second;
    }
    // Adds a key only when it is not there yet; true when it was added.
    bool TryAdd(double key, T value) {
        if (Find(key))
            return false;
        Items.emplace_back(Normalize(key), std::move(value));
        return true;
    }
    bool Remove(double key) {
        for (auto it = Items.begin(); it != Items.end(); ++it) {
            if (SameKey(it->first, key)) {
                Items.erase(it);
                return true;
            }
        }
        return false;
    }

    friend bool operator==(const PositionMap& a, const PositionMap& b) {
        return a.Items == b.Items;
    }

    std::vector<value_type> Items;

    // The one equality of sample keys, for every reader and writer, and a
    // number that is equal exactly for equal keys (for hashing them).
    static bool SameKey(double a, double b) { return a == b || (a != a && b != b); }
    static std::uint64_t KeyIdentity(double key) {
        if (key != key)
            return 0x7FF8000000000000ull;
        if (key == 0.0)
            return 0;
        return std::bit_cast<std::uint64_t>(key);
    }

private:
    static double Normalize(double key) { return key == 0.0 ? 0.0 : key; }
};

}  // namespace qen
