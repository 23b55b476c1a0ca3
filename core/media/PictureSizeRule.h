#pragma once
// How large a picture the analysis decodes: one rule for the image header
// check, the in-process decoders and the ffmpeg tool, for images and for the
// sampled stream of a video.
//
// Sampling reduces every picture to 32x32 (224x224 for the embedder), so a
// picture is decoded at the smallest cost that serves it:
// - a decoded picture may hold at most kBudgetPixels pixels (about 150 MB
//   for a JPEG's 4:2:0 planes, 400 MB at 4 bytes a pixel); a JPEG whose full
//   size is above the budget is decoded at 1/2, 1/4 or 1/8 of its sides
//   (the codec's scaled decoding), the least reduction that fits;
// - a picture that does not fit even so is refused, and so is one that its
//   file cannot hold: more than kMaxPixelsPerByte pixels for each byte of
//   picture data (no codec packs a real picture that tightly; a few dozen
//   bytes that declare a huge size are a bomb, not a photo).
// A refusal names the file and the declared size; a refused file is flagged
// like any other that cannot be sampled.

#include <cstdint>
#include <optional>
#include <string>

#include "core/media/ImageHeader.h"

namespace qen {

struct PictureVerdict {
    // Why the picture is not decoded; none when it is.
    std::optional<std::string> Refusal;
    // log2 of the factor the decoder divides both sides by (the decoder's
    // "lowres"): 0 for a full decode, at most kMaxReduction.
    int Reduction = 0;
};

class PictureSizeRule {
public:
    static constexpr std::int64_t kBudgetPixels = 100'000'000;
    static constexpr std::int64_t kMaxPixelsPerByte = 8'192;
    static constexpr int kMaxReduction = 3;

    // The verdict on a picture of width x height that `file` declares.
    // `scalable`: its codec can decode at reduced size (JPEG). `dataBytes`:
    // the bytes the file holds for it, none when unknown. An unknown size
    // (0 or less) is decoded as it comes, under DecoderPixelLimit.
    static PictureVerdict Judge(const std::string& file, std::int64_t width, std::int64_t height,
                                bool scalable, std::optional<std::uint64_t> dataBytes);

    // The bound a decoder of an accepted picture is given ("max_pixels"):
    // FFmpeg's decoders check the full declared size (also when decoding at
    // reduced size) and count rows padded to their alignment and edges, so
    // the bound is the budget with the padding of a square picture, or the
    // declared size with that padding where it is larger (a reduced JPEG).
    static std::int64_t DecoderPixelLimit(std::int64_t width, std::int64_t height);

    // The verdict on an image file by its header: a JPEG may be reduced,
    // and the bytes that count are the header's DataBytes.
    static PictureVerdict JudgeImage(const std::string& file, const ImageHeaderInfo& header);
};

}  // namespace qen
