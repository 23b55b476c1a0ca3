// The comparison's pair loops: every pair that the duration and folder gates
// let through, tested once from the entry with the lower compareIndex.
//
// Speed without changing a single result:
//  - the duration gate is a sorted sweep: videos sit in their arena in
//    duration order, so an entry's possible partners form one run of slots
//    (the gate itself is still applied to each pair);
//  - images sit in order of their frame sum, and without pixel masks or AI
//    matching only partners whose sum lies within what a match allows are
//    visited (|sum a - sum b| never exceeds the sum of differences);
//  - with the unmasked gray test alone, each run of partners is first
//    screened on coarse cells (frame or block means, PairKernelFilter):
//    one vector instruction bounds several pairs from below;
//  - in pure perceptual-hash mode the partners come from a multi-index of
//    hash pieces (HashPieceIndex) instead of the whole window;
//  - in combined mode a pair matches when either test does, so its partners
//    are those the cell screen leaves to the gray test together with those
//    the hash index finds for the hash test; both tests then run on each;
//  - a few outer entries at a time are tested against runs of partner slots
//    that fit the second-level cache (a tiled loop), through the pair kernel;
//  - matches are gathered per block of outer entries and merged on the
//    calling thread in pair order.

#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>
#include <ranges>
#include <span>

#include "core/catalogue/Settings.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/CompareRun.h"
#include "core/engine/HardLinkUtils.h"
#include "core/engine/ScanEngine.h"

