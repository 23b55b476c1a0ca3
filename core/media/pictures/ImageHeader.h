#pragma once
// The pixel size of a PNG, GIF, BMP, JPEG, WebP or TIFF file, read from its
// header without decoding, how many of its bytes hold the picture, and what
// the header says of how the picture is stored (what its decode costs). The
// bytes are untrusted; every error gives no answer.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "core/media/pictures/PngChunks.h"

namespace qen {

struct ImageHeaderInfo {
    enum class Format { Png, Gif, Bmp, Jpeg, WebP, Tiff };
    Format Kind = Format::Png;
    std::int32_t Width = 0;  // both above 0
    std::int32_t Height = 0;
    // The bytes of the file that can hold picture data: the file's size,
    // for a TIFF the part of its strips or tiles that lies inside the file
    // (0 when it names none).
    std::uint64_t DataBytes = 0;

    // How the samples are stored: bits of one sample and samples a pixel
    // (a palette picture has one sample, its index).
    int BitsPerSample = 8;
    int Samples = 3;
    // The format's compression code: BMP's and TIFF's compression field
    // (BMP 0 and TIFF 1 are none), for a WebP 1 when it is lossless.
    std::uint32_t Compression = 0;
    // JPEG: progressive (its decoder keeps every coefficient of the full
    // picture), its sampling as the sum over the components of their
    // share of the full-size plane (3 for 4:4:4, 1.5 for 4:2:0, 4 for
    // CMYK), and whether its coding is one FFmpeg decodes (not arithmetic).
    bool Progressive = false;
    double PlaneShare = 3;
    bool Decodable = true;
    // WebP: an alpha plane besides the picture.
    bool Alpha = false;
    // PNG: its chunks (the compressed metadata counted up to a bound).
    std::optional<PngLayout> Png;
};

class ImageHeader {
public:
    static std::optional<ImageHeaderInfo> Read(const std::string& path);
    // True when both sizes were read and are above 0; on false the outputs
    // mean nothing.
    static bool TryGetDimensions(const std::string& path, std::int32_t& width,
                                 std::int32_t& height);
};

}  // namespace qen
