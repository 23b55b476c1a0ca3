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
// the system releases however its holder ends (a crash included). Only a
// file nobody else can open is locked: this user's, mode 0600, with one
// name. Any other regular file under the name (one others may read, or
// have opened while they could) is first replaced by a fresh such file, and
// so is one that another user keeps locked; the folder itself is never
// locked, since anyone who can open a folder can lock it. After the lock is
// taken the name must still hold the file locked, else it is tried again.
// The exclusive holder writes its process id into the file for the message
// of the refused run, which also names the user of a holder not this one.
//
// A lock name that cannot serve (a folder, a link, a file of another user
// that a sticky folder keeps for him) is refused with a message naming what is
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
    FileDescriptor Fd;
    bool Exclusive = false;
};

}  // namespace qen