namespace qen {
namespace {

using detail::CompareKind;
using detail::CompareMatch;
using detail::CompareRun;

constexpr std::size_t kSubBlock = 8;   // outer entries tested together against one run of partners
constexpr std::size_t kChunk = 256;    // partner slots per run
constexpr std::size_t kBlock = 2'048;  // outer entries whose matches are merged together
constexpr std::size_t kFrameBytes = GrayFrameArena::kFrameBytes;

// One batch of partner slots with the results of each test.
struct Batch {
    std::uint32_t Candidates[kChunk];
    std::uint32_t Slots[kChunk];
    float Difference[kChunk];
    std::uint8_t Match[kChunk];
    DuplicateFlags Flags[kChunk];
    float Difference2[kChunk];
    std::uint8_t Match2[kChunk];
    float Difference3[kChunk];
    std::uint8_t Match3[kChunk];
    DuplicateFlags Flags3[kChunk];
};

PairKernelSide ArenaSide(const CompareKind& kind, std::uint32_t slot,
                         const std::vector<std::uint64_t>& hashes) {
    const std::size_t frames = kind.Arena.FramesPerEntry();
    return {kind.Arena.FramePointers(slot), kind.Arena.BlockSums(slot), kind.Arena.FrameSums(slot),
            hashes.empty() ? nullptr : hashes.data() + static_cast<std::size_t>(slot) * frames};
}

// Bytes a mirrored side needs: its frames, then its block sums.
std::size_t MirrorBufferBytes(std::size_t frames) {
    return frames * (kFrameBytes + GrayFrameArena::kBlocksPerFrame * sizeof(std::uint16_t));
}

// The mirrored frames of a slot and their block sums in `buffer`
// (MirrorBufferBytes), the frames' addresses in `pointers` (one per frame).
PairKernelSide MirroredSide(const CompareKind& kind, std::uint32_t slot, std::uint8_t* buffer,
                            const std::uint8_t** pointers) {
    const std::size_t frames = kind.Arena.FramesPerEntry();
    auto* sums = reinterpret_cast<std::uint16_t*>(buffer + frames * kFrameBytes);
    for (std::size_t f = 0; f < frames; ++f) {
        GrayFrameArena::MirrorFrame(kind.Arena.Frame(slot, f), buffer + f * kFrameBytes);
        pointers[f] = buffer + f * kFrameBytes;
        GrayFrameArena::MirrorBlockSums(
            kind.Arena.BlockSums(slot) + f * GrayFrameArena::kBlocksPerFrame,
            sums + f * GrayFrameArena::kBlocksPerFrame);
    }
    return {pointers, sums, kind.Arena.FrameSums(slot),
            kind.MirroredHashes.empty()
                ? nullptr
                : kind.MirroredHashes.data() + static_cast<std::size_t>(slot) * frames};
}

// The gray test with an ignore option: the masked measure
// (SimilarityTests::GrayDifference), frame by frame; a video stops as soon
// as the running total exceeds its limit.
bool MaskedGray(const Settings& settings, const CompareRun& run, const CompareKind& kind,
                const PairKernelSide& a, std::uint32_t slot, float& difference) {
    const bool black = settings.IgnoreBlackPixels, white = settings.IgnoreWhitePixels;
    auto frameOf = [](const std::uint8_t* p) {
        return std::span<const std::uint8_t>(p, kFrameBytes);
    };
    if (kind.IsImage) {
        const float d = SimilarityTests::GrayDifference(
            frameOf(a.Frames[0]), frameOf(kind.Arena.Frame(slot, 0)), black, white);
        if (!(d <= run.Limits.GrayMeasure))
            return false;
        difference = d;
        return true;
    }
    const std::size_t frames = kind.Arena.FramesPerEntry();
    const float limit = run.Limits.VideoLimitFor(frames);
    float total = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        total += SimilarityTests::GrayDifference(frameOf(a.Frames[f]),
                                                 frameOf(kind.Arena.Frame(slot, f)), black, white);
        if (total > limit)
            return false;
    }
    const float mean = total / static_cast<float>(frames);
    if (std::isnan(mean) || !(total <= limit))
        return false;
    difference = mean;
    return true;
}

void GrayTest(const Settings& settings, const CompareRun& run, const CompareKind& kind,
              const PairKernelSide& a, const std::uint32_t* slots, std::size_t count,
              float* difference, std::uint8_t* match) {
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
                             const CompareKind& kind, const PairKernelSide& a, Batch& batch,
                             std::size_t count, float* difference, std::uint8_t* match,
                             DuplicateFlags* flags) {
    std::fill_n(flags, count, DuplicateFlags::None);
    if (kind.IsImage) {
        GrayTest(settings, run, kind, a, batch.Slots, count, difference, match);
        if (settings.CombineGrayscaleAndPHash)
            for (std::size_t i = 0; i < count; ++i)
                if (match[i])
                    flags[i] = DuplicateFlags::GrayscaleMatched;
        return;
    }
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
                      std::int32_t index, const PairKernelSide& a, Batch& batch,
                      std::size_t count) {
    CheckIfDuplicateClassic(settings, run, kind, a, batch, count, batch.Difference, batch.Match,
                            batch.Flags);
    if (!settings.UseAiMatching)
        return;
    const FileEntry& entry1 = *run.List[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < count; ++i) {
        if (batch.Match[i])
            continue;
        const FileEntry& entry2 =
            *run.List[static_cast<std::size_t>(kind.EntryOfSlot[batch.Slots[i]])];
        const float similarity = run.Tests.ComputeAiSimilarity(entry1, entry2);
        // A similarity (or a threshold) that is not a number never matches.
        if (!(similarity >= run.Limits.AiSimilarity))
            continue;
        batch.Match[i] = 1;
        batch.Difference[i] = 1.0f - similarity;
        batch.Flags[i] = DuplicateFlags::AiMatched;
    }
}

// TryCheckDuplicate of entry `index` (side a, mirrored side or null)
// against each partner in the batch: Match/Difference/Flags. Embeddings
// belong to unmirrored frames: the mirrored test is the classic one only.
void PairTest(const Settings& settings, const CompareRun& run, const CompareKind& kind,
              std::int32_t index, const PairKernelSide& a, const PairKernelSide* mirrored,
              Batch& batch, std::size_t count) {
    CheckIfDuplicate(settings, run, kind, index, a, batch, count);
    if (!mirrored)
        return;
    CheckIfDuplicateClassic(settings, run, kind, *mirrored, batch, count, batch.Difference3,
                            batch.Match3, batch.Flags3);
    for (std::size_t i = 0; i < count; ++i) {
        if (!batch.Match3[i] || (batch.Match[i] && !(batch.Difference[i] > batch.Difference3[i])))
            continue;
        batch.Match[i] = 1;
        batch.Difference[i] = batch.Difference3[i];
        batch.Flags[i] = batch.Flags3[i] | DuplicateFlags::Flipped;
    }
}

// The smaller tolerance; a tolerance that is not a number lets every pair through.
double MinTolerance(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    return a < b ? a : b;
}

// The slots an outer slot's partners may occupy.
std::pair<std::size_t, std::size_t> Window(const CompareKind& kind, std::size_t slot) {
    const std::size_t n = kind.EntryOfSlot.size();
    const auto& keys = kind.SortKey;
    double low = 0, high = 0;
    if (kind.IsImage) {
        if (!kind.BrightnessWindow)
            return {0, n};
        const double allowed = static_cast<double>(kind.Params.Limits.ImageMaxSum);
        low = keys[slot] - allowed;
        high = keys[slot] + allowed;
    } else {
        const double d = keys[slot], t = kind.Tolerance[slot];
        if (!std::isfinite(d) || !std::isfinite(t))
            return {0, n};
        // A margin for the rounding of d - t and d + t; the gate decides.
        const double margin = 1e-9 * (std::abs(d) + t + 1.0);
        low = d - t - margin;
        high = d + t + margin;
    }
    const auto first = std::lower_bound(keys.begin(), keys.end(), low);
    const auto last = std::upper_bound(first, keys.end(), high);
    return {static_cast<std::size_t>(first - keys.begin()),
            static_cast<std::size_t>(last - keys.begin())};
}

bool AreSameFile(const std::string& a, const std::string& b) {
    if constexpr (PlatformInfo::IsWindows)
        return HardLinkUtils::AreSameFileWindows(a, b);
    return HardLinkUtils::AreSameFilePosix(a, b);
}

}  // namespace

