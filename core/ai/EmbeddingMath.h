#pragma once
// Arithmetic on quantized embeddings: 384 signed bytes per frame, each the
// unit vector's component times 127 (never -128).

#include <cstdint>
#include <span>

namespace qen {

class EmbeddingMath {
public:
    // The integer dot product over the shorter length, as float, divided by
    // 127 x 127 and clamped to -1..1. Empty input (an absent embedding)
    // gives 0. For two quantized unit vectors this approximates their cosine.
    static float CosineSimilarity(std::span<const std::int8_t> a, std::span<const std::int8_t> b);
};

}  // namespace qen
