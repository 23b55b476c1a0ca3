/*
 * The out-of-line half of the cache file layer. The reader opens an existing file through OwnFile
 * and never reads past the size it had when opened. It grows its buffer only for a field already
 * checked against the bytes left. The writer fills a temporary file created exclusively beside the
 * target, flushing and doubling its buffer up to the block size. Commit then syncs, closes and
 * renames that file over the target. Strings on both sides carry the same 7-bit varint length
 * prefix, and the small helpers serve the load and save frames.
 */
#include "core/ai/EmbeddingCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/common/Guid.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

// Reads errno when it throws, so it must follow the failing call directly; nothing in between may
// change errno.
[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw CacheFileError(what + " '" + path + "': " + std::strerror(errno));
}

std::string ParentFolder(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare name such as "cache.bin" has an empty parent, which becomes ".", so the folder sync
    // in Commit opens the current directory.
    return parent.empty() ? "." : parent;
}

}  // namespace

Logger& ProgramLog() {
    return Logger::Instance();
}

bool CacheFileExists(const std::string& path) {
    struct stat info {};
    // Any stat failure other than ENOENT, such as EACCES, counts as something being there, so a
    // name that cannot be examined is never taken for absent.
    return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

void ReadMagic(CacheFileReader& reader, std::string_view magic) {
    // A magic longer than this buffer is reported as "bad magic" rather than read past the buffer.
    char bytes[16];
    if (magic.size() > sizeof bytes || reader.Remaining() < magic.size())
        throw CacheFileError("bad magic");
    reader.Read(bytes, magic.size());
    if (std::string_view(bytes, magic.size()) != magic)
        throw CacheFileError("bad magic");
}

void WarnNotOwn(Logger& log, std::string_view cache, const std::string& path) {
    log.Warn(std::string(cache) +
             " is not a regular file of this user with a single name; it is left alone and not "
             "read: " +
             path);
}

void WarnUnreadable(Logger& log, std::string_view cache, const char* reason,
                    const std::string& path) {
    log.Warn(std::string(cache) + " unreadable, rebuilding (" + reason + "): " + path);
}

void WarnLine(Logger& log, const std::string& line) {
    log.Warn(line);
}

void WarnSaveFailed(Logger& log, std::string_view cache, const char* reason) {
    log.Warn("Failed to save the " + std::string(cache) + " (will recompute next time): " + reason);
}

// ---- reader ----------------------------------------------------------------

CacheFileReader::CacheFileReader(const std::string& path, std::size_t bufferBytes) {
    OwnFile::Opened opened = OwnFile::OpenExisting(path, O_RDONLY);
    if (opened.Outcome == OwnFile::Opened::Kind::Missing ||
        opened.Outcome == OwnFile::Opened::Kind::Failed) {
        // OwnFile reports its error as a value; putting it back into errno lets ThrowErrno give
        // its text.
        errno = opened.Error.value();
        ThrowErrno("Cannot open", path);
    }
    // The other outcomes (a link, a FIFO, a file of another user) have no errno and get their own
    // text.
    if (opened.Outcome != OwnFile::Opened::Kind::File)
        throw CacheFileError("Not a regular file of this user: '" + path + "'");
    *this = CacheFileReader(std::move(opened.Fd), opened.Info, bufferBytes);
}

CacheFileReader::CacheFileReader(FileDescriptor fd, const struct stat& info,
                                 std::size_t bufferBytes)
    : Fd(std::move(fd)) {
    if (!S_ISREG(info.st_mode))
        throw CacheFileError("Not a regular file");
    Size = static_cast<std::uint64_t>(info.st_size);
    // A small file gets a buffer of its own size.
    Capacity = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(bufferBytes, Size)));
    // Example: a 300-byte file with the 1 MiB default gets a 300-byte buffer; an empty file gets 1
    // byte, so the buffer is never zero-length.
    Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(Capacity);
    Next = End = Buffer.get();
}

