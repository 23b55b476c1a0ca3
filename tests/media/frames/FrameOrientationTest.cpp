/*
 * Checks FrameOrientation against FFmpeg-style display matrices and against pixel moves. The first
 * test feeds fixed and generated 3x3 matrices to FromDisplayMatrix and DisplayRotationDegrees. The
 * second runs Apply on a tiny two-byte-per-pixel picture for each listed flag combination. Going
 * by the Apply case names, the three flags are in this order: transpose, horizontal flip, vertical
 * flip.
 */
#include "core/media/frames/FrameOrientation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace qen {
namespace {

using Matrix = std::array<std::int32_t, 9>;

// The matrix FFmpeg's av_display_rotation_set writes for a counter-clockwise
// angle, optionally mirrored left-right the way av_display_matrix_flip does.
Matrix RotationMatrix(double angle, bool hflip = false) {
    // The angle is negated first, so RotationMatrix(90) yields m[1] = 65536 and m[3] = -65536, the
    // same matrix the table lists as rotate=270.
    const double radians = -angle * std::numbers::pi / 180.0;
    // Entries are 16.16 fixed point and the cast truncates toward zero, so cos(-90 degrees), about
    // 6e-17 in double, becomes exactly 0.
    const auto fixed = [](double v) { return static_cast<std::int32_t>(v * 65536.0); };
    Matrix m{};
    m[0] = fixed(std::cos(radians));
    m[1] = fixed(-std::sin(radians));
    m[3] = fixed(std::sin(radians));
    m[4] = fixed(std::cos(radians));
    // The last entry is 1.0 in 2.30 fixed point.
    m[8] = 1 << 30;
    // Mirroring negates the first column, m[0] and m[3].
    if (hflip) {
        m[0] = -m[0];
        m[3] = -m[3];
    }
    return m;
}

TEST(FrameOrientationTest, DisplayMatrixTable) {
    const struct {
        const char* name;
        Matrix matrix;
        FrameOrientation expected;
    } cases[] = {
        {"identity", RotationMatrix(0), {}},
        // What the mp4 muxer stores for rotate=90, 180, 270.
        {"rotate=90", {0, -65536, 0, 65536, 0, 0, 0, 0, 1 << 30}, {true, false, true}},
        {"rotate=180", {-65536, 0, 0, 0, -65536, 0, 0, 0, 1 << 30}, {false, true, true}},
        {"rotate=270", {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30}, {true, true, false}},
        {"90 with m[3] negative", RotationMatrix(90), {true, true, false}},
        {"90 mirrored", RotationMatrix(90, true), {true, false, false}},
        {"270 mirrored", RotationMatrix(-90, true), {true, true, true}},
        {"0 mirrored (reads as 180)", RotationMatrix(0, true), {false, true, false}},
        {"vertical mirror", {65536, 0, 0, 0, -65536, 0, 0, 0, 1 << 30}, {false, false, true}},
        {"45 degrees", RotationMatrix(45), {}},
        {"just below a full turn", RotationMatrix(-359.5), {}},
        {"degenerate", {0, 0, 0, 0, 0, 0, 0, 0, 1 << 30}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameOrientation::FromDisplayMatrix(c.matrix), c.expected);
    }
    // An empty span, too short to be a matrix, yields the default orientation.
    EXPECT_EQ(FrameOrientation::FromDisplayMatrix(std::span<const std::int32_t>{}),
              FrameOrientation{});
    // The reported angle has the opposite sign of the angle given to RotationMatrix, and an
    // all-zero matrix gives NaN.
    EXPECT_DOUBLE_EQ(FrameOrientation::DisplayRotationDegrees(RotationMatrix(90)), -90.0);
    EXPECT_TRUE(std::isnan(FrameOrientation::DisplayRotationDegrees(Matrix{})));
}

TEST(FrameOrientationTest, ApplyTurnsPixelsLikeTheToolsFilters) {
    // A 3x2 picture of two-byte pixels: pixel (row, col) = {10 * row + col, 99}.
    const int width = 3, height = 2;
    // Row-major bytes: row 0 is 0,99,1,99,2,99 and row 1 is 10,99,11,99,12,99.
    std::vector<std::uint8_t> source;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            source.insert(source.end(), {std::uint8_t(10 * r + c), 99});
    const struct {
        const char* name;
        FrameOrientation orientation;
        std::vector<std::uint8_t> expectedFirstBytes;  // first byte of each output pixel
    } cases[] = {
        {"hflip", {false, true, false}, {2, 1, 0, 12, 11, 10}},
        {"vflip", {false, false, true}, {10, 11, 12, 0, 1, 2}},
        {"transpose (cclock_flip)", {true, false, false}, {0, 10, 1, 11, 2, 12}},
        {"clock", {true, true, false}, {10, 0, 11, 1, 12, 2}},
        {"cclock", {true, false, true}, {2, 12, 1, 11, 0, 10}},
        {"clock_flip", {true, true, true}, {12, 2, 11, 1, 10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A turned 3x2 picture is 2x3, so the byte count stays 12 in every case. The second byte
        // staying 99 shows that pixels move as whole two-byte units.
        const auto out = c.orientation.Apply(source, width, height, 2);
        ASSERT_EQ(out.size(), source.size());
        for (std::size_t i = 0; i < c.expectedFirstBytes.size(); ++i) {
            EXPECT_EQ(out[2 * i], c.expectedFirstBytes[i]) << "pixel " << i;
            EXPECT_EQ(out[2 * i + 1], 99) << "pixel " << i;
        }
    }
    // Without any flag the same buffer comes back, not a copy.
    const std::uint8_t* data = source.data();
    // The pointer is taken before the move, so equality shows that the vector's own storage came
    // back.
    EXPECT_EQ(FrameOrientation{}.Apply(std::move(source), width, height, 2).data(), data);
    // Five bytes cannot hold 3x2 one-byte pixels, so Apply throws invalid_argument.
    EXPECT_THROW(
        FrameOrientation({true, false, false}).Apply(std::vector<std::uint8_t>(5), 3, 2, 1),
        std::invalid_argument);
}

}  // namespace
}  // namespace qen
