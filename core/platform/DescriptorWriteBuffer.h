#pragma once
// A buffered output stream buffer over a file descriptor that the caller
// owns. A write that fails is never a short file that looks whole: the
// buffer calls the owner's failure handler with errno, and that handler
// throws the owner's own error (a handler that returns is answered with a
// std::system_error).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <vector>

namespace qen {

class DescriptorWriteBuffer : public std::streambuf {
public:
    using FailureHandler = std::function<void(int error)>;

    DescriptorWriteBuffer(int fd, std::size_t capacity, FailureHandler onFailure);
    DescriptorWriteBuffer(const DescriptorWriteBuffer&) = delete;
    DescriptorWriteBuffer& operator=(const DescriptorWriteBuffer&) = delete;

    // Hands what is buffered to the descriptor.
    void Flush();
    // The bytes handed to the descriptor so far.
    std::uint64_t Written() const { return BytesWritten; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize n) override;
    int sync() override;

private:
    void WriteAll(const char* data, std::size_t n);

    int Descriptor;
    FailureHandler OnFailure;
    std::vector<char> Buffer;
    std::uint64_t BytesWritten = 0;
};

}  // namespace qen
