#include "core/engine/comparison/CompareCandidates.h"

#include <algorithm>
#include <vector>

#include "core/engine/comparison/ComparePairBatch.h"

namespace qen::detail {
namespace {

// The union of the outer entries' windows.
std::pair<std::size_t, std::size_t> UnionWindow(const CompareKind& kind,
                                                std::span<const CompareOuter> outers) {
    std::size_t low = kind.EntryOfSlot.size(), high = 0;
    for (const CompareOuter& o : outers) {
        low = std::min(low, o.Low);
        high = std::max(high, o.High);
    }
    return {low, high};
}

// The slots of [from, to) that the cell screen keeps (only pairs that
// cannot match are dropped), or all of them without a screen; returns the
// count written to `into` (room for kPairBatch).
std::size_t WindowSlots(const CompareRun& run, const CompareKind& kind, const CompareOuter& o,
                        std::size_t from, std::size_t to, std::uint32_t* into) {
    if (kind.Screened)
        return run.Kernel->Filter(kind.Filter, kind.Cells.data() + o.Slot * kind.Filter.Stride,
                                  from, to, into);
    std::size_t count = 0;
    for (std::size_t s = from; s < to; ++s)
        into[count++] = static_cast<std::uint32_t>(s);
    return count;
}

}  // namespace

// Runs of kPairBatch partner slots, outer entry by outer entry within a
// run: a run of partner frames read for one outer entry is still in the
// cache for the next ones.
void WindowCandidates::Visit(std::span<const CompareOuter> outers, CandidateSink& sink) {
    thread_local std::uint32_t candidates[kPairBatch];
    const auto [unionLow, unionHigh] = UnionWindow(Kind, outers);
    for (std::size_t chunk = unionLow; chunk < unionHigh; chunk += kPairBatch) {
        const std::size_t chunkEnd = std::min(chunk + kPairBatch, unionHigh);
        for (const CompareOuter& o : outers) {
            const std::size_t from = std::max(chunk, o.Low), to = std::min(chunkEnd, o.High);
            if (from >= to)
                continue;
            sink.Test(o, candidates, WindowSlots(Run, Kind, o, from, to, candidates));
        }
    }
}

void HashIndexCandidates::Visit(std::span<const CompareOuter> outers, CandidateSink& sink) {
    for (const CompareOuter& o : outers) {
        const auto& found =
            Kind.Index->Candidates(o.Slot, o.Side.Hashes, o.Mirrored.Hashes, o.Low, o.High);
        sink.Test(o, found.data(), found.size());
    }
}

// The hash index's candidates of each outer entry, ascending, merged run by
// run with the cell screen's survivors.
void CombinedCandidates::Visit(std::span<const CompareOuter> outers, CandidateSink& sink) {
    thread_local std::vector<std::uint32_t> hashCandidates[kCompareSubBlock];
    thread_local std::vector<std::size_t> cursors(kCompareSubBlock);
    thread_local std::uint32_t candidates[kPairBatch];
    thread_local std::uint32_t merged[2 * kPairBatch];
    for (std::size_t k = 0; k < outers.size(); ++k) {
        const CompareOuter& o = outers[k];
        const auto& found =
            Kind.Index->Candidates(o.Slot, o.Side.Hashes, o.Mirrored.Hashes, o.Low, o.High);
        hashCandidates[k].assign(found.begin(), found.end());
        std::sort(hashCandidates[k].begin(), hashCandidates[k].end());
        cursors[k] = 0;
    }
    const auto [unionLow, unionHigh] = UnionWindow(Kind, outers);
    for (std::size_t chunk = unionLow; chunk < unionHigh; chunk += kPairBatch) {
        const std::size_t chunkEnd = std::min(chunk + kPairBatch, unionHigh);
        for (std::size_t k = 0; k < outers.size(); ++k) {
            const CompareOuter& o = outers[k];
            const std::size_t from = std::max(chunk, o.Low), to = std::min(chunkEnd, o.High);
            if (from >= to)
                continue;
            const std::size_t screened = WindowSlots(Run, Kind, o, from, to, candidates);
            // The hash candidates lie in [o.Low, o.High), so every one
            // falls in a run visited here, in ascending order.
            const auto& hashes = hashCandidates[k];
            const auto hashFirst = hashes.begin() + static_cast<std::ptrdiff_t>(cursors[k]);
            const auto hashLast =
                std::lower_bound(hashFirst, hashes.end(), static_cast<std::uint32_t>(to));
            const std::uint32_t* mergedEnd =
                std::set_union(candidates, candidates + screened, hashFirst, hashLast, merged);
            cursors[k] = static_cast<std::size_t>(hashLast - hashes.begin());
            sink.Test(o, merged, static_cast<std::size_t>(mergedEnd - merged));
        }
    }
}

}  // namespace qen::detail
