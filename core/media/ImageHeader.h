#pragma once
// The pixel size of a PNG, GIF, BMP, JPEG, WebP or TIFF file, read from its
// header without decoding, and how many of its bytes hold the picture. The
// bytes are untrusted; every error gives no answer.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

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
};

class ImageHeader {
public:
    static std::optional<ImageHeaderInfo> Read(const std::string& path);
    // True when both sizes were read and are above 0; on false the outputs
    // mean nothing.
    static bool TryGetDimensions(const std::string& path, std::int32_t& width,
                                 std::int32_t& height);
    // Scans the stream from offset 2 for the first start-of-frame segment.
    static bool TryGetJpegDimensions(std::istream& stream, std::int32_t& width,
                                     std::int32_t& height);
};

}  // namespace qen
