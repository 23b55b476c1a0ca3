// Key-frame matching of the AI partial-clip pass on hand-made records: the
// interval rule, the offset vote, the signature prefilter as part of the
// rule, the order-free mean and the vector kernel against its reference.

#include "core/engine/partialclips/DenseKeyframeMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/engine/partialclips/ScanEngineAiPartialClipsDetail.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

constexpr float kHit = 0.89f;

// A quantized unit vector: four components of 63 at positions chosen by
// `seed` and 253 components of +-1 (sum of squares 4 x 3969 + 253 = 16129).
QuantizedEmbedding Base(std::uint32_t seed) {
    std::mt19937 random(seed);
    QuantizedEmbedding e(EmbeddingMath::kDimensions, 0);
    std::vector<std::size_t> order(e.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t k = 0; k < 4; ++k)
        e[order[k]] = 63;
    for (std::size_t k = 4; k < 4 + 253; ++k)
        e[order[k]] = (random() & 1) ? 1 : -1;
    return e;
}

// The vector with `zeroed` of its +1 components set to 0: the cosine to
// the original drops to (16129 - zeroed) / 16129, the sign bits stay.
QuantizedEmbedding Weakened(QuantizedEmbedding e, int zeroed) {
    for (auto& v : e) {
        if (zeroed == 0)
            break;
        if (v == 1) {
            v = 0;
            --zeroed;
        }
    }
    return e;
}

// The vector with every small component's sign turned: still a cosine of
// (15876 - 253) / 16129 = 0.969 to the original, but 253 sign bits apart.
QuantizedEmbedding SignsTurned(QuantizedEmbedding e) {
    for (auto& v : e)
        if (v == 1 || v == -1)
            v = static_cast<std::int8_t>(-v);
    return e;
}

DenseRecord Record(std::vector<QuantizedEmbedding> slots, float interval) {
    DenseRecord r;
    r.FileSize = 1;
    r.IntervalSeconds = interval;
    r.Frames = std::make_shared<const std::vector<QuantizedEmbedding>>(std::move(slots));
    return r;
}

// A source of `count` distinct slots at 1 s.
std::vector<QuantizedEmbedding> Source(int count) {
    std::vector<QuantizedEmbedding> slots;
    for (int k = 0; k < count; ++k)
        slots.push_back(Base(1000u + static_cast<std::uint32_t>(k)));
    return slots;
}

struct Outcome {
    bool Matched;
    float Similarity;
    std::int32_t Offset;
};

Outcome Match(const DenseRecord& source, const DenseRecord& clip, float hit = kHit) {
    Outcome o{};
    o.Matched = detail::TryMatchDenseFrames(
        source, clip, detail::ComputeDenseSignatures(source), detail::ComputeDenseSignatures(clip),
        hit, EmbeddingMath::SignatureHammingBound(hit), o.Similarity, o.Offset);
    return o;
}

