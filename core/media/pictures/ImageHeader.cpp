#include "core/media/pictures/ImageHeader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/platform/DescriptorIo.h"
#include "core/platform/RegularFileStream.h"

namespace qen {
namespace {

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

std::int32_t Le24(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

// The blocks of picture data a TIFF may list and still be measured; one
// block per row of a 65,536-row picture.
constexpr std::uint32_t kMaxTiffBlocks = 65'536;
// Samples a pixel that a TIFF's layout is taken from.
constexpr std::uint32_t kMaxTiffSamples = 16;
// Entries of an image file directory; real ones hold a few dozen.
constexpr std::uint32_t kMaxTiffEntries = 4'096;

// The first image of a TIFF file (not BigTIFF): its size from the first
// directory, and the bytes of its strips or tiles that lie in the file.
class TiffReader {
public:
    TiffReader(int fd, std::uint64_t fileSize, bool bigEndian)
        : Fd(fd), FileSize(fileSize), BigEndian(bigEndian) {}

    bool Read(std::uint32_t directory, ImageHeaderInfo& info) {
        std::uint8_t countBytes[2];
        if (!ReadAt(directory, countBytes, 2))
            return false;
        const std::uint32_t count = U16(countBytes);
        if (count == 0 || count > kMaxTiffEntries)
            return false;
        std::vector<std::uint8_t> entries(std::size_t{count} * 12);
        if (!ReadAt(std::uint64_t{directory} + 2, entries.data(), entries.size()))
            return false;
        // The format's defaults where the directory names no layout: one
        // sample of one bit, uncompressed.
        info.BitsPerSample = 1;
        info.Samples = 1;
        info.Compression = 1;
        Directory found;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!ReadEntry(entries.data() + std::size_t{i} * 12, found, info))
                return false;
        }
        if (found.Width == 0 || found.Height == 0 || found.Width > INT32_MAX ||
            found.Height > INT32_MAX)
            return false;
        info.BitsPerSample = std::clamp(info.BitsPerSample, 1, 64);
        info.Samples = std::clamp(info.Samples, 1, static_cast<int>(kMaxTiffSamples));
        info.Width = static_cast<std::int32_t>(found.Width);
        info.Height = static_cast<std::int32_t>(found.Height);
        info.DataBytes = found.Unmeasured ? FileSize : BlockBytes(found);
        return true;
    }

private:
    // What a directory's entries give besides the layout kept in the info.
    struct Directory {
        std::uint32_t Width = 0;
        std::uint32_t Height = 0;
        std::vector<std::uint32_t> Offsets;
        std::vector<std::uint32_t> Counts;
        // More blocks than are measured: the file's size stands for their
        // bytes.
        bool Unmeasured = false;
    };

    // One 12-byte directory entry; false for an entry that makes the
    // directory unreadable.
    bool ReadEntry(const std::uint8_t* e, Directory& found, ImageHeaderInfo& info) const {
        std::vector<std::uint32_t> values;
        switch (U16(e)) {
            case 256:
                if (!Values(e, 1, values))
                    return false;
                found.Width = values[0];
                return true;
            case 257:
                if (!Values(e, 1, values))
                    return false;
                found.Height = values[0];
                return true;
            // The layout is for the cost only: a value out of the ordinary
            // leaves the default.
            case 258:
                if (Values(e, kMaxTiffSamples, values))
                    info.BitsPerSample =
                        static_cast<int>(*std::max_element(values.begin(), values.end()));
                return true;
            case 259:
                if (Values(e, 1, values))
                    info.Compression = values[0];
                return true;
            case 277:
                if (Values(e, 1, values))
                    info.Samples = static_cast<int>(values[0]);
                return true;
            case 273:
            case 324:
            case 279:
            case 325: {
                if (U32(e + 4) > kMaxTiffBlocks) {
                    found.Unmeasured = true;
                    return true;
                }
                const bool isOffsets = U16(e) == 273 || U16(e) == 324;
                return Values(e, kMaxTiffBlocks, isOffsets ? found.Offsets : found.Counts);
            }
            default:
                return true;
        }
    }

    // The bytes of the blocks that lie in the file. Blocks may overlap; the
    // file's size bounds their sum.
    std::uint64_t BlockBytes(const Directory& found) const {
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < std::min(found.Offsets.size(), found.Counts.size()); ++i) {
            if (found.Offsets[i] < FileSize)
                bytes += std::min<std::uint64_t>(found.Counts[i], FileSize - found.Offsets[i]);
        }
        return std::min(bytes, FileSize);
    }

