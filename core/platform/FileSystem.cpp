/*
 * Answers questions about file system items on Linux and other POSIX systems by making the system
 * calls directly, reporting failures as std::error_code values built from errno. LookAt is the one
 * routine that turns a look at a name into a FileInformation. FileSystem::GetInformation uses it
 * against the working directory, and FolderReader::GetInformation uses it against the descriptor
 * of a folder opened by FolderReader::Open. Folder creation, log appends and the scratch write
 * work on descriptors opened with O_NOFOLLOW, then check or change that descriptor rather than the
 * name. IsTrustedFolder hands an fstat of a directory to FolderTrust.
 */
#include "core/platform/FileSystem.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FolderTrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace qen {
namespace {

// Reads errno at the moment of the call, so it must come before any other call that can change
// errno.
std::error_code LastError() {
    return {errno, std::generic_category()};
}

// Picks exactly one permission class, the way the kernel does. For example, mode 0644 owned by
// this user is writable, while the same mode owned by another user in our group is read-only. Only
// the effective group id is compared, so a group reached only through a supplementary group is
// judged by the others bits.
bool IsReadOnlyFor(mode_t mode, uid_t owner, gid_t group) {
    // The process does not change its identity.
    static const uid_t kUser = ::geteuid();
    static const gid_t kGroup = ::getegid();
    if (owner == kUser)
        return (mode & S_IWUSR) == 0;
    if (group == kGroup)
        return (mode & S_IWGRP) == 0;
    return (mode & S_IWOTH) == 0;
}

// The text after the last slash: "/a/.b" gives ".b", "name" gives itself, and "/a/b/" gives "",
// which is not hidden.
std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

#if defined(__linux__)
DateTime FromStatx(const struct statx_timestamp& t) {
    return DateTime::FromUnixTime(t.tv_sec, t.tv_nsec);
}

// Fails with errno when either look fails. A dangling link therefore fails on the second look
// instead of describing the link. The caller's fullPath is only copied into the result.
std::optional<FileInformation> LookAt(int dirFd, const char* name, const std::string& fullPath,
                                      std::error_code& error) {
    // One call for anything but a link; a link is looked at once more,
    // through to its target.
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
    struct statx st {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kMask, &st) != 0) {
        error = LastError();
        return std::nullopt;
    }
    const bool isLink = S_ISLNK(st.stx_mode);
    // The second look overwrites st, so every field below describes the target; isLink alone keeps
    // what the first look found.
    if (isLink && ::statx(dirFd, name, 0, kMask, &st) != 0) {
        error = LastError();
        return std::nullopt;
    }
    FileInformation info;
    info.FullPath = fullPath;
    info.IsDirectory = S_ISDIR(st.stx_mode);
    info.IsRegularFile = S_ISREG(st.stx_mode);
    info.IsReadOnly = IsReadOnlyFor(st.stx_mode, st.stx_uid, st.stx_gid);
    info.IsHidden = BaseName(fullPath).starts_with('.');
    info.IsReparsePoint = isLink;
    info.Length = static_cast<std::int64_t>(st.stx_size);
    info.LastWriteTimeUtc = FromStatx(st.stx_mtime);
    // Without a birth time the older of change and write time stands in.
    info.CreationTimeUtc = (st.stx_mask & STATX_BTIME)
                               ? FromStatx(st.stx_btime)
                               : std::min(FromStatx(st.stx_ctime), info.LastWriteTimeUtc);
    // Packs major and minor into one number, for example major 8 and minor 1 give 0x800000001.
    info.Device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    info.Inode = st.stx_ino;
    // Success clears any earlier error, so the caller can test error alone.
    error.clear();
    return info;
}
#else
DateTime FromTimespec(const struct timespec& t) {
    return DateTime::FromUnixTime(t.tv_sec, t.tv_nsec);
}

std::optional<FileInformation> LookAt(int dirFd, const char* name, const std::string& fullPath,
                                      std::error_code& error) {
    // Both looks are always made here: own for the link bit only, st for everything else.
    struct stat own {};
    if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        error = LastError();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(dirFd, name, &st, 0) != 0) {
        error = LastError();
        return std::nullopt;
    }
    FileInformation info;
    info.FullPath = fullPath;
    info.IsDirectory = S_ISDIR(st.st_mode);
    info.IsRegularFile = S_ISREG(st.st_mode);
    info.IsReadOnly = IsReadOnlyFor(st.st_mode, st.st_uid, st.st_gid);
    info.IsHidden = BaseName(fullPath).starts_with('.');
    info.IsReparsePoint = S_ISLNK(own.st_mode);
    info.Length = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
    info.LastWriteTimeUtc = FromTimespec(st.st_mtimespec);
    info.CreationTimeUtc = FromTimespec(st.st_birthtimespec);
#else
    info.LastWriteTimeUtc = FromTimespec(st.st_mtim);
    info.CreationTimeUtc = std::min(FromTimespec(st.st_ctim), info.LastWriteTimeUtc);
#endif
    info.Device = static_cast<std::uint64_t>(st.st_dev);
    info.Inode = static_cast<std::uint64_t>(st.st_ino);
    error.clear();
    return info;
}
#endif

}  // namespace

// A relative path resolves against the current working directory.
std::optional<FileInformation> FileSystem::GetInformation(const std::string& path,
                                                          std::error_code& error) {
    return LookAt(AT_FDCWD, path.c_str(), path, error);
}

