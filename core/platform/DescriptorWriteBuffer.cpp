/*
 * Buffers stream output in a vector and hands it to the descriptor through WriteFull. Small writes
 * collect in the put area. A full area, sync or Flush empties it. A block at least the buffer's
 * size skips the copy. Every failed write goes to the owner's handler first, then becomes a
 * std::system_error.
 */
#include "core/platform/DescriptorWriteBuffer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/platform/DescriptorIo.h"

namespace qen {

DescriptorWriteBuffer::DescriptorWriteBuffer(int fd, std::size_t capacity, FailureHandler onFailure)
    : Descriptor(fd), OnFailure(std::move(onFailure)), Buffer(capacity > 0 ? capacity : 1) {
    setp(Buffer.data(), Buffer.data() + Buffer.size());
}

void DescriptorWriteBuffer::Flush() {
    WriteAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(Buffer.data(), Buffer.data() + Buffer.size());
}

DescriptorWriteBuffer::int_type DescriptorWriteBuffer::overflow(int_type ch) {
    Flush();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize DescriptorWriteBuffer::xsputn(const char* data, std::streamsize n) {
    // A block as large as the buffer goes straight through.
    if (n >= static_cast<std::streamsize>(Buffer.size())) {
        Flush();
        WriteAll(data, static_cast<std::size_t>(n));
        return n;
    }
    // Here n is smaller than the buffer, so after a flush it always fits.
    if (n > epptr() - pptr())
        Flush();
    std::memcpy(pptr(), data, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
}

int DescriptorWriteBuffer::sync() {
    Flush();
    return 0;
}

void DescriptorWriteBuffer::WriteAll(const char* data, std::size_t n) {
    if (n == 0)
        return;
    if (!WriteFull(Descriptor, data, n)) {
        const int error = errno;
        if (OnFailure)
            OnFailure(error);
        throw std::system_error(error, std::generic_category(), "write failed");
    }
    // Only bytes that WriteFull took are counted.
    BytesWritten += n;
}

}  // namespace qen