    std::uint32_t U16(const std::uint8_t* p) const {
        return BigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
    }
    std::uint32_t U32(const std::uint8_t* p) const {
        return BigEndian ? static_cast<std::uint32_t>(Be32(p))
                         : static_cast<std::uint32_t>(Le32(p));
    }

    bool ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size) const {
        if (offset > FileSize || size > FileSize - offset)
            return false;
        return ReadFullAt(Fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }

    // The SHORT or LONG values of an entry, at most `most` of them (and at
    // least one).
    bool Values(const std::uint8_t* entry, std::uint32_t most,
                std::vector<std::uint32_t>& values) const {
        const std::uint32_t type = U16(entry + 2);
        const std::uint32_t count = U32(entry + 4);
        if ((type != 3 && type != 4) || count == 0 || count > most)
            return false;
        const std::size_t size = type == 3 ? 2 : 4;
        std::vector<std::uint8_t> raw(size * count);
        if (raw.size() <= 4) {
            std::memcpy(raw.data(), entry + 8, raw.size());
        } else if (!ReadAt(U32(entry + 8), raw.data(), raw.size())) {
            return false;
        }
        values.resize(count);
        for (std::uint32_t i = 0; i < count; ++i)
            values[i] = size == 2 ? U16(raw.data() + 2 * i) : U32(raw.data() + 4 * i);
        return true;
    }

    int Fd;
    std::uint64_t FileSize;
    bool BigEndian;
};

// The size a WebP file's first chunk declares.
bool ReadWebP(const std::uint8_t* h, std::size_t n, ImageHeaderInfo& info) {
    if (n < 30)
        return false;
    info.BitsPerSample = 8;
    info.Samples = 4;
    const std::uint8_t* payload = h + 20;
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if (payload[3] != 0x9D || payload[4] != 0x01 || payload[5] != 0x2A)
            return false;
        info.Width = Le16(payload + 6) & 0x3FFF;
        info.Height = Le16(payload + 8) & 0x3FFF;
    } else if (std::memcmp(h + 12, "VP8L", 4) == 0) {
        if (payload[0] != 0x2F)
            return false;
        const auto bits = static_cast<std::uint32_t>(Le32(payload + 1));
        info.Width = static_cast<std::int32_t>(bits & 0x3FFF) + 1;
        info.Height = static_cast<std::int32_t>((bits >> 14) & 0x3FFF) + 1;
        info.Compression = 1;
        info.Alpha = (bits >> 28) & 1;
    } else if (std::memcmp(h + 12, "VP8X", 4) == 0) {
        info.Width = Le24(payload + 4) + 1;
        info.Height = Le24(payload + 7) + 1;
        // The picture's own chunk comes later: taken as lossless, the
        // dearer of the two.
        info.Compression = 1;
        info.Alpha = (payload[0] & 0x10) != 0;
    } else {
        return false;
    }
    return true;
}

// Scans a JPEG from offset 2 for the first start-of-frame segment: the
// picture's size and how its components are stored.
bool ReadJpegFrame(std::istream& stream, ImageHeaderInfo& info) {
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
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no length
        if (marker == 0xD9)
            return false;
        const int hi = Next(stream);
        const int lo = Next(stream);
        if (hi < 0 || lo < 0)
            return false;
        const int length = (hi << 8) | lo;
        if (length < 2)
            return false;
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            std::uint8_t f[6];
            stream.read(reinterpret_cast<char*>(f), sizeof f);
            if (stream.gcount() < 5)
                return false;
            info.Height = (f[1] << 8) | f[2];
            info.Width = (f[3] << 8) | f[4];
            if (info.Width == 0 || info.Height <= 0)
                return false;
            info.BitsPerSample = f[0] > 8 ? 16 : 8;
            info.Progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            info.Decodable = marker < 0xC9;
            // The components' sampling factors; without them the dearest
            // plain layout (three full planes) stands.
            const int components = stream.gcount() == 6 ? f[5] : 0;
            if (components >= 1 && components <= 4) {
                std::uint8_t c3[12];
                stream.read(reinterpret_cast<char*>(c3), 3 * components);
                if (stream.gcount() == 3 * components) {
                    int hMax = 1;
                    int vMax = 1;
                    for (int i = 0; i < components; ++i) {
                        hMax = std::max(hMax, c3[3 * i + 1] >> 4);
                        vMax = std::max(vMax, c3[3 * i + 1] & 15);
                    }
                    double share = 0;
                    for (int i = 0; i < components; ++i) {
                        share += double(std::max(1, c3[3 * i + 1] >> 4)) / hMax *
                                 std::max(1, c3[3 * i + 1] & 15) / vMax;
                    }
                    info.Samples = components;
                    info.PlaneShare = share;
                }
            }
            return true;
        }
        stream.seekg(length - 2, std::ios::cur);
    }
}

