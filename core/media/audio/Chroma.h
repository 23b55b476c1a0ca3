#pragma once
// The stages of the audio fingerprint: one frame of 4,096 samples at
// 11,025 Hz becomes a 12-element pitch-class (chroma) vector, five
// consecutive vectors are smoothed into one, normalised, and reduced to a
// 32-bit code by comparing pairs of pitch classes. ChromaContext drives them.
//
// Every stage works in fixed arrays: nothing here allocates per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qen {

namespace detail {

inline constexpr int kChromaSampleRate = 11025;
inline constexpr std::size_t kChromaFrameLength = 4096;
inline constexpr std::size_t kChromaHop = 1365;
inline constexpr std::size_t kChromaBins = kChromaFrameLength / 2 + 1;  // 2,049 spectrum bins
inline constexpr std::size_t kChromaClasses = 12;
inline constexpr std::size_t kChromaFilterLength = 5;
inline constexpr std::size_t kFingerprintBits = 32;

using ChromaVector = std::array<double, kChromaClasses>;

// Built once for the process, read-only afterwards, so contexts on any
// thread share them.
struct ChromaTables {
    // Hann window with 4,095 (not 4,096) in the denominator.
    std::array<double, kChromaFrameLength> Window;
    // Pitch class of each spectrum bin, -1 for bins outside 27.5 .. 3,520 Hz
    // and for bin 0. Class 0 is the pitch class of 27.5 Hz (the note A).
    std::array<std::int8_t, kChromaBins> ChromaMap;
    // The pitch-class pair compared for each bit of a code, in bit order.
    std::array<std::pair<std::uint8_t, std::uint8_t>, kFingerprintBits> Pairs;
    // Oldest to newest row of the smoothing filter.
    std::array<double, kChromaFilterLength> FilterWeights;
};

const ChromaTables& GetChromaTables();

}  // namespace detail

// The spectral stage: window, transform, fold the power of each bin into its
// pitch class.
class Chroma {
public:
    // frame: 4,096 samples scaled to -1 .. 1.
    void Compute(std::span<const double, detail::kChromaFrameLength> frame,
                 detail::ChromaVector& chroma);

private:
    const detail::ChromaTables& Tables = detail::GetChromaTables();
    std::array<double, detail::kChromaFrameLength> Re{};
    std::array<double, detail::kChromaFrameLength> Im{};
};

// Smooths chroma vectors over five consecutive frames.
class ChromaFilter {
public:
    void Reset();
    // Adds one frame's vector; answers false (and leaves `filtered` alone)
    // until five frames have been seen.
    bool Feed(const detail::ChromaVector& chroma, detail::ChromaVector& filtered);

private:
    std::array<detail::ChromaVector, detail::kChromaFilterLength> Rows{};
    std::size_t WriteIndex = 0;  // next row to write, 0 .. 4
    std::size_t Held = 0;        // rows written so far, saturating at 5
};

class ChromaNormalizer {
public:
    // Scales the vector to unit length; a vector of (near) zero energy
    // becomes all zeros, so silence gives the code 0.
    static void Normalize(detail::ChromaVector& vector);
};

class FingerprintCalculator {
public:
    // Bit b is set when the first class of pair b is strictly louder.
    static std::uint32_t Compute(const detail::ChromaVector& vector);
    // Bit b is set when a strict majority of the codes have it (a tie gives 0).
    static std::uint32_t AggregateMajorityVote(std::span<const std::uint32_t> codes);
};

}  // namespace qen