void ScanEngine::CompareEntries(CompareKind& kind, std::span<const std::uint32_t> positions,
                                std::vector<CompareMatch>& matches) const {
    const CompareRun& run = *ActiveCompare;
    const std::size_t frames = kind.Arena.FramesPerEntry();
    const bool folderGate = Settings.FolderMatchMode == FolderMatchMode::SameFolderOnly ||
                            Settings.FolderMatchMode == FolderMatchMode::DifferentFolderOnly;
    const bool wantSame = Settings.FolderMatchMode == FolderMatchMode::SameFolderOnly;
    thread_local std::unique_ptr<Batch> ownBatch;
    if (!ownBatch)
        ownBatch = std::make_unique<Batch>();
    Batch* const batch = ownBatch.get();
    // Whole 16-bit words per outer entry: frame bytes are a multiple of 1,024.
    thread_local std::vector<std::uint16_t> mirrorBuffer;
    thread_local std::vector<const std::uint8_t*> mirrorPointers;
    if (run.Flipped) {
        mirrorBuffer.resize(kSubBlock * MirrorBufferBytes(frames) / 2);
        mirrorPointers.resize(kSubBlock * frames);
    }

    struct Outer {
        std::int32_t Index;
        std::uint32_t Slot;
        std::size_t Low, High;
        PairKernelSide Side, Mirrored;
        std::size_t HashCursor;  // combined mode: next unread slot of the outer's hash candidates
    } outers[kSubBlock];
    // Combined mode: the hash index's candidates of each outer entry,
    // ascending, merged chunk by chunk with the cell screen's survivors.
    const bool merged = kind.Index && kind.Screened;
    thread_local std::vector<std::uint32_t> hashCandidates[kSubBlock];
    thread_local std::vector<std::uint32_t> mergedCandidates;
    if (merged)
        mergedCandidates.resize(2 * kChunk);

    // The order and the gates on candidate slots (each at most once, any
    // order), then the pair test of those left; the matches go to `matches`.
    const auto testCandidates = [&](const Outer& o, const std::uint32_t* candidates,
                                    std::size_t candidateCount) {
        const FileEntry& entry1 = *run.List[static_cast<std::size_t>(o.Index)];
        std::size_t count = 0;
        const auto flush = [&] {
            if (count == 0)
                return;
            PairTest(Settings, run, kind, o.Index, o.Side, run.Flipped ? &o.Mirrored : nullptr,
                     *batch, count);
            for (std::size_t i = 0; i < count; ++i) {
                if (!batch->Match[i])
                    continue;
                const std::int32_t index2 = kind.EntryOfSlot[batch->Slots[i]];
                const FileEntry& entry2 = *run.List[static_cast<std::size_t>(index2)];
                if (Settings.ExcludeHardLinks && entry1.FileSize == entry2.FileSize &&
                    (kind.IsImage ||
                     entry1.mediaInfo->Duration.Ticks == entry2.mediaInfo->Duration.Ticks) &&
                    AreSameFile(entry1.Path(), entry2.Path()))
                    continue;
                matches.push_back({o.Index, index2, batch->Difference[i], batch->Flags[i]});
            }
            count = 0;
        };
        for (std::size_t c = 0; c < candidateCount; ++c) {
            const std::size_t s = candidates[c];
            if (kind.EntryOfSlot[s] <= o.Index)
                continue;
            if (!kind.IsImage) {
                const double gap = std::abs(kind.SortKey[o.Slot] - kind.SortKey[s]);
                if (gap > MinTolerance(kind.Tolerance[o.Slot], kind.Tolerance[s]))
                    continue;
            }
            if (folderGate && (kind.FolderKey[o.Slot] == kind.FolderKey[s]) != wantSame)
                continue;
            batch->Slots[count++] = static_cast<std::uint32_t>(s);
            if (count == kChunk)
                flush();
        }
        flush();
    };

    for (std::size_t sub = 0; sub < positions.size(); sub += kSubBlock) {
        const std::size_t subCount = std::min(kSubBlock, positions.size() - sub);
        std::size_t unionLow = kind.EntryOfSlot.size(), unionHigh = 0;
        for (std::size_t k = 0; k < subCount; ++k) {
            Outer& o = outers[k];
            o.Index = kind.Members[positions[sub + k]];
            o.Slot = run.SlotOf[static_cast<std::size_t>(o.Index)];
            std::tie(o.Low, o.High) = Window(kind, o.Slot);
            o.Side = ArenaSide(kind, o.Slot, kind.Hashes);
            if (run.Flipped)
                o.Mirrored = MirroredSide(kind, o.Slot,
                                          reinterpret_cast<std::uint8_t*>(mirrorBuffer.data()) +
                                              k * MirrorBufferBytes(frames),
                                          mirrorPointers.data() + k * frames);
            unionLow = std::min(unionLow, o.Low);
            unionHigh = std::max(unionHigh, o.High);
        }
        if (merged) {
            for (std::size_t k = 0; k < subCount; ++k) {
                Outer& o = outers[k];
                const auto& found =
                    kind.Index->Candidates(o.Slot, o.Side.Hashes, o.Mirrored.Hashes, o.Low, o.High);
                hashCandidates[k].assign(found.begin(), found.end());
                std::sort(hashCandidates[k].begin(), hashCandidates[k].end());
                o.HashCursor = 0;
            }
        } else if (kind.Index) {
            // Only the partners that share a hash piece can match.
            for (std::size_t k = 0; k < subCount; ++k) {
                const Outer& o = outers[k];
                const auto& found =
                    kind.Index->Candidates(o.Slot, o.Side.Hashes, o.Mirrored.Hashes, o.Low, o.High);
                testCandidates(o, found.data(), found.size());
            }
            continue;
        }
        for (std::size_t chunk = unionLow; chunk < unionHigh; chunk += kChunk) {
            const std::size_t chunkEnd = std::min(chunk + kChunk, unionHigh);
            for (std::size_t k = 0; k < subCount; ++k) {
                const Outer& o = outers[k];
                const std::size_t from = std::max(chunk, o.Low), to = std::min(chunkEnd, o.High);
                if (from >= to)
                    continue;
                // The screen first: it only drops pairs that cannot match.
                std::size_t candidates = 0;
                if (kind.Screened) {
                    candidates = run.Kernel->Filter(kind.Filter,
                                                    kind.Cells.data() + o.Slot * kind.Filter.Stride,
                                                    from, to, batch->Candidates);
                } else {
                    for (std::size_t s = from; s < to; ++s)
                        batch->Candidates[candidates++] = static_cast<std::uint32_t>(s);
                }
                if (!merged) {
                    testCandidates(o, batch->Candidates, candidates);
                    continue;
                }
                // The hash candidates lie in [o.Low, o.High), so every one
                // falls in a chunk visited here, in ascending order.
                const auto& hashes = hashCandidates[k];
                std::size_t& cursor = outers[k].HashCursor;
                const auto hashFirst = hashes.begin() + static_cast<std::ptrdiff_t>(cursor);
                const auto hashLast =
                    std::lower_bound(hashFirst, hashes.end(), static_cast<std::uint32_t>(to));
                const std::uint32_t* mergedEnd =
                    std::set_union(batch->Candidates, batch->Candidates + candidates, hashFirst,
                                   hashLast, mergedCandidates.data());
                cursor = static_cast<std::size_t>(hashLast - hashes.begin());
                testCandidates(o, mergedCandidates.data(),
                               static_cast<std::size_t>(mergedEnd - mergedCandidates.data()));
            }
        }
    }
}