// The size from a PNG's header chunk (the first `n` bytes are `h`), and
// the sample layout from its chunks where they can be read.
bool ReadPng(std::istream& file, const std::uint8_t* h, std::size_t n, ImageHeaderInfo& info) {
    if (n < 24)
        return false;
    info.Kind = ImageHeaderInfo::Format::Png;
    info.Width = Be32(h + 16);
    info.Height = Be32(h + 20);
    file.clear();
    file.seekg(8);
    PngLayout layout;
    if (PngChunks::ReadLayout(file, layout)) {
        info.Png = layout;
        info.BitsPerSample = layout.BitDepth;
        info.Samples = std::max(1, PngChunks::Channels(layout.ColorType));
    }
    return true;
}

// The size, depth and compression from a BMP's headers.
bool ReadBmp(const std::uint8_t* h, std::size_t n, ImageHeaderInfo& info) {
    if (n < 26)
        return false;
    info.Kind = ImageHeaderInfo::Format::Bmp;
    info.Width = Le32(h + 18);
    const std::int32_t raw = Le32(h + 22);
    // Bottom-up bitmaps store the height negative; the smallest int32 has
    // no positive counterpart.
    if (raw == std::numeric_limits<std::int32_t>::min())
        return false;
    info.Height = raw < 0 ? -raw : raw;
    if (n >= 34) {
        info.BitsPerSample = std::max(1, Le16(h + 28));
        info.Samples = 1;
        info.Compression = static_cast<std::uint32_t>(Le32(h + 30));
    }
    return true;
}

}  // namespace

std::optional<ImageHeaderInfo> ImageHeader::Read(const std::string& path) {
    try {
        // Only a regular file is read, and the open never blocks.
        RegularFileStream file(path);
        struct stat st {};
        if (!file || ::fstat(file.Descriptor(), &st) != 0 || st.st_size < 0)
            return std::nullopt;
        ImageHeaderInfo info;
        info.DataBytes = static_cast<std::uint64_t>(st.st_size);
        std::uint8_t h[40];
        file.read(reinterpret_cast<char*>(h), sizeof h);
        const std::size_t n = static_cast<std::size_t>(file.gcount());
        if (n < 8)
            return std::nullopt;
        if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) {
            if (!ReadPng(file, h, n, info))
                return std::nullopt;
        } else if (std::memcmp(h, "GIF", 3) == 0) {
            if (n < 10)
                return std::nullopt;
            info.Kind = ImageHeaderInfo::Format::Gif;
            info.Width = Le16(h + 6);
            info.Height = Le16(h + 8);
            info.Samples = 1;
        } else if (h[0] == 'B' && h[1] == 'M') {
            if (!ReadBmp(h, n, info))
                return std::nullopt;
        } else if (h[0] == 0xFF && h[1] == 0xD8) {
            info.Kind = ImageHeaderInfo::Format::Jpeg;
            file.clear();
            if (!ReadJpegFrame(file, info))
                return std::nullopt;
        } else if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
            info.Kind = ImageHeaderInfo::Format::WebP;
            if (!ReadWebP(h, n, info))
                return std::nullopt;
        } else if (std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0) {
            info.Kind = ImageHeaderInfo::Format::Tiff;
            const bool bigEndian = h[0] == 'M';
            TiffReader tiff(file.Descriptor(), info.DataBytes, bigEndian);
            const auto directory =
                static_cast<std::uint32_t>(bigEndian ? Be32(h + 4) : Le32(h + 4));
            if (!tiff.Read(directory, info))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (info.Width <= 0 || info.Height <= 0)
            return std::nullopt;
        return info;
    } catch (...) {
        return std::nullopt;
    }
}

bool ImageHeader::TryGetDimensions(const std::string& path, std::int32_t& width,
                                   std::int32_t& height) {
    const auto info = Read(path);
    width = info ? info->Width : 0;
    height = info ? info->Height : 0;
    return info.has_value();
}

}  // namespace qen
