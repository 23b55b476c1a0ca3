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

#include "core/engine/comparison/ComparePairPipeline.h"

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
#include "core/engine/comparison/CompareCandidates.h"
#include "core/engine/comparison/ComparePairBatch.h"
#include "core/engine/filelist/HardLinkUtils.h"

namespace qen::detail {
namespace {

constexpr std::size_t kSubBlock = kCompareSubBlock;
constexpr std::size_t kBlock = 2'048;  // outer entries whose matches are merged together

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

// The gates on an outer entry's candidate slots (each at most once, any
// order), then the pair test of those left in batches; the matches go to
// `matches` in candidate order.
class PairGate final : public CandidateSink {
public:
    PairGate(const Settings& settings, const CompareRun& run, const CompareKind& kind,
             PairBatch& batch, std::vector<CompareMatch>& matches)
        : Config(settings),
          Run(run),
          Kind(kind),
          Batch(batch),
          Matches(matches),
          FolderGate(settings.FolderMatchMode == FolderMatchMode::SameFolderOnly ||
                     settings.FolderMatchMode == FolderMatchMode::DifferentFolderOnly),
          WantSame(settings.FolderMatchMode == FolderMatchMode::SameFolderOnly) {}

    void Test(const CompareOuter& o, const std::uint32_t* candidates,
              std::size_t candidateCount) override {
        std::size_t count = 0;
        for (std::size_t c = 0; c < candidateCount; ++c) {
            const std::size_t s = candidates[c];
            if (Kind.EntryOfSlot[s] <= o.Index)
                continue;
            if (!Kind.IsImage) {
                const double gap = std::abs(Kind.SortKey[o.Slot] - Kind.SortKey[s]);
                if (gap > MinTolerance(Kind.Tolerance[o.Slot], Kind.Tolerance[s]))
                    continue;
            }
            if (FolderGate && (Kind.FolderKey[o.Slot] == Kind.FolderKey[s]) != WantSame)
                continue;
            Batch.Slots[count++] = static_cast<std::uint32_t>(s);
            if (count == kPairBatch) {
                Flush(o, count);
                count = 0;
            }
        }
        Flush(o, count);
    }

private:
    void Flush(const CompareOuter& o, std::size_t count) {
        if (count == 0)
            return;
        PairTest(Config, Run, Kind, o.Index, o.Side, Run.Flipped ? &o.Mirrored : nullptr, Batch,
                 count);
        const FileEntry& entry1 = *Run.List[static_cast<std::size_t>(o.Index)];
        for (std::size_t i = 0; i < count; ++i) {
            if (!Batch.Match[i])
                continue;
            const std::int32_t index2 = Kind.EntryOfSlot[Batch.Slots[i]];
            const FileEntry& entry2 = *Run.List[static_cast<std::size_t>(index2)];
            if (Config.ExcludeHardLinks && entry1.FileSize == entry2.FileSize &&
                (Kind.IsImage ||
                 entry1.mediaInfo->Duration.Ticks == entry2.mediaInfo->Duration.Ticks) &&
                AreSameFile(entry1.Path(), entry2.Path()))
                continue;
            Matches.push_back({o.Index, index2, Batch.Difference[i], Batch.Flags[i]});
        }
    }

