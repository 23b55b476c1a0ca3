#pragma once
// How a decoded picture must be turned to be shown upright.
//
// Containers store a 3x3 display matrix (16.16 fixed point, except the last
// column which is 2.30) that tells a player how to rotate and mirror the
// decoded picture. We reduce it to the three steps the ffmpeg tool's
// autorotation applies to quarter turns: transpose, then mirror. Any other
// angle is left as decoded, as the tool does for the frames we sample.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qen {

struct FrameOrientation {
    bool Transpose = false;  // rows become columns
    bool FlipX = false;      // mirror left-right
    bool FlipY = false;      // mirror top-bottom

    bool IsIdentity() const { return !Transpose && !FlipX && !FlipY; }
    friend bool operator==(const FrameOrientation&, const FrameOrientation&) = default;

    // The rotation angle in degrees, computed exactly as FFmpeg's
    // av_display_rotation_get; NaN for a degenerate matrix.
    static double DisplayRotationDegrees(std::span<const std::int32_t> matrix);
    // All false for fewer than nine entries, a degenerate matrix or an angle
    // that is not a quarter turn.
    static FrameOrientation FromDisplayMatrix(std::span<const std::int32_t> matrix);

    // Turns a packed picture (rows without gaps). Without any flag the very
    // same vector is handed back; otherwise a new one of the same length.
    std::vector<std::uint8_t> Apply(std::vector<std::uint8_t> pixels, int width, int height,
                                    int bytesPerPixel) const;
    // Turns one plane into a destination plane whose size is the source's,
    // exchanged when transposing.
    void ApplyPlane(const std::uint8_t* source, std::ptrdiff_t sourceStride, int width, int height,
                    int bytesPerPixel, std::uint8_t* destination,
                    std::ptrdiff_t destinationStride) const;
};

}  // namespace qen
