#pragma once
// Slides the audio fingerprint of a clip (one 32-bit value per second) over
// that of a longer source and finds the offset where they agree best.
//
// At offset o the clip's values c[0..n) meet s[o..o+n); their distance is the
// number of differing bits, and their similarity 1 - distance / (32 n), in
// single precision. An offset counts when its distance is within
//   allowed = int32((1 - max(threshold, best)) x 32 n)      (single precision,
// saturating; NaN gives 0), best being the highest similarity met so far, and
// it becomes the best when its similarity is strictly higher: so the earliest
// of equal offsets wins, and the result is (0, 0) when no offset reaches the
// threshold.
//
// Every version gives exactly the result of Reference (the plain loop):
//  - an offset is abandoned as soon as its running distance exceeds allowed
//    (distances only grow, and allowed only shrinks as best grows, so an
//    abandoned offset could not have counted);
//  - the vector versions take 8 or 16 neighbouring offsets at once, one lane
//    per offset, with the allowed value at the start of the batch; the batch
//    is abandoned once every lane exceeds it, and its finished lanes are then
//    judged one by one, in offset order, against the allowed value of the
//    moment, as the plain loop judges them.

#include <cstdint>
#include <span>

namespace qen {

struct SlideResult {
    float Similarity = 0.0f;
    std::int32_t Offset = 0;
    bool operator==(const SlideResult&) const = default;
};

class FingerprintSlider {
public:
    using Kernel = SlideResult (*)(const std::uint32_t* clip, std::size_t n,
                                   const std::uint32_t* source, std::size_t m, float threshold);

    // The best version this processor runs.
    static SlideResult Compare(std::span<const std::uint32_t> clip,
                               std::span<const std::uint32_t> source, float threshold);
    // The plain loop: every offset, four values at a time.
    static SlideResult Reference(std::span<const std::uint32_t> clip,
                                 std::span<const std::uint32_t> source, float threshold);
    // The version Compare uses, and its name ("avx512", "avx2" or "scalar").
    static Kernel Best();
    static const char* BestName();
    // Each version this processor can run, for tests and benchmarks.
    struct Version {
        const char* Name;
        Kernel Run;
    };
    static std::span<const Version> Versions();

    // The allowed distance for a clip of n values (see above).
    static std::int32_t AllowedDistance(float threshold, float best, std::size_t n);
};

}  // namespace qen
