#include "core/platform/OwnFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qen {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// A name another user keeps replacing wins after this many tries; the
// caller then sees an error instead of looping.
constexpr int kAttempts = 8;

std::error_code LastError() {
    return {errno, std::generic_category()};
}

bool IsGone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool IsOwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

OwnFile::Opened OpenOnce(const std::string& path, int flags) {
    OwnFile::Opened result;
    // A first look at the name itself: a FIFO or a device is then never
    // opened at all, and a link never followed.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        result.Outcome =
            IsGone(errno) ? OwnFile::Opened::Kind::Missing : OwnFile::Opened::Kind::Failed;
        result.Error = LastError();
        return result;
    }
    if (S_ISDIR(named.st_mode)) {
        result.Outcome = OwnFile::Opened::Kind::Folder;
        return result;
    }
    if (!IsOwnFile(named)) {
        result.Outcome = OwnFile::Opened::Kind::NotOwn;
        result.Info = named;
        return result;
    }
    // The name may change between the look and the open: what counts is
    // the file the descriptor holds.
    FileDescriptor fd(::open(path.c_str(), flags | kOpenFlags));
    if (!fd.IsValid()) {
        const int error = errno;
        result.Error = LastError();
        result.Outcome = IsGone(error)    ? OwnFile::Opened::Kind::Missing
                         : error == ELOOP ? OwnFile::Opened::Kind::NotOwn
                                          : OwnFile::Opened::Kind::Failed;
        return result;
    }
    if (::fstat(fd.Get(), &result.Info) != 0) {
        result.Outcome = OwnFile::Opened::Kind::Failed;
        result.Error = LastError();
        return result;
    }
    if (!IsOwnFile(result.Info)) {
        result.Outcome = S_ISDIR(result.Info.st_mode) ? OwnFile::Opened::Kind::Folder
                                                      : OwnFile::Opened::Kind::NotOwn;
        return result;
    }
    result.Outcome = OwnFile::Opened::Kind::File;
    result.Fd = std::move(fd);
    return result;
}

}  // namespace

bool OwnFile::IsOwn(const struct stat& st) {
    return IsOwnFile(st);
}

OwnFile::Opened OwnFile::OpenExisting(const std::string& path, int flags) {
    for (int attempt = 0;; ++attempt) {
        Opened result = OpenOnce(path, flags);
        // A file opened just as another save renamed a new one over it has
        // no name left: the name's present file is the one meant.
        if (attempt + 1 < kAttempts && result.Outcome == Opened::Kind::NotOwn &&
            S_ISREG(result.Info.st_mode) && result.Info.st_nlink == 0 &&
            result.Info.st_uid == ::geteuid())
            continue;
        return result;
    }
}

FileDescriptor OwnFile::OpenOrCreate(const std::string& path, int flags, mode_t mode,
                                     std::error_code& error) {
    error.clear();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Opened existing = OpenExisting(path, flags);
        switch (existing.Outcome) {
            case Opened::Kind::File:
                return std::move(existing.Fd);
            case Opened::Kind::Missing: {
                FileDescriptor fd(
                    ::open(path.c_str(), flags | kOpenFlags | O_CREAT | O_EXCL, mode));
                if (fd.IsValid()) {
                    // The mode as given, whatever the umask.
                    [[maybe_unused]] const int set = ::fchmod(fd.Get(), mode);
                    return fd;
                }
                if (errno != EEXIST) {
                    error = LastError();
                    return FileDescriptor();
                }
                break;  // someone was quicker: look again
            }
            case Opened::Kind::NotOwn:
                // Only the name goes; whatever it pointed at is untouched.
                if (::unlink(path.c_str()) != 0 && !IsGone(errno)) {
                    error = LastError();
                    return FileDescriptor();
                }
                break;
            case Opened::Kind::Folder:
                error = std::make_error_code(std::errc::is_a_directory);
                return FileDescriptor();
            case Opened::Kind::Failed:
                error = existing.Error;
                return FileDescriptor();
        }
    }
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return FileDescriptor();
}

}  // namespace qen
