#pragma once
// Whole reads and writes through a POSIX descriptor. A call a signal
// interrupts (EINTR) is made again, and a read or write that moves fewer
// bytes than asked for is continued where it stopped, so that no caller
// writes these loops itself.
//
// None of them throws: a failure comes back as the result with errno set,
// and the caller words its own error. They are meant for blocking
// descriptors; on a non-blocking one EAGAIN ends the call as a failure.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace qen {

// Reads until `size` bytes are in or the input ends. Returns the count read,
// fewer than `size` only at the end of the input (0 there at once), or -1
// with errno set when a read fails; the bytes read before the failure are
// then in the buffer but not counted.
ssize_t ReadFull(int fd, void* into, std::size_t size);

// The same with pread(2) from `offset` on; the file position stays.
ssize_t ReadFullAt(int fd, void* into, std::size_t size, off_t offset);

// Writes all `size` bytes. True once every byte is written; false with errno
// set when a write fails, EIO for a write that takes no byte at all (which
// would otherwise be tried for ever). How much was written before a failure
// is not told: the output is to be given up then.
bool WriteFull(int fd, const void* data, std::size_t size);
inline bool WriteFull(int fd, std::string_view bytes) {
    return WriteFull(fd, bytes.data(), bytes.size());
}

// The same with pwrite(2) from `offset` on; the file position stays.
bool WriteFullAt(int fd, const void* data, std::size_t size, off_t offset);
inline bool WriteFullAt(int fd, std::string_view bytes, off_t offset) {
    return WriteFullAt(fd, bytes.data(), bytes.size(), offset);
}

// Makes a system call again for as long as it fails with EINTR, for the
// calls that are not whole reads or writes (waitpid, flock, one read of what
// is there). `call` returns the call's own result, -1 meaning failure; that
// result is returned, errno as the last try left it.
template <typename Call>
auto RetryOnInterrupt(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

}  // namespace qen
