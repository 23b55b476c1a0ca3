/*
 * Checks the guards against PNG data that inflates far past its declared size. BoundedInflate
 * counts inflated bytes up to a bound, whether it is fed at once or in pieces. PngChunks sums what
 * compressed metadata chunks and image data inflate to, and PictureSizeRule turns those sums into
 * refusals. Files are built by fixture helpers in a scratch folder and read back through
 * ImageHeader::Read, whose header carries the metadata total that JudgeImage checks. Image data is
 * judged only by the separate JudgeImageData call.
 */
#include "core/media/pictures/PngChunks.h"

#include <gtest/gtest.h>

#include "core/media/pictures/BoundedInflate.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "media/PngFixtures.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// Binary: 1,048,576 bytes, so the 8388608-byte metadata bound below is 8 * kMiB.
constexpr std::uint64_t kMiB = 1 << 20;

// Each test gets its own scratch folder; Write stores a named file there and returns its path.
class PngChunksTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const test::Bytes& bytes) const {
        return test::WriteBytes(Dir / name, bytes);
    }
    test::ScratchFolder Dir;
};

TEST(BoundedInflateTest, StopsAtTheBoundAndCountsWithin) {
    // 64 MiB of zeros in 65 KB: measured up to 1 MiB only.
    const test::Bytes bomb = test::ZlibOfZeros(64 * kMiB);
    // Past the bound, Measure returns bound + 1, meaning "more than" without inflating the rest;
    // within it, the exact count comes back.
    EXPECT_EQ(BoundedInflate::Measure(bomb, kMiB), kMiB + 1);
    EXPECT_EQ(BoundedInflate::Measure(bomb, 128 * kMiB), 64 * kMiB);

    // Fed piece by piece, as a reader of chunks feeds it.
    BoundedInflate pieces(128 * kMiB);
    for (std::size_t at = 0; at < bomb.size(); at += 1000)
        pieces.Feed(std::span(bomb).subspan(at, std::min<std::size_t>(1000, bomb.size() - at)));
    EXPECT_TRUE(pieces.Ended());
    EXPECT_EQ(pieces.Produced(), 64 * kMiB);

    test::Bytes damaged = test::Zlib(test::Bytes(5000, 7));
    // Flipping the first byte breaks the zlib header, so Feed fails and the stream reports damage.
    damaged[0] ^= 0xFF;
    BoundedInflate broken(kMiB);
    EXPECT_FALSE(broken.Feed(damaged));
    EXPECT_TRUE(broken.Damaged());
    EXPECT_EQ(BoundedInflate::Measure({}, kMiB), 0u);
}

