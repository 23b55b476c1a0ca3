/*
 * Keeps the FileEntrySet index as an open-addressing table with linear probing. Each slot holds a
 * path's hash and the entry's position in Order plus one. Add grows the table before probing so
 * that at most half the slots are used, which gives every probe a free slot to stop at. Remove
 * erases from Order, which moves later entries down, so it rebuilds the whole index with Reindex.
 */
#include "core/catalogue/DatabaseWrapper.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "core/common/PlatformInfo.h"

namespace qen {
namespace {

// SlotsFor doubles the count and rounds it up to a power of two, so a mask can stand in for the
// modulus. For example, 100 entries take bit_ceil(200) = 256 slots, while 3 entries give
// bit_ceil(6) = 8 and so are raised to kMinSlots.
constexpr std::size_t kMinSlots = 16;

// Where names are compared exactly the path is its own key, and neither
// hashing nor comparing needs a copy of it.
std::size_t KeyHash(std::string_view path) {
    if constexpr (PlatformInfo::IsWindows) {
        return std::hash<std::string>{}(EntryKey(std::string(path)));
    } else {
        return std::hash<std::string_view>{}(path);
    }
}

bool SameKey(std::string_view a, std::string_view b) {
    if constexpr (PlatformInfo::IsWindows) {
        return EntryKey(std::string(a)) == EntryKey(std::string(b));
    } else {
        return a == b;
    }
}

std::size_t SlotsFor(std::size_t entries) {
    return std::max(kMinSlots, std::bit_ceil(entries * 2));
}

}  // namespace

// The slot holding the key, or the free slot where it belongs.
std::size_t FileEntrySet::FindSlot(std::string_view key, std::size_t hash) const {
    // The table must not be empty here. The stored hash is compared before the path, so most
    // occupied slots are passed without a string comparison.
    const std::size_t mask = Slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = Slots[i];
        if (slot.Position == 0)
            return i;
        if (slot.Hash == hash && SameKey(Order[slot.Position - 1]->_Path, key))
            return i;
    }
}

void FileEntrySet::Rehash(std::size_t slotCount) {
    // Moves the slots as they are, by their stored hash, so no path is hashed again and every
    // Position stays valid.
    std::vector<Slot> old = std::move(Slots);
    Slots.assign(slotCount, Slot{});
    const std::size_t mask = slotCount - 1;
    for (const Slot& slot : old) {
        if (slot.Position == 0)
            continue;
        std::size_t i = slot.Hash & mask;
        while (Slots[i].Position != 0)
            i = (i + 1) & mask;
        Slots[i] = slot;
    }
}

void FileEntrySet::Reserve(std::size_t n) {
    Order.reserve(n);
    if (SlotsFor(n) > Slots.size())
        Rehash(SlotsFor(n));
}

std::size_t FileEntrySet::KeyHashOf(const std::string& path) {
    return KeyHash(path);
}

bool FileEntrySet::Add(FileEntryPtr entry) {
    const std::size_t hash = KeyHash(entry->_Path);
    return Add(std::move(entry), hash);
}

bool FileEntrySet::Add(FileEntryPtr entry, std::size_t hash) {
    // Grows before probing. With 8 entries in 16 slots, the ninth makes 18 > 16, so the table goes
    // to 32. The first Add into an empty table gets 16 slots.
    if ((Order.size() + 1) * 2 > Slots.size())
        Rehash(SlotsFor(Order.size() + 1));
    const std::size_t i = FindSlot(entry->_Path, hash);
    if (Slots[i].Position != 0)
        return false;
    Order.push_back(std::move(entry));
    Slots[i] = Slot{hash, Order.size()};
    return true;
}

FileEntryPtr FileEntrySet::Find(const std::string& path) const {
    if (Slots.empty())
        return nullptr;
    const Slot& slot = Slots[FindSlot(path, KeyHash(path))];
    return slot.Position == 0 ? nullptr : Order[slot.Position - 1];
}

bool FileEntrySet::Remove(const std::string& path) {
    if (Slots.empty())
        return false;
    const Slot& slot = Slots[FindSlot(path, KeyHash(path))];
    if (slot.Position == 0)
        return false;
    // Erasing shifts every later entry's position down by one, so every slot is stale and the
    // index is rebuilt at the size the remaining entries need.
    Order.erase(Order.begin() + static_cast<std::ptrdiff_t>(slot.Position - 1));
    Reindex();
    return true;
}

void FileEntrySet::Reindex() {
    Slots.assign(SlotsFor(Order.size()), Slot{});
    for (std::size_t k = 0; k < Order.size(); ++k) {
        const std::size_t hash = KeyHash(Order[k]->_Path);
        const std::size_t i = FindSlot(Order[k]->_Path, hash);
        if (Slots[i].Position == 0)  // the first of equal keys is the one found
            Slots[i] = Slot{hash, k + 1};
    }
}

}  // namespace qen