std::size_t CacheFileReader::ReadFile(std::uint8_t* target, std::size_t count) {
    // A file that grew after it was opened is read only up to its opened length, which keeps
    // Remaining() true.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Size - FileOffset));
    const ssize_t got = ReadFull(Fd.Get(), target, count);
    if (got < 0)
        throw CacheFileError(std::string("Reading the cache has failed: ") + std::strerror(errno));
    if (got == 0)
        throw CacheFileError(kEndOfFileText);  // the file shrank while it was read
    FileOffset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

void CacheFileReader::Refill(std::size_t count) {
    if (count > Remaining())
        throw CacheFileError(kEndOfFileText);
    // The unread bytes are kept and moved to the front, so a field split across two reads comes
    // out contiguous.
    const std::size_t kept = static_cast<std::size_t>(End - Next);
    if (count > Capacity) {
        // Bounded by the bytes left, checked above.
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(count);
        std::memcpy(larger.get(), Next, kept);
        Buffer = std::move(larger);
        Capacity = count;
    } else {
        std::memmove(Buffer.get(), Next, kept);
    }
    Next = Buffer.get();
    End = Next + kept;
    // Each read fills as much of the free space as it gets, not just `count`. Example: Capacity 1
    // MiB, 10 bytes kept and count 100 leads to a read of up to 1 MiB minus 10. The loop ends
    // because count is within Remaining(); a file that shrank throws in ReadFile.
    while (static_cast<std::size_t>(End - Next) < count) {
        std::uint8_t* tail = Buffer.get() + (End - Next);
        End += ReadFile(tail, Capacity - static_cast<std::size_t>(End - Next));
    }
}

void CacheFileReader::ReadSlow(void* target, std::size_t count) {
    if (count > Remaining())
        throw CacheFileError(kEndOfFileText);
    auto* out = static_cast<std::uint8_t*>(target);
    const std::size_t buffered = static_cast<std::size_t>(End - Next);
    std::memcpy(out, Next, buffered);
    Next = End;
    out += buffered;
    count -= buffered;
    // Whole blocks go straight to the caller; the tail through the buffer.
    while (count >= Capacity) {
        const std::size_t got = ReadFile(out, count);
        out += got;
        count -= got;
    }
    if (count > 0) {
        Refill(count);
        std::memcpy(out, Next, count);
        Next += count;
    }
}

std::string CacheFileReader::ReadString() {
    std::uint32_t length = 0;
    // Seven bits per byte, low group first, high bit set while more follow. Example: 0x96 0x01
    // gives 0x16 | (1 << 7) = 150.
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = ReadByte();
        // The fifth byte may carry only the top four bits of 32: more is an
        // overflow, not a length.
        if (shift == 28 && byte > 0x0F)
            throw CacheFileError(
                "Too many bytes in what should have been a 7-bit encoded integer.");
        length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    // Five bytes can still make up to 0xFFFFFFFF; lengths above 31 bits are refused.
    if (length > 0x7FFF'FFFFu)
        throw CacheFileError("Invalid string length " + std::to_string(length) + ".");
    // Checked before the string is allocated, so a damaged length never causes a huge allocation.
    if (length > Remaining())
        throw CacheFileError(kEndOfFileText);
    if (length <= static_cast<std::size_t>(End - Next)) {
        std::string text(reinterpret_cast<const char*>(Next), length);
        Next += length;
        return text;
    }
    std::string text(length, '\0');
    ReadSlow(text.data(), length);
    return text;
}

// ---- writer ----------------------------------------------------------------

CacheFileWriter::CacheFileWriter(const std::string& target)
    : Buffer(std::make_unique_for_overwrite<std::uint8_t[]>(Capacity)) {
    // A name of its own, made new: two saves of one cache (two processes)
    // never write into each other's file, and a name planted beforehand is
    // never written through.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fresh random name each attempt; O_EXCL refuses an existing name with EEXIST, which is
        // the only error that leads to another try, at most three in all.
        TempPath = target + "." + Guid::NewGuid().ToCompactString() + ".tmp";
        Fd.Reset(
            ::open(TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (Fd.IsValid() || errno != EEXIST)
            break;
    }
    if (!Fd.IsValid())
        ThrowErrno("Cannot create", TempPath);
    // The cache names every file of the library: it is the user's alone.
    [[maybe_unused]] const int set = ::fchmod(Fd.Get(), 0600);
}

CacheFileWriter::~CacheFileWriter() {
    // Commit sets Committed only after the rename, so a save that failed anywhere before it
    // removes its temporary file and the target stays as it was.
    if (!Committed) {
        Fd.Reset();
        ::unlink(TempPath.c_str());  // a failure to delete is ignored
    }
}

void CacheFileWriter::Flush() {
    if (!WriteFull(Fd.Get(), Buffer.get(), Used))
        ThrowErrno("Cannot write", TempPath);
    Used = 0;
}

void CacheFileWriter::WriteSlow(const void* data, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        // The buffer is replaced only right after a flush, when Used is 0, so no data is lost.
        // Example: 64 KiB grows to 128, 256, 512 KiB and then 1 MiB over four flushes, and stays
        // there.
        if (Used == Capacity) {
            Flush();
            if (Capacity < kBufferBytes) {
                Capacity *= 2;
                Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(Capacity);
            }
        }
        const std::size_t take = std::min(count, Capacity - Used);
        std::memcpy(Buffer.get() + Used, in, take);
        Used += take;
        in += take;
        count -= take;
    }
}

// The mirror of ReadString's prefix; 150 is written as 0x96 0x01.
void CacheFileWriter::WriteString(std::string_view text) {
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    std::uint8_t prefix[5];
    std::size_t n = 0;
    do {
        std::uint8_t byte = length & 0x7F;
        length >>= 7;
        if (length != 0)
            byte |= 0x80;
        prefix[n++] = byte;
    } while (length != 0);
    Write(prefix, n);
    Write(text.data(), text.size());
}

// The data reaches the disk before the name points to it; a failure at any step up to the rename
// leaves the old cache in place.
void CacheFileWriter::Commit(const std::string& target) {
    Flush();
    if (::fsync(Fd.Get()) != 0)
        ThrowErrno("Cannot flush", TempPath);
    if (::close(Fd.Release()) != 0)
        ThrowErrno("Cannot close", TempPath);
    if (::rename(TempPath.c_str(), target.c_str()) != 0)
        ThrowErrno("Cannot replace", target);
    Committed = true;
    // The rename itself on disk; the cache is whole either way, so a folder
    // that cannot be synced is no failure.
    FileDescriptor folder(::open(ParentFolder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsValid())
        ::fsync(folder.Get());
}

// One prefix byte per started 7 bits of the size: 127 needs 1 byte and 150 needs 2, giving 152 in
// all, as WriteString writes it.
std::size_t EncodedStringLength(std::string_view text) {
    std::size_t prefix = 1;
    for (std::uint64_t length = text.size() >> 7; length != 0; length >>= 7)
        ++prefix;
    return prefix + text.size();
}

}  // namespace qen::detail
