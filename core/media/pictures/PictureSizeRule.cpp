#include "core/media/pictures/PictureSizeRule.h"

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
    // Sides of up to 2^31 each: the quotient keeps the product from overflowing.
    return width < kMaxDecoderLimit / (8 * (height + kPadding)) + 1 &&
           8 * width * (height + kPadding) < kMaxDecoderLimit;
}

std::int64_t ReducedSide(std::int64_t side, int reduction) {
    return (side + (std::int64_t{1} << reduction) - 1) >> reduction;
}

// What a decode takes besides the picture: the codec's tables, row and
// scaler buffers.
constexpr std::uint64_t kDecodeOverhead = 16ull << 20;
// Deflate codes at most 258 bytes in two bits' worth of a stream's data:
// no stream inflates to more than 1032 times its size.
constexpr std::uint64_t kDeflateRatio = 1032;
// LZW codes are 9 to 12 bits wide and stand for at most 4,096 bytes (a
// GIF's codes start at 3 bits, for two colours).
constexpr std::uint64_t kTiffLzwRatio = 4096 * 8 / 9;
constexpr std::uint64_t kGifPixelsPerByte = 4096 * 8 / 3;
// A PackBits code of two bytes repeats one byte at most 128 times.
constexpr std::uint64_t kPackBitsRatio = 64;

std::uint64_t BytesPerSample(const ImageHeaderInfo& header) {
    return header.BitsPerSample > 8 ? (static_cast<std::uint64_t>(header.BitsPerSample) + 7) / 8
                                    : 1;
}

// The raw bytes of the picture's rows, samples packed as stored.
std::uint64_t RawBytes(const ImageHeaderInfo& header) {
    const auto bits = static_cast<std::uint64_t>(std::max(1, header.BitsPerSample)) *
                      static_cast<std::uint64_t>(std::max(1, header.Samples));
    return static_cast<std::uint64_t>(header.Height) *
           ((static_cast<std::uint64_t>(header.Width) * bits + 7) / 8);
}

