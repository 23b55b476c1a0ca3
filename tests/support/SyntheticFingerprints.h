#pragma once
// Synthetic audio fingerprints (one 32-bit value per second) for the tests
// and benchmarks of the partial-clip search: unrelated ones are random, a
// clip is a stretch of its source with a few bits changed per value, as a
// re-encode changes them. Header-only so that benchmarks can include it.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qen::test {

inline std::vector<std::uint32_t> RandomFingerprint(std::mt19937& rng, std::size_t length) {
    std::vector<std::uint32_t> values(length);
    for (auto& v : values)
        v = static_cast<std::uint32_t>(rng());
    return values;
}

// source[offset .. offset + length) with `flips` random bits changed in each value.
inline std::vector<std::uint32_t> ClipOf(const std::vector<std::uint32_t>& source,
                                         std::size_t offset, std::size_t length, int flips,
                                         std::mt19937& rng) {
    std::vector<std::uint32_t> clip(
        source.begin() + static_cast<std::ptrdiff_t>(offset),
        source.begin() + static_cast<std::ptrdiff_t>(std::min(offset + length, source.size())));
    std::uniform_int_distribution<int> bit(0, 31);
    for (auto& v : clip)
        for (int f = 0; f < flips; ++f)
            v ^= 1u << bit(rng);
    return clip;
}

}  // namespace qen::test
