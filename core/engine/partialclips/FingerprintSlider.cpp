/*
 * Chooses and runs the fingerprint slide. It provides a scalar kernel built from the shared
 * SlideState and SlideDistance, the plain Reference loop that every kernel must reproduce, and the
 * list of kernels this processor can run. Versions probes the processor once and appends scalar,
 * then avx2, then avx512 as each is supported, so the last entry is always the most capable. Best
 * and BestName read that last entry, and Compare caches it on its first call. AllowedDistance is
 * the one bound that Reference and every kernel's SlideState share, which keeps their results
 * equal.
 */
#include "core/engine/partialclips/FingerprintSlider.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qen {
namespace detail {
namespace slide_scalar {
#include "core/engine/partialclips/FingerprintSliderImpl.h"
}  // namespace slide_scalar

// Offers every offset in ascending order, each with its early-exit distance against the bound of
// the moment. An abandoned offset's partial sum already exceeds Allowed(), so Offer drops it just
// as it would drop a full sum.
SlideResult SlideScalar(const std::uint32_t* c, std::size_t n, const std::uint32_t* s,
                        std::size_t m, float threshold) {
    using namespace slide_scalar;
    SlideState state(n, threshold);
    if (n == 0 || n > m)
        return {};
    // o + n <= m walks the m - n + 1 offsets; for example, n = 3 and m = 5 give o = 0, 1, 2.
    for (std::size_t o = 0; o + n <= m; ++o)
        state.Offer(o, SlideDistance(c, s + o, n, state.Allowed()));
    return state.Result();
}

SlideResult SlideAvx2(const std::uint32_t*, std::size_t, const std::uint32_t*, std::size_t, float);
SlideResult SlideAvx512(const std::uint32_t*, std::size_t, const std::uint32_t*, std::size_t,
                        float);

}  // namespace detail

// Example: threshold 0.9, best 0 and n = 10 give (1 - 0.9) x 320, about 32 in single precision,
// truncated toward zero to 32. Once best reaches 0.95, the bound drops to 16.
std::int32_t FingerprintSlider::AllowedDistance(float threshold, float best, std::size_t n) {
    // max as the plain loop takes it: a threshold that is not a number wins.
    const float bar = std::isnan(threshold) ? threshold : std::max(threshold, best);
    const float allowed = (1.0f - bar) * static_cast<float>(32.0 * static_cast<double>(n));
    if (std::isnan(allowed))
        return 0;
    // Casting an out-of-range float to int32 is undefined, so both ends saturate first. A
    // threshold above 1 gives a negative bound, under which no offset can count.
    if (allowed >= 2147483647.0f)
        return std::numeric_limits<std::int32_t>::max();
    if (allowed <= -2147483648.0f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(allowed);
}

// Recomputes the bound before each offset from its own running best, so it follows the same rule
// that SlideState applies only when best changes.
SlideResult FingerprintSlider::Reference(std::span<const std::uint32_t> clip,
                                         std::span<const std::uint32_t> source, float threshold) {
    const std::size_t n = clip.size(), m = source.size();
    float best = 0.0f;
    std::int32_t bestOffset = 0;
    if (n == 0 || n > m)
        return {};
    const float bits = static_cast<float>(32.0 * static_cast<double>(n));
    for (std::size_t o = 0; o + n <= m; ++o) {
        const std::int64_t allowed = AllowedDistance(threshold, best, n);
        std::int64_t sum = 0;
        std::size_t k = 0;
        bool over = false;
        // The bound is checked only after each group of four values, the same boundary
        // SlideDistance uses; the tail values are summed whole before the final check.
        for (; k + 4 <= n; k += 4) {
            for (std::size_t q = 0; q < 4; ++q)
                sum += std::popcount(clip[k + q] ^ source[o + k + q]);
            if (sum > allowed) {
                over = true;
                break;
            }
        }
        if (over)
            continue;
        for (; k < n; ++k)
            sum += std::popcount(clip[k] ^ source[o + k]);
        if (sum > allowed)
            continue;
        const float similarity = 1.0f - static_cast<float>(sum) / bits;
        // The test is strictly greater, so the earliest of equal similarities keeps the best.
        if (similarity > best) {
            best = similarity;
            bestOffset = static_cast<std::int32_t>(o);
        }
    }
    return {best, bestOffset};
}

std::span<const FingerprintSlider::Version> FingerprintSlider::Versions() {
    // A function-local static, so it is built once and safely on first use from any thread. Its
    // order matters because Best takes the last entry.
    static const std::vector<Version> versions = [] {
        std::vector<Version> v{{"scalar", detail::SlideScalar}};
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
            v.push_back({"avx2", detail::SlideAvx2});
        // The avx512 kernel needs the 32-bit lane population count as well as the foundation set.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
            v.push_back({"avx512", detail::SlideAvx512});
        return v;
    }();
    return versions;
}

FingerprintSlider::Kernel FingerprintSlider::Best() {
    return Versions().back().Run;
}
const char* FingerprintSlider::BestName() {
    return Versions().back().Name;
}

SlideResult FingerprintSlider::Compare(std::span<const std::uint32_t> clip,
                                       std::span<const std::uint32_t> source, float threshold) {
    // The kernel is resolved on the first call and kept for the life of the process.
    static const Kernel kernel = Best();
    return kernel(clip.data(), clip.size(), source.data(), source.size(), threshold);
}

}  // namespace qen
