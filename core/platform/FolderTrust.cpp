#include "core/platform/FolderTrust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/platform/FileDescriptor.h"

namespace qen {
namespace {

// getpwent walks one list per process; the answers are kept for the run.
std::mutex gGroupLock;
std::map<gid_t, bool> gPrivateGroups;  // guarded by gGroupLock

std::vector<char> EntryBuffer() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// The user id of a member name; none when no such user is known.
std::optional<uid_t> UserIdOf(const char* name) {
    std::vector<char> buffer = EntryBuffer();
    for (int attempt = 0; attempt < 8; ++attempt) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return found->pw_uid;
    }
    return std::nullopt;
}

// True when every member the group lists is a trusted owner.
std::optional<bool> MembersAreTrusted(gid_t gid) {
    std::vector<char> buffer = EntryBuffer();
    for (int attempt = 0; attempt < 8; ++attempt) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
            const std::optional<uid_t> uid = UserIdOf(*member);
            if (!uid || !FolderTrust::IsTrustedOwner(*uid))
                return false;
        }
        return true;
    }
    return std::nullopt;
}

// True when some user other than the trusted owners has it as primary group.
// Called with gGroupLock held: the walk of the user list is the process's one.
bool IsPrimaryOfAnotherUser(gid_t gid) {
    std::vector<char> buffer = EntryBuffer();
    bool another = false;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            break;
        if (found->pw_gid == gid && !FolderTrust::IsTrustedOwner(found->pw_uid)) {
            another = true;
            break;
        }
    }
    ::endpwent();
    return another;
}

// The folder that holds the open file, when the name there still holds it.
struct HoldingFolder {
    std::string Path;
    struct stat Info {};
};

std::optional<HoldingFolder> FolderOf(int fd, const struct stat& file) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string real(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size())
        return std::nullopt;
    real.resize(static_cast<std::size_t>(n));
    const std::size_t slash = real.rfind('/');
    if (real.front() != '/' || slash == std::string::npos)
        return std::nullopt;
    HoldingFolder folder;
    folder.Path = slash == 0 ? "/" : real.substr(0, slash);
    const std::string name = real.substr(slash + 1);
    FileDescriptor held(::open(folder.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    if (!held.IsValid() || ::fstat(held.Get(), &folder.Info) != 0 ||
        ::fstatat(held.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != file.st_dev || named.st_ino != file.st_ino)
        return std::nullopt;
    return folder;
}

}  // namespace

bool FolderTrust::IsTrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

bool FolderTrust::IsPrivateGroup(gid_t gid) {
    std::lock_guard lock(gGroupLock);
    if (const auto known = gPrivateGroups.find(gid); known != gPrivateGroups.end())
        return known->second;
    const std::optional<bool> members = MembersAreTrusted(gid);
    const bool isPrivate = members.value_or(false) && !IsPrimaryOfAnotherUser(gid);
    gPrivateGroups.emplace(gid, isPrivate);
    return isPrivate;
}

FolderTrust FolderTrust::Of(const struct stat& info) {
    FolderTrust trust;
    trust.ForeignOwner = !IsTrustedOwner(info.st_uid);
    trust.OthersWrite = (info.st_mode & S_IWOTH) != 0 ||
                        ((info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid));
    trust.Sticky = (info.st_mode & S_ISVTX) != 0;
    return trust;
}

std::string FolderTrust::WhyOthersCanWrite() const {
    if (ForeignOwner)
        return "belongs to another user";
    return OthersWrite ? "can be written by other users" : "";
}

std::string FolderTrust::WhyOthersCanReplace() const {
    return OthersCanReplace() ? WhyOthersCanWrite() : "";
}

std::string FolderTrust::WhyFileChangeable(int fd) {
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return "the file cannot be looked at";
    if (std::string why = Of(file).WhyOthersCanWrite(); !why.empty())
        return "the file " + why;
    const std::optional<HoldingFolder> folder = FolderOf(fd, file);
    if (!folder)
        return "its folder cannot be told";
    // In a sticky folder only the file's owner can replace it.
    if (std::string why = Of(folder->Info).WhyOthersCanReplace(); !why.empty())
        return "its folder '" + folder->Path + "' " + why;
    return "";
}

}  // namespace qen
