#pragma once
// Scales and converts decoded frames to one size and pixel format.
//
// A converter is built for one source layout (size and pixel format) and
// keeps one destination frame for all its conversions: the frame it hands
// out is borrowed and valid until the next conversion or its release.

#include <cstdint>

#include "core/media/libraries/FFmpegOwners.h"

namespace qen {

class VideoFrameConverter {
public:
    enum class ScaleQuality : std::int32_t {
        FastBilinear = 0,
        Bilinear = 1,
        Bicubic = 2,
        Lanczos = 3,
        Spline = 4,
        Area = 5,
    };
    // FFmpeg's SWS_* flags of a quality; bicubic for any unknown value.
    static int ScaleFlags(ScaleQuality quality);

    // Throws FFInvalidExitCodeException or std::runtime_error when FFmpeg
    // cannot build the scaler or the destination frame.
    VideoFrameConverter(int sourceWidth, int sourceHeight, int sourcePixelFormat,
                        int destinationWidth, int destinationHeight, int destinationPixelFormat,
                        ScaleQuality quality, bool bitExact);
    ~VideoFrameConverter();
    VideoFrameConverter(const VideoFrameConverter&) = delete;
    VideoFrameConverter& operator=(const VideoFrameConverter&) = delete;

    // Throws std::runtime_error when the frame's layout is not the one the
    // converter was built for, or it holds no pixels.
    void ValidateSourceFrame(const AVFrame& frame) const;
    // Converts YUV with the coefficients of the frame's colour space (BT.601
    // when it names none) and its range, as the tool's scale filter does.
    // Matters for RGB destinations: HD videos are mostly BT.709.
    void UseSourceColorDetails(const AVFrame& frame);
    const AVFrame& Convert(const AVFrame& source);

    bool Matches(int width, int height, int pixelFormat) const {
        return width == SourceWidth && height == SourceHeight && pixelFormat == SourceFormat;
    }

private:
    int SourceWidth;
    int SourceHeight;
    int SourceFormat;
    OwnedSwsContext Context;
    OwnedAvFrame Destination;
};

}  // namespace qen
