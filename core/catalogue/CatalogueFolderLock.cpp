#include "core/catalogue/CatalogueFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/DescriptorIo.h"
#include "core/platform/OwnFile.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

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

}  // namespace

CatalogueFolderLock CatalogueFolderLock::Acquire(const std::string& folder, Access access) {
    CatalogueFolderLock lock;
    const std::string path = FileUtils::SafePathCombine(folder, std::string(kFileName));
    std::error_code error;
    FileDescriptor fd = OwnFile::OpenOrCreate(path, O_RDWR, 0644, error);
    if (!fd.IsValid())
        return lock;  // a folder that cannot hold the file cannot hold a save either

    const bool exclusive = access == Access::Exclusive;
    if (!TryLock(fd.Get(), exclusive ? LOCK_EX : LOCK_SH)) {
        // Readers alone hold it when a shared lock is still to be had.
        std::string holder = "another qen-cli process";
        if (exclusive && TryLock(fd.Get(), LOCK_SH)) {
            ::flock(fd.Get(), LOCK_UN);
            holder = "another qen-cli process reading it";
        } else if (const long id = HolderId(fd.Get()); id > 0) {
            holder += " (process " + std::to_string(id) + ")";
        }
        throw CatalogueFolderBusy(
            "The catalogue folder '" + folder + "' is in use by " + holder +
            ". Run this command again when it has finished, or give another --db folder.");
    }
    if (exclusive) {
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
    // Closing the descriptor releases the lock.
}

}  // namespace qen
