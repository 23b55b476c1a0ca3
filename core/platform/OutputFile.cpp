#include "core/platform/OutputFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/platform/FolderTrust.h"
#include "core/platform/LinkWalk.h"

namespace qen {
namespace {

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

std::string RandomSuffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i, value >>= 4)
        text += kHex[value & 0xF];
    return text;
}

// The error of a name that holds another file right after the rename.
class OutputFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "output file"; }
    std::string message(int) const override {
        return "another file took its name as it was written";
    }
};

std::error_code NameTakenError() {
    static const OutputFileCategory category;
    return std::error_code(1, category);
}

bool IsProcFolder(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// The folder of the output's name, reached from the root with each folder
// held by its descriptor, and the name within it.
struct Reached {
    FileDescriptor Folder;
    std::string Name;
    bool Exposed = false;  // a folder on the way could be changed by another user
};

Reached Walk(const std::string& path, std::error_code& error) {
    Reached reached;
    std::deque<std::string> parts;
    detail::PrependPathParts(parts, path);
    FileDescriptor held(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int links = 0;
    // Walks on through the link `name` of the held folder; false (with the
    // error set) when it cannot be read or too many links were followed.
    const auto follow = [&](const std::string& name) {
        const auto target = detail::ReadLinkAt(held.Get(), name);
        if (!target || ++links > detail::kMaxLinksInAWalk) {
            error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return false;
        }
        detail::PrependPathParts(parts, *target);
        if (target->front() == '/')
            held.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return true;
    };
    while (held.IsValid() && !parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == ".")
            continue;
        struct stat folder {};
        if (::fstat(held.Get(), &folder) != 0)
            break;
        const bool changeable = FolderTrust::Of(held.Get(), folder).OthersCanReplace();
        reached.Exposed = reached.Exposed || changeable;
        struct stat named {};
        const bool isLink = ::fstatat(held.Get(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(named.st_mode);
        if (parts.empty() && part != "..") {
            // The name itself: a link of the user's in a folder nobody else
            // can write leads on; /proc's own links are left to the open.
            // In a shared folder the name is replaced, never followed.
            if (isLink && !OutputFile::IsSharedFolder(held.Get(), folder) &&
                FolderTrust::IsTrustedOwner(named.st_uid) && !IsProcFolder(held.Get())) {
                if (!follow(part))
                    return reached;
                continue;
            }
            reached.Folder = std::move(held);
            reached.Name = part;
            return reached;
        }
        if (isLink) {
            // A link another user could have put here is never followed.
            if (changeable || !FolderTrust::IsTrustedOwner(named.st_uid)) {
                error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
                return reached;
            }
            if (!follow(part))
                return reached;
            continue;
        }
        FileDescriptor next(
            ::openat(held.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.IsValid()) {
            // A link put there since the look is refused like any other.
            error = errno == ELOOP ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                                   : LastError();
            return reached;
        }
        held = std::move(next);
    }
    if (!held.IsValid() || !error)
        error = held.IsValid() ? std::make_error_code(std::errc::is_a_directory) : LastError();
    return reached;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : Fd(std::move(other.Fd)),
      Folder(std::move(other.Folder)),
      Name(std::move(other.Name)),
      TemporaryName(std::exchange(other.TemporaryName, std::string())) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        Discard();
        Fd = std::move(other.Fd);
        Folder = std::move(other.Folder);
        Name = std::move(other.Name);
        TemporaryName = std::exchange(other.TemporaryName, std::string());
    }
    return *this;
}

OutputFile::~OutputFile() {
    Discard();
}

void OutputFile::Discard() {
    Fd.Reset();
    if (!TemporaryName.empty() && Folder.IsValid())
        ::unlinkat(Folder.Get(), TemporaryName.c_str(), 0);
    TemporaryName.clear();
}

bool OutputFile::IsSharedFolder(int fd, const struct stat& info) {
    return FolderTrust::Of(fd, info).OthersCanWrite();
}

bool OutputFile::IsSharedFolder(const std::string& folder) {
    const std::optional<FolderTrust> trust = FolderTrust::OfPath(folder);
    return trust && trust->OthersCanWrite();
}

OutputFile OutputFile::Open(const std::string& path, std::error_code& error) {
    error.clear();
    OutputFile file;
    // A relative name is taken from the working folder, as open(2) would.
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        full = std::filesystem::absolute(path, error).string();
        if (error)
            return file;
    }
    Reached reached = Walk(full, error);
    if (error)
        return file;
    const int folder = reached.Folder.Get();
    const std::string& name = reached.Name;
    struct stat folderInfo {};
    if (::fstat(folder, &folderInfo) != 0) {
        error = LastError();
        return file;
    }
    struct stat existing {};
    const bool exists = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const bool exposed = reached.Exposed || IsSharedFolder(folder, folderInfo);
    if (!exposed && (IsProcFolder(folder) ||
                     (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)))) {
        // A device, a pipe or /proc's own links (such as /dev/stdout's
        // end) are written as they are; any other link was walked above.
        const int follow = IsProcFolder(folder) ? 0 : O_NOFOLLOW;
        file.Fd.Reset(::openat(folder, name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | follow, 0666));
        if (!file.IsOpen())
            error = LastError();
        return file;
    }
    // Refused now rather than after the content is written: a folder under
    // the name, or a name that a sticky folder keeps for its owner.
    if (exists) {
        if (S_ISDIR(existing.st_mode)) {
            error = std::make_error_code(std::errc::is_a_directory);
            return file;
        }
        if (FolderTrust::StickyKeepsName(folderInfo, existing)) {
            error = std::make_error_code(std::errc::operation_not_permitted);
            return file;
        }
    }
    // A regular file, or a new name, gets its content in a new file that
    // replaces the name only when complete: until then, and after a failed
    // or stopped run, the earlier file stays whole. A file of the user's
    // own passes its permissions on (a private report stays private, in a
    // shared folder too); another user's file passes nothing.
    // The new file is made with its final mode (less what the umask takes
    // away), never more open than that even for a moment: another user who
    // opened it at once would keep reading it after it is made private.
    const bool keepMode = exists && S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid();
    const mode_t mode = keepMode ? existing.st_mode & 0777 : 0666;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = "." + name + "." + RandomSuffix() + ".tmp";
        file.Fd.Reset(::openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.IsOpen()) {
            // The bits the umask took away come back; none is added.
            if (keepMode)
                ::fchmod(file.Fd.Get(), mode);
            file.Folder = std::move(reached.Folder);
            file.Name = name;
            file.TemporaryName = temporary;
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    error = LastError();
    return file;
}

std::error_code OutputFile::Commit() {
    if (!Fd.IsValid())
        return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat written {};
    const bool known = ::fstat(Fd.Get(), &written) == 0;
    const int fd = Fd.Release();
    if (::close(fd) != 0) {
        const std::error_code error = LastError();
        Discard();
        return error;
    }
    if (TemporaryName.empty())
        return {};
    if (::renameat(Folder.Get(), TemporaryName.c_str(), Folder.Get(), Name.c_str()) != 0) {
        const std::error_code error = LastError();
        Discard();
        return error;
    }
    TemporaryName.clear();
    // In a folder others can write, another file may take the name at
    // once; the caller must not say it holds what was written.
    struct stat named {};
    if (!known || ::fstatat(Folder.Get(), Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != written.st_dev || named.st_ino != written.st_ino)
        return NameTakenError();
    return {};
}

}  // namespace qen
