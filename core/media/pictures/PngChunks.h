#pragma once
// What the chunks of a PNG file say beyond its size, read without decoding
// the picture: how its samples are stored, what its compressed text and
// colour-profile chunks (zTXt, compressed iTXt, iCCP) inflate to, and
// whether its image data inflates to more than its rows hold.
//
// A decoder inflates every such chunk whole into memory, and inflates the
// image data to its very end even past the last row: a file of a megabyte
// can hold a gigabyte of either. Sampling needs none of that metadata, and
// no encoder writes image data beyond the rows, so both are measured here
// by an inflate that stops at a small bound.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace qen {

struct PngLayout {
    int BitDepth = 8;
    int ColorType = 2;
    bool Interlaced = false;
    // What the compressed ancillary chunks inflate to, all together; at
    // most kMaxMetadataBytes plus one (more is not counted).
    std::uint64_t MetadataBytes = 0;
};

class PngChunks {
public:
    static constexpr std::uint64_t kMaxMetadataBytes = 8ull << 20;

    // Walks the chunks from the header chunk on (the stream at offset 8).
    // False when the header chunk is missing or damaged.
    static bool ReadLayout(std::istream& stream, PngLayout& layout);

    // The samples of a pixel of a PNG colour type (gray 1, RGB 3, palette 1,
    // gray with alpha 2, RGBA 4); 0 for a type no decoder takes.
    static int Channels(int colorType);

    // The bytes the image data of a width x height picture inflates to:
    // its rows with their filter bytes, over the seven passes when it is
    // interlaced. 0 for a layout no decoder takes.
    static std::uint64_t FilteredBytes(std::int64_t width, std::int64_t height,
                                       const PngLayout& layout);

    // True when the image data (the IDAT chunks) of the file inflates to
    // more than `limit` bytes; the inflate stops there.
    static bool ImageDataInflatesPast(const std::string& path, std::uint64_t limit);
};

}  // namespace qen
