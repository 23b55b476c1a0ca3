#include "core/platform/RegularFileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FolderTrust.h"

namespace qen {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

std::runtime_error NotText() {
    return std::runtime_error("The file is not a text file: it holds NUL bytes.");
}

RegularFileContent Read(const std::string& path, std::uint64_t maxBytes, bool textOnly) {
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
    if (textOnly) {
        // A hole reads as NUL bytes: a sparse file is refused before a
        // byte of it is read, however large it claims to be.
        const off_t hole = ::lseek(fd.Get(), 0, SEEK_HOLE);
        if (hole >= 0 && hole < info.st_size)
            throw NotText();
        if (::lseek(fd.Get(), 0, SEEK_SET) != 0)
            throw std::runtime_error("The file could not be read.");
    }
    // Read to the end, not to the size seen: the file may change meanwhile,
    // and the bound holds for what is really read. Block by block, so that
    // text that cannot be text ends the read at its first block.
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled > maxBytes)
            throw tooLarge();
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, maxBytes + 1 - filled));
        text.resize(filled + wanted);
        const ssize_t n = ReadFull(fd.Get(), text.data() + filled, wanted);
        if (n < 0)
            throw std::runtime_error("The file could not be read.");
        if (textOnly && std::memchr(text.data() + filled, '\0', static_cast<std::size_t>(n)))
            throw NotText();
        filled += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < wanted)
            break;  // the end of the file
    }
    if (filled > maxBytes)
        throw tooLarge();
    text.resize(filled);
    RegularFileContent content;
    content.Text = std::move(text);
    content.WhyWritableByOthers = FolderTrust::WhyFileChangeable(fd.Get());
    content.WritableByOthers = !content.WhyWritableByOthers.empty();
    return content;
}

}  // namespace

RegularFileContent ReadRegularFile(const std::string& path, std::uint64_t maxBytes) {
    return Read(path, maxBytes, false);
}

RegularFileContent ReadRegularTextFile(const std::string& path, std::uint64_t maxBytes) {
    return Read(path, maxBytes, true);
}

std::string ReadRegularFileText(const std::string& path, std::uint64_t maxBytes) {
    return ReadRegularFile(path, maxBytes).Text;
}

}  // namespace qen
