#include "cli/actions/DeletionLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FolderTrust.h"
#include "core/platform/OwnFile.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

constexpr mode_t kLockFileMode = 0600;
// A name that keeps changing under us wins after this many looks; the run
// is then refused rather than looping.
constexpr int kAttempts = 8;

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw DeletionLockRefused("The deletion lock '" + path + "' cannot be taken: " + why +
                              "; nothing is deleted.");
}

// False when another process holds the lock; a lock the system cannot
// give at all (no locks on that file system) is a refusal.
bool TryLock(int fd, const std::string& path) {
    if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        Refuse(path, std::strerror(errno));
    return false;
}

// The process id the holder wrote; 0 when there is none to read.
long HolderId(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long id = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + (text[i] - '0');
    return id;
}

[[noreturn]] void ThrowBusy(long holder) {
    std::string who = "another qen-cli process";
    if (holder > 0)
        who += " (process " + std::to_string(holder) + ")";
    throw DeletionLockRefused("Files are being deleted by " + who +
                              "; this run deletes nothing. Run it again when that one has "
                              "finished.");
}

std::string Kind(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return "it is a folder";
    if (S_ISLNK(info.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    if (info.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(info.st_uid);
    return "it is a file with more than one name";
}

// This user's lock file in the held folder, opened for writing, never
// through a link and never blocking.
FileDescriptor OpenLockFile(int folderFd, const std::string& path) {
    const std::string name(DeletionLock::kFileName);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat named {};
        if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                Refuse(path, std::strerror(errno));
            FileDescriptor fd(
                ::openat(folderFd, name.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode));
            if (fd.IsValid()) {
                // The umask may have taken bits away; the mode is set whole.
                [[maybe_unused]] const int set = ::fchmod(fd.Get(), kLockFileMode);
                return fd;
            }
            if (errno != EEXIST)
                Refuse(path, std::strerror(errno));
            continue;
        }
        if (!OwnFile::IsOwn(named))
            Refuse(path, Kind(named) + " (remove it)");
        FileDescriptor fd(::openat(folderFd, name.c_str(), kFlags));
        if (!fd.IsValid()) {
            if (errno == ENOENT || errno == ELOOP)
                continue;  // replaced meanwhile: look again
            Refuse(path, std::strerror(errno));
        }
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0)
            Refuse(path, std::strerror(errno));
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            continue;
        if ((opened.st_mode & 07777) != kLockFileMode) {
            [[maybe_unused]] const int set = ::fchmod(fd.Get(), kLockFileMode);
        }
        return fd;
    }
    Refuse(path, "it keeps changing");
}

}  // namespace

DeletionLock DeletionLock::Acquire(const std::string& folder) {
    const std::string path = FileUtils::SafePathCombine(folder, std::string(kFileName));
    DeletionLock lock;
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo {};
    if (!folderFd.IsValid() || ::fstat(folderFd.Get(), &folderInfo) != 0)
        Refuse(path, std::string("its folder cannot be opened (") + std::strerror(errno) + ")");
    if (FolderTrust::Of(folderFd.Get(), folderInfo).OthersCanReplace()) {
        // Another user could remove the lock file while it is held, and a
        // second run would then lock a new one: the folder is locked too.
        if (!TryLock(folderFd.Get(), path))
            ThrowBusy(0);
        lock.FolderFd = std::move(folderFd);
    }
    const int heldFolder = lock.FolderFd.IsValid() ? lock.FolderFd.Get() : folderFd.Get();
    FileDescriptor fd = OpenLockFile(heldFolder, path);
    if (!TryLock(fd.Get(), path))
        ThrowBusy(HolderId(fd.Get()));
    const std::string id = std::to_string(static_cast<long>(::getpid()));
    if (::ftruncate(fd.Get(), 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd.Get(), id.data(), id.size(), 0);
    }
    lock.Fd = std::move(fd);
    return lock;
}

DeletionLock::~DeletionLock() {
    if (Fd.IsValid()) {
        [[maybe_unused]] const int truncated = ::ftruncate(Fd.Get(), 0);
    }
}

}  // namespace qen