bool ScanEngine::CheckPair(std::int32_t index1, std::int32_t index2, float& difference,
                           DuplicateFlags& flags) const {
    const CompareRun& run = *ActiveCompare;
    CompareKind& kind = const_cast<CompareRun&>(run).KindOf(index1);
    if (run.IsImage[static_cast<std::size_t>(index2)] != kind.IsImage)
        return false;
    thread_local std::vector<std::uint16_t> mirrorBuffer;
    thread_local std::vector<const std::uint8_t*> mirrorPointers;
    thread_local std::unique_ptr<Batch> batch;
    if (!batch)
        batch = std::make_unique<Batch>();
    const std::uint32_t slot1 = run.SlotOf[static_cast<std::size_t>(index1)];
    const PairKernelSide side = ArenaSide(kind, slot1, kind.Hashes);
    PairKernelSide mirrored;
    if (run.Flipped) {
        mirrorBuffer.resize(MirrorBufferBytes(kind.Arena.FramesPerEntry()) / 2);
        mirrorPointers.resize(kind.Arena.FramesPerEntry());
        mirrored = MirroredSide(kind, slot1, reinterpret_cast<std::uint8_t*>(mirrorBuffer.data()),
                                mirrorPointers.data());
    }
    batch->Slots[0] = run.SlotOf[static_cast<std::size_t>(index2)];
    PairTest(Settings, run, kind, index1, side, run.Flipped ? &mirrored : nullptr, *batch, 1);
    difference = batch->Match[0] ? batch->Difference[0] : 1.0f;
    flags = batch->Match[0] ? batch->Flags[0] : DuplicateFlags::None;
    return batch->Match[0] != 0;
}

