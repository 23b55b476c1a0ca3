#include "core/platform/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/platform/AccessAcl.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FileSystem.h"
#include "core/platform/FolderTrust.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxNameTries = 10'000;
// The home trash, in the user's data folder.
constexpr const char* kHomeTrashName = "Trash";
// The trashes at the top of a file system: the shared one, which holds a
// folder per user, and the one of a user's own, named after his id.
constexpr std::string_view kSharedTopTrash = ".Trash";
constexpr std::string_view kOwnTopTrashPrefix = ".Trash-";

std::string ErrnoText() {
    return std::strerror(errno);
}

// Removes the extended attribute; one that is not there is no failure.
int RemoveAttribute(int fd, const char* attribute) {
    if (::fremovexattr(fd, attribute) == 0 || errno == ENODATA || errno == ENOTSUP)
        return 0;
    return -1;
}

// A folder of the user's own in `parent`, made 0700 when missing, opened
// without following a link. A trash is private: one that another user
// could change (0777, a group with other members) is made 0700 before it
// is used, and its ACLs are removed. Invalid (reason set) when it is a link, no folder, another
// user's, on another device, or cannot be made private.
FileDescriptor OpenOwnFolder(int parent, const char* name, dev_t device, std::string& reason) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        reason = std::string(name) + ": " + ErrnoText();
        return FileDescriptor();
    }
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0) {
        reason = std::string(name) + ": " + ErrnoText();
        return FileDescriptor();
    }
    if (info.st_uid != ::geteuid()) {
        reason = std::string(name) + " belongs to another user";
        return FileDescriptor();
    }
    if (info.st_dev != device) {
        reason = std::string(name) + " is on another file system";
        return FileDescriptor();
    }
    // An ACL gives other users what the mode does not show, and a default
    // one would pass that on to every file made inside: a trash keeps none.
    const std::optional<AccessAcl> acl = AccessAcl::Read(fd.Get());
    const bool hasDefault = ::fgetxattr(fd.Get(), "system.posix_acl_default", nullptr, 0) >= 0;
    if (!acl || !acl->IsMinimal() || hasDefault) {
        if ((RemoveAttribute(fd.Get(), "system.posix_acl_access") != 0 ||
             RemoveAttribute(fd.Get(), "system.posix_acl_default") != 0) ||
            ::fstat(fd.Get(), &info) != 0) {
            reason = std::string(name) + " has an ACL that cannot be removed: " + ErrnoText();
            return FileDescriptor();
        }
    }
    if (FolderTrust::Of(fd.Get(), info).OthersCanWrite() && ::fchmod(fd.Get(), 0700) != 0) {
        reason = std::string(name) +
                 " can be written by other users and cannot be made private: " + ErrnoText();
        return FileDescriptor();
    }
    return fd;
}

// The user's data folder as the freedesktop base directories name it.
std::optional<std::string> DataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share";
    return std::nullopt;
}

// The home trash folder when it is on `device`; it is made only then.
FileDescriptor OpenHomeTrash(dev_t device, std::string& reason) {
    const std::optional<std::string> dataHome = DataHome();
    if (!dataHome) {
        reason = "no home folder is known";
        return FileDescriptor();
    }
    struct stat info {};
    // The data folder may not exist yet; its nearest existing folder tells
    // the file system it would be made on.
    fs::path existing = *dataHome;
    while (::stat(existing.c_str(), &info) != 0 && existing.has_relative_path())
        existing = existing.parent_path();
    if (info.st_dev != device) {
        reason = "the home trash is on another file system";
        return FileDescriptor();
    }
    std::error_code error;
    FileSystem::CreateFolder(*dataHome, 0700, error);
    // The data folder is the user's own setting, links in it included.
    FileDescriptor home(::open(dataHome->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home.IsValid()) {
        reason = *dataHome + ": " + ErrnoText();
        return FileDescriptor();
    }
    return OpenOwnFolder(home.Get(), kHomeTrashName, device, reason);
}

// The top of the file system that holds `folderPath`: its highest folder on
// the same device.
std::string TopDirectory(const std::string& folderPath, dev_t device) {
    fs::path top = folderPath;
    while (top.has_relative_path()) {
        const fs::path parent = top.parent_path();
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0 || info.st_dev != device)
            break;
        top = parent;
    }
    return top.string();
}

