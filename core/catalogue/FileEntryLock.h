#pragma once
// The guard that keeps a catalogue save from reading an entry while an
// analysis worker stores its results in it.
//
// A worker analyses a file without any lock (it is the only writer of its
// entry) and takes the entry's lock only for the short moment it writes the
// entry's stored members. The save takes the same lock while it encodes the
// entry, so it waits for that moment instead of leaving the entry out.
//
// The locks are a fixed table of mutexes picked by the entry's address: no
// per-entry state, and an entry object never changes its address. Two
// entries may share a mutex, so a thread never holds two entry locks at
// once, and never waits for anything else while it holds one.

#include <mutex>

#include "core/catalogue/FileEntry.h"

namespace qen {

class FileEntryLock {
public:
    explicit FileEntryLock(const FileEntry& entry) : Guard(MutexFor(entry)) {}
    FileEntryLock(const FileEntryLock&) = delete;
    FileEntryLock& operator=(const FileEntryLock&) = delete;

    // The mutex that guards the entry's stored members, for std::scoped_lock
    // or std::unique_lock where the guard above does not fit.
    static std::mutex& MutexFor(const FileEntry& entry);

private:
    std::lock_guard<std::mutex> Guard;
};

}  // namespace qen
