#include "core/media/pictures/PngChunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/media/pictures/BoundedInflate.h"
#include "core/platform/RegularFileStream.h"

namespace qen {
namespace {

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The largest length a chunk may have.
constexpr std::uint32_t kMaxChunkLength = 0x7FFF'FFFF;
// What precedes the compressed bytes of an ancillary chunk: a keyword (and
// for iTXt a language tag and a translated keyword) is at most this long.
constexpr std::size_t kMaxPrefix = 4096;

struct ChunkHeader {
    std::uint32_t Length = 0;
    std::array<char, 4> Type{};
};

bool ReadChunkHeader(std::istream& s, ChunkHeader& header) {
    std::uint8_t raw[8];
    s.read(reinterpret_cast<char*>(raw), sizeof raw);
    if (s.gcount() != 8)
        return false;
    header.Length = Be32(raw);
    std::memcpy(header.Type.data(), raw + 4, 4);
    return header.Length <= kMaxChunkLength;
}

bool Is(const ChunkHeader& header, const char* type) {
    return std::memcmp(header.Type.data(), type, 4) == 0;
}

// Feeds `length` bytes of the stream to the inflater (all of them are
// consumed from the stream, inflated or not). The buffer is at most 64 KiB
// and never filled ahead: the image data usually comes in chunks of 8 KiB,
// thousands of them in a large picture.
void FeedFromStream(std::istream& s, std::uint64_t length, BoundedInflate& inflater) {
    constexpr std::uint64_t kPiece = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::min(length, kPiece));
    while (length > 0 && s) {
        const auto piece = static_cast<std::streamsize>(std::min(length, kPiece));
        s.read(reinterpret_cast<char*>(buffer.get()), piece);
        const auto got = static_cast<std::size_t>(s.gcount());
        if (got == 0)
            return;
        length -= got;
        if (!inflater.Feed(std::span<const std::uint8_t>(buffer.get(), got))) {
            if (length > 0)
                s.seekg(static_cast<std::streamoff>(length), std::ios::cur);
            return;
        }
    }
}

// Where the compressed bytes of a zTXt, iTXt or iCCP chunk begin, from its
// first bytes; none when the chunk holds none.
std::optional<std::size_t> CompressedStart(const ChunkHeader& header, const std::uint8_t* data,
                                           std::size_t size) {
    if (size == 0)
        return std::nullopt;
    const auto* end = data + size;
    const auto* keywordEnd = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    if (keywordEnd == nullptr)
        return std::nullopt;
    const std::uint8_t* p = keywordEnd + 1;
    if (!Is(header, "iTXt"))
        return p + 1 <= end ? std::optional<std::size_t>(p + 1 - data) : std::nullopt;
    // iTXt: a compression flag and method, then two more texts ended by 0.
    if (p + 2 > end || p[0] == 0)
        return std::nullopt;
    p += 2;
    for (int i = 0; i < 2; ++i) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return std::nullopt;
        ++p;
    }
    return static_cast<std::size_t>(p - data);
}

}  // namespace

bool PngChunks::ReadLayout(std::istream& s, PngLayout& layout) {
    ChunkHeader header;
    if (!ReadChunkHeader(s, header) || !Is(header, "IHDR") || header.Length < 13)
        return false;
    std::uint8_t ihdr[13];
    s.read(reinterpret_cast<char*>(ihdr), sizeof ihdr);
    if (s.gcount() != 13)
        return false;
    layout.BitDepth = ihdr[8];
    layout.ColorType = ihdr[9];
    layout.Interlaced = ihdr[12] != 0;
    s.seekg(static_cast<std::streamoff>(header.Length) - 13 + 4, std::ios::cur);  // and the CRC

    while (ReadChunkHeader(s, header) && !Is(header, "IEND")) {
        std::uint64_t left = header.Length;
        if ((Is(header, "zTXt") || Is(header, "iTXt") || Is(header, "iCCP")) &&
            layout.MetadataBytes <= kMaxMetadataBytes) {
            std::vector<std::uint8_t> prefix(std::min<std::size_t>(left, kMaxPrefix));
            s.read(reinterpret_cast<char*>(prefix.data()),
                   static_cast<std::streamsize>(prefix.size()));
            if (static_cast<std::size_t>(s.gcount()) != prefix.size())
                break;
            left -= prefix.size();
            if (const auto start = CompressedStart(header, prefix.data(), prefix.size())) {
                BoundedInflate inflater(kMaxMetadataBytes - layout.MetadataBytes);
                if (inflater.Feed(std::span<const std::uint8_t>(prefix).subspan(*start)))
                    FeedFromStream(s, left, inflater);
                else
                    s.seekg(static_cast<std::streamoff>(left), std::ios::cur);
                left = 0;
                layout.MetadataBytes += inflater.Produced();
                s.clear(s.rdstate() & ~std::ios::eofbit);
            }
        }
        s.seekg(static_cast<std::streamoff>(left) + 4, std::ios::cur);
        if (!s)
            break;
    }
    return true;
}

int PngChunks::Channels(int colorType) {
    switch (colorType) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 0;
    }
}

std::uint64_t PngChunks::FilteredBytes(std::int64_t width, std::int64_t height,
                                       const PngLayout& layout) {
    const int channels = Channels(layout.ColorType);
    if (channels == 0)
        return 0;
    if (width <= 0 || height <= 0 || layout.BitDepth <= 0 || layout.BitDepth > 16)
        return 0;
    const std::uint64_t bits = std::uint64_t(channels) * layout.BitDepth;
    const auto rows = [bits](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
    };
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    if (!layout.Interlaced)
        return rows(w, h);
    // Adam7: each pass's first column and row, and its steps.
    constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& pass : kPass) {
        const std::uint64_t cols =
            w > std::uint64_t(pass[0]) ? (w - pass[0] + pass[2] - 1) / pass[2] : 0;
        const std::uint64_t lines =
            h > std::uint64_t(pass[1]) ? (h - pass[1] + pass[3] - 1) / pass[3] : 0;
        total += rows(cols, lines);
    }
    return total;
}

bool PngChunks::ImageDataInflatesPast(const std::string& path, std::uint64_t limit) {
    RegularFileStream s(path);
    if (!s)
        return false;
    s.seekg(8);
    BoundedInflate inflater(limit);
    ChunkHeader header;
    bool seenData = false;
    while (ReadChunkHeader(s, header) && !Is(header, "IEND")) {
        if (Is(header, "IDAT")) {
            seenData = true;
            FeedFromStream(s, header.Length, inflater);
            if (inflater.PastBound())
                return true;
            if (inflater.Ended() || inflater.Damaged())
                return false;
            s.clear(s.rdstate() & ~std::ios::eofbit);
            s.seekg(4, std::ios::cur);
        } else {
            // The image data is one run of IDAT chunks.
            if (seenData)
                return false;
            s.seekg(static_cast<std::streamoff>(header.Length) + 4, std::ios::cur);
        }
        if (!s)
            return false;
    }
    return false;
}

}  // namespace qen
