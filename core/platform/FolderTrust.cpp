#include "core/platform/FolderTrust.h"

#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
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

// The answers are kept for the run: the group and user lists may come
// from a directory service, asked once per group.
std::mutex gGroupLock;
std::map<gid_t, bool> gPrivateGroups;  // guarded by gGroupLock

std::vector<char> EntryBuffer() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// Runs `look(entry, buffer, size, &found)` with a buffer that grows until
// the entry fits; the entry, or nothing when there is none or the lookup
// fails.
template <typename Entry, typename Look>
std::optional<Entry> LookUp(std::vector<char>& buffer, Look look) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = look(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

// What the system tells of the group; nothing when it knows no such group.
std::optional<FolderTrust::GroupFacts> FactsOf(gid_t gid) {
    std::vector<char> buffer = EntryBuffer();
    const std::optional<group> entry = LookUp<group>(
        buffer,
        [&](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); });
    if (!entry)
        return std::nullopt;
    FolderTrust::GroupFacts facts;
    facts.Id = gid;
    facts.Name = entry->gr_name != nullptr ? entry->gr_name : "";
    facts.Password = entry->gr_passwd != nullptr ? entry->gr_passwd : "";
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member)
        facts.Members.emplace_back(*member);
    // The shadow list is readable by root (and its own group) only.
    std::vector<char> shadowBuffer = EntryBuffer();
    const std::optional<sgrp> shadow =
        LookUp<sgrp>(shadowBuffer, [&](sgrp* e, char* b, std::size_t n, sgrp** f) {
            return ::getsgnam_r(facts.Name.c_str(), e, b, n, f);
        });
    if (shadow)
        facts.ShadowPassword = shadow->sg_passwd != nullptr ? shadow->sg_passwd : "";
    std::vector<char> userBuffer = EntryBuffer();
    const std::optional<passwd> user =
        LookUp<passwd>(userBuffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(static_cast<uid_t>(gid), e, b, n, f);
        });
    if (user && user->pw_name != nullptr)
        facts.UserName = user->pw_name;
    return facts;
}

// A group password lets anyone who knows it in with newgrp; an empty or
// locked ("!", "*") field lets nobody in who is not a member.
bool HasPassword(const std::string& field) {
    return !field.empty() && field[0] != '!' && field[0] != '*';
}

// The folder that holds the open file, when the name there still holds it.
struct HoldingFolder {
    std::string Path;
    struct stat Info {};
    std::optional<AccessAcl> Acl;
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
    folder.Acl = AccessAcl::Read(held.Get());
    return folder;
}

}  // namespace

bool FolderTrust::StickyKeepsName(const struct stat& folder, const struct stat& entry) {
    const uid_t self = ::geteuid();
    return self != 0 && (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != self &&
           entry.st_uid != self;
}

bool FolderTrust::IsTrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

bool FolderTrust::IsPrivateGroup(const GroupFacts& facts) {
    if (!IsTrustedOwner(static_cast<uid_t>(facts.Id)) || !facts.UserName ||
        *facts.UserName != facts.Name)
        return false;
    for (const std::string& member : facts.Members) {
        if (member != facts.Name)
            return false;
    }
    // "x" sends the reader to the shadow list; where that cannot be read
    // the field tells no more.
    if (facts.Password == "x")
        return !facts.ShadowPassword || !HasPassword(*facts.ShadowPassword);
    return !HasPassword(facts.Password) &&
           (!facts.ShadowPassword || !HasPassword(*facts.ShadowPassword));
}

bool FolderTrust::IsPrivateGroup(gid_t gid) {
    std::lock_guard lock(gGroupLock);
    if (const auto known = gPrivateGroups.find(gid); known != gPrivateGroups.end())
        return known->second;
    const std::optional<GroupFacts> facts = FactsOf(gid);
    const bool isPrivate = facts && IsPrivateGroup(*facts);
    gPrivateGroups.emplace(gid, isPrivate);
    return isPrivate;
}

FolderTrust FolderTrust::Of(const struct stat& info, const std::optional<AccessAcl>& acl) {
    FolderTrust trust;
    trust.ForeignOwner = !IsTrustedOwner(info.st_uid);
    trust.Sticky = (info.st_mode & S_ISVTX) != 0;
    trust.OthersWrite = (info.st_mode & S_IWOTH) != 0;
    if (!acl) {
        // Who else the group bits cover cannot be told.
        trust.OthersWrite = trust.OthersWrite || (info.st_mode & S_IWGRP) != 0;
        return trust;
    }
    if (acl->IsMinimal()) {
        trust.OthersWrite =
            trust.OthersWrite || ((info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid));
        return trust;
    }
    std::uint16_t mask = 07;
    for (const AccessAcl::Entry& entry : acl->Entries()) {
        if (entry.EntryTag == AccessAcl::Tag::Mask)
            mask = entry.Permissions;
    }
    for (const AccessAcl::Entry& entry : acl->Entries()) {
        const bool writes = (entry.Permissions & mask & AccessAcl::kWrite) != 0;
        switch (entry.EntryTag) {
            case AccessAcl::Tag::User:
                trust.OthersWrite = trust.OthersWrite || (writes && !IsTrustedOwner(entry.Id));
                break;
            case AccessAcl::Tag::GroupObj:
                trust.OthersWrite = trust.OthersWrite || (writes && !IsPrivateGroup(info.st_gid));
                break;
            case AccessAcl::Tag::Group:
                trust.OthersWrite =
                    trust.OthersWrite || (writes && !IsPrivateGroup(static_cast<gid_t>(entry.Id)));
                break;
            case AccessAcl::Tag::Other:
                trust.OthersWrite =
                    trust.OthersWrite || (entry.Permissions & AccessAcl::kWrite) != 0;
                break;
            case AccessAcl::Tag::UserObj:
            case AccessAcl::Tag::Mask:
                break;
        }
    }
    return trust;
}

FolderTrust FolderTrust::Of(int fd, const struct stat& info) {
    // A link has no ACL of its own; the mode is all there is.
    if (S_ISLNK(info.st_mode))
        return Of(info, AccessAcl());
    return Of(info, AccessAcl::Read(fd));
}

std::optional<FolderTrust> FolderTrust::OfPath(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0)
        return std::nullopt;
    return Of(fd.Get(), info);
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
    if (std::string why = Of(fd, file).WhyOthersCanWrite(); !why.empty())
        return "the file " + why;
    const std::optional<HoldingFolder> folder = FolderOf(fd, file);
    if (!folder)
        return "its folder cannot be told";
    // In a sticky folder only the file's owner can replace it.
    if (std::string why = Of(folder->Info, folder->Acl).WhyOthersCanReplace(); !why.empty())
        return "its folder '" + folder->Path + "' " + why;
    return "";
}

}  // namespace qen
