/*
 * Hashes a file by reading it in 1 MiB blocks through ReadFull and feeding each block to Sha256,
 * checking the stop token before every block.
 */
#include "core/platform/FileHashUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/common/Errors.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {

Sha256::Digest FileHashUtils::Sha256OfFile(const std::string& path, std::stop_token token) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        throw IOException("Cannot read '" + path + "': " + std::strerror(errno));
    Sha256 sha;
    // 1 << 20 is 1,048,576 bytes.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        if (token.stop_requested())
            throw OperationCanceled();
        const ssize_t n = ReadFull(fd.Get(), buffer.data(), buffer.size());
        if (n < 0)
            throw IOException("Cannot read '" + path + "': " + std::strerror(errno));
        // ReadFull gives 0 only at end of input, so the last short block is hashed before this; an
        // empty file gives the digest of no bytes.
        if (n == 0)
            break;
        sha.Update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sha.Finish();
}

}  // namespace qen
