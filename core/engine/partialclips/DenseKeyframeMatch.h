#pragma once
// Matching of one video's dense key frames against another's: the pieces of
// the AI partial-clip pass that work on cached key-frame records alone.
//
// A key frame pair counts as a hit when the sign signatures of the two
// embeddings differ in at most `hammingBound` bits and their cosine is at
// least the hit threshold; the signature test is an exact part of the
// rule, not an estimate, so a faster signature test must give the same set
// of pairs. A clip matches when at least four hits agree (within 30 s) on
// where it starts in the source.
//
// Everything here is pure and safe from any thread; the matching loop
// keeps its scratch space per thread, so it allocates nothing per pair in
// the steady state.

#include <cstdint>
#include <span>
#include <vector>

#include "core/ai/DenseEmbeddingStore.h"
#include "core/ai/EmbeddingMath.h"

namespace qen {

// The sign signatures of one video's key-frame slots. Only usable slots
// have one; they are kept word by word across the slots (all first words,
// then all second words, ...), each word row padded to a multiple of eight,
// so that the matching loop tests eight source slots at a time.
class DenseSignatures {
public:
    static constexpr std::int32_t kLaneWidth = 8;

    DenseSignatures() = default;
    // The signatures of the record's usable slots (EmbeddingMath::SignSignature).
    explicit DenseSignatures(const DenseRecord& record);

    std::int32_t SlotCount() const { return Slots; }
    // The number of usable slots, and the slot index of each, ascending.
    std::int32_t Count() const { return static_cast<std::int32_t>(SlotIndexes.size()); }
    std::span<const std::int32_t> SlotIndexesOfSignatures() const { return SlotIndexes; }
    // The signature of usable slot number k (0 .. Count - 1).
    EmbeddingSignature Signature(std::int32_t k) const;
    // The signature of a key-frame slot: no words for an empty slot (or a
    // slot outside the record).
    std::vector<std::uint64_t> ForSlot(std::int32_t slot) const;

    // Word w of every usable slot, Stride() values apart per word.
    const std::uint64_t* Words() const { return Lanes.data(); }
    std::int32_t Stride() const { return LaneStride; }

private:
    std::int32_t Slots = 0;
    std::int32_t LaneStride = 0;
    std::vector<std::int32_t> SlotIndexes;
    std::vector<std::uint64_t> Lanes;  // kSignatureWords rows of LaneStride words
};

class DenseKeyframeMatch {
public:
    static constexpr std::int32_t kMinHits = 4;
    static constexpr double kOffsetWindowSeconds = 30.0;

    // The key-frame interval of a video of d seconds: d / 60 held to 5 .. 15,
    // or d / 400 when that is larger (so never more than about 400 frames).
    static double IntervalSeconds(double durationSeconds);

    // Whether the clip lies in the source, with the mean cosine of the
    // agreeing hits and the clip's start in the source (whole seconds, at
    // least 0). The signatures must be those of the two records.
    static bool TryMatch(const DenseRecord& source, const DenseRecord& clip,
                         const DenseSignatures& sourceSignatures,
                         const DenseSignatures& clipSignatures, float hitThreshold,
                         std::int32_t hammingBound, float& similarity, std::int32_t& offset);

    // For each of the `count` signatures in `words` (layout of
    // DenseSignatures), whether its Hamming distance to `probe` is at most
    // `bound`: the positions of those that are, ascending, written to
    // `within` (room for `count`); returns how many. Exact on every
    // processor; vector instructions where there are any.
    static std::int32_t SignaturesWithinBound(const std::uint64_t* words, std::int32_t stride,
                                              std::int32_t count, const EmbeddingSignature& probe,
                                              std::int32_t bound, std::int32_t* within);
    // The same without vector instructions, the reference for the above.
    static std::int32_t SignaturesWithinBoundScalar(const std::uint64_t* words, std::int32_t stride,
                                                    std::int32_t count,
                                                    const EmbeddingSignature& probe,
                                                    std::int32_t bound, std::int32_t* within);

    // m rounded to the nearest whole second, halves to even, below 0 raised
    // to 0, held to the int32 range.
    static std::int32_t OffsetSeconds(double m);
};

}  // namespace qen