    const Settings& Config;
    const CompareRun& Run;
    const CompareKind& Kind;
    PairBatch& Batch;
    std::vector<CompareMatch>& Matches;
    const bool FolderGate, WantSame;
};

constexpr auto kByPair = [](const CompareMatch& a, const CompareMatch& b) {
    return a.First != b.First ? a.First < b.First : a.Second < b.Second;
};

// An outer entry's matches: those from Begin to End in part Part's list.
struct MatchRun {
    std::uint32_t Part = 0, Begin = 0, End = 0;
};

// The matches of the outer entries from Start to End (positions in kind.Members).
struct MatchBlock {
    std::size_t Start = 0, End = 0;
    std::vector<std::uint32_t> Order;  // positions in kind.Members, by slot
    std::vector<std::vector<CompareMatch>> Found =
        std::vector<std::vector<CompareMatch>>((kBlock + kSubBlock - 1) / kSubBlock);
    std::vector<MatchRun> Runs = std::vector<MatchRun>(kBlock);
};

// Points each outer entry of one part at its run of the part's sorted matches.
void FindRuns(MatchBlock& block, std::size_t part, std::span<const std::uint32_t> outers,
              const CompareKind& kind) {
    const auto& matches = block.Found[part];
    for (const std::uint32_t position : outers) {
        const std::int32_t index = kind.Members[position];
        const auto first =
            std::partition_point(matches.begin(), matches.end(),
                                 [index](const CompareMatch& m) { return m.First < index; });
        const auto last = std::partition_point(
            first, matches.end(), [index](const CompareMatch& m) { return m.First == index; });
        block.Runs[position - block.Start] = {static_cast<std::uint32_t>(part),
                                              static_cast<std::uint32_t>(first - matches.begin()),
                                              static_cast<std::uint32_t>(last - matches.begin())};
    }
}

// Tests the block from `start` on the workers, one part of outer entries
// each, through `compare`; false when stopped.
template <class Compare>
bool TestBlock(MatchBlock& block, std::size_t start, const CompareKind& kind, const CompareRun& run,
               std::span<const std::size_t> partNumbers, const std::stop_token& token,
               const Compare& compare) {
    block.Start = start;
    block.End = std::min(start + kBlock, kind.Members.size());
    block.Order.resize(block.End - start);
    std::iota(block.Order.begin(), block.Order.end(), static_cast<std::uint32_t>(start));
    std::sort(block.Order.begin(), block.Order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return run.SlotOf[static_cast<std::size_t>(kind.Members[a])] <
               run.SlotOf[static_cast<std::size_t>(kind.Members[b])];
    });
    const std::size_t parts = (block.End - start + kSubBlock - 1) / kSubBlock;
    return ParallelForEach(partNumbers.first(parts), run.Degree, token,
                           [&](std::size_t part) {
                               auto& matches = block.Found[part];
                               matches.clear();
                               const std::size_t from = part * kSubBlock;
                               const auto outers =
                                   std::span<const std::uint32_t>(block.Order)
                                       .subspan(from,
                                                std::min(kSubBlock, block.Order.size() - from));
                               compare(outers, matches);
                               std::sort(matches.begin(), matches.end(), kByPair);
                               FindRuns(block, part, outers, kind);
                           }) &&
           !token.stop_requested();
}

// Hands the block's matches to `merge` outer entry by outer entry, in order,
// skipping those of two members of one group.
template <class Merge>
void MergeBlock(const MatchBlock& block, const CompareRun& run, const Merge& merge) {
    // Most matches join two entries already in one group: the merge
    // mostly waits for the partner's group, so that is fetched ahead.
    constexpr std::uint32_t kAhead = 16;
    for (std::size_t k = block.Start; k < block.End; ++k) {
        const MatchRun& r = block.Runs[k - block.Start];
        const auto& matches = block.Found[r.Part];
        for (std::uint32_t i = r.Begin; i < r.End; ++i) {
            if (i + kAhead < r.End)
                __builtin_prefetch(
                    &run.GroupOf[static_cast<std::size_t>(matches[i + kAhead].Second)]);
            // Two members of one group: the merge would change nothing.
            const std::int32_t group = run.GroupOf[static_cast<std::size_t>(matches[i].First)];
            if (group >= 0 && group == run.GroupOf[static_cast<std::size_t>(matches[i].Second)])
                continue;
            merge(matches[i]);
        }
    }
}

}  // namespace

ComparePairPipeline::ComparePairPipeline(const Settings& settings, CompareRun& run,
                                         std::stop_token token, ProgressStep progress)
    : Config(settings),
      Run(run),
      Token(std::move(token)),
      Progress(std::move(progress)),
      Merger(settings, run) {}

void ComparePairPipeline::CompareImages() {
    ComparePairs(Run.Images, Run.Images.Members.size() < 400, false);
}

void ComparePairPipeline::CompareVideos() {
    ComparePairs(Run.Videos, Run.Videos.Members.size() < 400, true);
}

