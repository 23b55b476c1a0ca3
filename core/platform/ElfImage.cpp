/*
 * Checks that a library file holds its ELF header, its program header table and every load
 * segment. Check does the work through a ReadAt callback and the file size. That lets one check
 * serve an open descriptor, read with pread within fstat's size, and bytes in memory, copied with
 * memcpy. Each form returns nothing when the file is complete, or a sentence saying why not.
 */
#include "core/platform/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {
namespace {

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
using Header = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
// Compared with e_ident, so only objects of the running process's word size pass.
constexpr unsigned char kClass = ELFCLASS64;
#else
using Header = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// Reads exactly `size` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* into, std::size_t size)>;

// True when [offset, offset + length) lies within a file of `fileSize` bytes.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    // Subtracting instead of adding keeps offset + length from wrapping: offset 100, length 50,
    // size 120 gives 50 > 20, false.
    return offset <= fileSize && length <= fileSize - offset;
}

std::optional<std::string> Check(const ReadAt& read, std::uint64_t fileSize) {
    Header header{};
    if (!read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return "it is not an ELF object";
    }
    if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kByteOrder)
        return "it is an ELF object of another class or byte order";
    if (header.e_type != ET_DYN)
        return "it is not a shared library";
    // Each entry is read straight into a ProgramHeader, so the entry size must equal the struct's.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader))
        return "its program header table is not readable";
    const std::uint64_t tableSize =
        static_cast<std::uint64_t>(header.e_phnum) * sizeof(ProgramHeader);
    // The whole table is bounds-checked before any entry is read.
    if (!Within(header.e_phoff, tableSize, fileSize))
        return "the file is cut short (its program header table lies past the end)";
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment{};
        if (!read(header.e_phoff + std::uint64_t{i} * sizeof segment, &segment, sizeof segment))
            return "the file cannot be read";
        // Only PT_LOAD segments are mapped from the file, and only their p_filesz bytes come from
        // it.
        if (segment.p_type == PT_LOAD && !Within(segment.p_offset, segment.p_filesz, fileSize))
            return "the file is cut short (a load segment lies past the end)";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ElfImage::CheckComplete(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which the regular-file check then rejects.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsValid())
        return "the file cannot be opened: " + std::string(std::strerror(errno));
    return CheckComplete(fd.Get());
}

std::optional<std::string> ElfImage::CheckComplete(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return "the file cannot be opened: " + std::string(std::strerror(errno));
    // Directories, FIFOs and devices are turned down before anything is read.
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    return Check(
        [&](std::uint64_t offset, void* into, std::size_t size) {
            // A read past the stat size fails without a system call; a short pread also fails.
            if (!Within(offset, size, fileSize))
                return false;
            return ReadFullAt(fd, into, size, static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(size);
        },
        fileSize);
}

std::optional<std::string> ElfImage::CheckComplete(std::string_view bytes) {
    return Check(
        [&](std::uint64_t offset, void* into, std::size_t size) {
            if (!Within(offset, size, bytes.size()))
                return false;
            std::memcpy(into, bytes.data() + offset, size);
            return true;
        },
        bytes.size());
}

}  // namespace qen
