#pragma once
// The user's deletion lock.
//
// Every run that removes files (`mark`, or `scan-and-compare --action`, with
// --delete or --delete-permanent) holds it from its first check of the plan
// to its last removal. Two runs on the same results with two strategies,
// one keeping the copy the other gives up, would otherwise each check that
// its kept copy is there and then give up both. A second run is refused at
// once, before it has looked at a file, and told which process holds the
// lock. A dry run removes nothing and takes no lock.
//
// The lock is flock(2) on the file "deletion.lock" in the user's own state
// folder (the per-user one, so that every copy of the program the user runs
// meets the same lock); the system releases it however its holder ends, a
// crash included. The file is this user's, mode 0600, with one name, and is
// never opened through a link; the holder writes its process id into it for
// the message of a refused run. In a folder that another user could change,
// the folder itself is locked as well.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/platform/FileDescriptor.h"

namespace qen {

// The lock cannot be had: the text is for the user.
class DeletionLockRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeletionLock {
public:
    static constexpr std::string_view kFileName = "deletion.lock";

    // Takes the lock in `folder` without waiting. Throws DeletionLockRefused
    // when another process holds it (the text names that process) or when
    // no lock of this user's can be had there.
    static DeletionLock Acquire(const std::string& folder);

    DeletionLock(DeletionLock&&) noexcept = default;
    DeletionLock& operator=(DeletionLock&&) noexcept = default;
    DeletionLock(const DeletionLock&) = delete;
    DeletionLock& operator=(const DeletionLock&) = delete;
    // Empties the process id it wrote; closing the file releases the lock.
    ~DeletionLock();

private:
    DeletionLock() = default;
    FileDescriptor FolderFd;  // held only where another user could remove the file
    FileDescriptor Fd;
};

}  // namespace qen
