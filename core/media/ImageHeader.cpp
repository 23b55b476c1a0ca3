/*
 * Reads the pixel size of a PNG, GIF, BMP or JPEG file from its first 32 bytes, telling the format
 * by its signature; a JPEG goes on to a marker scan. Any short read, unknown signature,
 * nonpositive size or exception gives false.
 */
#include "core/media/ImageHeader.h"

#include <cstring>
#include <limits>

#include "core/platform/RegularFileStream.h"

namespace qen {
namespace {

// A value of 2^31 or more comes out negative and then fails the final check that both sizes are
// above 0.
std::int32_t Be32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | p[3]);
}
std::int32_t Le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[1]} << 8) | p[0]);
}
std::int32_t Le16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// The next byte, or -1 at the end.
int Next(std::istream& s) {
    const auto c = s.get();
    return c == std::char_traits<char>::eof() ? -1 : static_cast<int>(c);
}

}  // namespace

bool ImageHeader::TryGetDimensions(const std::string& path, std::int32_t& width,
                                   std::int32_t& height) {
    width = 0;
    height = 0;
    try {
        // Only a regular file is read, and the open never blocks.
        RegularFileStream file(path);
        if (!file)
            return false;
        std::uint8_t h[32];
        file.read(reinterpret_cast<char*>(h), sizeof h);
        const std::size_t n = static_cast<std::size_t>(file.gcount());
        // Eight bytes cover the longest signature tested, PNG's.
        if (n < 8)
            return false;
        if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) {
            if (n < 24)
                return false;
            // The IHDR width and height follow the 8-byte signature, the 4-byte chunk length and
            // the 4-byte type.
            width = Be32(h + 16);
            height = Be32(h + 20);
        } else if (std::memcmp(h, "GIF", 3) == 0) {
            if (n < 10)
                return false;
            // These are the logical screen sizes, 16-bit little-endian, so at most 65535.
            width = Le16(h + 6);
            height = Le16(h + 8);
        } else if (h[0] == 'B' && h[1] == 'M') {
            if (n < 26)
                return false;
            width = Le32(h + 18);
            const std::int32_t raw = Le32(h + 22);
            // Bottom-up bitmaps store the height negative; the smallest
            // int32 has no positive counterpart.
            if (raw == std::numeric_limits<std::int32_t>::min())
                return false;
            height = raw < 0 ? -raw : raw;
        } else if (h[0] == 0xFF && h[1] == 0xD8) {
            // A file shorter than 32 bytes set eof and fail on the read; clearing them lets the
            // scan seek.
            file.clear();
            if (!TryGetJpegDimensions(file, width, height))
                return false;
        } else {
            return false;
        }
        return width > 0 && height > 0;
    } catch (...) {
        return false;
    }
}

bool ImageHeader::TryGetJpegDimensions(std::istream& stream, std::int32_t& width,
                                       std::int32_t& height) {
    // Offset 2 skips the start-of-image marker FF D8.
    stream.seekg(2);
    while (true) {
        int c = Next(stream);
        while (c != 0xFF) {
            if (c < 0)
                return false;
            c = Next(stream);
        }
        int marker = Next(stream);
        while (marker == 0xFF)
            marker = Next(stream);  // fill bytes
        if (marker < 0)
            return false;
        // 00 after FF is a stuffed data byte, D0 to D7 are restart markers and D8 is start of
        // image; none carries a length.
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no length
        // End of image came before any frame header.
        if (marker == 0xD9)
            return false;
        const int hi = Next(stream);
        const int lo = Next(stream);
        if (hi < 0 || lo < 0)
            return false;
        // The length counts its own two bytes, so a segment with length 2 has no payload and is
        // skipped with a seek of 0.
        const int length = (hi << 8) | lo;
        if (length < 2)
            return false;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 and CC (arithmetic coding
        // conditioning).
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            std::uint8_t f[5];
            stream.read(reinterpret_cast<char*>(f), sizeof f);
            if (stream.gcount() != 5)
                return false;
            // The payload starts with a precision byte, then height and width as 16-bit
            // big-endian; a height of 0 gives false.
            height = (f[1] << 8) | f[2];
            width = (f[3] << 8) | f[4];
            if (width == 0)
                return false;
            return height > 0;
        }
        // A failed seek makes the next reads return -1, which ends the scan with false.
        stream.seekg(length - 2, std::ios::cur);
    }
}

}  // namespace qen
