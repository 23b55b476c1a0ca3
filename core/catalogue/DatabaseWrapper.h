#pragma once
// The catalogue root: a version, the set of entries, and the state of the
// one-time image-hash migration.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/FileEntry.h"

namespace qen {

using FileEntryPtr = std::shared_ptr<FileEntry>;

// Entries keyed by path (FileEntry equality), in insertion order so that a
// load followed by a save writes the same bytes.
//
// The index holds no copy of the keys: each slot keeps the key's hash and
// the entry's position, and a lookup compares the entry's own path. So an
// entry whose path is changed while it is in the set is no longer found,
// by either path; give an entry its path before adding it.
class FileEntrySet {
public:
    std::size_t size() const { return Order.size(); }
    bool empty() const { return Order.empty(); }
    auto begin() const { return Order.begin(); }
    auto end() const { return Order.end(); }

    // Adds the entry unless one with the same path is present (that one stays).
    bool Add(FileEntryPtr entry);
    // The same with the hash of the entry's path (KeyHashOf) worked out
    // before, on any thread.
    bool Add(FileEntryPtr entry, std::size_t keyHash);
    static std::size_t KeyHashOf(const std::string& path);
    // Brings the slot a hash belongs in into the cache, ahead of its Add.
    void Prefetch(std::size_t keyHash) const {
        if (!Slots.empty())
            __builtin_prefetch(&Slots[keyHash & (Slots.size() - 1)]);
    }
    FileEntryPtr Find(const std::string& path) const;
    bool Contains(const std::string& path) const { return Find(path) != nullptr; }
    bool Remove(const std::string& path);
    // Removes every entry the predicate selects; returns how many went.
    template <typename Pred>
    std::size_t RemoveIf(Pred pred) {
        std::size_t before = Order.size();
        std::erase_if(Order, [&](const FileEntryPtr& e) { return pred(*e); });
        if (Order.size() != before)
            Reindex();
        return before - Order.size();
    }
    void Clear() {
        Order.clear();
        Slots.clear();
    }
    void Reserve(std::size_t n);

private:
    // An open-addressing slot; Position is the entry's place in Order plus
    // one, 0 for a free slot. At most half the slots are used.
    struct Slot {
        std::size_t Hash = 0;
        std::size_t Position = 0;
    };
    std::size_t FindSlot(std::string_view key, std::size_t hash) const;
    void Rehash(std::size_t slotCount);
    void Reindex();
    std::vector<FileEntryPtr> Order;
    std::vector<Slot> Slots;  // empty or a power of two in size
};

struct DatabaseWrapper {
    std::int32_t Version = 3;
    FileEntrySet Entries;
    std::int32_t ImageHashPipeline = 0;
};

}  // namespace qen
