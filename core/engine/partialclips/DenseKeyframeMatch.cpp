/*
 * Turns key-frame embeddings into sign-bit signatures stored word-major, each word padded to a
 * multiple of the lane width, so one probe can be tested against many source slots at once.
 * TryMatch uses the Hamming distance of signatures as a cheap filter and computes the exact cosine
 * only for pairs within the bound. Each accepted pair yields an offset, the source time minus the
 * clip time. The median offset becomes the result, and the similarity is the mean cosine of the
 * hits near it. The within-bound scan is bound once, on first use, to an AVX-512 or a portable
 * version depending on the processor.
 */
#include "core/engine/partialclips/DenseKeyframeMatch.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/common/RoundHalfToEven.h"
#include "core/common/TargetClones.h"

namespace qen {
namespace {

constexpr std::int32_t kWords = static_cast<std::int32_t>(EmbeddingMath::kSignatureWords);

// One accepted key-frame pair: where it puts the clip's start in the
// source, its cosine, and its place in the order the pairs were visited
// (clip slot, then source slot), which breaks ties of the offset so that
// the sorted order, and with it the mean, never depends on the sort.
struct Hit {
    double Offset;
    float Cosine;
    std::int32_t Order;
};

// The buffers are thread_local and grow only, so each thread reuses its own across calls and
// concurrent matches never share them.
struct Scratch {
    std::vector<Hit> Hits;
    std::vector<std::int32_t> Within;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Word w of slot s sits at words[w * stride + s]. Matching slot indexes are written to within in
// ascending order, so within needs room for count entries.
QEN_TARGET_CLONES("popcnt", "default")
std::int32_t WithinBoundPortable(const std::uint64_t* words, std::int32_t stride,
                                 std::int32_t count, const EmbeddingSignature& probe,
                                 std::int32_t bound, std::int32_t* within) {
    std::int32_t found = 0;
    for (std::int32_t s = 0; s < count; ++s) {
        std::int32_t bits = 0;
        for (std::int32_t w = 0; w < kWords; ++w)
            bits += std::popcount(words[static_cast<std::size_t>(w) * stride + s] ^ probe[w]);
        if (bits <= bound)
            within[found++] = s;
    }
    return found;
}

// Eight source slots per step: XOR with the probe word, count the bits of
// each 64-bit lane, add the six words, compare with the bound.
__attribute__((target("avx512f,avx512vpopcntdq"))) std::int32_t WithinBoundAvx512(
    const std::uint64_t* words, std::int32_t stride, std::int32_t count,
    const EmbeddingSignature& probe, std::int32_t bound, std::int32_t* within) {
    __m512i probes[kWords];
    // Each probe word is broadcast to all eight lanes, so one XOR compares it with eight source
    // slots.
    for (std::int32_t w = 0; w < kWords; ++w)
        probes[w] = _mm512_set1_epi64(static_cast<long long>(probe[w]));
    const __m512i limit = _mm512_set1_epi64(bound);
    std::int32_t found = 0;
    // The last step reads up to the padded stride, which DenseSignatures rounds up to a multiple
    // of kLaneWidth and fills with zeros.
    for (std::int32_t s = 0; s < count; s += DenseSignatures::kLaneWidth) {
        __m512i bits = _mm512_setzero_si512();
        for (std::int32_t w = 0; w < kWords; ++w) {
            const __m512i v = _mm512_loadu_si512(words + static_cast<std::size_t>(w) * stride + s);
            bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(v, probes[w])));
        }
        unsigned mask = _mm512_cmple_epi64_mask(bits, limit);
        const std::int32_t left = count - s;
        // Zero padding lanes could fall within the bound, so they are masked off. For example,
        // with count 10 the step at s = 8 has left = 2 and keeps mask bits 0 and 1.
        if (left < DenseSignatures::kLaneWidth)
            mask &= (1u << left) - 1u;
        // Lowest bit first, so indexes come out ascending, as in the portable version.
        while (mask != 0) {
            within[found++] = s + std::countr_zero(mask);
            mask &= mask - 1;
        }
    }
    return found;
}

using WithinBoundFunction = std::int32_t (*)(const std::uint64_t*, std::int32_t, std::int32_t,
                                             const EmbeddingSignature&, std::int32_t,
                                             std::int32_t*);

WithinBoundFunction ChooseWithinBound() {
    // The processor features must be initialised before __builtin_cpu_supports is queried.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
        return WithinBoundAvx512;
    return WithinBoundPortable;
}

}  // namespace