void ComparePairPipeline::CompareEntries(const CompareKind& kind,
                                         std::span<const std::uint32_t> positions,
                                         std::vector<CompareMatch>& matches) const {
    const CompareRun& run = Run;
    const std::size_t frames = kind.Arena.FramesPerEntry();
    thread_local std::unique_ptr<PairBatch> ownBatch;
    if (!ownBatch)
        ownBatch = std::make_unique<PairBatch>();
    // Whole 16-bit words per outer entry: frame bytes are a multiple of 1,024.
    thread_local std::vector<std::uint16_t> mirrorBuffer;
    thread_local std::vector<const std::uint8_t*> mirrorPointers;
    if (run.Flipped) {
        mirrorBuffer.resize(kSubBlock * MirrorBufferBytes(frames) / 2);
        mirrorPointers.resize(kSubBlock * frames);
    }

    PairGate gate(Config, run, kind, *ownBatch, matches);
    WindowCandidates window(run, kind);
    HashIndexCandidates hashes(kind);
    CombinedCandidates combined(run, kind);
    CandidateSource* source = &window;
    if (kind.Index)
        source = kind.Screened ? static_cast<CandidateSource*>(&combined) : &hashes;

    CompareOuter outers[kSubBlock];
    for (std::size_t sub = 0; sub < positions.size(); sub += kSubBlock) {
        const std::size_t subCount = std::min(kSubBlock, positions.size() - sub);
        for (std::size_t k = 0; k < subCount; ++k) {
            CompareOuter& o = outers[k];
            o.Index = kind.Members[positions[sub + k]];
            o.Slot = run.SlotOf[static_cast<std::size_t>(o.Index)];
            std::tie(o.Low, o.High) = Window(kind, o.Slot);
            o.Side = ArenaSide(kind, o.Slot, kind.Hashes);
            o.Mirrored = {};
            if (run.Flipped)
                o.Mirrored = MirroredSide(kind, o.Slot,
                                          reinterpret_cast<std::uint8_t*>(mirrorBuffer.data()) +
                                              k * MirrorBufferBytes(frames),
                                          mirrorPointers.data() + k * frames);
        }
        source->Visit(std::span<const CompareOuter>(outers, subCount), gate);
    }
}

void ComparePairPipeline::ComparePairs(const CompareKind& kind, bool sequential,
                                       bool cancelStopsQuietly) {
    if (sequential)
        CompareInOrder(kind, cancelStopsQuietly);
    else
        CompareInBlocks(kind);
}

void ComparePairPipeline::CompareInOrder(const CompareKind& kind, bool cancelStopsQuietly) {
    std::vector<CompareMatch> matches;
    for (std::size_t k = 0; k < kind.Members.size(); ++k) {
        if (cancelStopsQuietly && Token.stop_requested())
            return;
        matches.clear();
        const auto position = static_cast<std::uint32_t>(k);
        CompareEntries(kind, std::span(&position, 1), matches);
        std::sort(matches.begin(), matches.end(), kByPair);
        for (const CompareMatch& m : matches)
            Merger.Merge(m);
        Progress(Run.List[static_cast<std::size_t>(kind.Members[k])]->Path());
    }
}

// A block's outer entries are tested in slot order: neighbours share
// most of their partners, so a run of partner frames read for one outer
// entry is still in the cache for the next ones. An outer entry's
// matches all have it as First; each part sorts its own, and the
// calling thread merges them outer entry by outer entry, in order.
// With more than one worker, the calling thread merges a block while
// the workers test the next one (the merge only reads what they read).
void ComparePairPipeline::CompareInBlocks(const CompareKind& kind) {
    const CompareRun& run = Run;
    const std::stop_token token = Token;
    const std::size_t n = kind.Members.size();
    std::vector<std::size_t> partNumbers((kBlock + kSubBlock - 1) / kSubBlock);
    std::iota(partNumbers.begin(), partNumbers.end(), std::size_t{0});
    const auto compare = [this, &kind](std::span<const std::uint32_t> outers,
                                       std::vector<CompareMatch>& matches) {
        CompareEntries(kind, outers, matches);
    };
    // Tests the block from `start`; false when stopped.
    const auto test = [&](MatchBlock& block, std::size_t start) {
        return TestBlock(block, start, kind, run, partNumbers, token, compare);
    };
    const auto merge = [&](const MatchBlock& block) {
        MergeBlock(block, run, [this](const CompareMatch& m) { Merger.Merge(m); });
        for (std::size_t k = block.Start; k < block.End; ++k)
            Progress(run.List[static_cast<std::size_t>(kind.Members[k])]->Path());
    };
    MatchBlock blocks[2];
    if (n == 0)
        return;
    if (!test(blocks[0], 0))
        throw OperationCanceled();
    for (std::size_t b = 0;; ++b) {
        MatchBlock& current = blocks[b % 2];
        MatchBlock& next = blocks[(b + 1) % 2];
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

}  // namespace qen::detail
