#pragma once
// The hot part of the comparison's pair tests: the unmasked gray test and
// the perceptual-hash test of one entry against a run of partners, over a
// GrayFrameArena.
//
// The results are exactly those of the plain rules (same sums, same single-
// precision arithmetic, same stopping rules, the limits of CompareLimits);
// the kernel only gets there sooner:
//  - the frame sums, then the sums of 8 x 8 blocks, bound the sum of absolute differences from
//  below, so
//    a pair whose bound already exceeds what a match allows is refused
//    without touching its frames;
//  - frames are summed 256 bytes at a time, and a pair is refused as soon as
//    its partial sum pushes the running total over the limit (sums only
//    grow, and so does a single-precision total of non-negative terms);
//  - the sums run in 32-byte vectors with two accumulators where the
//    processor has them (integer sums, so the result is the same as the
//    16-byte definition).
// Before any of that, Filter screens a whole run of partners at once on
// coarse cells: the floor means of frames or blocks, one byte each, so that
// one vector instruction bounds several pairs (see PairKernelFilter).
// The masked gray measure (ignore black or white) has no such bound and is
// left to the comparison's masked test (ScanEngineComparePairs.cpp).

#include <cstddef>
#include <cstdint>

#include "core/engine/model/CompareLimits.h"

namespace qen {

struct PairKernelParams {
    bool IsImage = false;
    std::uint32_t Frames = 0;  // per entry
    // The partners' frames (slot x Frames + f) and sums (GrayFrameArena layout).
    const std::uint8_t* const* FramePointers = nullptr;
    const std::uint16_t* Sums = nullptr;
    const std::uint32_t* FrameSums = nullptr;
    // Perceptual hashes of the partners, Frames per slot; null without.
    const std::uint64_t* Hashes = nullptr;
    // The run's limits: images match up to Limits.ImageMaxSum, videos up to
    // Limits.VideoLimit (refused from Limits.VideoBoundReject on), hashes
    // by Limits.AllowedDistance and Limits.RequiredHashes.
    CompareLimits Limits;
};

// Coarse cells of every partner slot: each cell is the floor of the mean of
// U pixels (U = 1,024 for a frame, 64 for an 8 x 8 block), so a cell sum s
// is U x cell + r with 0 <= r < U, and with S the sum of |cell a - cell b|
// over the K cells of a slot, the sum of |s a - s b| over those cells is at
// least U x S - (U - 1) x min(K, S). Reject is the smallest S for which that
// bound already rules a match out.
struct PairKernelFilter {
    const std::uint8_t* Cells = nullptr;
    std::size_t Stride =
        0;  // bytes per slot: 8 or a multiple of 16 (unused cells are 0 on both sides)
    std::uint32_t Reject = 0;
};

// The entry tested against the partners: its frames (one pointer per
// frame), its block sums, frame sums and hashes (or null).
struct PairKernelSide {
    const std::uint8_t* const* Frames = nullptr;
    const std::uint16_t* Sums = nullptr;
    const std::uint32_t* FrameSums = nullptr;
    const std::uint64_t* Hashes = nullptr;
};

struct PairKernel {
    // For each partner slot: match[i] (0/1) and, on a match, difference[i].
    using Batch = void (*)(const PairKernelParams& params, const PairKernelSide& a,
                           const std::uint32_t* slots, std::size_t count, float* difference,
                           std::uint8_t* match);
    Batch Gray = nullptr;   // unmasked gray test (images or videos)
    Batch PHash = nullptr;  // perceptual-hash test (videos)
    // The partner slots in [first, last) that the coarse cells leave
    // possible, ascending, into `out`; returns how many.
    using Screen = std::size_t (*)(const PairKernelFilter& filter, const std::uint8_t* cells,
                                   std::size_t first, std::size_t last, std::uint32_t* out);
    Screen Filter = nullptr;
    const char* Name = "";

    // The best version this processor runs.
    static const PairKernel& Get();
    // The baseline version (16-byte vectors), for tests and benchmarks.
    static const PairKernel& Baseline();
};

}  // namespace qen
