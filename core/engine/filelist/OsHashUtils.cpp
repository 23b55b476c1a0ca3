#include "core/engine/filelist/OsHashUtils.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace qen {
namespace {

constexpr std::size_t kBlock = static_cast<std::size_t>(OsHashUtils::kBlockSize);

// Reads exactly size bytes at offset; a file that ends early is an error.
bool ReadExactly(int fd, std::byte* buffer, std::size_t size, off_t offset) {
    return ReadFullAt(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// One buffer per thread, big enough for both blocks of a short file, kept
// for the thread's life: hashing many files allocates nothing per file.
std::byte* ThreadBuffer() {
    thread_local std::unique_ptr<std::byte[]> buffer(new std::byte[2 * kBlock]);
    return buffer.get();
}

}  // namespace

std::uint64_t OsHashUtils::SumLittleEndianU64(std::span<const std::byte> bytes) {
    const std::size_t words = bytes.size() / 8;
    const std::byte* p = bytes.data();
    // Four independent sums let the compiler keep several additions in
    // flight (and vectorise); wrapping addition makes the order irrelevant.
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    auto load = [](const std::byte* at) {
        std::uint64_t v;
        std::memcpy(&v, at, 8);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        return v;
    };
    // Offsets in bytes, so no index is ever scaled past the span.
    const std::size_t end = words * 8;
    std::size_t at = 0;
    for (; end - at >= 32; at += 32) {
        s0 += load(p + at);
        s1 += load(p + at + 8);
        s2 += load(p + at + 16);
        s3 += load(p + at + 24);
    }
    for (; at < end; at += 8)
        s0 += load(p + at);
    return s0 + s1 + s2 + s3;
}

std::string OsHashUtils::Format(std::uint64_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
        hash >>= 4;
    }
    return text;
}

std::optional<std::string> OsHashUtils::TryCompute(const std::string& path) {
    // Others may go on reading and writing the file meanwhile (POSIX opens
    // never lock). O_NONBLOCK keeps a FIFO planted under a media name from
    // blocking the open; only a regular file is hashed.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const std::int64_t length = static_cast<std::int64_t>(st.st_size);
    if (length < kBlockSize)
        return std::nullopt;

    std::byte* buffer = ThreadBuffer();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (length <= 2 * kBlockSize) {
        // The blocks overlap or touch: one read covers both.
        const auto size = static_cast<std::size_t>(length);
        if (!ReadExactly(fd.Get(), buffer, size, 0))
            return std::nullopt;
        first = SumLittleEndianU64({buffer, kBlock});
        last = SumLittleEndianU64({buffer + size - kBlock, kBlock});
    } else {
        if (!ReadExactly(fd.Get(), buffer, kBlock, 0) ||
            !ReadExactly(fd.Get(), buffer + kBlock, kBlock,
                         static_cast<off_t>(length - kBlockSize)))
            return std::nullopt;
        first = SumLittleEndianU64({buffer, kBlock});
        last = SumLittleEndianU64({buffer + kBlock, kBlock});
    }
    return Format(static_cast<std::uint64_t>(length) + first + last);
}

}  // namespace qen