// Each compressed chunk a decoder inflates counts, all of them together;
// text stored plainly, however long, does not.
TEST_F(PngChunksTest, CompressedMetadataPastTheBoundIsRefused) {
    // The bound covers all compressed chunks together. 16 MiB in any one of zTXt, iCCP or iTXt
    // fails, and two 5 MiB chunks fail by their sum. 3 MiB passes, and so does an uncompressed
    // iTXt of any length.
    const test::Bytes big = test::ZlibOfZeros(16 * kMiB);
    const test::Bytes half = test::ZlibOfZeros(5 * kMiB);
    const struct {
        const char* Name;
        test::Bytes Chunks;
        bool Refused;
    } kCases[] = {
        {"ztxt.png", test::PngChunk("zTXt", test::AncillaryData("zTXt", big)), true},
        {"iccp.png", test::PngChunk("iCCP", test::AncillaryData("iCCP", big)), true},
        {"itxt.png", test::PngChunk("iTXt", test::AncillaryData("iTXt", big)), true},
        {"two-halves.png",
         [&] {
             test::Bytes b = test::PngChunk("zTXt", test::AncillaryData("zTXt", half));
             test::Append(b, test::PngChunk("iCCP", test::AncillaryData("iCCP", half)));
             return b;
         }(),
         true},
        {"plain-itxt.png", test::PngChunk("iTXt", test::AncillaryData("iTXt", big, false)), false},
        {"profile.png",
         test::PngChunk("iCCP", test::AncillaryData("iCCP", test::ZlibOfZeros(3 * kMiB))), false},
        {"none.png", {}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::string file = Write(c.Name, test::GrayPng(64, 64, c.Chunks));
        const auto header = ImageHeader::Read(file);
        ASSERT_TRUE(header);
        ASSERT_TRUE(header->Png);
        EXPECT_EQ(header->Width, 64);
        // Counting stops one byte past the bound, so the total never needs to go higher.
        EXPECT_LE(header->Png->MetadataBytes, PngChunks::kMaxMetadataBytes + 1);
        const auto refusal = PictureSizeRule::JudgeImage(file, *header).Refusal;
        EXPECT_EQ(refusal.has_value(), c.Refused);
        if (c.Refused) {
            EXPECT_EQ(*refusal, "'" + file +
                                    "' holds compressed text or a colour profile that inflates "
                                    "to more than 8388608 bytes; sampling reads none of it.");
        }
    }
}

// The image data of a 64x64 picture takes 4,160 bytes; 64 MiB of it is a
// decoder's minutes, not a picture.
TEST_F(PngChunksTest, ImageDataThatInflatesPastItsRowsIsRefused) {
    // A 64x64 8-bit grey picture has 64 rows of one filter byte plus 64 pixels, 4,160 bytes.
    // JudgeImage reads only the header and lets the bomb pass, while JudgeImageData refuses data
    // past twice that plus kImageDataSlack.
    const test::Bytes bomb = test::ZlibOfZeros(64 * kMiB);
    const std::string bombFile = Write("bomb.png", test::GrayPng(64, 64, {}, &bomb));
    const std::string plainFile = Write("plain.png", test::GrayPng(64, 64));
    const auto bombHeader = ImageHeader::Read(bombFile);
    const auto plainHeader = ImageHeader::Read(plainFile);
    ASSERT_TRUE(bombHeader && plainHeader);
    EXPECT_FALSE(PictureSizeRule::JudgeImage(bombFile, *bombHeader).Refusal);
    EXPECT_EQ(PictureSizeRule::JudgeImageData(bombFile, *bombHeader).value_or(""),
              "'" + bombFile +
                  "' declares a picture of 64x64 pixels, whose image data inflates to more than " +
                  std::to_string(2 * 4160 + PictureSizeRule::kImageDataSlack) +
                  " bytes; its rows take 4160.");
    EXPECT_FALSE(PictureSizeRule::JudgeImageData(plainFile, *plainHeader));
    // The plain file inflates to exactly 4,160 bytes: a bound of 4,160 holds it and 4,159 does
    // not.
    EXPECT_FALSE(PngChunks::ImageDataInflatesPast(plainFile, 4160));
    EXPECT_TRUE(PngChunks::ImageDataInflatesPast(plainFile, 4159));
}

// Each count is rows times one filter byte plus packed pixel bytes. 8x8 RGB is 8 × (1 + 24) = 200,
// 10x3 1-bit grey is 3 × (1 + 2) = 9, and 5x5 4-bit palette is 5 × (1 + 3) = 20. An interlaced
// picture sums its seven passes, and a colour type or depth PNG lacks gives 0.
TEST(PngLayoutTest, FilteredBytesOfEveryLayout) {
    const struct {
        std::int64_t Width, Height;
        int Depth, ColorType;
        bool Interlaced;
        std::uint64_t Bytes;
    } kCases[] = {
        {64, 64, 8, 0, false, 64 * 65},
        {8, 8, 8, 2, false, 8 * 25},
        // Adam7: 1x1, 1x1, 2x1, 2x2, 4x2, 4x4, 8x4 pixels, a filter byte a row.
        {8, 8, 8, 2, true, 4 + 4 + 7 + 14 + 26 + 52 + 100},
        {1, 1, 8, 6, true, 5},
        {10, 3, 1, 0, false, 3 * 3},
        {3, 1, 16, 6, false, 1 + 24},
        {5, 5, 4, 3, false, 5 * 4},
        {5, 5, 8, 5, false, 0},
        {5, 5, 32, 0, false, 0},
    };
    for (const auto& c : kCases) {
        PngLayout layout;
        layout.BitDepth = c.Depth;
        layout.ColorType = c.ColorType;
        layout.Interlaced = c.Interlaced;
        EXPECT_EQ(PngChunks::FilteredBytes(c.Width, c.Height, layout), c.Bytes)
            << c.Width << "x" << c.Height << " depth " << c.Depth << " type " << c.ColorType;
    }
}

}  // namespace
}  // namespace qen
