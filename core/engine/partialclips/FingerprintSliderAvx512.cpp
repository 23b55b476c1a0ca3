// The fingerprint slider for processors with 64-byte vectors and a
// population count of 32-bit lanes: 16 offsets at a time.

#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/engine/partialclips/FingerprintSlider.h"

// clang takes the instruction set from its command line (CMakeLists.txt).
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vpopcntdq,popcnt")
#endif

namespace qen::detail {
namespace slide_avx512 {
#include "core/engine/partialclips/FingerprintSliderImpl.h"
}  // namespace slide_avx512

SlideResult SlideAvx512(const std::uint32_t* c, std::size_t n, const std::uint32_t* s,
                        std::size_t m, float threshold) {
    using namespace slide_avx512;
    constexpr std::size_t kLanes = 16;
    SlideState state(n, threshold);
    if (n == 0 || n > m)
        return {};
    const std::size_t offsets = m - n + 1;
    std::size_t o = 0;
    // Clips of kMaxLaneClip values or more are left to the scalar loop, because a 32-bit lane sum
    // could overflow for them.
    if (n < kMaxLaneClip) {
        alignas(64) std::int32_t sums[kLanes];
        // With o + 16 <= offsets, the last lane's reads end at s[m - 1] at most.
        for (; o + kLanes <= offsets; o += kLanes) {
            // The bound is taken once per batch; Offer rejudges each finished lane against the
            // bound of its moment.
            const __m512i allowed = _mm512_set1_epi32(state.Allowed());
            const std::uint32_t* base = s + o;
            __m512i acc = _mm512_setzero_si512();
            std::size_t k = 0;
            bool abandoned = false;
            for (; k + 4 <= n; k += 4) {
                // Lane l of x_j is c[k + j] XOR s[o + l + k + j]. The population count per 32-bit
                // lane gives that pair's differing bits directly, at most 32, so no byte stage or
                // widening is needed.
                const __m512i x0 = _mm512_xor_si512(_mm512_set1_epi32(static_cast<int>(c[k])),
                                                    _mm512_loadu_si512(base + k));
                const __m512i x1 = _mm512_xor_si512(_mm512_set1_epi32(static_cast<int>(c[k + 1])),
                                                    _mm512_loadu_si512(base + k + 1));
                const __m512i x2 = _mm512_xor_si512(_mm512_set1_epi32(static_cast<int>(c[k + 2])),
                                                    _mm512_loadu_si512(base + k + 2));
                const __m512i x3 = _mm512_xor_si512(_mm512_set1_epi32(static_cast<int>(c[k + 3])),
                                                    _mm512_loadu_si512(base + k + 3));
                acc = _mm512_add_epi32(
                    acc, _mm512_add_epi32(
                             _mm512_add_epi32(_mm512_popcnt_epi32(x0), _mm512_popcnt_epi32(x1)),
                             _mm512_add_epi32(_mm512_popcnt_epi32(x2), _mm512_popcnt_epi32(x3))));
                // The compare gives one mask bit per lane, so 0xFFFF means all sixteen offsets
                // exceed the batch's bound.
                if (_mm512_cmpgt_epi32_mask(acc, allowed) == 0xFFFF) {
                    abandoned = true;
                    break;
                }
            }
            if (abandoned)
                continue;
            for (; k < n; ++k)
                acc = _mm512_add_epi32(acc, _mm512_popcnt_epi32(_mm512_xor_si512(
                                                _mm512_set1_epi32(static_cast<int>(c[k])),
                                                _mm512_loadu_si512(base + k))));
            // sums is 64-byte aligned, as the aligned store requires.
            _mm512_store_si512(sums, acc);
            // Lanes go to Offer in ascending offset order, so ties resolve to the earliest offset
            // and best updates tighten the bound as they would in Reference.
            for (std::size_t l = 0; l < kLanes; ++l)
                state.Offer(o + l, sums[l]);
        }
    }
    // The remaining offsets, or every offset of a clip too long for lanes, use the shared scalar
    // distance with its early exit.
    for (; o < offsets; ++o)
        state.Offer(o, SlideDistance(c, s + o, n, state.Allowed()));
    return state.Result();
}

}  // namespace qen::detail

#if !defined(__clang__)
#pragma GCC pop_options
#endif
