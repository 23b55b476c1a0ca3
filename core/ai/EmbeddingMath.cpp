#include "core/ai/EmbeddingMath.h"

#include <algorithm>

namespace qen {

float EmbeddingMath::CosineSimilarity(std::span<const std::int8_t> a, std::span<const std::int8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    // A 64-bit sum: equal to the 32-bit one for real embeddings, and no
    // overflow for an over-long array read from a damaged cache.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return std::clamp(static_cast<float>(sum) / 16129.0f, -1.0f, 1.0f);
}

}  // namespace qen