// The fewest bytes of picture data that can hold the picture, where the
// format's compression bounds it; none where it does not.
std::optional<std::uint64_t> LeastDataBytes(const ImageHeaderInfo& header) {
    using Format = ImageHeaderInfo::Format;
    const auto pixels = static_cast<std::uint64_t>(header.Width) * header.Height;
    switch (header.Kind) {
        case Format::Png: {
            const std::uint64_t filtered =
                header.Png ? PngChunks::FilteredBytes(header.Width, header.Height, *header.Png) : 0;
            return filtered == 0 ? std::nullopt
                                 : std::optional<std::uint64_t>(filtered / kDeflateRatio);
        }
        case Format::Gif:
            return pixels / kGifPixelsPerByte;
        case Format::Jpeg:
            // A block of 64 pixels takes at least a bit in Huffman codes.
            if (!header.Decodable)
                return std::nullopt;
            return pixels / PictureSizeRule::kMaxPixelsPerByte;
        case Format::Bmp:
            // Rows as they are (BI_RGB, BI_BITFIELDS); the run-length codes
            // may skip whole rows in four bytes.
            if (header.Compression != 0 && header.Compression != 3 && header.Compression != 6)
                return std::nullopt;
            return RawBytes(header) / 8;
        case Format::Tiff:
            switch (header.Compression) {
                case 1:
                    return RawBytes(header) / 8;
                case 5:
                    return RawBytes(header) / kTiffLzwRatio;
                case 8:
                case 32946:
                    return RawBytes(header) / kDeflateRatio;
                case 32773:
                    return RawBytes(header) / kPackBitsRatio;
                default:
                    return std::nullopt;
            }
        case Format::WebP:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string MegabytesText(std::uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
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

std::uint64_t PictureSizeRule::ImageCost(const ImageHeaderInfo& header, int reduction) {
    using Format = ImageHeaderInfo::Format;
    const auto width = static_cast<std::uint64_t>(std::max(header.Width, 0));
    const auto height = static_cast<std::uint64_t>(std::max(header.Height, 0));
    const std::uint64_t pixels = width * height;
    const std::uint64_t samples = static_cast<std::uint64_t>(std::max(1, header.Samples));
    const std::uint64_t pixelBytes = samples * BytesPerSample(header);
    std::uint64_t cost = 0;
    switch (header.Kind) {
        case Format::Jpeg: {
            // Planes at the reduced size, padded to whole blocks of 16.
            const std::uint64_t w = ((width >> reduction) + 16) / 16 * 16;
            const std::uint64_t h = ((height >> reduction) + 16) / 16 * 16;
            const auto share = std::max(1.0, header.PlaneShare);
            cost = static_cast<std::uint64_t>(static_cast<double>(w * h * BytesPerSample(header)) *
                                              share);
            // A progressive picture is refined scan after scan: its decoder
            // keeps all 64 coefficients of every block of the full picture,
            // 2 bytes each, whatever size it decodes at.
            if (header.Progressive) {
                const std::uint64_t fw = (width + 16) / 16 * 16;
                const std::uint64_t fh = (height + 16) / 16 * 16;
                cost += static_cast<std::uint64_t>(static_cast<double>(fw * fh * 2) * share);
            }
            break;
        }
        case Format::Png:
            // The picture, and a quarter more for the conversion of deep or
            // packed samples.
            cost = pixels * std::max<std::uint64_t>(1, samples * header.BitsPerSample / 8);
            cost += cost / 4;
            break;
        case Format::Gif:
            // The decoder paints into 4-byte pixels and keeps a copy.
            cost = pixels * 8;
            break;
        case Format::Bmp:
            cost = pixels * std::max<std::uint64_t>(1, (std::max(1, header.BitsPerSample) + 7) / 8);
            break;
        case Format::WebP:
            // Lossless pictures decode into 4-byte pixels, transformed in a
            // second image; lossy ones into 4:2:0 planes; an alpha plane is
            // itself a lossless picture.
            cost = header.Compression == 1 ? pixels * 8 : pixels * 2;
            if (header.Alpha)
                cost += pixels * 5;
            break;
        case Format::Tiff:
            // The strips' decompressed bytes beside the picture.
            cost = pixels * pixelBytes * 2;
            break;
    }
    // An image is read as one packet, and copied once more while its
    // stream is probed: a 160 MB PNG holds 320 MB of memory besides.
    return cost + 2 * header.DataBytes + kDecodeOverhead;
}

PictureVerdict PictureSizeRule::JudgeImage(const std::string& file, const ImageHeaderInfo& header) {
    PictureVerdict verdict;
    const std::int64_t width = header.Width;
    const std::int64_t height = header.Height;
    if (width <= 0 || height <= 0)
        return verdict;
    if (header.Png && header.Png->MetadataBytes > PngChunks::kMaxMetadataBytes) {
        verdict.Refusal = "'" + file + "' holds compressed text or a colour profile that " +
                          "inflates to more than " + std::to_string(PngChunks::kMaxMetadataBytes) +
                          " bytes; sampling reads none of it.";
        return verdict;
    }
    // First, so that every size below fits the arithmetic of the rules.
    if (!DecodersTakeFullSize(width, height)) {
        verdict.Refusal = SizeText(file, width, height) + ", more than FFmpeg's decoders take.";
        return verdict;
    }
    if (const auto least = LeastDataBytes(header); least && header.DataBytes < *least) {
        verdict.Refusal = SizeText(file, width, height) + " in " +
                          std::to_string(header.DataBytes) +
                          " bytes, more than such a file can hold.";
        return verdict;
    }
    if (header.Kind == ImageHeaderInfo::Format::Jpeg) {
        while (verdict.Reduction < kMaxReduction &&
               ReducedSide(width, verdict.Reduction) * ReducedSide(height, verdict.Reduction) >
                   kBudgetPixels)
            ++verdict.Reduction;
    }
    verdict.CostBytes = ImageCost(header, verdict.Reduction);
    if (verdict.CostBytes > kBudgetBytes) {
        verdict.Refusal = SizeText(file, width, height) + ", whose decode takes about " +
                          MegabytesText(verdict.CostBytes) + ", more than the " +
                          MegabytesText(kBudgetBytes) + " decode budget.";
        verdict.Reduction = 0;
    }
    return verdict;
}

std::optional<std::string> PictureSizeRule::JudgeImageData(const std::string& file,
                                                           const ImageHeaderInfo& header) {
    if (header.Kind != ImageHeaderInfo::Format::Png || !header.Png || header.Width <= 0 ||
        header.Height <= 0 || !DecodersTakeFullSize(header.Width, header.Height))
        return std::nullopt;
    const std::uint64_t rows = PngChunks::FilteredBytes(header.Width, header.Height, *header.Png);
    if (rows == 0)
        return std::nullopt;
    const std::uint64_t limit = 2 * rows + kImageDataSlack;
    // Deflate's own bound: data this short cannot inflate that far.
    if (header.DataBytes <= limit / kDeflateRatio)
        return std::nullopt;
    if (!PngChunks::ImageDataInflatesPast(file, limit))
        return std::nullopt;
    return SizeText(file, header.Width, header.Height) + ", whose image data inflates to more " +
           "than " + std::to_string(limit) + " bytes; its rows take " + std::to_string(rows) + ".";
}

}  // namespace qen
