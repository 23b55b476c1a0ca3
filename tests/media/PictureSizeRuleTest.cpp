/*
 * Pins the verdicts of PictureSizeRule::Judge at the edges of its limits and the bounds of
 * DecoderPixelLimit. Judge gets a file name, the declared width and height, whether the format can
 * be decoded reduced, and the byte count if known. It returns a PictureVerdict whose Refusal, when
 * present, holds the message, and whose Reduction is expected to be 1 for the scalable pictures it
 * halves.
 */
#include "core/media/PictureSizeRule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qen {
namespace {

constexpr std::uint64_t kMegabyte = 1'000'000;

TEST(PictureSizeRuleTest, VerdictsAtTheEdges) {
    // The pixel budget is 100,000,000: 10000x10000 passes and 10001x10000 is refused, while
    // 12000x9000 (108 MP) passes only as a scalable picture reduced once. The byte floor is 8192
    // pixels per byte: 8192x1000 in 1000 bytes passes and 8193x1000 fails. A side of zero or below
    // is never refused, even with one byte.
    const struct {
        const char* Name;
        std::int64_t Width, Height;
        bool Scalable;
        std::optional<std::uint64_t> Bytes;
        bool Refused;
        int Reduction;
    } kCases[] = {
        {"budget exactly", 10'000, 10'000, false, kMegabyte, false, 0},
        {"one column over the budget", 10'001, 10'000, false, kMegabyte, true, 0},
        {"a line of the budget", 100'000'000, 1, false, kMegabyte, false, 0},
        {"108 MP JPEG halves", 12'000, 9'000, true, 4 * kMegabyte, false, 1},
        {"200 MP JPEG halves", 16'320, 12'240, true, 9 * kMegabyte, false, 1},
        {"108 MP TIFF cannot be reduced", 12'000, 9'000, false, 700'000, true, 0},
        {"a JPEG the decoders refuse in full", 20'000, 16'000, true, 50 * kMegabyte, true, 0},
        {"a JPEG just within the decoders' reach", 16'383, 16'240, true, 50 * kMegabyte, false, 1},
        {"38 bytes for 100 MP", 10'240, 9'800, false, 38, true, 0},
        {"no picture data", 16, 16, false, 0, true, 0},
        {"one byte per 8192 pixels", 8'192, 1'000, false, 1'000, false, 0},
        {"a pixel more than that", 8'193, 1'000, false, 1'000, true, 0},
        {"unknown bytes", 4'000, 3'000, false, std::nullopt, false, 0},
        {"unknown size", 0, 1'000'000'000, false, 1, false, 0},
        {"negative size", -5, 7, false, 1, false, 0},
        {"sides beyond any format", 1LL << 40, 1LL << 40, true, std::nullopt, true, 0},
    };
    for (const auto& c : kCases) {
        const PictureVerdict verdict =
            PictureSizeRule::Judge("f", c.Width, c.Height, c.Scalable, c.Bytes);
        // Refusal is an optional message; only whether it is present is checked here, and the
        // wording is checked in the next test.
        EXPECT_EQ(verdict.Refusal.has_value(), c.Refused) << c.Name;
        EXPECT_EQ(verdict.Reduction, c.Reduction) << c.Name;
    }
}

TEST(PictureSizeRuleTest, RefusalsNameTheFileAndTheSize) {
    // 16000x16000 is 256,000,000 pixels in 750,000 bytes, about 341 pixels a byte, so only the
    // pixel budget fails.
    EXPECT_EQ(PictureSizeRule::Judge("/a/b.tiff", 16'000, 16'000, false, 750'000).Refusal,
              "'/a/b.tiff' declares a picture of 16000x16000 pixels, more than the 100000000 "
              "pixels sampling decodes.");
    // 10240x9800 is 100,352,000 pixels, also over the pixel budget, yet the message given is the
    // one about bytes.
    EXPECT_EQ(PictureSizeRule::Judge("/a/b.webp", 10'240, 9'800, false, 38).Refusal,
              "'/a/b.webp' declares a picture of 10240x9800 pixels in 38 bytes, more than such a "
              "file can hold.");
}

// A decoder must take every accepted picture: FFmpeg counts rows padded to
// 64 pixels, and checks a reduced JPEG at its full size.
TEST(PictureSizeRuleTest, DecoderLimitHoldsEveryAcceptedPicture) {
    const struct {
        std::int64_t Width, Height;
    } kCases[] = {{10'000, 10'000}, {100'000'000, 1}, {16'320, 12'240}, {1, 1}};
    for (const auto& c : kCases) {
        const std::int64_t limit = PictureSizeRule::DecoderPixelLimit(c.Width, c.Height);
        // The row width is rounded up to a multiple of 64, so 10000 counts as 10048 and the bound
        // is 100,480,000.
        EXPECT_GE(limit, ((c.Width + 63) / 64 * 64) * c.Height) << c.Width << "x" << c.Height;
        // The limit must also fit a signed 32-bit int.
        EXPECT_LE(limit, 2'147'483'647) << c.Width << "x" << c.Height;
    }
    // With no declared size, the limit must still cover 10048x10000, the padded picture at the
    // budget.
    EXPECT_GE(PictureSizeRule::DecoderPixelLimit(0, 0), 10'048 * 10'000);
}

}  // namespace
}  // namespace qen
