#pragma once
// The pixel size of a PNG, GIF, BMP or JPEG file, read from its header
// without decoding. The bytes are untrusted; every error gives false.

#include <cstdint>
#include <istream>
#include <string>

namespace qen {

class ImageHeader {
public:
    // True when both sizes were read and are above 0; on false the outputs
    // mean nothing.
    static bool TryGetDimensions(const std::string& path, std::int32_t& width,
                                 std::int32_t& height);
    // Scans the stream from offset 2 for the first start-of-frame segment.
    static bool TryGetJpegDimensions(std::istream& stream, std::int32_t& width,
                                     std::int32_t& height);
};

}  // namespace qen
