#pragma once
// An input stream over a regular file, for readers of untrusted media files.
//
// The file is opened without blocking (O_NONBLOCK: a FIFO or device planted
// under a media name cannot stall the open) and kept only when fstat says
// it is a regular file; anything else leaves the stream failed, like a
// missing file. Reads and seeks work as on a std::ifstream opened in binary
// mode.

#include <array>
#include <istream>
#include <streambuf>
#include <string>

#include "core/platform/FileDescriptor.h"

namespace qen {

class RegularFileStream : public std::istream {
public:
    explicit RegularFileStream(const std::string& path);
    // Over a descriptor the caller has opened and found to be a regular
    // file; the stream owns it from now on.
    explicit RegularFileStream(FileDescriptor file);
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;

    // True when the path named a regular file that could be opened.
    bool IsOpen() const { return Buffer.Fd.IsValid(); }
    // The file's descriptor, for reads at offsets that leave the stream as
    // it is (-1 when not open).
    int Descriptor() const { return Buffer.Fd.Get(); }

private:
    class FileBuffer : public std::streambuf {
    public:
        FileDescriptor Fd;

    protected:
        int_type underflow() override;
        // Large reads go from the file straight into the caller's memory.
        std::streamsize xsgetn(char* into, std::streamsize count) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                         std::ios_base::openmode) override;
        pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

    private:
        std::array<char, 16384> Bytes{};
        off_type BlockStart = 0;  // the file offset of Bytes[0]
    };

    FileBuffer Buffer;
};

}  // namespace qen
