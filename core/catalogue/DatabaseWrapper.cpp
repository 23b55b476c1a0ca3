#include "core/catalogue/DatabaseWrapper.h"

namespace qen {

bool FileEntrySet::Add(FileEntryPtr entry) {
    auto [it, inserted] = Index.try_emplace(EntryKey(entry->_Path), Order.size());
    if (!inserted) return false;
    Order.push_back(std::move(entry));
    return true;
}

FileEntryPtr FileEntrySet::Find(const std::string& path) const {
    auto it = Index.find(EntryKey(path));
    return it == Index.end() ? nullptr : Order[it->second];
}

bool FileEntrySet::Remove(const std::string& path) {
    auto it = Index.find(EntryKey(path));
    if (it == Index.end()) return false;
    Order.erase(Order.begin() + static_cast<std::ptrdiff_t>(it->second));
    Reindex();
    return true;
}

void FileEntrySet::Reindex() {
    Index.clear();
    Index.reserve(Order.size());
    for (std::size_t i = 0; i < Order.size(); ++i) Index.emplace(EntryKey(Order[i]->_Path), i);
}

}  // namespace qen