// ---- signatures ----

DenseSignatures::DenseSignatures(const DenseRecord& record) {
    // A record without frames leaves no slots, no signatures and empty lanes.
    if (!record.Frames)
        return;
    const auto& frames = *record.Frames;
    Slots = static_cast<std::int32_t>(frames.size());
    // Only non-empty frames get a signature. SlotIndexes is ascending and maps signature index k
    // to its frame slot.
    for (std::int32_t slot = 0; slot < Slots; ++slot)
        if (!frames[static_cast<std::size_t>(slot)].empty())
            SlotIndexes.push_back(slot);
    const std::int32_t count = Count();
    // For example, 10 signatures with lanes of eight give a stride of 16.
    LaneStride = (count + kLaneWidth - 1) / kLaneWidth * kLaneWidth;
    Lanes.assign(static_cast<std::size_t>(LaneStride) * kWords, 0);
    for (std::int32_t k = 0; k < count; ++k) {
        const EmbeddingSignature signature =
            EmbeddingMath::SignSignature(frames[static_cast<std::size_t>(SlotIndexes[k])]);
        for (std::int32_t w = 0; w < kWords; ++w)
            Lanes[static_cast<std::size_t>(w) * LaneStride + k] = signature[w];
    }
}

// Gathers signature k back from its column in each word row.
EmbeddingSignature DenseSignatures::Signature(std::int32_t k) const {
    EmbeddingSignature signature{};
    for (std::int32_t w = 0; w < kWords; ++w)
        signature[w] = Lanes[static_cast<std::size_t>(w) * LaneStride + k];
    return signature;
}

std::vector<std::uint64_t> DenseSignatures::ForSlot(std::int32_t slot) const {
    // Binary search works because SlotIndexes is ascending. A slot with an empty frame gives an
    // empty vector.
    const auto it = std::lower_bound(SlotIndexes.begin(), SlotIndexes.end(), slot);
    if (it == SlotIndexes.end() || *it != slot)
        return {};
    const EmbeddingSignature signature =
        Signature(static_cast<std::int32_t>(it - SlotIndexes.begin()));
    return {signature.begin(), signature.end()};
}

// ---- matching ----

double DenseKeyframeMatch::IntervalSeconds(double durationSeconds) {
    // For example, 120 s gives 5, 600 s gives 10 and 7200 s gives max(15, 18) = 18. The interval
    // stays between 5 and 15 seconds until durations pass 6000 s; beyond that it is duration /
    // 400.
    const double a = std::clamp(durationSeconds / 60.0, 5.0, 15.0);
    return std::max(a, durationSeconds / 400.0);
}

std::int32_t DenseKeyframeMatch::SignaturesWithinBoundScalar(
    const std::uint64_t* words, std::int32_t stride, std::int32_t count,
    const EmbeddingSignature& probe, std::int32_t bound, std::int32_t* within) {
    return WithinBoundPortable(words, stride, count, probe, bound, within);
}

std::int32_t DenseKeyframeMatch::SignaturesWithinBound(const std::uint64_t* words,
                                                       std::int32_t stride, std::int32_t count,
                                                       const EmbeddingSignature& probe,
                                                       std::int32_t bound, std::int32_t* within) {
    // The function-local static is initialised once, in a thread-safe way, so the processor is
    // probed only on the first call.
    static const WithinBoundFunction function = ChooseWithinBound();
    return function(words, stride, count, probe, bound, within);
}

