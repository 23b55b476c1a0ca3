#pragma once
// Arithmetic on quantized embeddings: 384 signed bytes per frame, each the
// unit vector's component times 127 rounded half to even (never -128).
//
// The comparison calls CosineSimilarity for every candidate pair and
// position and the dense pass HammingDistance for every frame pair, so both
// are written for vector and population-count instructions. All functions
// are pure and safe to call from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qen {

using QuantizedEmbedding = std::vector<std::int8_t>;
// 384 sign bits of an embedding, bit i of the whole in bit i mod 64 of word i / 64.
using EmbeddingSignature = std::array<std::uint64_t, 6>;

class EmbeddingMath {
public:
    static constexpr std::size_t kDimensions = 384;
    static constexpr std::size_t kSignatureWords = 6;

    // Each value times 127 (single precision), rounded to the nearest
    // integer with ties to even, clamped to -127..127; NaN gives 0, values
    // beyond the 32-bit range saturate before the clamp.
    static QuantizedEmbedding QuantizeUnitVector(std::span<const float> values);
    static std::int8_t QuantizeValue(float value);

    // The integer dot product over the shorter length, as float, divided by
    // 127 x 127 and clamped to -1..1. Empty input (an absent embedding)
    // gives 0. For two quantized unit vectors this approximates their cosine.
    static float CosineSimilarity(std::span<const std::int8_t> a, std::span<const std::int8_t> b);

    // Bit i set for every negative byte among the first 384; an absent or
    // empty embedding gives six zero words.
    static EmbeddingSignature SignSignature(std::span<const std::int8_t> embedding);

    // The number of differing bits over the words of a; words that b lacks
    // count as zero words.
    static std::int32_t HammingDistance(std::span<const std::uint64_t> a,
                                        std::span<const std::uint64_t> b);

    // The largest Hamming distance of two sign signatures that is still
    // plausible for a cosine of at least `threshold` (clamped to -1..1): the
    // mean of a binomial count over 384 bits with p = acos(t) / pi plus 4.6
    // standard deviations, rounded up. NaN gives 0.
    static std::int32_t SignatureHammingBound(float threshold);
};

}  // namespace qen
