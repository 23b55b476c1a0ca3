#include "core/ai/EmbeddingMath.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/common/RoundHalfToEven.h"
#include "core/common/TargetClones.h"

namespace qen {
namespace {

// The conversion to a 32-bit integer, defined for every input: NaN gives 0,
// values outside the range give its nearest end.
std::int32_t SaturatingToInt32(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483649.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// 16 signed bytes of a and b: the dot product added to four 32-bit lanes.
inline __m128i DotStep(__m128i acc, const std::int8_t* a, const std::int8_t* b) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    // Sign-extend each byte to 16 bits: put it in the high half, shift down.
    const __m128i aLow = _mm_srai_epi16(_mm_unpacklo_epi8(va, va), 8);
    const __m128i aHigh = _mm_srai_epi16(_mm_unpackhi_epi8(va, va), 8);
    const __m128i bLow = _mm_srai_epi16(_mm_unpacklo_epi8(vb, vb), 8);
    const __m128i bHigh = _mm_srai_epi16(_mm_unpackhi_epi8(vb, vb), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(aLow, bLow));
    return _mm_add_epi32(acc, _mm_madd_epi16(aHigh, bHigh));
}

std::int64_t HorizontalSum(__m128i v) {
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

QEN_TARGET_CLONES("popcnt", "default")
std::int32_t PopCountXor(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
    std::int32_t bits = 0;
    for (std::size_t i = 0; i < n; ++i)
        bits += std::popcount(a[i] ^ b[i]);
    return bits;
}

}  // namespace

std::int8_t EmbeddingMath::QuantizeValue(float value) {
    const float q = 127.0f * value;
    const std::int32_t rounded = SaturatingToInt32(RoundHalfToEven(q));
    return static_cast<std::int8_t>(std::clamp<std::int32_t>(rounded, -127, 127));
}

QuantizedEmbedding EmbeddingMath::QuantizeUnitVector(std::span<const float> values) {
    QuantizedEmbedding out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = QuantizeValue(values[i]);
    return out;
}

float EmbeddingMath::CosineSimilarity(std::span<const std::int8_t> a,
                                      std::span<const std::int8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    // The 32-bit lanes are widened into a 64-bit total every 16 KiB, long
    // before they could overflow, so an over-long array read from a damaged
    // cache gives the true sum too; for 384 bytes it is the 32-bit sum.
    constexpr std::size_t kFlushBytes = 16384;
    std::int64_t sum = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        const std::size_t end = std::min(n - (n - i) % 16, i + kFlushBytes);
        __m128i acc = _mm_setzero_si128();
        for (; i < end; i += 16)
            acc = DotStep(acc, a.data() + i, b.data() + i);
        sum += HorizontalSum(acc);
    }
    for (; i < n; ++i)
        sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return std::clamp(static_cast<float>(sum) / 16129.0f, -1.0f, 1.0f);
}

EmbeddingSignature EmbeddingMath::SignSignature(std::span<const std::int8_t> embedding) {
    EmbeddingSignature words{};
    const std::size_t n = std::min(embedding.size(), kDimensions);
    for (std::size_t i = 0; i < n; ++i) {
        if (embedding[i] < 0)
            words[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    return words;
}

std::int32_t EmbeddingMath::HammingDistance(std::span<const std::uint64_t> a,
                                            std::span<const std::uint64_t> b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::int32_t bits = PopCountXor(a.data(), b.data(), common);
    for (std::size_t i = common; i < a.size(); ++i)
        bits += std::popcount(a[i]);
    return bits;
}

std::int32_t EmbeddingMath::SignatureHammingBound(float threshold) {
    const float t = std::clamp(threshold, -1.0f, 1.0f);
    const double p = std::acos(static_cast<double>(t)) / std::numbers::pi;
    const double mean = static_cast<double>(kDimensions) * p;
    const double bound = std::ceil(mean + 4.6 * std::sqrt(mean * (1.0 - p)));
    return SaturatingToInt32(bound);
}

}  // namespace qen
