/*
 * Checks the arithmetic on quantized embeddings. Floats are scaled by 127 to signed bytes with
 * half-to-even rounding and clamping. The cosine is the integer dot product over 127², clamped to
 * [-1, 1]. Sign signatures are 384 bits in six 64-bit words, tested with their Hamming distances
 * and per-threshold bounds. DenseFrameFilter must turn away dark and repeated frames. Expected
 * values are worked by hand or, for the cosine, by a plain summing loop over random vectors.
 */
#include "core/ai/EmbeddingMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/ai/DenseFrameFilter.h"
#include "core/media/frames/FramePool.h"

namespace qen {
namespace {

// A value whose product with 127 is exactly `target` in single precision.
float ValueTimes127Is(float target) {
    // Starts at target / 127 and steps one ulp at a time toward the wanted product, for at most
    // eight steps; stepping toward 1.0 raises v, toward -1.0 lowers it.
    float v = target / 127.0f;
    for (int i = 0; i < 8 && 127.0f * v != target; ++i)
        v = std::nextafter(v, 127.0f * v < target ? 1.0f : -1.0f);
    return v;
}

TEST(EmbeddingMathTest, QuantizesHalfToEvenAndClampsEveryValue) {
    const float inf = std::numeric_limits<float>::infinity();
    // Values are scaled by 127: 0.5 gives 63.5, which rounds to 64, the even neighbour; NaN gives
    // 0, and values past ±1, infinities included, clamp to ±127.
    const struct {
        const char* Name;
        float Value;
        int Expected;
    } kCases[] = {
        {"one", 1.0f, 127},
        {"minus one", -1.0f, -127},
        {"above one clamps", 1.01f, 127},
        {"63.5 rounds to even 64", 0.5f, 64},
        {"-63.5 rounds to even -64", -0.5f, -64},
        {"0.5 rounds to even 0", ValueTimes127Is(0.5f), 0},
        {"1.5 rounds to even 2", ValueTimes127Is(1.5f), 2},
        {"2.5 rounds to even 2", ValueTimes127Is(2.5f), 2},
        {"-2.5 rounds to even -2", ValueTimes127Is(-2.5f), -2},
        {"just above 2.5", std::nextafter(ValueTimes127Is(2.5f), 1.0f), 3},
        {"zero", 0.0f, 0},
        {"NaN gives 0", std::numeric_limits<float>::quiet_NaN(), 0},
        {"infinity", inf, 127},
        {"minus infinity", -inf, -127},
        {"beyond the 32-bit range", 1e30f, 127},
        {"below the 32-bit range", -1e30f, -127},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(EmbeddingMath::QuantizeValue(c.Value), c.Expected) << c.Name;

    const float values[] = {1.0f, -0.5f, 0.25f};
    // 1 gives 127, -0.5 gives -63.5 and so -64, 0.25 gives 31.75 and so 32.
    EXPECT_EQ(EmbeddingMath::QuantizeUnitVector(values), (QuantizedEmbedding{127, -64, 32}));
    EXPECT_TRUE(EmbeddingMath::QuantizeUnitVector({}).empty());
}

TEST(EmbeddingMathTest, CosineOfShorterAndAbsentVectors) {
    const QuantizedEmbedding extremes = [] {
        QuantizedEmbedding e(384);
        for (std::size_t i = 0; i < e.size(); ++i)
            e[i] = i % 3 == 0 ? -127 : 127;
        return e;
    }();
    // The dot product is 384 x 16129, which is 384 after dividing by 127², so the clamp brings it
    // to 1; no length normalisation is applied.
    EXPECT_EQ(EmbeddingMath::CosineSimilarity(extremes, extremes), 1.0f);
    QuantizedEmbedding negated(extremes);
    for (auto& b : negated)
        b = static_cast<std::int8_t>(-b);
    EXPECT_EQ(EmbeddingMath::CosineSimilarity(extremes, negated), -1.0f);

    // The shorter length decides; 2 x 100 x 100 / 16129 is clamped to 1.
    const QuantizedEmbedding a = {100, 100, -127, -127};
    EXPECT_EQ(EmbeddingMath::CosineSimilarity(a, QuantizedEmbedding{100, 100}), 1.0f);
    const QuantizedEmbedding c = {60, -20, 7};
    EXPECT_FLOAT_EQ(EmbeddingMath::CosineSimilarity(c, QuantizedEmbedding{30, 10}),
                    (60.0f * 30 - 20 * 10) / 16129.0f);
    EXPECT_EQ(EmbeddingMath::CosineSimilarity(c, {}), 0.0f);
    EXPECT_EQ(EmbeddingMath::CosineSimilarity({}, {}), 0.0f);

    // An over-long array (a damaged cache) neither overflows nor wraps.
    const QuantizedEmbedding huge(600'000, -128);
    // 600,000 x 128² is about 9.8 billion, beyond the 32-bit range, yet the result still clamps to
    // 1.
    EXPECT_EQ(EmbeddingMath::CosineSimilarity(huge, huge), 1.0f);
}

TEST(EmbeddingMathTest, CosineMatchesThePlainSumForEveryLength) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(-127, 127);
    for (std::size_t length = 0; length <= 70; ++length) {
        // b is longer by length % 5 elements, so the shorter a decides; both argument orders must
        // give the same value.
        QuantizedEmbedding a(length), b(length + length % 5);
        for (auto& x : a)
            x = static_cast<std::int8_t>(byte(random));
        for (auto& x : b)
            x = static_cast<std::int8_t>(byte(random));
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < length; ++i)
            sum += a[i] * b[i];
        const float expected = std::clamp(static_cast<float>(sum) / 16129.0f, -1.0f, 1.0f);
        EXPECT_EQ(EmbeddingMath::CosineSimilarity(a, b), expected) << length;
        EXPECT_EQ(EmbeddingMath::CosineSimilarity(b, a), expected) << length;
    }
}

TEST(EmbeddingMathTest, SignSignatures) {
    QuantizedEmbedding e(384, 0);
    // Negative bytes set bits: byte 70 is bit 6 of word 1, since 70 = 64 + 6; zero bytes set none.
    e[70] = -1;
    EmbeddingSignature expected{};
    expected[1] = std::uint64_t{1} << 6;
    EXPECT_EQ(EmbeddingMath::SignSignature(e), expected);

    QuantizedEmbedding longer(400, -5);  // bytes after the 384th are ignored
    const EmbeddingSignature all = EmbeddingMath::SignSignature(longer);
    for (std::uint64_t word : all)
        EXPECT_EQ(word, ~std::uint64_t{0});
    EXPECT_EQ(EmbeddingMath::SignSignature({}), EmbeddingSignature{});
    // Only the -1 at index 2 is negative, giving 4 in word 0.
    EXPECT_EQ(EmbeddingMath::SignSignature(QuantizedEmbedding{0, 1, -1}),
              (EmbeddingSignature{4, 0, 0, 0, 0, 0}));
}

TEST(EmbeddingMathTest, HammingDistances) {
    const EmbeddingSignature zero{};
    const EmbeddingSignature ones = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    // Four bits set in all: 1 + 2 + 0 + 0 + 0 + 1.
    const EmbeddingSignature some = {1, 3, 0, 0, 0, 1ull << 63};
    EXPECT_EQ(EmbeddingMath::HammingDistance(zero, zero), 0);
    EXPECT_EQ(EmbeddingMath::HammingDistance(zero, ones), 384);
    EXPECT_EQ(EmbeddingMath::HammingDistance(some, zero), 4);
    EXPECT_EQ(EmbeddingMath::HammingDistance(ones, some), 380);
    // With an empty first argument the distance is 0, though some has four bits set.
    EXPECT_EQ(EmbeddingMath::HammingDistance({}, some), 0);
    // Words the second signature lacks count as zero words, never read.
    EXPECT_EQ(EmbeddingMath::HammingDistance(some, std::span(some).first(2)), 1);
}

TEST(EmbeddingMathTest, HammingBoundsOfThresholds) {
    const struct {
        float Threshold;
        int Expected;
    } kCases[] = {{1.0f, 0},
                  {0.95f, 66},
                  {0.9f, 87},
                  {0.85f, 103},
                  {0.8f, 116},
                  {0.5f, 171},
                  {0.0f, 238},
                  {-1.0f, 384},
                  {1.5f, 0},
                  {-3.0f, 384},
                  {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : kCases)
        EXPECT_EQ(EmbeddingMath::SignatureHammingBound(c.Threshold), c.Expected) << c.Threshold;
}

TEST(DenseFrameFilterTest, RejectsDarkFramesAndRepeats) {
    // Buffers one frame long, each filled with a single brightness: 200, 10 and 120.
    AiFrameBuffer bright(FramePool::kFrameBytes, 200);
    AiFrameBuffer dark(FramePool::kFrameBytes, 10);
    AiFrameBuffer other(FramePool::kFrameBytes, 120);
    DenseFrameFilter filter;
    EXPECT_TRUE(filter.IsUsable(bright));
    EXPECT_FALSE(filter.IsUsable(bright));  // a repeat
    EXPECT_FALSE(filter.IsUsable(dark));
    EXPECT_TRUE(filter.IsUsable(bright));  // the reference is now the dark frame
    EXPECT_TRUE(filter.IsUsable(other));
    // A frame of another length is never a repeat of the previous one.
    AiFrameBuffer shorter(other.begin(), other.end() - 3);
    EXPECT_TRUE(filter.IsUsable(shorter));

    DenseFrameFilter first;
    // A fresh filter also refuses a dark frame, with no earlier frame to compare against.
    EXPECT_FALSE(first.IsUsable(dark));
    EXPECT_FALSE(first.IsUsable(dark));
}

}  // namespace
}  // namespace qen