bool ScanEngine::TryCheckDuplicate(const FileEntry& entry1, const FileEntry& entry2,
                                   float& difference, DuplicateFlags& flags) const {
    difference = 1.0f;
    flags = DuplicateFlags::None;
    if (!ActiveCompare)
        return false;
    const auto& list = ActiveCompare->List;
    const auto inList = [&list](const FileEntry& e) {
        return e.compareIndex >= 0 && static_cast<std::size_t>(e.compareIndex) < list.size() &&
               list[static_cast<std::size_t>(e.compareIndex)] == &e;
    };
    if (!inList(entry1) || !inList(entry2))
        return false;
    return CheckPair(entry1.compareIndex, entry2.compareIndex, difference, flags);
}

void ScanEngine::ComparePairs(CompareKind& kind, bool sequential, bool cancelStopsQuietly) {
    CompareRun& run = *ActiveCompare;
    const std::stop_token token = Token();
    const std::size_t n = kind.Members.size();
    const auto byPair = [](const CompareMatch& a, const CompareMatch& b) {
        return a.First != b.First ? a.First < b.First : a.Second < b.Second;
    };
    if (sequential) {
        std::vector<CompareMatch> matches;
        for (std::size_t k = 0; k < n; ++k) {
            if (cancelStopsQuietly && token.stop_requested())
                return;
            matches.clear();
            const auto position = static_cast<std::uint32_t>(k);
            CompareEntries(kind, std::span(&position, 1), matches);
            std::sort(matches.begin(), matches.end(), byPair);
            for (const CompareMatch& m : matches)
                MergeMatch(m);
            IncrementProgress(run.List[static_cast<std::size_t>(kind.Members[k])]->Path());
        }
        return;
    }
    // A block's outer entries are tested in slot order: neighbours share
    // most of their partners, so a run of partner frames read for one outer
    // entry is still in the cache for the next ones. An outer entry's
    // matches all have it as First; each part sorts its own, and the
    // calling thread merges them outer entry by outer entry, in order.
    // With more than one worker, the calling thread merges a block while
    // the workers test the next one (the merge only reads what they read).
    struct Run {
        std::uint32_t Part = 0, Begin = 0, End = 0;
    };
    struct Block {
        std::size_t Start = 0, End = 0;
        std::vector<std::uint32_t> Order;  // positions in kind.Members, by slot
        std::vector<std::vector<CompareMatch>> Found =
            std::vector<std::vector<CompareMatch>>((kBlock + kSubBlock - 1) / kSubBlock);
        std::vector<Run> Runs = std::vector<Run>(kBlock);
    };
    std::vector<std::size_t> partNumbers((kBlock + kSubBlock - 1) / kSubBlock);
    std::iota(partNumbers.begin(), partNumbers.end(), std::size_t{0});
    // Tests the block from `start`; false when stopped.
    const auto test = [&](Block& block, std::size_t start) {
        block.Start = start;
        block.End = std::min(start + kBlock, n);
        block.Order.resize(block.End - start);
        std::iota(block.Order.begin(), block.Order.end(), static_cast<std::uint32_t>(start));
        std::sort(block.Order.begin(), block.Order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return run.SlotOf[static_cast<std::size_t>(kind.Members[a])] <
                   run.SlotOf[static_cast<std::size_t>(kind.Members[b])];
        });
        const std::size_t parts = (block.End - start + kSubBlock - 1) / kSubBlock;
        return ParallelForEach(
                   std::span(partNumbers.data(), parts), run.Degree, token,
                   [&](std::size_t part) {
                       auto& matches = block.Found[part];
                       matches.clear();
                       const std::size_t from = part * kSubBlock;
                       const auto outers =
                           std::span<const std::uint32_t>(block.Order)
                               .subspan(from, std::min(kSubBlock, block.Order.size() - from));
                       CompareEntries(kind, outers, matches);
                       std::sort(matches.begin(), matches.end(), byPair);
                       for (const std::uint32_t position : outers) {
                           const std::int32_t index = kind.Members[position];
                           const auto first = std::partition_point(
                               matches.begin(), matches.end(),
                               [index](const CompareMatch& m) { return m.First < index; });
                           const auto last = std::partition_point(
                               first, matches.end(),
                               [index](const CompareMatch& m) { return m.First == index; });
                           block.Runs[position - start] = {
                               static_cast<std::uint32_t>(part),
                               static_cast<std::uint32_t>(first - matches.begin()),
                               static_cast<std::uint32_t>(last - matches.begin())};
                       }
                   }) &&
               !token.stop_requested();
    };
    const auto merge = [&](const Block& block) {
        // Most matches join two entries already in one group: the merge
        // mostly waits for the partner's group, so that is fetched ahead.
        constexpr std::uint32_t kAhead = 16;
        for (std::size_t k = block.Start; k < block.End; ++k) {
            const Run& r = block.Runs[k - block.Start];
            const auto& matches = block.Found[r.Part];
            for (std::uint32_t i = r.Begin; i < r.End; ++i) {
                if (i + kAhead < r.End)
                    __builtin_prefetch(
                        &run.GroupOf[static_cast<std::size_t>(matches[i + kAhead].Second)]);
                // Two members of one group: the merge would change nothing.
                const std::int32_t group = run.GroupOf[static_cast<std::size_t>(matches[i].First)];
                if (group >= 0 && group == run.GroupOf[static_cast<std::size_t>(matches[i].Second)])
                    continue;
                MergeMatch(matches[i]);
            }
        }
        for (std::size_t k = block.Start; k < block.End; ++k)
            IncrementProgress(run.List[static_cast<std::size_t>(kind.Members[k])]->Path());
    };
    Block blocks[2];
    if (n == 0)
        return;
    if (!test(blocks[0], 0))
        throw OperationCanceled();
    for (std::size_t b = 0;; ++b) {
        Block& current = blocks[b % 2];
        Block& next = blocks[(b + 1) % 2];
        if (current.End == n) {
            merge(current);
            return;
        }
        if (run.Degree <= 1) {
            merge(current);
            if (!test(next, current.End))
                throw OperationCanceled();
            continue;
        }
        // Waits for the workers on every way out (their failure is rethrown by get).
        std::future<bool> tested =
            std::async(std::launch::async, test, std::ref(next), current.End);
        merge(current);
        // A stop asked for during the merge may come after the workers
        // finished: the next block is then not merged either.
        if (!tested.get() || token.stop_requested())
            throw OperationCanceled();
    }
}

void ScanEngine::CompareImages() {
    auto& kind = ActiveCompare->Images;
    ComparePairs(kind, kind.Members.size() < 400, false);
}

void ScanEngine::CompareVideosLinear() {
    auto& kind = ActiveCompare->Videos;
    ComparePairs(kind, kind.Members.size() < 400, true);
}

}  // namespace qen
