/*
 * Reaches an absolute folder from "/" one name at a time with openat, each step relative to the
 * descriptor of the step before. A link or ".." at any step fails the whole open. Identity, Look
 * and Remove then work only through the held descriptor, so names resolve in the folder that was
 * reached. On any error the returned HeldFolder is not open.
 */
#include "core/platform/HeldFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qen {

HeldFolder HeldFolder::Open(const std::string& absoluteFolder, std::error_code& error) {
    error.clear();
    HeldFolder held;
    if (absoluteFolder.empty() || absoluteFolder.front() != '/') {
        error = std::make_error_code(std::errc::invalid_argument);
        // A relative path would depend on the working directory, so it is refused as
        // invalid_argument.
        return held;
    }
    FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.IsValid()) {
        error = std::error_code(errno, std::generic_category());
        return held;
    }
    std::size_t start = 1;
    // "/" alone never enters the loop and holds the root. "//a/./b/" yields "", "a", "." and "b",
    // and the empty and "." parts are skipped.
    while (start < absoluteFolder.size()) {
        std::size_t end = absoluteFolder.find('/', start);
        if (end == std::string::npos)
            end = absoluteFolder.size();
        const std::string part = absoluteFolder.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A normal path has none; refusing keeps the walk from leaving
            // a folder it has checked.
            error = std::make_error_code(std::errc::invalid_argument);
            return held;
        }
        FileDescriptor next(
            ::openat(current.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.IsValid()) {
            // Saved first because fstatat below may overwrite errno.
            const int cause = errno;
            struct stat info {};
            // O_NOFOLLOW on a link reports ELOOP or ENOTDIR. Only when fstatat confirms a link is
            // the error rewritten; a plain file keeps ENOTDIR.
            if ((cause == ENOTDIR || cause == ELOOP) &&
                ::fstatat(current.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            } else {
                error = std::error_code(cause, std::generic_category());
            }
            return held;
        }
        // Assigning closes the previous step's descriptor, so only one is held past each step.
        current = std::move(next);
    }
    held.Fd = std::move(current);
    return held;
}

std::optional<FolderItemId> HeldFolder::Identity() const {
    struct stat info {};
    if (!Fd.IsValid() || ::fstat(Fd.Get(), &info) != 0)
        return std::nullopt;
    return FolderItemId::Of(info);
}

std::optional<struct stat> HeldFolder::Look(const std::string& name, bool followLink) const {
    struct stat info {};
    if (!Fd.IsValid()) {
        errno = EBADF;
        return std::nullopt;
    }
    // A failed fstatat leaves its own errno for the caller.
    if (::fstatat(Fd.Get(), name.c_str(), &info, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return info;
}

std::error_code HeldFolder::Remove(const std::string& name) const {
    // Flag 0 (no AT_REMOVEDIR) makes unlinkat refuse a folder.
    if (::unlinkat(Fd.Get(), name.c_str(), 0) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace qen
