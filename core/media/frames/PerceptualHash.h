#pragma once
// The 64-bit perceptual hash of a 32x32 gray frame and its comparison, plus
// the small frame checks the gray comparisons and the dense AI pass share.
//
// The hash: a two-dimensional DCT of which only the 8x8 lowest non-constant
// frequencies are computed (single precision, scale 1/4 per pass), each
// coefficient compared with their median. Bit k = 8v + u belongs to vertical
// frequency v + 1 and horizontal frequency u + 1. Stored hashes are compared
// with hashes made now, so the arithmetic is fixed: every 32-term dot product
// is summed in index order, without contraction to fused multiply-adds.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace qen {

class PerceptualHash {
public:
    static constexpr std::size_t kFrameBytes = 1024;

    // Row u, column x: cos((u + 1)(2x + 1) pi / 64), rounded from double.
    using CosTable = std::array<std::array<float, 32>, 8>;
    static CosTable BuildCos();

    // Throws std::invalid_argument "expected 32x32=1024 bytes" for any other length.
    static std::uint64_t ComputePHashFromGray32x32(std::span<const std::uint8_t> gray);

    // (sorted[31] + sorted[32]) * 0.5 of the 64 values, single precision.
    static float Median64(std::span<const float, 64> coefficients);
};

// The similarity of two hashes that differ in `distance` of their 64 bits:
// 1 - distance / 64, single precision.
inline float HashSimilarity(int distance) {
    return 1.0f - static_cast<float>(distance) * 0.015625f;
}

// The differing bits a hash test at `fraction` (0 to 1) allows:
// floor((1 - fraction) x 64), saturated to int32; -1 (none) for a fraction
// that is not a number or above 1 and a bit more.
inline std::int32_t AllowedBits(double fraction) {
    const double allowed = std::floor((1.0 - fraction) * 64.0);
    if (std::isnan(allowed))
        return -1;
    if (allowed >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (allowed <= -1.0)
        return -1;
    return static_cast<std::int32_t>(allowed);
}

class PHashCompare {
public:
    // Hamming distance d against floor((1 - percent) * 64); `similarity`
    // receives 1 - d / 64. Throws std::out_of_range naming "percent" when
    // percent lies outside 0..1 (both ends allowed).
    static bool IsDuplicateByPercent(std::uint64_t a, std::uint64_t b, float& similarity,
                                     double percent);
};

class GrayBytesUtils {
public:
    // Throws std::invalid_argument "Gray frame length mismatch: A vs B bytes. ..."
    static void ThrowIfLengthMismatch(std::span<const std::uint8_t> a,
                                      std::span<const std::uint8_t> b);

    // True when the share of near-black pixels (R, G and B all 32 or below),
    // in percent of the whole triplets, is strictly below `limit`.
    static bool VerifyRgbFrameValues(std::span<const std::uint8_t> rgb, double limit);
};

}  // namespace qen
