#pragma once
// How large a picture the analysis decodes: one rule for the image header
// check, the in-process decoders and the ffmpeg tool, for images and for the
// sampled stream of a video.
//
// Sampling reduces every picture to 32x32 (224x224 for the embedder), so a
// picture is decoded at the smallest cost that serves it.
//
// An image file is judged by what its header says (JudgeImage):
// - a JPEG above kBudgetPixels is decoded at 1/2, 1/4 or 1/8 of its sides
//   (the codec's scaled decoding), the least reduction that brings it
//   within; no other format can be reduced;
// - its decode costs what the decoder really allocates for it (ImageCost:
//   planes or packed pixels at its bit depth, a progressive JPEG's
//   coefficients of the full picture, the decoder's working copies); a
//   picture whose cost is above the whole decode budget (kBudgetBytes,
//   shared by every decode of the process: DecodeBudget) is refused, and so
//   is one FFmpeg's decoders do not take at all;
// - where the format's compression bounds how many pixels a byte can hold
//   (deflate, LZW, run-length codes, uncompressed rows, JPEG's Huffman
//   codes), a file too small for its picture is refused: a few dozen bytes
//   that declare a huge size are a bomb, not a photo. WebP's codes and
//   the other TIFF and BMP codes have no such bound: the budget guards them;
// - a PNG whose compressed text or colour profile inflates past
//   PngChunks::kMaxMetadataBytes is refused: sampling needs none of it.
// The sampled stream of a video is judged by its size alone (Judge): at
// most kBudgetPixels, and at most kMaxPixelsPerByte pixels for each byte of
// the file.
// A refusal names the file and the declared size; a refused file is flagged
// like any other that cannot be sampled.

#include <cstdint>
#include <optional>
#include <string>

#include "core/media/pictures/ImageHeader.h"

namespace qen {

struct PictureVerdict {
    // Why the picture is not decoded; none when it is.
    std::optional<std::string> Refusal;
    // log2 of the factor the decoder divides both sides by (the decoder's
    // "lowres"): 0 for a full decode, at most kMaxReduction.
    int Reduction = 0;
    // The bytes its decode takes, for an image judged by its header; 0
    // when unknown.
    std::uint64_t CostBytes = 0;
};

class PictureSizeRule {
public:
    static constexpr std::int64_t kBudgetPixels = 100'000'000;
    static constexpr std::int64_t kMaxPixelsPerByte = 8'192;
    static constexpr int kMaxReduction = 3;
    // The memory all the decodes of pictures of the process may take at
    // once, and so the most one picture may cost.
    static constexpr std::uint64_t kBudgetBytes = 4ull << 30;

    // What decoding the picture of `header` at 1/2^reduction of its sides
    // takes, in bytes, its file's bytes (read whole) included.
    static std::uint64_t ImageCost(const ImageHeaderInfo& header, int reduction);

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

    // The verdict on an image file by its header, with its cost.
    static PictureVerdict JudgeImage(const std::string& file, const ImageHeaderInfo& header);

    // Why the image data of a picture its header accepts is refused: a PNG's
    // image data that inflates to more than twice its rows and
    // kImageDataSlack besides (a decoder inflates it all, however long that
    // takes). Reads the data, up to that bound; none when it is not refused.
    static constexpr std::uint64_t kImageDataSlack = 16ull << 20;
    static std::optional<std::string> JudgeImageData(const std::string& file,
                                                     const ImageHeaderInfo& header);
};

}  // namespace qen
