/*
 * Whole reads and writes built on one retry loop. Each public function passes Continue a lambda
 * that moves the bytes still missing from `done` on, and a flag that says whether a zero result is
 * the end of input (reads) or an error (writes).
 */
#include "core/platform/DescriptorIo.h"

#include <unistd.h>

namespace qen {
namespace {

// The one loop behind all four: `step(done)` moves the next part from `done`
// bytes on and returns what read(2) or write(2) would.
template <typename Step>
ssize_t Continue(std::size_t size, bool stopAtZero, Step&& step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            // An interrupted call moved nothing, so it is made again with `done` unchanged.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            // For reads, zero is the end of input, and the count so far is returned: size 10,
            // reads of 6 then 0 give 6.
            if (stopAtZero)
                break;
            // A write that takes no byte would be tried again for ever, so it fails with EIO
            // instead.
            errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadFull(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    return Continue(size, true,
                    [&](std::size_t done) { return ::read(fd, bytes + done, size - done); });
}

ssize_t ReadFullAt(int fd, void* into, std::size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(into);
    return Continue(size, true, [&](std::size_t done) {
        // The offset moves on by `done`, so each pread continues where the last one stopped.
        return ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

bool WriteFull(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // The count is size on success, so >= 0 is true exactly when every byte went out.
    return Continue(size, false,
                    [&](std::size_t done) { return ::write(fd, bytes + done, size - done); }) >= 0;
}

bool WriteFullAt(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    return Continue(size, false, [&](std::size_t done) {
               return ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
           }) >= 0;
}

}  // namespace qen
