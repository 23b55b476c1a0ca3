#include "core/catalogue/CatalogueFolderLock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FolderTrust.h"
#include "core/platform/LockHolders.h"
#include "core/platform/OwnFile.h"
#include "core/platform/ProcessInfo.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

constexpr mode_t kLockFileMode = 0600;
// A name another process keeps creating and removing wins after this many
// looks; the command is then refused rather than looping.
constexpr int kAttempts = 8;

bool TryLock(int fd, int operation) {
    return RetryOnInterrupt([&] { return ::flock(fd, operation | LOCK_NB); }) == 0;
}

// The process id the exclusive holder wrote; 0 when there is none to read.
long HolderId(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long id = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + (text[i] - '0');
    return id;
}

std::string Kind(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return "a folder";
    if (S_ISLNK(info.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(info.st_mode))
        return "a FIFO";
    if (S_ISSOCK(info.st_mode))
        return "a socket";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return "a device";
    if (info.st_nlink != 1)
        return "a file with more than one name";
    return "a file";
}

[[noreturn]] void RefuseName(const std::string& folder, const struct stat& info,
                             const std::string& why = {}) {
    throw CatalogueFolderRefused("The catalogue folder '" + folder + "' cannot be locked: '" +
                                 std::string(CatalogueFolderLock::kFileName) + "' there is " +
                                 Kind(info) + why + " that belongs to user " +
                                 std::to_string(info.st_uid) +
                                 "; remove it or give another --db folder.");
}

[[noreturn]] void ThrowBusy(const std::string& folder, const std::string& holder) {
    throw CatalogueFolderBusy(
        "The catalogue folder '" + folder + "' is in use by " + holder +
        ". Run this command again when it has finished, or give another --db folder.");
}

[[noreturn]] void ThrowCannotMake(const std::string& folder, const std::string& reason) {
    throw CatalogueFolderRefused("The catalogue folder '" + folder + "' cannot be locked: '" +
                                 std::string(CatalogueFolderLock::kFileName) +
                                 "' cannot be made there (" + reason +
                                 "); remove it or give another --db folder.");
}

// The first holder that runs as another user than this one, if any.
std::optional<pid_t> ForeignHolder(const std::vector<pid_t>& holders) {
    for (const pid_t holder : holders) {
        const uid_t uid = LockHolders::UserOf(holder);
        if (uid != static_cast<uid_t>(-1) && uid != ::geteuid())
            return holder;
    }
    return std::nullopt;
}

// Who holds the lock of `fd` in a way that excludes `exclusive`: this
// user's other run, or a process of the user named (`foreign`, the holder of
// another user's when there is one).
std::string Holder(int fd, bool exclusive, std::optional<pid_t> foreign) {
    const std::string who =
        foreign ? "a process of " + ProcessInfo::DescribeUser(LockHolders::UserOf(*foreign))
                : "another qen-cli process";
    if (exclusive && TryLock(fd, LOCK_SH)) {
        ::flock(fd, LOCK_UN);
        return who + " reading it";
    }
    const long id = foreign ? static_cast<long>(*foreign) : HolderId(fd);
    return id > 0 ? who + " (process " + std::to_string(id) + ")" : who;
}

// Nobody but this user can open it: his own file (a regular file with one
// name), 0600. (With an ACL, mode 0600 is a mask that gives its named
// entries nothing.)
bool IsPrivateLockFile(const struct stat& info) {
    return OwnFile::IsOwn(info) && (info.st_mode & 07777) == kLockFileMode;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts a fresh 0600 file of this user's in place of the file `judged` at
// the lock name: one that others could open (or did, while it was open to
// them) could be locked by them. The names are swapped in one step, so a
// fresh file another run of ours has put there meanwhile is put back, never
// replaced. Returns having changed the name or not; the caller looks again.
void ReplaceLockFile(int folderFd, const std::string& folder, const struct stat& judged) {
    const std::string name(CatalogueFolderLock::kFileName);
    std::string fresh;
    FileDescriptor made;
    for (int attempt = 0; attempt < kAttempts && !made.IsValid(); ++attempt) {
        fresh =
            "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".new";
        made.Reset(::openat(folderFd, fresh.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
        if (!made.IsValid() && errno != EEXIST)
            ThrowCannotMake(folder, std::strerror(errno));
    }
    if (!made.IsValid())
        ThrowCannotMake(folder, "it keeps changing");
    // The umask may have taken bits away, never added any; the mode is set
    // whole all the same.
    [[maybe_unused]] const int set = ::fchmod(made.Get(), kLockFileMode);
    if (::renameat2(folderFd, fresh.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat old {};
        if (::fstatat(folderFd, fresh.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            !SameFile(old, judged) && IsPrivateLockFile(old)) {
            // Another run of ours got there first: its file goes back.
            ::renameat2(folderFd, fresh.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE);
        }
        ::unlinkat(folderFd, fresh.c_str(), 0);
        return;
    }
    const int error = errno;
    if ((error == EINVAL || error == ENOSYS) &&
        ::renameat(folderFd, fresh.c_str(), folderFd, name.c_str()) == 0)
        return;  // a file system that cannot swap names
    ::unlinkat(folderFd, fresh.c_str(), 0);
    if (error == EPERM || error == EACCES)
        RefuseName(folder, judged);  // a sticky folder keeps another user's name for him
    ThrowCannotMake(folder, std::strerror(error));
}

// The lock file in the held folder: a private file of this user's (see
// IsPrivateLockFile), opened for writing, never through a link and never
// blocking. Any other regular file at the name is first replaced.
FileDescriptor OpenLockFile(int folderFd, const std::string& folder) {
    const std::string name(CatalogueFolderLock::kFileName);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat named {};
        if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                ThrowCannotMake(folder, std::strerror(errno));
            FileDescriptor fd(
                ::openat(folderFd, name.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode));
            if (fd.IsValid()) {
                [[maybe_unused]] const int set = ::fchmod(fd.Get(), kLockFileMode);
                return fd;
            }
            if (errno == EEXIST)
                continue;
            ThrowCannotMake(folder, std::strerror(errno));
        }
        if (!S_ISREG(named.st_mode))
            RefuseName(folder, named);
        // Root's own private lock file may be held by a run of root's: it is
        // never taken from it.
        if (named.st_uid != ::geteuid() && FolderTrust::IsTrustedOwner(named.st_uid) &&
            (named.st_mode & 07777) == kLockFileMode && named.st_nlink == 1)
            RefuseName(folder, named);
        if (!IsPrivateLockFile(named)) {
            ReplaceLockFile(folderFd, folder, named);
            continue;
        }
        FileDescriptor fd(::openat(folderFd, name.c_str(), kFlags));
        if (!fd.IsValid()) {
            if (errno == ENOENT || errno == ELOOP)
                continue;  // replaced meanwhile: look again
            RefuseName(
                folder, named,
                std::string(" that cannot be opened for writing (") + std::strerror(errno) + ")");
        }
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0)
            ThrowCannotMake(folder, std::strerror(errno));
        if (SameFile(opened, named))
            return fd;
    }
    ThrowCannotMake(folder, "it keeps changing");
}

// A catalogue file of another user in a sticky folder of another owner can
// be neither replaced nor removed: every save would fail at its end.
void CheckCatalogueNames(int folderFd, const struct stat& folderInfo, const std::string& folder) {
    for (std::string_view name :
         {CatalogueFolder::kCatalogueName, CatalogueFolder::kTempCatalogueName}) {
        struct stat info {};
        const std::string text(name);
        if (::fstatat(folderFd, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !FolderTrust::StickyKeepsName(folderInfo, info))
            continue;
        throw CatalogueFolderRefused(
            "'" + FileUtils::SafePathCombine(folder, text) + "' belongs to another user (uid " +
            std::to_string(info.st_uid) + "); the catalogue cannot be saved here.");
    }
}

}  // namespace

CatalogueFolderLock CatalogueFolderLock::Acquire(const std::string& folder, Access access) {
    CatalogueFolderLock lock;
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo {};
    if (!folderFd.IsValid() || ::fstat(folderFd.Get(), &folderInfo) != 0)
        return lock;  // a folder that cannot be opened cannot hold a save either
    // Read-only media: nothing can be saved, so there is nothing to guard.
    if (::faccessat(folderFd.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return lock;

    const bool exclusive = access == Access::Exclusive;
    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    // Only the lock file is locked, never the folder: anyone who can open
    // a folder could take its lock, and the lock file is one only this user
    // can open.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor fd = OpenLockFile(folderFd.Get(), folder);
        struct stat locked {};
        if (::fstat(fd.Get(), &locked) != 0)
            ThrowCannotMake(folder, std::strerror(errno));
        if (!TryLock(fd.Get(), operation)) {
            const std::vector<pid_t> holders = LockHolders::Of(locked);
            const std::optional<pid_t> foreign = ForeignHolder(holders);
            if (foreign && !FolderTrust::IsTrustedOwner(LockHolders::UserOf(*foreign))) {
                // Another user opened the file while it was open to him
                // and keeps it locked: a fresh one takes its name.
                ReplaceLockFile(folderFd.Get(), folder, locked);
                continue;
            }
            ThrowBusy(folder, Holder(fd.Get(), exclusive, foreign));
        }
        // The name must still hold the file locked: one put in its place
        // meanwhile would be locked by the next run, beside this one.
        struct stat named {};
        if (::fstatat(folderFd.Get(), std::string(kFileName).c_str(), &named,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(named, locked))
            continue;
        if (exclusive) {
            CheckCatalogueNames(folderFd.Get(), folderInfo, folder);
            const std::string id = std::to_string(static_cast<long>(::getpid()));
            if (::ftruncate(fd.Get(), 0) == 0) {
                [[maybe_unused]] const ssize_t n = ::pwrite(fd.Get(), id.data(), id.size(), 0);
            }
        }
        lock.Fd = std::move(fd);
        lock.Exclusive = exclusive;
        return lock;
    }
    ThrowCannotMake(folder, "it keeps changing");
}

CatalogueFolderLock::~CatalogueFolderLock() {
    if (Fd.IsValid() && Exclusive) {
        [[maybe_unused]] const int truncated = ::ftruncate(Fd.Get(), 0);
    }
    // Closing the descriptors releases the locks.
}

}  // namespace qen
