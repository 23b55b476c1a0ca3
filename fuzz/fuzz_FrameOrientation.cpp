// The display matrix of a video stream (nine int32 values as the container
// stores them). Whatever the matrix, the turn it gives moves the pixels of
// a picture around without losing or inventing any.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/media/frames/FrameOrientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t matrix[9] = {};
    const std::size_t values = std::min<std::size_t>(size / 4, 9);
    std::memcpy(matrix, data, values * 4);
    const std::span<const std::int32_t> given(matrix, values);
    const double degrees = qen::FrameOrientation::DisplayRotationDegrees(given);
    const qen::FrameOrientation turn = qen::FrameOrientation::FromDisplayMatrix(given);
    if (!std::isnan(degrees) && (degrees < -180.0 || degrees > 180.0))
        std::abort();
    if (values < 9 && !turn.IsIdentity())
        std::abort();
    constexpr int kWidth = 3, kHeight = 2;
    std::vector<std::uint8_t> pixels(kWidth * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> turned = turn.Apply(pixels, kWidth, kHeight, 1);
    std::sort(turned.begin(), turned.end());
    if (turned != pixels)
        std::abort();
    return 0;
}
