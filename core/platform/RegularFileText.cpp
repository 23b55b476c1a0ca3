#include "core/platform/RegularFileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FolderTrust.h"

namespace qen {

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
    content.WhyWritableByOthers = FolderTrust::WhyFileChangeable(fd.Get());
    content.WritableByOthers = !content.WhyWritableByOthers.empty();
    return content;
}

}  // namespace qen