// $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder of root's
// (not a link), else $topdir/.Trash-$uid. A .Trash of anyone else's could
// be emptied, or read, by him.
FileDescriptor OpenTopTrash(const std::string& folderPath, dev_t device, std::string& reason) {
    const std::string top = TopDirectory(folderPath, device);
    FileDescriptor topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topFd.IsValid()) {
        reason = top + ": " + ErrnoText();
        return FileDescriptor();
    }
    const std::string uid = std::to_string(::geteuid());
    FileDescriptor shared(::openat(topFd.Get(), std::string(kSharedTopTrash).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (shared.IsValid() && ::fstat(shared.Get(), &info) == 0 && info.st_uid == 0 &&
        (info.st_mode & S_ISVTX) != 0 && info.st_dev == device) {
        std::string ignored;
        if (FileDescriptor own = OpenOwnFolder(shared.Get(), uid.c_str(), device, ignored);
            own.IsValid())
            return own;
    }
    const std::string name = std::string(kOwnTopTrashPrefix) + uid;
    FileDescriptor own = OpenOwnFolder(topFd.Get(), name.c_str(), device, reason);
    if (!own.IsValid())
        reason = top + "/" + reason;
    return own;
}

std::string DeletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// "clip.mp4", "clip.2.mp4", "clip.3.mp4", ...
std::string Candidate(const std::string& name, int attempt) {
    if (attempt == 1)
        return name;
    const std::size_t dot = name.rfind('.');
    const std::string suffix = "." + std::to_string(attempt);
    if (dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Renames without replacing an entry already there; EEXIST when there is one.
int RenameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // A file system without the flag: check first, then rename.
    struct stat info {};
    if (::fstatat(toFolder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string Trash::EscapePath(const std::string& absolutePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
            c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string Trash::HomeTrashFolder() {
    const std::optional<std::string> dataHome = DataHome();
    if (!dataHome)
        return {};
    std::string trash = (fs::path(*dataHome) / kHomeTrashName).lexically_normal().string();
    while (trash.size() > 1 && trash.back() == '/')
        trash.pop_back();
    return trash;
}

bool Trash::IsTopTrashName(std::string_view name) {
    if (name == kSharedTopTrash)
        return true;
    return name.starts_with(kOwnTopTrashPrefix) && name.size() > kOwnTopTrashPrefix.size() &&
           name.find_first_not_of("0123456789", kOwnTopTrashPrefix.size()) ==
               std::string_view::npos;
}

std::optional<std::string> Trash::MoveToTrash(const HeldFolder& folder,
                                              const std::string& folderPath,
                                              const std::string& name,
                                              const FolderItemId& expected) {
    const std::optional<FolderItemId> folderId = folder.Identity();
    if (!folderId)
        return std::string("its folder cannot be looked at");
    std::string homeReason;
    std::string topReason;
    FileDescriptor trash = OpenHomeTrash(folderId->Device, homeReason);
    if (!trash.IsValid())
        trash = OpenTopTrash(folderPath, folderId->Device, topReason);
    if (!trash.IsValid())
        return "no trash can be used on its file system (" + topReason + ")";
    std::string reason;
    const FileDescriptor files = OpenOwnFolder(trash.Get(), "files", folderId->Device, reason);
    const FileDescriptor info = files.IsValid()
                                    ? OpenOwnFolder(trash.Get(), "info", folderId->Device, reason)
                                    : FileDescriptor();
    if (!files.IsValid() || !info.IsValid())
        return "the trash cannot be used (" + reason + ")";

    const std::string fullPath = folderPath == "/" ? "/" + name : folderPath + "/" + name;
    const std::string record =
        "[Trash Info]\nPath=" + EscapePath(fullPath) + "\nDeletionDate=" + DeletionDate() + "\n";
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        const std::string trashed = Candidate(name, attempt);
        const std::string infoName = trashed + ".trashinfo";
        // The info file comes first and claims the name: a crash between
        // the two steps leaves an info file without a file, never a file
        // the trash cannot tell the origin of.
        FileDescriptor infoFile(::openat(info.Get(), infoName.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
        if (!infoFile.IsValid()) {
            if (errno == EEXIST)
                continue;
            return "the trash info cannot be written: " + ErrnoText();
        }
        const bool written =
            WriteFull(infoFile.Get(), record.data(), record.size()) && ::fsync(infoFile.Get()) == 0;
        const int writeError = errno;
        infoFile.Reset();
        if (!written) {
            ::unlinkat(info.Get(), infoName.c_str(), 0);
            return std::string("the trash info cannot be written: ") + std::strerror(writeError);
        }
        const int renameError = RenameNoReplace(folder.Descriptor(), name, files.Get(), trashed);
        if (renameError != 0) {
            ::unlinkat(info.Get(), infoName.c_str(), 0);
            if (renameError == EEXIST)
                continue;
            if (renameError == EXDEV)
                return std::string("no trash can be used on its file system");
            return std::string(std::strerror(renameError));
        }
        struct stat moved {};
        if (::fstatat(files.Get(), trashed.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
            FolderItemId::Of(moved) == expected)
            return std::nullopt;
        // Another entry took the name after the last check: it goes back.
        if (RenameNoReplace(files.Get(), trashed, folder.Descriptor(), name) == 0)
            ::unlinkat(info.Get(), infoName.c_str(), 0);
        return std::string("it was replaced after it was checked");
    }
    return std::string("the trash holds too many entries of this name");
}

}  // namespace qen
