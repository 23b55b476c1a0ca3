/*
 * Buffers the stream in one fixed block of the file read by offset (pread), never through the
 * descriptor's own position. BlockStart is the file offset of the block's first byte, so the
 * stream position is always BlockStart plus how far the read pointer is into the block. underflow
 * loads the block that follows the current one, xsgetn copies large reads straight from the file,
 * and the seeks either move the pointer inside the block or empty the block at the new offset.
 */
#include "core/platform/RegularFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/platform/DescriptorIo.h"

namespace qen {

// Buffer is built after the std::istream base, so the base starts with no buffer and gets it here.
// rdbuf clears the state, so setstate must come after it.
RegularFileStream::RegularFileStream(const std::string& path) : std::istream(nullptr) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // Anything but a regular file leaves Buffer.Fd invalid, and the stream then reports failure
    // just as for a missing file.
    if (fd.IsValid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode))
        Buffer.Fd = std::move(fd);
    rdbuf(&Buffer);
    if (!IsOpen())
        setstate(std::ios_base::failbit);
}

RegularFileStream::RegularFileStream(FileDescriptor file) : std::istream(nullptr) {
    Buffer.Fd = std::move(file);
    rdbuf(&Buffer);
    if (!IsOpen())
        setstate(std::ios_base::failbit);
}

RegularFileStream::FileBuffer::int_type RegularFileStream::FileBuffer::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!Fd.IsValid())
        return traits_type::eof();
    // This is the offset just past the current block. For example, BlockStart 16384 with a full
    // block of 16384 bytes gives 32768; with no block yet, it gives BlockStart.
    const off_type next = BlockStart + (egptr() - eback());
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::pread(Fd.Get(), Bytes.data(), Bytes.size(), static_cast<off_t>(next)); });
    // At the end of the file or on an error, the block is left as it was, so the position does not
    // move.
    if (n <= 0)
        return traits_type::eof();
    BlockStart = next;
    setg(Bytes.data(), Bytes.data(), Bytes.data() + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize RegularFileStream::FileBuffer::xsgetn(char* into, std::streamsize count) {
    std::streamsize done = 0;
    // First what the block still holds.
    const std::streamsize held = std::min<std::streamsize>(count, egptr() - gptr());
    if (held > 0) {
        std::memcpy(into, gptr(), static_cast<std::size_t>(held));
        gbump(static_cast<int>(held));
        done = held;
    }
    if (done == count || !Fd.IsValid())
        return done;
    // A remainder smaller than the block goes through the base class, which refills the block
    // through underflow.
    if (count - done < static_cast<std::streamsize>(Bytes.size()))
        return done + std::streambuf::xsgetn(into + done, count - done);
    // The rest bypasses the block, which then starts empty after it.
    off_type next = BlockStart + (egptr() - eback());
    const ssize_t n = ReadFullAt(Fd.Get(), into + done, static_cast<std::size_t>(count - done),
                                 static_cast<off_t>(next));
    if (n > 0) {
        done += n;
        next += n;
    }
    // After a short or failed read, the block restarts empty just past what was read.
    BlockStart = next;
    setg(Bytes.data(), Bytes.data(), Bytes.data());
    return done;
}

RegularFileStream::FileBuffer::pos_type RegularFileStream::FileBuffer::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) {
    if (!Fd.IsValid())
        return pos_type(off_type(-1));
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = BlockStart + (gptr() - eback());
    } else if (direction == std::ios_base::end) {
        struct stat st {};
        if (::fstat(Fd.Get(), &st) != 0)
            return pos_type(off_type(-1));
        base = static_cast<off_type>(st.st_size);
    }
    return seekpos(pos_type(base + offset), mode);
}

RegularFileStream::FileBuffer::pos_type RegularFileStream::FileBuffer::seekpos(
    pos_type position, std::ios_base::openmode) {
    const off_type target = off_type(position);
    if (!Fd.IsValid() || target < 0)
        return pos_type(off_type(-1));
    // Inside the current block only the read position moves.
    if (target >= BlockStart && target <= BlockStart + (egptr() - eback())) {
        setg(eback(), eback() + (target - BlockStart), egptr());
    } else {
        BlockStart = target;
        setg(Bytes.data(), Bytes.data(), Bytes.data());
    }
    // The position is not checked against the file's size. A read past the end simply meets EOF.
    return position;
}

}  // namespace qen
