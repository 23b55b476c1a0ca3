/*
 * Runs the comparison's pair tests on a PairBatch. PairTest calls CheckIfDuplicate, which runs the
 * classic tests (CheckIfDuplicateClassic) and then the AI similarity on partners still unmatched.
 * When a mirrored side is given, PairTest runs the classic tests again into the "3" arrays and
 * keeps the mirrored result where it is the better one. ArenaSide and MirroredSide build the
 * PairKernelSide views the tests read; MirroredSide writes mirrored frames and block sums into a
 * buffer the caller owns. CheckPair runs all of this for a single pair with per-thread scratch,
 * and MatchesPair drops its outputs.
 */
#include "core/engine/comparison/ComparePairBatch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "core/catalogue/Settings.h"

namespace qen::detail {
namespace {

// The gray test with an ignore option: the masked measure
// (CompareSnapshots::GrayDifference), frame by frame; a video stops as soon
// as the running total exceeds its limit.
bool MaskedGray(const Settings& settings, const CompareRun& run, const CompareKind& kind,
                const PairKernelSide& a, std::uint32_t slot, float& difference) {
    const bool black = settings.IgnoreBlackPixels, white = settings.IgnoreWhitePixels;
    auto frameOf = [](const std::uint8_t* p) {
        return std::span<const std::uint8_t>(p, GrayFrameArena::kFrameBytes);
    };
    if (kind.IsImage) {
        const float d = CompareSnapshots::GrayDifference(
            frameOf(a.Frames[0]), frameOf(kind.Arena.Frame(slot, 0)), black, white);
        // Written as !(d <= limit) so that a difference that is not a number is a non-match.
        if (!(d <= run.Limits.GrayMeasure))
            return false;
        difference = d;
        return true;
    }
    const std::size_t frames = kind.Arena.FramesPerEntry();
    // The limit bounds the total over all frames, not the mean; the mean is stored only after the
    // total has passed.
    const float limit = run.Limits.VideoLimitFor(frames);
    float total = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        total += CompareSnapshots::GrayDifference(frameOf(a.Frames[f]),
                                                  frameOf(kind.Arena.Frame(slot, f)), black, white);
        if (total > limit)
            return false;
    }
    const float mean = total / static_cast<float>(frames);
    // This catches a total that became not a number, which the loop's > test lets through. It also
    // catches the case of no frames: the total is 0, the mean is 0/0, and the pair is refused.
    if (std::isnan(mean) || !(total <= limit))
        return false;
    difference = mean;
    return true;
}

void GrayTest(const Settings& settings, const CompareRun& run, const CompareKind& kind,
              const PairKernelSide& a, const std::uint32_t* slots, std::size_t count,
              float* difference, std::uint8_t* match) {
    // Without pixel masks the kernel tests the whole batch in one call; with masks each partner
    // goes through the scalar measure.
    if (!kind.Masked) {
        run.Kernel->Gray(kind.Params, a, slots, count, difference, match);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        match[i] = MaskedGray(settings, run, kind, a, slots[i], difference[i]);
}

// The classic tests of `a` (direct or mirrored) against each partner:
// results in Match/Difference/Flags (or the "3" arrays for the mirrored side).
void CheckIfDuplicateClassic(const Settings& settings, const CompareRun& run,
                             const CompareKind& kind, const PairKernelSide& a, PairBatch& batch,
                             std::size_t count, float* difference, std::uint8_t* match,
                             DuplicateFlags* flags) {
    // The tests write only match and difference, so flags left over from an earlier batch must be
    // cleared.
    std::fill_n(flags, count, DuplicateFlags::None);
    // Images take only the gray test, even when perceptual hashing is on; combined mode only adds
    // the GrayscaleMatched flag.
    if (kind.IsImage) {
        GrayTest(settings, run, kind, a, batch.Slots, count, difference, match);
        if (settings.CombineGrayscaleAndPHash)
            for (std::size_t i = 0; i < count; ++i)
                if (match[i])
                    flags[i] = DuplicateFlags::GrayscaleMatched;
        return;
    }
    // Outside combined mode one test decides, either the hash test or the gray test, and the flags
    // stay None.
    if (!settings.CombineGrayscaleAndPHash) {
        if (!settings.UsePHashing)
            GrayTest(settings, run, kind, a, batch.Slots, count, difference, match);
        else
            run.Kernel->PHash(kind.Params, a, batch.Slots, count, difference, match);
        return;
    }
    GrayTest(settings, run, kind, a, batch.Slots, count, difference, match);
    run.Kernel->PHash(kind.Params, a, batch.Slots, count, batch.Difference2, batch.Match2);
    for (std::size_t i = 0; i < count; ++i) {
        const bool gray = match[i], hash = batch.Match2[i];
        if (gray)
            flags[i] |= DuplicateFlags::GrayscaleMatched;
        if (hash)
            flags[i] |= DuplicateFlags::PHashMatched;
        // When both tests match, the smaller difference wins: gray 0.04 and hash 0.02 give 0.02. A
        // hash-only match takes the hash difference; a gray-only match keeps the gray one.
        if (gray && hash)
            difference[i] = std::min(difference[i], batch.Difference2[i]);
        else if (hash)
            difference[i] = batch.Difference2[i];
        match[i] = gray || hash;
    }
}

// The direct test of entry `index` (side a) against each partner in the
// batch: the classic tests, then the AI fallback. Match/Difference/Flags.
void CheckIfDuplicate(const Settings& settings, const CompareRun& run, const CompareKind& kind,
                      std::int32_t index, const PairKernelSide& a, PairBatch& batch,
                      std::size_t count) {
    CheckIfDuplicateClassic(settings, run, kind, a, batch, count, batch.Difference, batch.Match,
                            batch.Flags);
    // AI similarity is tried only for partners that the classic tests left unmatched. It compares
    // this entry's snapshot with the snapshot of the partner's entry, found through EntryOfSlot.
    if (!settings.UseAiMatching)
        return;
    const CompareSnapshot& snapshot1 = run.Snapshots[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < count; ++i) {
        if (batch.Match[i])
            continue;
        const CompareSnapshot& snapshot2 =
            run.Snapshots[static_cast<std::size_t>(kind.EntryOfSlot[batch.Slots[i]])];
        const float similarity = run.Builder.ComputeAiSimilarity(snapshot1, snapshot2);
        // A similarity (or a threshold) that is not a number never matches.
        if (!(similarity >= run.Limits.AiSimilarity))
            continue;
        batch.Match[i] = 1;
        // A similarity of 0.93 gives a difference of 0.07.
        batch.Difference[i] = 1.0f - similarity;
        batch.Flags[i] = DuplicateFlags::AiMatched;
    }
}

}  // namespace

PairKernelSide ArenaSide(const CompareKind& kind, std::uint32_t slot,
                         const std::vector<std::uint64_t>& hashes) {
    const std::size_t frames = kind.Arena.FramesPerEntry();
    // Hashes are slot-major with one per frame, so slot 3 with 4 frames starts at hash 12. Without
    // hashes the side's hash pointer is null.
    return {kind.Arena.FramePointers(slot), kind.Arena.BlockSums(slot), kind.Arena.FrameSums(slot),
            hashes.empty() ? nullptr : hashes.data() + static_cast<std::size_t>(slot) * frames};
}

std::size_t MirrorBufferBytes(std::size_t frames) {
    // Each frame needs its pixel bytes plus kBlocksPerFrame 16-bit block sums.
    return frames *
           (GrayFrameArena::kFrameBytes + GrayFrameArena::kBlocksPerFrame * sizeof(std::uint16_t));
}

PairKernelSide MirroredSide(const CompareKind& kind, std::uint32_t slot, std::uint8_t* buffer,
                            const std::uint8_t** pointers) {
    const std::size_t frames = kind.Arena.FramesPerEntry();
    // The block sums region starts after all frames' bytes. The frame sums at 512 are the arena's
    // own, taken as they are.
    auto* sums = reinterpret_cast<std::uint16_t*>(buffer + frames * GrayFrameArena::kFrameBytes);
    for (std::size_t f = 0; f < frames; ++f) {
        GrayFrameArena::MirrorFrame(kind.Arena.Frame(slot, f),
                                    buffer + f * GrayFrameArena::kFrameBytes);
        pointers[f] = buffer + f * GrayFrameArena::kFrameBytes;
        GrayFrameArena::MirrorBlockSums(
            kind.Arena.BlockSums(slot) + f * GrayFrameArena::kBlocksPerFrame,
            sums + f * GrayFrameArena::kBlocksPerFrame);
    }
    return {pointers, sums, kind.Arena.FrameSums(slot),
            kind.MirroredHashes.empty()
                ? nullptr
                : kind.MirroredHashes.data() + static_cast<std::size_t>(slot) * frames};
}

void PairTest(const Settings& settings, const CompareRun& run, const CompareKind& kind,
              std::int32_t index, const PairKernelSide& a, const PairKernelSide* mirrored,
              PairBatch& batch, std::size_t count) {
    CheckIfDuplicate(settings, run, kind, index, a, batch, count);
    if (!mirrored)
        return;
    CheckIfDuplicateClassic(settings, run, kind, *mirrored, batch, count, batch.Difference3,
                            batch.Match3, batch.Flags3);
    for (std::size_t i = 0; i < count; ++i) {
        // The mirrored result replaces the direct one only when it matches and the direct test
        // either failed or has a strictly greater difference. With direct 0.05 and mirrored 0.05
        // the direct result stays; with mirrored 0.03 it is taken and marked Flipped.
        if (!batch.Match3[i] || (batch.Match[i] && !(batch.Difference[i] > batch.Difference3[i])))
            continue;
        batch.Match[i] = 1;
        batch.Difference[i] = batch.Difference3[i];
        batch.Flags[i] = batch.Flags3[i] | DuplicateFlags::Flipped;
    }
}

bool CheckPair(const Settings& settings, const CompareRun& run, std::int32_t index1,
               std::int32_t index2, float& difference, DuplicateFlags& flags) {
    const CompareKind& kind = run.KindOf(index1);
    // The kind comes from index1, so an image paired with a video is no pair, and the outputs are
    // not written.
    if (run.IsImage[static_cast<std::size_t>(index2)] != kind.IsImage)
        return false;
    // The scratch space is per thread and reused, because the merger calls this once per join or
    // merge test.
    thread_local std::vector<std::uint16_t> mirrorBuffer;
    thread_local std::vector<const std::uint8_t*> mirrorPointers;
    thread_local std::unique_ptr<PairBatch> batch;
    if (!batch)
        batch = std::make_unique<PairBatch>();
    const std::uint32_t slot1 = run.SlotOf[static_cast<std::size_t>(index1)];
    const PairKernelSide side = ArenaSide(kind, slot1, kind.Hashes);
    PairKernelSide mirrored;
    if (run.Flipped) {
        // The buffer is sized in 16-bit words, half the byte count, so the block sums that
        // MirroredSide places after the frames stay aligned for uint16.
        mirrorBuffer.resize(MirrorBufferBytes(kind.Arena.FramesPerEntry()) / 2);
        mirrorPointers.resize(kind.Arena.FramesPerEntry());
        mirrored = MirroredSide(kind, slot1, reinterpret_cast<std::uint8_t*>(mirrorBuffer.data()),
                                mirrorPointers.data());
    }
    // The pair runs as a batch of one partner in slot 0.
    batch->Slots[0] = run.SlotOf[static_cast<std::size_t>(index2)];
    PairTest(settings, run, kind, index1, side, run.Flipped ? &mirrored : nullptr, *batch, 1);
    // A non-match reports difference 1 and no flags, whatever the batch's arrays hold.
    difference = batch->Match[0] ? batch->Difference[0] : 1.0f;
    flags = batch->Match[0] ? batch->Flags[0] : DuplicateFlags::None;
    return batch->Match[0] != 0;
}

bool MatchesPair(const Settings& settings, const CompareRun& run, std::int32_t index1,
                 std::int32_t index2) {
    float unusedDifference;
    DuplicateFlags unusedFlags;
    return CheckPair(settings, run, index1, index2, unusedDifference, unusedFlags);
}

}  // namespace qen::detail