std::int32_t DenseKeyframeMatch::OffsetSeconds(double m) {
    if (std::isnan(m))
        return 0;
    // Halves go to even, so 2.5 gives 2 and 3.5 gives 4. NaN and non-positive values give 0, and
    // values too large for int32 clamp to its maximum.
    const double rounded = RoundHalfToEven(m);
    if (rounded <= 0.0)
        return 0;
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

bool DenseKeyframeMatch::TryMatch(const DenseRecord& source, const DenseRecord& clip,
                                  const DenseSignatures& sourceSignatures,
                                  const DenseSignatures& clipSignatures, float hitThreshold,
                                  std::int32_t hammingBound, float& similarity,
                                  std::int32_t& offset) {
    // Both outputs are reset first, so every false return leaves them zero.
    similarity = 0.0f;
    offset = 0;
    if (!source.Frames || !clip.Frames || sourceSignatures.Count() == 0 ||
        clipSignatures.Count() == 0)
        return false;
    // A damaged cache could hold an interval that is no number; such
    // offsets cannot be ordered, so the pair cannot match.
    if (!std::isfinite(source.IntervalSeconds) || !std::isfinite(clip.IntervalSeconds))
        return false;

    const auto& sourceFrames = *source.Frames;
    const auto& clipFrames = *clip.Frames;
    const auto sourceSlots = sourceSignatures.SlotIndexesOfSignatures();
    const auto clipSlots = clipSignatures.SlotIndexesOfSignatures();
    Scratch& scratch = ThreadScratch();
    std::vector<Hit>& hits = scratch.Hits;
    hits.clear();
    // Every source signature may fall within the bound, so within needs room for all of them.
    if (scratch.Within.size() < sourceSlots.size())
        scratch.Within.resize(sourceSlots.size());
    std::int32_t* within = scratch.Within.data();

    for (std::int32_t c = 0; c < clipSignatures.Count(); ++c) {
        const std::int32_t i = clipSlots[c];
        const std::int32_t near = SignaturesWithinBound(
            sourceSignatures.Words(), sourceSignatures.Stride(), sourceSignatures.Count(),
            clipSignatures.Signature(c), hammingBound, within);
        if (near == 0)
            continue;
        const auto& clipEmbedding = clipFrames[static_cast<std::size_t>(i)];
        // Times come from slot positions, so empty frames, which have no signature, still take up
        // their interval.
        const float clipStart = static_cast<float>(i) * clip.IntervalSeconds;
        for (std::int32_t n = 0; n < near; ++n) {
            const std::int32_t j = sourceSlots[within[n]];
            const float cosine = EmbeddingMath::CosineSimilarity(
                clipEmbedding, sourceFrames[static_cast<std::size_t>(j)]);
            // Written as a negation, so a NaN cosine is rejected as well.
            if (!(cosine >= hitThreshold))
                continue;
            const float sourceTime = static_cast<float>(j) * source.IntervalSeconds;
            // For example, clip slot 2 and source slot 30, both at 5 s intervals, give an offset
            // of 150 - 10 = 140 s. Order is the hit's index before the push.
            hits.push_back({static_cast<double>(sourceTime) - static_cast<double>(clipStart),
                            cosine, static_cast<std::int32_t>(hits.size())});
        }
    }
    if (hits.size() < static_cast<std::size_t>(kMinHits))
        return false;

    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.Offset != b.Offset ? a.Offset < b.Offset : a.Order < b.Order;
    });
    // This is the upper median, so four hits pick index 2. Only hits within kOffsetWindowSeconds
    // of it count toward the similarity below.
    const double m = hits[hits.size() / 2].Offset;
    std::int32_t kept = 0;
    double sum = 0.0;
    for (const Hit& hit : hits) {
        if (std::abs(hit.Offset - m) <= kOffsetWindowSeconds) {
            ++kept;
            sum += hit.Cosine;
        }
    }
    if (kept < kMinHits)
        return false;
    // The similarity is the mean cosine of the kept hits alone. The offset is the median rounded
    // to whole seconds.
    similarity = static_cast<float>(sum / kept);
    offset = OffsetSeconds(m);
    return true;
}

}  // namespace qen
