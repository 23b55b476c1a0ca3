#pragma once
// The comparison's pair loops over one kind of entries (images or videos):
// every pair that the duration and folder gates let through, tested once
// from the entry with the lower compareIndex, its matches merged into the
// run's groups in pair order on the calling thread. A pipeline takes the
// running comparison and the few things its loops use besides: the
// settings, the run's cancellation and a progress step; its workers are
// the run's Degree. Internal to the comparison's files.

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/comparison/CompareGroupMerger.h"
#include "core/engine/comparison/CompareRun.h"

namespace qen {

class Settings;

namespace detail {

class ComparePairPipeline {
public:
    // Called on the calling thread once per outer entry whose pairs are
    // all merged, with its path.
    using ProgressStep = std::function<void(std::string_view path)>;

    ComparePairPipeline(const Settings& settings, CompareRun& run, std::stop_token token,
                        ProgressStep progress);

    // The images, then the videos: one outer entry at a time while a kind
    // has fewer than 400 entries, else blocks of them on the workers.
    // Throw OperationCanceled when a stop ends a loop, except the videos'
    // one-at-a-time loop, which a stop ends quietly.
    void CompareImages();
    void CompareVideos();

private:
    void ComparePairs(const CompareKind& kind, bool sequential, bool cancelStopsQuietly);
    // One outer entry at a time, its matches merged before the next is tested.
    void CompareInOrder(const CompareKind& kind, bool cancelStopsQuietly);
    // Blocks of outer entries tested on the workers, merged on this thread.
    void CompareInBlocks(const CompareKind& kind);
    // The pairs of the outer entries at `outers` (positions in kind.Members,
    // any order) with their later partners; the matches go to `matches`.
    // Called by the workers: reads the run only.
    void CompareEntries(const CompareKind& kind, std::span<const std::uint32_t> outers,
                        std::vector<CompareMatch>& matches) const;

    const Settings& Config;
    CompareRun& Run;
    const std::stop_token Token;
    const ProgressStep Progress;
    CompareGroupMerger Merger;
};

}  // namespace detail
}  // namespace qen
