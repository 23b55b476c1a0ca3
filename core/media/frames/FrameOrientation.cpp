/*
 * Reduces a container's display matrix to transpose and mirror flags, then applies them to packed
 * pixel planes. FromDisplayMatrix takes the angle from DisplayRotationDegrees, rounds it and folds
 * it into 0..360, and sets flags only for quarter turns, using the signs of matrix entries to tell
 * mirrored forms apart. Apply checks a packed buffer and hands it to ApplyPlane, which walks
 * output rows and copies each pixel from the source position the flags select.
 */
#include "core/media/frames/FrameOrientation.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace qen {

namespace {

// Reads a 16.16 fixed-point entry: 65536 gives 1.0 and -65536 gives -1.0.
double FixedToDouble(std::int32_t value) {
    return static_cast<double>(value) / 65536.0;
}

}  // namespace

double FrameOrientation::DisplayRotationDegrees(std::span<const std::int32_t> m) {
    if (m.size() < 9)
        return std::nan("");
    // Each scale is the length of a matrix column, so pure scaling cancels out of the angle; a
    // zero-length column leaves no angle to read.
    const double scale0 = std::hypot(FixedToDouble(m[0]), FixedToDouble(m[3]));
    const double scale1 = std::hypot(FixedToDouble(m[1]), FixedToDouble(m[4]));
    if (scale0 == 0.0 || scale1 == 0.0)
        return std::nan("");
    const double rotation = std::atan2(FixedToDouble(m[1]) / scale1, FixedToDouble(m[0]) / scale0) *
                            180.0 / std::numbers::pi;
    return -rotation;
}

FrameOrientation FrameOrientation::FromDisplayMatrix(std::span<const std::int32_t> m) {
    FrameOrientation result;
    if (m.size() < 9)
        return result;
    const double angle = DisplayRotationDegrees(m);
    if (std::isnan(angle))
        return result;
    // The matrix rotates counter-clockwise; the tool turns the picture back,
    // and folds angles just below a full turn (359.1 and up) onto 0.
    double theta = -std::nearbyint(angle);
    // Folds into 0..360: an angle of 90 gives theta -90, floor(-0.25 + 0.0025) is -1, so theta
    // becomes 270; an angle of -90 stays 90.
    theta -= 360.0 * std::floor(theta / 360.0 + 0.0025);
    // Theta is whole after rounding, so each branch matches exactly one quarter turn; the entry
    // signs then choose the mirrors that go with it.
    if (std::fabs(theta - 90.0) < 1.0) {
        result.Transpose = true;
        result.FlipX = m[3] <= 0;
    } else if (std::fabs(theta - 180.0) < 1.0) {
        result.FlipX = m[0] < 0;
        result.FlipY = m[4] < 0;
    } else if (std::fabs(theta - 270.0) < 1.0) {
        result.Transpose = true;
        result.FlipX = m[3] < 0;
        result.FlipY = true;
    } else if (std::fabs(theta) < 1.0) {
        result.FlipY = m[4] < 0;
    }
    return result;
}

void FrameOrientation::ApplyPlane(const std::uint8_t* source, std::ptrdiff_t sourceStride,
                                  int width, int height, int bytesPerPixel,
                                  std::uint8_t* destination,
                                  std::ptrdiff_t destinationStride) const {
    const int outWidth = Transpose ? height : width;
    const int outHeight = Transpose ? width : height;
    const std::size_t pixelBytes = static_cast<std::size_t>(bytesPerPixel);
    for (int i = 0; i < outHeight; ++i) {
        // When transposing, r picks the source column and c the source row, so output row i is
        // read down source column r.
        const int r = FlipY ? outHeight - 1 - i : i;
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(i) * destinationStride;
        // Without a transpose or a left-right mirror, whole rows are copied at once, and FlipY
        // only chooses which source row.
        if (!Transpose && !FlipX) {
            std::memcpy(out, source + static_cast<std::ptrdiff_t>(r) * sourceStride,
                        static_cast<std::size_t>(width) * pixelBytes);
            continue;
        }
        for (int j = 0; j < outWidth; ++j) {
            const int c = FlipX ? outWidth - 1 - j : j;
            const std::uint8_t* in = Transpose
                                         ? source + static_cast<std::ptrdiff_t>(c) * sourceStride +
                                               static_cast<std::ptrdiff_t>(r) * bytesPerPixel
                                         : source + static_cast<std::ptrdiff_t>(r) * sourceStride +
                                               static_cast<std::ptrdiff_t>(c) * bytesPerPixel;
            std::memcpy(out + static_cast<std::ptrdiff_t>(j) * bytesPerPixel, in, pixelBytes);
        }
    }
}

std::vector<std::uint8_t> FrameOrientation::Apply(std::vector<std::uint8_t> pixels, int width,
                                                  int height, int bytesPerPixel) const {
    if (IsIdentity())
        return pixels;
    const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                               static_cast<std::size_t>(bytesPerPixel);
    // The identity shortcut above returns before this check, so an identity orientation accepts
    // any buffer.
    if (width < 0 || height < 0 || bytesPerPixel < 1 || pixels.size() < needed) {
        throw std::invalid_argument("Picture of " + std::to_string(pixels.size()) +
                                    " bytes is too short for " + std::to_string(width) + "x" +
                                    std::to_string(height) + "x" + std::to_string(bytesPerPixel) +
                                    ".");
    }
    // The result keeps the input's length; bytes past width*height*bytesPerPixel stay zero.
    std::vector<std::uint8_t> turned(pixels.size());
    const std::ptrdiff_t sourceStride = static_cast<std::ptrdiff_t>(width) * bytesPerPixel;
    const std::ptrdiff_t outStride =
        static_cast<std::ptrdiff_t>(Transpose ? height : width) * bytesPerPixel;
    ApplyPlane(pixels.data(), sourceStride, width, height, bytesPerPixel, turned.data(), outStride);
    return turned;
}

}  // namespace qen
