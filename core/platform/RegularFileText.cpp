#include "core/platform/RegularFileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {
namespace {

bool IsForeignOwner(uid_t owner) {
    return owner != ::geteuid() && owner != 0;
}

// The folder that holds the open file: found from the descriptor itself
// and kept only while the name there still holds that very file, so that
// what is judged is where the file read really lies. True when another
// user could put a file under its name there, or when that cannot be told.
bool FolderWritableByOthers(int fd, const struct stat& file) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string real(4096, '\0');
    const ssize_t n = ::readlink(link, real.data(), real.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size())
        return true;
    real.resize(static_cast<std::size_t>(n));
    const std::size_t slash = real.rfind('/');
    if (real.front() != '/' || slash == std::string::npos)
        return true;
    const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
    const std::string name = real.substr(slash + 1);
    FileDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo {
    }, named{};
    if (!held.IsValid() || ::fstat(held.Get(), &folderInfo) != 0 ||
        ::fstatat(held.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != file.st_dev || named.st_ino != file.st_ino)
        return true;
    if (IsForeignOwner(folderInfo.st_uid))
        return true;
    // In a sticky folder only the file's owner can replace it.
    return (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderInfo.st_mode & S_ISVTX) == 0;
}

}  // namespace

std::string ReadRegularFileText(const std::string& path, std::uint64_t maxBytes) {
    return ReadRegularFile(path, maxBytes).Text;
}

RegularFileContent ReadRegularFile(const std::string& path, std::uint64_t maxBytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsValid())
        throw std::runtime_error("The file could not be opened.");
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        throw std::runtime_error("The file could not be read.");
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("The file is not a regular file.");
    const auto tooLarge = [&] {
        return std::runtime_error("The file is larger than " + std::to_string(maxBytes >> 20) +
                                  " MiB.");
    };
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
        throw tooLarge();
    // Read to the end, not to the size seen: the file may change meanwhile,
    // and the bound holds for what is really read.
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > maxBytes)
                throw tooLarge();
            text.resize(std::min<std::uint64_t>(2 * text.size(), maxBytes + 1));
        }
        const std::size_t wanted = text.size() - filled;
        const ssize_t n = ReadFull(fd.Get(), text.data() + filled, wanted);
        if (n < 0)
            throw std::runtime_error("The file could not be read.");
        filled += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < wanted)
            break;  // the end of the file
    }
    if (filled > maxBytes)
        throw tooLarge();
    text.resize(filled);
    RegularFileContent content;
    content.Text = std::move(text);
    content.WritableByOthers = IsForeignOwner(info.st_uid) ||
                               (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                               FolderWritableByOthers(fd.Get(), info);
    return content;
}

}  // namespace qen