TEST(DenseKeyframeMatchTest, IntervalGrowsWithTheDuration) {
    const struct {
        double Seconds;
        double Interval;
    } cases[] = {{3, 5}, {120, 5}, {300, 5}, {600, 10}, {3600, 15}, {6000, 15}, {10800, 27}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(detail::GetAiPartialIntervalSeconds(c.Seconds), c.Interval) << c.Seconds;
}

TEST(DenseKeyframeMatchTest, OffsetIsTheMedianOfTheHitsThatAgree) {
    const auto source = Source(610);
    // Clip slot i shows source slot j: offsets j - i (both at 1 s).
    const struct {
        const char* Name;
        std::vector<int> SourceSlots;  // one per clip slot; -1: an empty slot
        bool Matched;
        std::int32_t Offset;
    } cases[] = {
        {"four agree, one far off", {120, 122, 121, 123, 604}, true, 120},
        {"empty slots take no part; the upper middle of an even count",
         {120, -1, 123, -1, 124, 126},
         true,
         121},
        {"three hits only", {120, 121, 122}, false, 0},
        {"four hits, but only three within 30 s", {100, 131, 162, 193}, false, 0},
        // Slot i shows source slot i - 3: the clip would start before the source.
        {"a negative start counts as 0", {-1, -1, -1, 0, 1, 2, 3, 4}, true, 0},
    };
    for (const auto& c : cases) {
        std::vector<QuantizedEmbedding> slots;
        for (int j : c.SourceSlots)
            slots.push_back(j < 0 ? QuantizedEmbedding{} : source[static_cast<std::size_t>(j)]);
        const Outcome o = Match(Record(source, 1.0f), Record(slots, 1.0f));
        EXPECT_EQ(o.Matched, c.Matched) << c.Name;
        EXPECT_EQ(o.Offset, c.Offset) << c.Name;
        if (c.Matched)
            EXPECT_NEAR(o.Similarity, 1.0f, 1e-6f) << c.Name;
        else
            EXPECT_EQ(o.Similarity, 0.0f) << c.Name;
    }
}

TEST(DenseKeyframeMatchTest, OffsetsUseBothIntervals) {
    // Source every 10 s, clip every 5 s starting at 40 s: clip slot i (at
    // 5i) shows the source slot at 40 + 5i, which exists for even i.
    const auto source = Source(20);
    std::vector<QuantizedEmbedding> clip;
    for (int i = 0; i < 10; ++i)
        clip.push_back(i % 2 == 0 ? source[static_cast<std::size_t>(4 + i / 2)] : Base(77u + i));
    const Outcome o = Match(Record(source, 10.0f), Record(clip, 5.0f));
    EXPECT_TRUE(o.Matched);
    EXPECT_EQ(o.Offset, 40);
}

TEST(DenseKeyframeMatchTest, SignaturePrefilterIsPartOfTheRule) {
    // Same cosines either way (0.969 above the hit threshold); only the sign
    // bits differ. A pair beyond the Hamming bound is no hit, however close
    // its cosine.
    const auto source = Source(8);
    std::vector<QuantizedEmbedding> near, turned;
    for (int j = 2; j < 7; ++j) {
        turned.push_back(SignsTurned(source[static_cast<std::size_t>(j)]));
        near.push_back(Weakened(source[static_cast<std::size_t>(j)], 60));  // cosine 0.996
    }
    ASSERT_GE(EmbeddingMath::CosineSimilarity(source[2], turned[0]), 0.96f);
    ASSERT_GT(EmbeddingMath::HammingDistance(EmbeddingMath::SignSignature(source[2]),
                                             EmbeddingMath::SignSignature(turned[0])),
              EmbeddingMath::SignatureHammingBound(kHit));
    EXPECT_FALSE(Match(Record(source, 1.0f), Record(turned, 1.0f)).Matched);
    const Outcome o = Match(Record(source, 1.0f), Record(near, 1.0f));
    EXPECT_TRUE(o.Matched);
    EXPECT_EQ(o.Offset, 2);
    // Within the bound (the signatures are equal), the cosine still decides.
    EXPECT_FALSE(Match(Record(source, 1.0f), Record(near, 1.0f), 0.999f).Matched);
}

TEST(DenseKeyframeMatchTest, MeanDoesNotDependOnTheOrderOfTiedHits) {
    // Six hits on one offset with cosines (16129 - k) / 16129: whichever
    // clip slot carries which cosine, the mean is the same to the last bit.
    const auto source = Source(12);
    std::vector<int> weakening = {1, 37, 90, 5, 61, 13};
    std::sort(weakening.begin(), weakening.end());
    std::optional<float> first;
    int permutations = 0;
    do {
        std::vector<QuantizedEmbedding> clip;
        for (std::size_t i = 0; i < weakening.size(); ++i)
            clip.push_back(Weakened(source[3 + i], weakening[i]));
        const Outcome o = Match(Record(source, 1.0f), Record(clip, 1.0f));
        ASSERT_TRUE(o.Matched);
        ASSERT_EQ(o.Offset, 3);
        if (!first)
            first = o.Similarity;
        EXPECT_EQ(o.Similarity, *first);
        ++permutations;
    } while (std::next_permutation(weakening.begin(), weakening.end()) && permutations < 200);
    double expected = 0.0;
    for (int k : weakening)
        expected += (16129.0f - static_cast<float>(k)) / 16129.0f;
    EXPECT_EQ(*first, static_cast<float>(expected / 6.0));
}

TEST(DenseKeyframeMatchTest, SignaturesKeepTheirSlots) {
    const auto source = Source(3);
    const DenseSignatures s(Record({source[0], {}, source[2]}, 5.0f));
    EXPECT_EQ(s.SlotCount(), 3);
    EXPECT_EQ(s.Count(), 2);
    EXPECT_TRUE(s.ForSlot(1).empty());
    EXPECT_TRUE(s.ForSlot(3).empty());
    const EmbeddingSignature expected = EmbeddingMath::SignSignature(source[2]);
    EXPECT_EQ(s.ForSlot(2), std::vector<std::uint64_t>(expected.begin(), expected.end()));
    EXPECT_EQ(DenseSignatures(DenseRecord{}).Count(), 0);
}

TEST(DenseKeyframeMatchTest, VectorPrefilterFindsExactlyWhatTheReferenceFinds) {
    std::mt19937_64 random(5);
    for (int count : {0, 1, 7, 8, 9, 16, 100, 403}) {
        std::vector<QuantizedEmbedding> slots;
        for (int k = 0; k < count; ++k) {
            QuantizedEmbedding e(EmbeddingMath::kDimensions);
            for (auto& v : e)
                v = static_cast<std::int8_t>(static_cast<int>(random() % 255) - 127);
            slots.push_back(std::move(e));
        }
        const DenseSignatures s(Record(slots, 5.0f));
        const EmbeddingSignature probe = count > 0 ? s.Signature(count / 2) : EmbeddingSignature{};
        for (int bound : {0, 150, 180, 192, 200, 384}) {
            std::vector<std::int32_t> fast(static_cast<std::size_t>(count) + 1),
                reference(static_cast<std::size_t>(count) + 1);
            const auto n = DenseKeyframeMatch::SignaturesWithinBound(s.Words(), s.Stride(), count,
                                                                     probe, bound, fast.data());
            const auto m = DenseKeyframeMatch::SignaturesWithinBoundScalar(
                s.Words(), s.Stride(), count, probe, bound, reference.data());
            ASSERT_EQ(n, m) << count << " " << bound;
            fast.resize(static_cast<std::size_t>(n));
            reference.resize(static_cast<std::size_t>(m));
            EXPECT_EQ(fast, reference) << count << " " << bound;
            for (std::int32_t k : reference)
                EXPECT_LE(EmbeddingMath::HammingDistance(s.Signature(k), probe), bound);
        }
    }
}

TEST(DenseKeyframeMatchTest, OffsetRoundsHalvesToEvenAndStaysInRange) {
    const struct {
        double M;
        std::int32_t Seconds;
    } cases[] = {{120.5, 120}, {121.5, 122}, {120.49, 120},
                 {-0.4, 0},    {-30.0, 0},   {3e9, std::numeric_limits<std::int32_t>::max()}};
    for (const auto& c : cases)
        EXPECT_EQ(DenseKeyframeMatch::OffsetSeconds(c.M), c.Seconds) << c.M;
}

}  // namespace
}  // namespace qen
