#include "core/catalogue/CatalogueFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FolderTrust.h"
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

// Who holds the lock of `fd` in a way that excludes `exclusive`.
std::string Holder(int fd, bool exclusive) {
    if (exclusive && TryLock(fd, LOCK_SH)) {
        ::flock(fd, LOCK_UN);
        return "another qen-cli process reading it";
    }
    std::string holder = "another qen-cli process";
    if (const long id = HolderId(fd); id > 0)
        holder += " (process " + std::to_string(id) + ")";
    return holder;
}

// The lock file in the held folder: this user's regular file with one
// name, opened for writing, never through a link and never blocking.
FileDescriptor OpenLockFile(int folderFd, const std::string& folder) {
    const std::string name(CatalogueFolderLock::kFileName);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat named {};
        if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                break;
            FileDescriptor fd(
                ::openat(folderFd, name.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode));
            if (fd.IsValid()) {
                // The umask may have taken bits away, never added any; the
                // mode is set whole all the same.
                [[maybe_unused]] const int set = ::fchmod(fd.Get(), kLockFileMode);
                return fd;
            }
            if (errno == EEXIST)
                continue;
            break;
        }
        if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid() || named.st_nlink != 1)
            RefuseName(folder, named);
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
            break;
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            continue;
        if ((opened.st_mode & 07777) != kLockFileMode) [[maybe_unused]]
            const int set = ::fchmod(fd.Get(), kLockFileMode);
        return fd;
    }
    const std::string reason = errno != 0 ? std::strerror(errno) : "it keeps changing";
    throw CatalogueFolderRefused("The catalogue folder '" + folder + "' cannot be locked: '" +
                                 name + "' cannot be made there (" + reason +
                                 "); remove it or give another --db folder.");
}

// A catalogue file of another user in a sticky folder of another owner can
// be neither replaced nor removed: every save would fail at its end.
void CheckCatalogueNames(int folderFd, const struct stat& folderInfo, const std::string& folder) {
    if (::geteuid() == 0 || (folderInfo.st_mode & S_ISVTX) == 0 || folderInfo.st_uid == ::geteuid())
        return;
    for (std::string_view name :
         {CatalogueFolder::kCatalogueName, CatalogueFolder::kTempCatalogueName}) {
        struct stat info {};
        const std::string text(name);
        if (::fstatat(folderFd, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            info.st_uid == ::geteuid())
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
    if (FolderTrust::Of(folderFd.Get(), folderInfo).OthersCanReplace()) {
        // Another user may remove the lock file while it is held, and a
        // second run would then lock a new one: the folder is locked too.
        // Only there: anyone who can open the folder can take its lock, so
        // elsewhere (a private or a sticky folder) the lock file alone,
        // which only this user can open for writing, serves.
        if (!TryLock(folderFd.Get(), operation)) {
            std::string holder = "another qen-cli process";
            if (exclusive && TryLock(folderFd.Get(), LOCK_SH)) {
                ::flock(folderFd.Get(), LOCK_UN);
                holder = "another qen-cli process reading it";
            }
            ThrowBusy(folder, holder);
        }
        lock.FolderFd = std::move(folderFd);
    }
    const int heldFolder = lock.FolderFd.IsValid() ? lock.FolderFd.Get() : folderFd.Get();
    FileDescriptor fd = OpenLockFile(heldFolder, folder);
    if (!TryLock(fd.Get(), operation))
        ThrowBusy(folder, Holder(fd.Get(), exclusive));
    if (exclusive) {
        CheckCatalogueNames(heldFolder, folderInfo, folder);
        const std::string id = std::to_string(static_cast<long>(::getpid()));
        if (::ftruncate(fd.Get(), 0) == 0) {
            [[maybe_unused]] const ssize_t n = ::pwrite(fd.Get(), id.data(), id.size(), 0);
        }
    }
    lock.Fd = std::move(fd);
    lock.Exclusive = exclusive;
    return lock;
}

CatalogueFolderLock::~CatalogueFolderLock() {
    if (Fd.IsValid() && Exclusive) {
        [[maybe_unused]] const int truncated = ::ftruncate(Fd.Get(), 0);
    }
    // Closing the descriptors releases the locks.
}

}  // namespace qen
