// The fingerprint slider for processors with 32-byte integer vectors: 8
// offsets at a time, the bits counted by nibble look-up.

#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/engine/partialclips/FingerprintSlider.h"

// clang takes the instruction set from its command line (CMakeLists.txt).
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

namespace qen::detail {
namespace slide_avx2 {
#include "core/engine/partialclips/FingerprintSliderImpl.h"
}  // namespace slide_avx2

namespace {

// Bits set per byte of a ^ b.
inline __m256i ByteCounts(__m256i x) {
    // The byte shuffle looks up within each 128-bit half, so the 16-entry table is given twice.
    // Each byte of x is counted as its low four bits plus its high four bits, so one byte's count
    // is at most 8.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    // Shifting the 16-bit lanes right by 4 pulls bits of the neighbouring byte into each high
    // nibble, but the mask with 0x0F clears them.
    return _mm256_add_epi8(
        _mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
        _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

// Broadcasts clip value c[k] to all eight lanes and XORs it with source values base[k .. k+8), so
// lane l compares c[k] with the source at offset o + l.
inline __m256i Step(const std::uint32_t* c, const std::uint32_t* base, std::size_t k) {
    return ByteCounts(
        _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(c[k])),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k))));
}

// Byte counts (at most 255 each) summed into their 32-bit lanes.
inline __m256i Widen(__m256i bytes) {
    // maddubs adds neighbouring byte pairs into 16-bit lanes, and madd adds neighbouring 16-bit
    // pairs into 32-bit lanes. Each 32-bit lane thus gets the sum of its four bytes; for example,
    // byte counts 3, 5, 0, 8 give 16.
    return _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1)),
                             _mm256_set1_epi16(1));
}

}  // namespace

SlideResult SlideAvx2(const std::uint32_t* c, std::size_t n, const std::uint32_t* s, std::size_t m,
                      float threshold) {
    using namespace slide_avx2;
    constexpr std::size_t kLanes = 8;
    SlideState state(n, threshold);
    if (n == 0 || n > m)
        return {};
    const std::size_t offsets = m - n + 1;
    std::size_t o = 0;
    // Clips of kMaxLaneClip values or more skip batching, since their 32-bit lane sums could
    // overflow, and all their offsets go through the scalar loop below.
    if (n < kMaxLaneClip) {
        alignas(32) std::int32_t sums[kLanes];
        // With o + 8 <= offsets, the last lane reads at most s[o + 7 + n - 1], which is s[m - 1]
        // at the furthest, so loads stay inside the source.
        for (; o + kLanes <= offsets; o += kLanes) {
            // The bound is fixed at the start of the batch. Offer later rejudges each lane against
            // the live bound, so a looser batch bound only costs work and never changes the
            // result.
            const __m256i allowed = _mm256_set1_epi32(state.Allowed());
            const std::uint32_t* base = s + o;
            __m256i acc = _mm256_setzero_si256();
            std::size_t k = 0;
            bool abandoned = false;
            for (; k + 4 <= n; k += 4) {
                // Four steps add at most 32 per byte.
                const __m256i bytes =
                    _mm256_add_epi8(_mm256_add_epi8(Step(c, base, k), Step(c, base, k + 1)),
                                    _mm256_add_epi8(Step(c, base, k + 2), Step(c, base, k + 3)));
                acc = _mm256_add_epi32(acc, Widen(bytes));
                // movemask collects the sign bit of each 32-bit compare result, so 0xFF means all
                // eight offsets are past the bound. A single offset still within it keeps the
                // batch running.
                if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(acc, allowed))) ==
                    0xFF) {
                    abandoned = true;
                    break;
                }
            }
            // An abandoned batch offers nothing, since each of its offsets already exceeded a
            // bound that can only shrink.
            if (abandoned)
                continue;
            for (; k < n; ++k)
                acc = _mm256_add_epi32(acc, Widen(Step(c, base, k)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(sums), acc);
            // Lanes are offered in offset order, so the earliest of equal offsets wins and the
            // bound tightens exactly as in the plain loop.
            for (std::size_t l = 0; l < kLanes; ++l)
                state.Offer(o + l, sums[l]);
        }
    }
    // The leftover offsets go one by one through the shared early-exit distance: fewer than eight,
    // or all of them for a clip too long for lanes.
    for (; o < offsets; ++o)
        state.Offer(o, SlideDistance(c, s + o, n, state.Allowed()));
    return state.Result();
}

}  // namespace qen::detail

#if !defined(__clang__)
#pragma GCC pop_options
#endif
