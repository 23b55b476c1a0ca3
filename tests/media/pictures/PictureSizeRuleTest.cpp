/*
 * Checks PictureSizeRule's verdicts on declared picture sizes. Judge weighs the sides, a scalable
 * flag and an optional byte count against a pixel budget and a bytes-per-pixel floor. JudgeImage
 * weighs a full ImageHeaderInfo by estimated decode cost and by how tightly its format can pack
 * pixels, and ImageCost and DecoderPixelLimit give the figures behind both. A verdict carries an
 * optional refusal text, a reduction level for pictures a decoder may shrink while decoding, and a
 * cost in bytes. HeaderOf turns a compact Layout into the header that JudgeImage and ImageCost
 * read.
 */
#include "core/media/pictures/PictureSizeRule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qen {
namespace {

// Decimal, so 4 * kMegabyte is 4,000,000 bytes.
constexpr std::uint64_t kMegabyte = 1'000'000;

// The cases pin several edges. The budget is 100,000,000 pixels, so 10,000 x 10,000 passes and one
// more column fails, whatever the shape. The floor is one byte per 8,192 pixels, so 8,192 x 1,000
// in 1,000 bytes passes and 8,193 x 1,000 fails. Zero bytes are refused, unknown bytes skip the
// floor, and zero or negative sides draw no refusal. A scalable picture past the budget is halved
// instead, unless its full size is past what the decoders take.
TEST(PictureSizeRuleTest, VerdictsAtTheEdges) {
    const struct {
        const char* Name;
        std::int64_t Width, Height;
        bool Scalable;
        std::optional<std::uint64_t> Bytes;
        // 0 for a full-size decode, 1 for a halved one.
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
        // A verdict refuses exactly when Refusal holds text; Reduction is compared for refusals
        // too, where the table expects 0.
        EXPECT_EQ(verdict.Refusal.has_value(), c.Refused) << c.Name;
        EXPECT_EQ(verdict.Reduction, c.Reduction) << c.Name;
    }
}

// When the byte count is also too small, as for 10,240 x 9,800 pixels in 38 bytes, the text names
// the byte shortfall rather than the budget.
TEST(PictureSizeRuleTest, RefusalsNameTheFileAndTheSize) {
    EXPECT_EQ(PictureSizeRule::Judge("/a/b.tiff", 16'000, 16'000, false, 750'000).Refusal,
              "'/a/b.tiff' declares a picture of 16000x16000 pixels, more than the 100000000 "
              "pixels sampling decodes.");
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
        // Rows are padded to a multiple of 64: a width of 10,000 gives (10,063 / 64) * 64 =
        // 10,048, so the limit must be at least 100,480,000 and still fit a signed 32-bit int.
        EXPECT_GE(limit, ((c.Width + 63) / 64 * 64) * c.Height) << c.Width << "x" << c.Height;
        EXPECT_LE(limit, 2'147'483'647) << c.Width << "x" << c.Height;
    }
    // Zero sides still give a limit no lower than the padded 10,048 x 10,000 of the budget
    // picture.
    EXPECT_GE(PictureSizeRule::DecoderPixelLimit(0, 0), 10'048 * 10'000);
}

using Format = ImageHeaderInfo::Format;

// Defaults describe an 8-bit, three-sample picture with compression code 0, not progressive, with
// a PlaneShare of 3.
struct Layout {
    Format Kind;
    std::int32_t Width, Height;
    std::uint64_t Bytes;
    int Bits = 8;
    int Samples = 3;
    std::uint32_t Compression = 0;
    bool Progressive = false;
    double PlaneShare = 3;
};

// Copies each Layout field across. A PNG also gets a PngLayout whose colour type follows the
// sample count by the PNG codes: 6 for four samples, 2 for three, 0 otherwise.
ImageHeaderInfo HeaderOf(const Layout& l) {
    ImageHeaderInfo h;
    h.Kind = l.Kind;
    h.Width = l.Width;
    h.Height = l.Height;
    h.DataBytes = l.Bytes;
    h.BitsPerSample = l.Bits;
    h.Samples = l.Samples;
    h.Compression = l.Compression;
    h.Progressive = l.Progressive;
    h.PlaneShare = l.PlaneShare;
    if (l.Kind == Format::Png) {
        h.Png = PngLayout{};
        h.Png->BitDepth = l.Bits;
        h.Png->ColorType = l.Samples == 4 ? 6 : l.Samples == 3 ? 2 : 0;
    }
    return h;
}

// Photos are refused by what they cost, never by their pixels alone; a
// file too small for its picture only where the format bounds how tightly
// it packs pixels.
TEST(PictureSizeRuleTest, ImagesAreJudgedByCostAndByTheirFormatsBounds) {
    // 108 MP photos pass as PNG, WebP and TIFF, while a 192 MP 32-bit RGBA TIFF is refused for its
    // cost. Small files are refused only where the format limits packing: lossless WebP, a G4 fax
    // page and an RLE BMP pass in a few hundred or thousand bytes. Uncompressed, PackBits and
    // deflate data, a plain BMP and a 4-gigapixel GIF do not. Past the decoders' reach, PNG and
    // JPEG are refused whatever their cost.
    const struct {
        const char* Name;
        Layout Picture;
        bool Refused;
        int Reduction;
    } kCases[] = {
        {"108 MP PNG photo", {Format::Png, 12'000, 9'000, 250 * kMegabyte}, false, 0},
        {"108 MP WebP photo", {Format::WebP, 12'000, 9'000, 37 * kMegabyte, 8, 4, 0}, false, 0},
        {"108 MP TIFF photo", {Format::Tiff, 12'000, 9'000, 279 * kMegabyte, 8, 3, 8}, false, 0},
        {"440-byte lossless 4K WebP", {Format::WebP, 3'840, 2'160, 440, 8, 4, 1}, false, 0},
        {"38-byte lossless WebP of 100 MP", {Format::WebP, 10'240, 9'800, 38, 8, 4, 1}, false, 0},
        {"200 MP progressive CMYK JPEG",
         {Format::Jpeg, 16'320, 12'240, 3 * kMegabyte, 8, 4, 0, true, 4},
         false,
         1},
        {"16-bit 100 MP TIFF", {Format::Tiff, 10'000, 10'000, 582'000, 16, 3, 8}, false, 0},
        {"32-bit RGBA TIFF past the budget",
         {Format::Tiff, 16'000, 12'000, 40 * kMegabyte, 32, 4, 8},
         true,
         0},
        {"G4 fax page in 2 KB", {Format::Tiff, 10'000, 10'000, 2'000, 1, 1, 4}, false, 0},
        {"uncompressed TIFF too short", {Format::Tiff, 10'000, 10'000, 1'000, 8, 1, 1}, true, 0},
        {"PackBits TIFF too short", {Format::Tiff, 4'000, 4'000, 30'000, 8, 3, 32773}, true, 0},
        {"PNG beyond deflate's reach", {Format::Png, 16'000, 16'000, 60'000, 8, 3}, true, 0},
        {"1-bit PNG at deflate's reach", {Format::Png, 10'000, 10'000, 12'200, 1, 1}, false, 0},
        {"GIF header of 4 GP", {Format::Gif, 65'535, 65'535, 2'000, 8, 1}, true, 0},
        {"RLE BMP of a blank page", {Format::Bmp, 20'000, 10'000, 3'000, 8, 1, 1}, false, 0},
        {"plain BMP too short", {Format::Bmp, 20'000, 10'000, 3'000, 24, 1, 0}, true, 0},
        {"PNG the decoders do not take", {Format::Png, 20'000, 16'000, 500 * kMegabyte}, true, 0},
        {"JPEG the decoders do not take", {Format::Jpeg, 20'000, 16'000, 50 * kMegabyte}, true, 0},
    };
    for (const auto& c : kCases) {
        const PictureVerdict verdict = PictureSizeRule::JudgeImage("f", HeaderOf(c.Picture));
        EXPECT_EQ(verdict.Refusal.has_value(), c.Refused)
            << c.Name << ": " << verdict.Refusal.value_or("");
        EXPECT_EQ(verdict.Reduction, c.Reduction) << c.Name;
        // Only accepted pictures must report a positive cost.
        if (!c.Refused) {
            EXPECT_GT(verdict.CostBytes, 0u) << c.Name;
        }
    }
    // A cost refusal states the estimate and the budget in MiB.
    EXPECT_EQ(PictureSizeRule::JudgeImage(
                  "/a/b.tiff", HeaderOf({Format::Tiff, 16'000, 12'000, 40 * kMegabyte, 32, 4, 8}))
                  .Refusal,
              "'/a/b.tiff' declares a picture of 16000x12000 pixels, whose decode takes about "
              "5952 MiB, more than the 4096 MiB decode budget.");
}

// The cost is what FFmpeg's decoders were measured to take for these
// pictures (the process's peak, less its 60 MB at rest): a progressive
// JPEG keeps the coefficients of its full size when decoded at half.
TEST(PictureSizeRuleTest, CostsAreWhatTheDecodersTake) {
    constexpr double kMB = 1e6;
    // PlaneShare follows the sampling in each JPEG case's name: 4 for CMYK, 3 for 4:4:4, and 1.5
    // for 4:2:0, where each chroma plane holds a quarter of the luma samples (1 + 0.25 + 0.25). At
    // the same halved size the expected cost falls with it, from 1,700–1,900 MB to 650–760 MB.
    const struct {
        const char* Name;
        Layout Picture;
        int Reduction;
        double Least, Most;  // measured, MB
    } kCases[] = {
        {"progressive CMYK 16320x12240 at half",
         {Format::Jpeg, 16'320, 12'240, 0, 8, 4, 0, true, 4},
         1,
         1'700,
         1'900},
        {"progressive 4:4:4 16320x12240 at half",
         {Format::Jpeg, 16'320, 12'240, 0, 8, 3, 0, true, 3},
         1,
         1'250,
         1'400},
        {"progressive 4:2:0 200 MP photo at half",
         {Format::Jpeg, 16'320, 12'240, 0, 8, 3, 0, true, 1.5},
         1,
         650,
         760},
        {"16-bit RGBA PNG of 100 MP", {Format::Png, 10'000, 10'000, 0, 16, 4}, 0, 800, 1'050},
        {"16-bit RGB TIFF of 100 MP", {Format::Tiff, 10'000, 10'000, 0, 16, 3, 8}, 0, 1'150, 1'300},
        // Photos whose files are large: read whole, and held twice.
        {"108 MP PNG photo of 162 MB",
         {Format::Png, 12'000, 9'000, 162 * kMegabyte, 8, 3},
         0,
         630,
         780},
        {"108 MP TIFF photo of 162 MB",
         {Format::Tiff, 12'000, 9'000, 162 * kMegabyte, 8, 3, 8},
         0,
         780,
         1'000},
    };
    // The reduction is passed apart from the header, so one header can be priced at full size or
    // halved.
    for (const auto& c : kCases) {
        const auto cost =
            static_cast<double>(PictureSizeRule::ImageCost(HeaderOf(c.Picture), c.Reduction));
        EXPECT_GE(cost, c.Least * kMB) << c.Name;
        EXPECT_LE(cost, c.Most * kMB) << c.Name;
    }
}

}  // namespace
}  // namespace qen
