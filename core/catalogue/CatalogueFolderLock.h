#pragma once
// The run lock of a catalogue folder.
//
// Every command that loads and saves the catalogue (scan, compare,
// scan-and-compare, db clean, db clear) holds it exclusively for its whole
// run; the read-only ones (the exports) share it. Two runs on one folder
// would otherwise each save their own whole catalogue, the last save
// winning, and each would collect the other's crash markers; a reader
// could meet a save's temporary file half written and discard it. A second
// run that finds the folder taken is refused at once, before it has loaded
// anything: it cannot lose work, and the user is told which process holds
// the folder.
//
// The lock is flock(2) on the file "ScannedFiles.lock" in the folder, which
// the system releases however its holder ends (a crash included). The file
// is this user's, mode 0600: a lock any user could open could be taken by
// any user. The exclusive holder writes its process id into the file for
// the message of the refused run. In a folder other users can write, where
// another user could remove the file from under its holder, the folder's
// own descriptor is locked as well.
//
// A lock name that cannot serve (a folder, a link, a file of another user,
// a file this user cannot write) is refused with a message naming what is
// there; the command never runs without the lock in a folder it could save
// to. Only a folder where nothing can be written (read-only media) is not
// locked: nothing can be saved there anyway.
//
// An exclusive holder is also told before any work when a catalogue file
// of another user in a sticky folder would make the save fail.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/catalogue/CatalogueFolder.h"
#include "core/platform/FileDescriptor.h"

namespace qen {

// The folder cannot be used by this command: the text is for the user.
class CatalogueFolderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another process holds the folder.
class CatalogueFolderBusy : public CatalogueFolderRefused {
public:
    using CatalogueFolderRefused::CatalogueFolderRefused;
};

class CatalogueFolderLock {
public:
    static constexpr std::string_view kFileName = CatalogueFolder::kRunLockName;
    enum class Access { Shared, Exclusive };

    // Takes the lock of the folder without waiting. Throws CatalogueFolderBusy
    // with the text for the user when another process holds it in a way
    // that excludes `access`, and CatalogueFolderRefused when the folder's
    // lock (or, for `Exclusive`, its catalogue) cannot be had at all.
    static CatalogueFolderLock Acquire(const std::string& folder, Access access);

    CatalogueFolderLock(CatalogueFolderLock&&) noexcept = default;
    CatalogueFolderLock& operator=(CatalogueFolderLock&&) noexcept = default;
    CatalogueFolderLock(const CatalogueFolderLock&) = delete;
    CatalogueFolderLock& operator=(const CatalogueFolderLock&) = delete;
    // Empties the process id it wrote and releases the lock.
    ~CatalogueFolderLock();

    bool IsHeld() const { return Fd.IsValid(); }

private:
    CatalogueFolderLock() = default;
    FileDescriptor FolderFd;  // held only where another user could remove the lock file
    FileDescriptor Fd;
    bool Exclusive = false;
};

}  // namespace qen
