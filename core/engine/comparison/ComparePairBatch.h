#pragma once
// The pair tests of the comparison on a batch of partners: one outer entry
// (its side in the arena, and its mirrored side for the flipped compare)
// against up to kPairBatch partner slots, with the classic tests (gray
// frames through the pair kernel or the masked measure, perceptual hashes,
// both in combined mode), the AI fallback and the mirrored test; and the
// same tests of one pair alone, as the group merge and the chained-group
// split ask them. Internal to the comparison's files.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/comparison/CompareRun.h"

namespace qen {

class Settings;

namespace detail {

constexpr std::size_t kPairBatch = 256;  // partner slots per batch

// One batch of partner slots with the results of each test: Match,
// Difference and Flags are the answer; the "2" arrays hold the hash test
// of combined mode, the "3" arrays the mirrored test.
struct PairBatch {
    std::uint32_t Slots[kPairBatch];
    float Difference[kPairBatch];
    std::uint8_t Match[kPairBatch];
    DuplicateFlags Flags[kPairBatch];
    float Difference2[kPairBatch];
    std::uint8_t Match2[kPairBatch];
    float Difference3[kPairBatch];
    std::uint8_t Match3[kPairBatch];
    DuplicateFlags Flags3[kPairBatch];
};

// The side of a slot as it sits in the kind's arena; `hashes` slot-major,
// or empty for none.
PairKernelSide ArenaSide(const CompareKind& kind, std::uint32_t slot,
                         const std::vector<std::uint64_t>& hashes);

// Bytes a mirrored side needs: its frames, then its block sums.
std::size_t MirrorBufferBytes(std::size_t frames);

// The mirrored frames of a slot and their block sums in `buffer`
// (MirrorBufferBytes), the frames' addresses in `pointers` (one per frame).
PairKernelSide MirroredSide(const CompareKind& kind, std::uint32_t slot, std::uint8_t* buffer,
                            const std::uint8_t** pointers);

// TryCheckDuplicate of entry `index` (side a, mirrored side or null)
// against the first `count` partners in the batch: Match/Difference/Flags.
// Embeddings belong to unmirrored frames: the mirrored test is the classic
// one only.
void PairTest(const Settings& settings, const CompareRun& run, const CompareKind& kind,
              std::int32_t index, const PairKernelSide& a, const PairKernelSide* mirrored,
              PairBatch& batch, std::size_t count);

// The pair test of entries index1 and index2 (compareIndex) alone: the
// direct and, with the run's flipped compare, the mirrored test (index1
// mirrored). Difference 1 and no flags when they do not match; entries of
// different kinds are no pair, and their difference and flags are left
// as they were.
bool CheckPair(const Settings& settings, const CompareRun& run, std::int32_t index1,
               std::int32_t index2, float& difference, DuplicateFlags& flags);

// CheckPair without its difference and flags.
bool MatchesPair(const Settings& settings, const CompareRun& run, std::int32_t index1,
                 std::int32_t index2);

}  // namespace detail
}  // namespace qen
