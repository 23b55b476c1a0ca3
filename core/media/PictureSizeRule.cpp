#include "core/media/PictureSizeRule.h"

#include <algorithm>

namespace qen {
namespace {

// Rows and columns a decoder may add to a picture: its buffers are aligned
// to 64 pixels, and codecs decode whole blocks (up to 64 for HEVC).
constexpr std::int64_t kPadding = 128;
// The sides of a picture the checks take at their word; beyond, the
// products below could overflow, and no format declares more.
constexpr std::int64_t kMaxSide = std::int64_t{1} << 31;
// The largest "max_pixels" FFmpeg takes.
constexpr std::int64_t kMaxDecoderLimit = 2'147'483'647;

// FFmpeg's decoders refuse a picture whose rows of 8 bytes a pixel, 128
// rows added, reach 2^31 bytes, whatever size they would decode it at.
bool DecodersTakeFullSize(std::int64_t width, std::int64_t height) {
    return 8 * width * (height + kPadding) < kMaxDecoderLimit;
}

std::int64_t ReducedSide(std::int64_t side, int reduction) {
    return (side + (std::int64_t{1} << reduction) - 1) >> reduction;
}

std::string SizeText(const std::string& file, std::int64_t width, std::int64_t height) {
    return "'" + file + "' declares a picture of " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels";
}

}  // namespace

PictureVerdict PictureSizeRule::Judge(const std::string& file, std::int64_t width,
                                      std::int64_t height, bool scalable,
                                      std::optional<std::uint64_t> dataBytes) {
    PictureVerdict verdict;
    if (width <= 0 || height <= 0)
        return verdict;
    if (width > kMaxSide || height > kMaxSide) {
        verdict.Refusal = SizeText(file, width, height) + ", more than the " +
                          std::to_string(kBudgetPixels) + " pixels sampling decodes.";
        return verdict;
    }
    const std::int64_t pixels = width * height;
    // pixels > bytes x ratio, without the product's overflow.
    if (dataBytes && static_cast<std::uint64_t>(pixels - 1) / kMaxPixelsPerByte >= *dataBytes) {
        verdict.Refusal = SizeText(file, width, height) + " in " + std::to_string(*dataBytes) +
                          " bytes, more than such a file can hold.";
        return verdict;
    }
    const int most = scalable && DecodersTakeFullSize(width, height) ? kMaxReduction : 0;
    while (ReducedSide(width, verdict.Reduction) * ReducedSide(height, verdict.Reduction) >
           kBudgetPixels) {
        if (verdict.Reduction == most) {
            verdict.Refusal = SizeText(file, width, height) + ", more than the " +
                              std::to_string(kBudgetPixels) + " pixels sampling decodes.";
            verdict.Reduction = 0;
            return verdict;
        }
        ++verdict.Reduction;
    }
    return verdict;
}

std::int64_t PictureSizeRule::DecoderPixelLimit(std::int64_t width, std::int64_t height) {
    constexpr std::int64_t kSide = 10'000;  // the square root of the budget
    static_assert(kSide * kSide == kBudgetPixels);
    constexpr std::int64_t kPaddedBudget = (kSide + kPadding) * (kSide + kPadding);
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return kPaddedBudget;
    return std::min(std::max((width + kPadding) * (height + kPadding), kPaddedBudget),
                    kMaxDecoderLimit);
}

PictureVerdict PictureSizeRule::JudgeImage(const std::string& file, const ImageHeaderInfo& header) {
    return Judge(file, header.Width, header.Height, header.Kind == ImageHeaderInfo::Format::Jpeg,
                 header.DataBytes);
}

}  // namespace qen