bool FileSystem::AppendNoFollow(const std::string& path, std::string_view bytes) {
    // O_NOFOLLOW makes open fail when the last component is a link. Mode 0600, less the umask,
    // applies only when the file is created here.
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0)
        return false;
    struct stat info {};
    // Only a regular file owned by the effective user that has any group or other bits is narrowed
    // to 0600. The outcome of fchmod does not stop the append.
    if (::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0) {
        [[maybe_unused]] const int set = ::fchmod(fd.Get(), 0600);
    }
    if (!WriteFull(fd.Get(), bytes))
        return false;
    // Release hands the descriptor to close, so close errors are reported and the wrapper does not
    // close it again.
    return ::close(fd.Release()) == 0;
}

namespace {

// Makes one folder with exactly `mode`; true when it is there after, made
// here or found a folder.
bool MakeOneFolder(const std::string& path, mode_t mode, std::error_code& error) {
    if (::mkdir(path.c_str(), mode) != 0) {
        // IsDirectory follows links, so an existing link to a folder counts as present; its mode
        // is left untouched.
        if (errno == EEXIST && FileSystem::IsDirectory(path))
            return true;
        error = LastError();
        return false;
    }
    // The folder just made, not whatever the name may hold by now.
    FileDescriptor made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // mkdir's mode was cut by the umask, so fchmod on the reopened descriptor sets it exactly. A
    // folder not owned by the effective user is refused.
    if (made.Get() < 0 || ::fstat(made.Get(), &info) != 0 || info.st_uid != ::geteuid() ||
        ::fchmod(made.Get(), mode) != 0) {
        // Only a failed open keeps its errno; a failed fstat, a foreign owner or a failed fchmod
        // all report permission_denied.
        error = made.Get() < 0 ? LastError() : std::make_error_code(std::errc::permission_denied);
        return false;
    }
    return true;
}

}  // namespace

bool FileSystem::CreateFolder(const std::string& path, mode_t mode, std::error_code& error) {
    error.clear();
    // The missing parents first, from the top down, each with the same
    // exact mode: a parent left to the umask (0775 under umask 002) would
    // make the folder below it one that others can change.
    std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
    // Normalising "a/b/" keeps an empty last element, and parent_path drops it to "a/b".
    if (folder.has_relative_path() && folder.filename().empty())
        folder = folder.parent_path();  // a trailing slash
    std::vector<std::string> missing;
    // Walks upward until a name that stat can see, the root, or the start of a relative path. For
    // example, with /srv present, "/srv/x/y" collects "/srv/x/y" and then "/srv/x".
    for (std::filesystem::path at = folder; !at.empty() && at.has_relative_path();
         at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0)
            break;
        missing.push_back(at.string());
    }
    // Made in reverse, /srv/x before /srv/x/y, so each parent exists before its child. The first
    // failure stops the walk with its error.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!MakeOneFolder(*it, mode, error))
            return false;
    // Nothing was missing, so the existing name must already be a folder.
    if (missing.empty() && !IsDirectory(path)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

bool FileSystem::TryWriteScratchFile(const std::string& path) {
    // O_EXCL with O_CREAT fails on any existing name, a link included, so only a file made here is
    // written.
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0)
        return false;
    // Unlinked while open: the file is gone when it is closed, even if the
    // process dies in between.
    if (::unlink(path.c_str()) != 0)
        return false;
    const char byte = 0;
    // A real byte is written so the test covers writing data, not only creating a name.
    if (!WriteFull(fd.Get(), &byte, 1))
        return false;
    return ::close(fd.Release()) == 0;
}

bool FileSystem::IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns the DIR*; closedir also closes the descriptor that fdopendir took over.
struct FolderReader::Handle {
    DIR* Dir = nullptr;
    ~Handle() {
        if (Dir)
            ::closedir(Dir);
    }
};

FolderReader::FolderReader() = default;
FolderReader::~FolderReader() = default;

std::error_code FolderReader::Open(const std::string& path) {
    // Drops any folder opened before, so a failed Open leaves the reader closed and Next returns
    // false.
    Dir.reset();
    // No O_NOFOLLOW here, so a link to a folder is listed as that folder.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        return LastError();
    DIR* dir = ::fdopendir(fd.Get());
    if (!dir)
        return LastError();
    // On success fdopendir owns the descriptor, so it is released only then; on failure the
    // wrapper still closes it.
    fd.Release();
    Dir = std::make_unique<Handle>();
    Dir->Dir = dir;
    return {};
}

bool FolderReader::Next(Item& item, std::error_code& error) {
    error.clear();
    if (!Dir)
        return false;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(Dir->Dir);
        if (!entry) {
            if (errno != 0)
                error = LastError();
            return false;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        item.Name = name;
        // Many file systems report DT_UNKNOWN, which leaves Unknown. The caller must then use
        // GetInformation to learn the kind.
        switch (entry->d_type) {
            case DT_REG:
                item.Type = Item::Kind::File;
                break;
            case DT_DIR:
                item.Type = Item::Kind::Folder;
                break;
            case DT_LNK:
                item.Type = Item::Kind::Link;
                break;
            default:
                item.Type = Item::Kind::Unknown;
                break;
        }
        return true;
    }
}

std::optional<FileInformation> FolderReader::GetInformation(const Item& item,
                                                            const std::string& fullPath,
                                                            std::error_code& error) const {
    if (!Dir) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    // The name is resolved inside the open folder, even if its path has since been renamed.
    return LookAt(::dirfd(Dir->Dir), item.Name.c_str(), fullPath, error);
}

bool FileSystem::IsTrustedFolder(const std::string& path) {
    if (path.empty())
        return false;
    // O_PATH needs no read permission. O_DIRECTORY follows links and fails on anything that is not
    // a folder, so such paths give false.
    const FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &st) != 0)
        return false;
    return !FolderTrust::Of(fd.Get(), st).OthersCanWrite();
}

}  // namespace qen
