#pragma once
// The limits of a comparison: the user's similarity percentages turned,
// once per run, into what each pair test compares against. Every path of
// the comparison reads them from here: the pair kernel (the integer sums
// and distances), the masked gray test and the AI fallback (the measures),
// the screens and the hash index built on them, and so the merges'
// representative checks and the chained-group split, which run the same
// pair tests.
//
// All measures are single precision, as the thresholds are: a limit here
// is the very value the plain rule compares with, and the integer forms
// admit exactly the sums whose measure the plain rule admits. A threshold
// that is not a number admits nothing.

#include <cstddef>
#include <cstdint>

// The hash measures, HashSimilarity(distance) and AllowedBits(fraction),
// live beside the hash itself, which the media layer below uses too.
#include "core/media/frames/PerceptualHash.h"

namespace qen {

class Settings;

// The gray measure of a frame pair: the mean absolute difference of its
// `bytes` bytes (1,024 for a 32x32 frame) x 1/256, from their sum.
// Both counts stay far below 2^63: converting them as signed takes one
// instruction where an unsigned 64-bit conversion takes a branch.
inline float FrameMeasure(std::uint64_t sum, std::size_t bytes = 1024) {
    return static_cast<float>(static_cast<std::int64_t>(sum)) /
           static_cast<float>(static_cast<std::int64_t>(bytes)) * (1.0f / 256.0f);
}

struct CompareLimits {
    // The limits of a run whose videos have `frames` sample frames. Never
    // throws; a comparison refuses a Percent outside 0 to 100 before it
    // builds them (detail::ValidateCompareSettings).
    static CompareLimits FromSettings(const Settings& settings, std::size_t frames);

    // ---- gray frames ----
    // The largest gray measure of a matching frame (mean absolute
    // difference x 1/256): 1 - Percent / 100.
    float GrayMeasure = -1.0f;
    // Images: the largest sum of absolute differences of two 1,024-byte
    // frames whose measure is within GrayMeasure; -1 when none is.
    std::int64_t ImageMaxSum = -1;
    // Videos of Frames frames: the running total of the frame measures may
    // reach VideoLimit (GrayMeasure x Frames). From a bound of
    // VideoBoundReject on the sum of absolute differences over all frames
    // (above VideoLimit x 2^18, with room for the rounding of the running
    // total), no match is possible any more.
    std::uint32_t Frames = 0;
    float VideoLimit = 0.0f;
    std::uint64_t VideoBoundReject = 0;

    // ---- perceptual hashes ----
    // Percent / 100, the fraction the per-sample hash test takes, and the
    // differing bits it allows: floor((1 - fraction) x 64); -1 (none) when
    // the fraction is not a number.
    double HashFraction = 0.0;
    std::int32_t AllowedDistance = -1;
    // Matching samples a pair of Frames hashes needs, and the ratio that
    // gives the count for another length (RequiredHashesFor).
    std::int32_t RequiredHashes = 1;
    float RequiredHashRatio = 0.0f;

    // ---- AI embeddings ----
    // The smallest mean cosine similarity of a match: AiPercent / 100.
    float AiSimilarity = 1.0f;

    // The running-total limit of a video pair of `frames` frames.
    float VideoLimitFor(std::size_t frames) const;
    // RequiredHashes for Frames hashes, else computed for `count`.
    std::int32_t RequiredHashesFor(std::size_t count) const;

    // ceiling(clamp(ratio, 0.01, 1) x count) in single precision, saturated
    // to int32, at least 1.
    static std::int32_t RequiredMatches(float ratio, std::size_t count);
};

}  // namespace qen
