#pragma once
// Encodes one decoded frame (YUVJ420P) as a JPEG picture for previews.

#include <cstdint>
#include <vector>

struct AVFrame;

namespace qen {

class JpegFrameEncoder {
public:
    // The MJPEG quantiser of a quality 1..100: clamp(2 + (100 - quality) / 10, 2, 31).
    static int QuantiserForQuality(int quality);
    // Throws FFInvalidExitCodeException (FFmpeg's text) on any failure.
    static std::vector<std::uint8_t> Encode(const AVFrame& frame, int quality);
};

}  // namespace qen
