#include "core/platform/TrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/platform/FolderTrust.h"
#include "core/platform/LinkWalk.h"

namespace qen {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Why the walk stops at `path`, from the errno of the call that failed;
// `*missing` is set when a name on the way is not there.
std::string CannotOpen(const std::string& path, bool* missing) {
    if (missing && (errno == ENOENT || errno == ENOTDIR))
        *missing = true;
    return "'" + path + "' cannot be opened: " + std::strerror(errno);
}

// The file at the end of the walk, named `part` in the held folder. The
// look at the name was only a look: the descriptor's own fstat is what
// counts. An invalid descriptor, with `problem` saying why, when it is not
// a regular file that only its owner can write.
FileDescriptor OpenEndFile(int folder, const std::string& part, const std::string& path,
                           std::string& problem, bool* missing) {
    FileDescriptor file(
        ::openat(folder, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file.IsValid() || ::fstat(file.Get(), &info) != 0) {
        problem = CannotOpen(path, missing);
        return FileDescriptor();
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "'" + path + "' is not a regular file";
        return FileDescriptor();
    }
    if (std::string why = FolderTrust::Of(file.Get(), info).WhyOthersCanWrite(); !why.empty()) {
        problem = "'" + path + "' " + why;
        return FileDescriptor();
    }
    return file;
}

// The folder reached, however the path or a link's target ends ("/.",
// "/..", the root itself): no other user may add a name to it.
FileDescriptor CheckReachedFolder(FileDescriptor held, const std::string& heldPath,
                                  std::string& problem, bool* missing) {
    struct stat reached {};
    if (!held.IsValid() || ::fstat(held.Get(), &reached) != 0) {
        problem = CannotOpen(heldPath, missing);
        return FileDescriptor();
    }
    if (!S_ISDIR(reached.st_mode)) {
        problem = "'" + heldPath + "' is not a folder";
        return FileDescriptor();
    }
    if (std::string why = FolderTrust::Of(held.Get(), reached).WhyOthersCanWrite(); !why.empty()) {
        problem = "'" + heldPath + "' " + why;
        return FileDescriptor();
    }
    return held;
}

}  // namespace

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
    const auto failErrno = [&](const std::string& path) { return fail(CannotOpen(path, missing)); };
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
        // A folder on the way: a name of ours in it must stay ours.
        if (std::string why = FolderTrust::Of(held.Get(), folder).WhyOthersCanReplace();
            !why.empty())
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
            if (!FolderTrust::IsTrustedOwner(named.st_uid))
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
        if (parts.empty() && !folderWanted)
            return OpenEndFile(held.Get(), part, path, problem, missing);
        held.Reset(
            ::openat(held.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        heldPath = path;
    }
    if (!folderWanted)
        return fail("'" + absolutePath + "' is a folder");
    return CheckReachedFolder(std::move(held), heldPath, problem, missing);
}

}  // namespace qen
