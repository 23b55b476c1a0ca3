#include "core/platform/TrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/platform/LinkWalk.h"

namespace qen {
namespace {

// Why another user could change the names of the folder, or "".
std::string WhyChangeable(const struct stat& folder) {
    if (!TrustedFile::IsTrustedOwner(folder.st_uid))
        return "belongs to another user";
    const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0;
    if (othersWrite && !rootSticky)
        return "can be written by other users";
    return "";
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

}  // namespace

bool TrustedFile::IsTrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

std::string TrustedFile::DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

FileDescriptor TrustedFile::Open(const std::string& absolutePath, std::string& problem,
                                 bool* missing) {
    return Walk(absolutePath, problem, missing, false);
}

std::string TrustedFile::FolderProblem(const std::string& absoluteFolder, bool* missing) {
    std::string problem;
    Walk(absoluteFolder, problem, missing, true);
    return problem;
}

FileDescriptor TrustedFile::Walk(const std::string& absolutePath, std::string& problem,
                                 bool* missing, bool folderWanted) {
    problem.clear();
    if (missing)
        *missing = false;
    if (absolutePath.empty() || absolutePath.front() != '/') {
        problem = "'" + absolutePath + "' is not a full path";
        return FileDescriptor();
    }
    std::deque<std::string> parts;
    detail::PrependPathParts(parts, absolutePath);
    FileDescriptor held(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string heldPath = "/";
    int links = 0;
    const auto fail = [&](std::string why) {
        problem = std::move(why);
        return FileDescriptor();
    };
    const auto failErrno = [&](const std::string& path) {
        if (missing && (errno == ENOENT || errno == ENOTDIR))
            *missing = true;
        return fail("'" + path + "' cannot be opened: " + std::strerror(errno));
    };
    while (!parts.empty()) {
        if (!held.IsValid())
            return failErrno(heldPath);
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == ".")
            continue;
        struct stat folder {};
        if (::fstat(held.Get(), &folder) != 0)
            return failErrno(heldPath);
        if (std::string why = WhyChangeable(folder); !why.empty())
            return fail("'" + heldPath + "' " + why);
        if (part == "..") {
            held.Reset(::openat(held.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            heldPath = Parent(heldPath);
            continue;
        }
        const std::string path = Join(heldPath, part);
        struct stat named {};
        if (::fstatat(held.Get(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno(path);
        if (S_ISLNK(named.st_mode)) {
            if (!TrustedFile::IsTrustedOwner(named.st_uid))
                return fail("'" + path + "' is a link of another user");
            const auto target = detail::ReadLinkAt(held.Get(), part);
            if (!target)
                return failErrno(path);
            if (++links > detail::kMaxLinksInAWalk)
                return fail("'" + absolutePath + "' leads through too many links");
            detail::PrependPathParts(parts, *target);
            if (target->front() == '/') {
                held.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                heldPath = "/";
            }
            continue;
        }
        if (parts.empty() && folderWanted) {
            FileDescriptor last(
                ::openat(held.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info {};
            if (!last.IsValid() || ::fstat(last.Get(), &info) != 0)
                return failErrno(path);
            if (std::string why = WhyChangeable(info); !why.empty())
                return fail("'" + path + "' " + why);
            return last;
        }
        if (parts.empty()) {
            // The file itself; the look above was only a look, the
            // descriptor's own fstat is what counts.
            FileDescriptor file(
                ::openat(held.Get(), part.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat info {};
            if (!file.IsValid() || ::fstat(file.Get(), &info) != 0)
                return failErrno(path);
            if (!S_ISREG(info.st_mode))
                return fail("'" + path + "' is not a regular file");
            if (!TrustedFile::IsTrustedOwner(info.st_uid))
                return fail("'" + path + "' belongs to another user");
            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return fail("'" + path + "' can be written by other users");
            return file;
        }
        held.Reset(
            ::openat(held.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        heldPath = path;
    }
    if (folderWanted && held.IsValid())
        return held;  // the root itself
    return fail("'" + absolutePath + "' is a folder");
}

}  // namespace qen
