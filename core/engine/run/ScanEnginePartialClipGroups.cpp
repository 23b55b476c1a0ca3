// The partial-clip steps both passes share: the already-grouped paths, the
// eligible list's order, the candidate search over the duration-ratio
// window, the assignment of clips to sources and the items they become.

#include <algorithm>
#include <atomic>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/catalogue/FileEntry.h"
#include "core/common/CaseFolding.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/partialclips/ScanEnginePartialClipsDetail.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

// A pair whose durations are this close is a full duplicate, not a clip.
constexpr double kFullDuplicateRatio = 0.95;

}  // namespace

// Builds the key for the set of grouped paths. Everywhere but Windows the key is the exact text.
// On Windows the path is upper-cased into UTF-32, so paths that differ only in letter case give
// the same key.
std::string GroupedPathSet::Key(std::string_view path) {
    if constexpr (!PlatformInfo::IsWindows)
        return std::string(path);
    // Four bytes per upper-case character: equal keys, equal texts.
    const std::u32string upper = CaseFolding::ToUpper(path);
    // The key is the raw bytes of the UTF-32 buffer, so a path of three characters gives a 12-byte
    // string that serves only for comparison.
    return std::string(reinterpret_cast<const char*>(upper.data()),
                       upper.size() * sizeof(char32_t));
}

// Returns the part after the last separator, with both slashes counting on Windows: "videos/a.mp4"
// gives "a.mp4", and a path with no separator comes back whole. The result views the caller's
// text, which must outlive it.
std::string_view PartialClipFileName(std::string_view path) {
    const auto at = path.find_last_of(PlatformInfo::IsWindows ? "\\/" : "/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Gathers the path of each non-null item already in Duplicates, so partial-clip detection can skip
// files that are already in a result group.
GroupedPathSet ScanEngine::BuildAlreadyGroupedPathSet() const {
    GroupedPathSet paths;
    for (const auto& item : Duplicates)
        if (item)
            paths.Add(item->Path());
    return paths;
}

// Durations are held in ticks of 10,000,000 per second, so 25,000,000 ticks give 2.5 seconds. An
// entry without media info counts as 0.
double detail::PartialClipDurationSeconds(const FileEntry& entry) {
    return entry.mediaInfo ? static_cast<double>(entry.mediaInfo->Duration.Ticks) / 10'000'000.0
                           : 0.0;
}

// Sorts indices rather than entries so each duration is computed once. The stable sort keeps equal
// durations in input order: durations 3, 5, 3 give the order 1, 0, 2.
PartialEligibleList detail::OrderLongestFirst(PartialEligibleList entries) {
    std::vector<double> durations(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        durations[i] = PartialClipDurationSeconds(*entries[i]);
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&durations](std::size_t a, std::size_t b) {
        return durations[a] > durations[b];
    });
    PartialEligibleList sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    return sorted;
}

// Each entry i except the last is a source, compared with later entries j whose ratio
// durations[j]/durations[i] lies in [PartialClipMinRatio, 0.95). A pair must pass the folder-match
// gate and the optional filter before comparer runs, and comparer's hits become candidates.
PartialCandidateSet ScanEngine::CollectPartialMatchCandidates(const PartialEligibleList& eligible,
                                                              const PartialPairFilter& filter,
                                                              const PartialPairComparer& comparer) {
    PartialCandidateSet result;
    const std::size_t count = eligible.size();
    // With fewer than two entries there is no pair, and count - 1 below would wrap.
    if (count < 2)
        return result;
    const std::stop_token token = Token();
    const CompareSnapshots gate(Settings, {});
    const double minRatio = Settings.PartialClipMinRatio;

    std::vector<double> durations(count);
    for (std::size_t i = 0; i < count; ++i)
        durations[i] = detail::PartialClipDurationSeconds(*eligible[i]);

    // Candidates by source index, joined in index order afterwards, so the
    // result never depends on the thread count.
    std::vector<std::vector<PartialClipCandidate>> found(count - 1);
    // Counts only the pairs handed to comparer. Relaxed order suffices because the total is read
    // once, after every worker has finished.
    std::atomic<std::int64_t> compared{0};
    std::vector<std::int32_t> sources(count - 1);
    std::iota(sources.begin(), sources.end(), 0);

    const bool finished =
        ParallelForEach(sources, MatchingParallelDegree(), token, [&](std::int32_t i) {
            if (token.stop_requested())
                return;
            const auto si = static_cast<std::size_t>(i);
            const double di = durations[si];
            // Sources shorter than a second are not compared but still advance progress, which
            // counts one step per source.
            if (di >= 1.0) {
                // The list is ordered longest first, so the ratio never grows
                // with j: the pairs to visit form one run [first, last), found
                // by the very tests a visit of every j would make.
                const auto ratioOf = [&](std::size_t j) { return durations[j] / di; };
                // Binary search for the first index in [from, count) where belongsBefore fails. It
                // is valid only because the ratio falls as j grows.
                auto partition = [&](std::size_t from, auto belongsBefore) {
                    std::size_t low = from, high = count;
                    while (low < high) {
                        const std::size_t mid = low + (high - low) / 2;
                        if (belongsBefore(ratioOf(mid)))
                            low = mid + 1;
                        else
                            high = mid;
                    }
                    return low;
                };
                // first is the first j with a ratio below 0.95, and last is the first with a ratio
                // below minRatio. With di = 100, later durations 98, 90, 60, 20 and minRatio 0.5,
                // the visited clips are 90 and 60. If minRatio exceeds 0.95, last can fall before
                // first and nothing is visited.
                const std::size_t first =
                    partition(si + 1, [](double r) { return r >= kFullDuplicateRatio; });
                const std::size_t last =
                    partition(si + 1, [minRatio](double r) { return !(r < minRatio); });
                const FileEntry& source = *eligible[si];
                for (std::size_t j = first; j < last && !token.stop_requested(); ++j) {
                    const auto clip = static_cast<std::int32_t>(j);
                    if (!gate.PassesFolderMatchGate(source, *eligible[j]))
                        continue;
                    if (filter && !filter(i, clip))
                        continue;
                    compared.fetch_add(1, std::memory_order_relaxed);
                    // Each worker appends only to its own source's slot in found, so no lock is
                    // needed.
                    if (const auto match = comparer(i, clip))
                        found[si].push_back({i, clip, match->Similarity, match->Offset});
                }
            }
            IncrementProgress(PartialClipFileName(eligible[si]->Path()));
        });
    // A stop at any point discards the partial candidates by throwing.
    if (!finished || token.stop_requested())
        throw OperationCanceled();

    for (auto& part : found)
        result.Candidates.insert(result.Candidates.end(), part.begin(), part.end());
    result.ComparedPairs = compared.load();
    return result;
}

// Gives each clip to the lowest-index source among its candidates, which in the longest-first list
// is the longest one. Each source gets one new group id, on its first clip. Candidates (1,3),
// (0,3), (1,4) put clip 3 in source 0's group and clip 4 in source 1's, and (1,3) is dropped.
std::vector<PartialClipAssignment> detail::AssignPartialClipGroups(
    std::vector<PartialClipCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PartialClipCandidate& a, const PartialClipCandidate& b) {
                         return a.Source != b.Source ? a.Source < b.Source : a.Clip < b.Clip;
                     });
    std::vector<PartialClipAssignment> assignments;
    std::unordered_set<std::int32_t> assignedClips;
    std::unordered_map<std::int32_t, Guid> groupOfSource;
    for (const PartialClipCandidate& c : candidates) {
        // A clip already given to a lower source is skipped.
        if (!assignedClips.insert(c.Clip).second)
            continue;
        auto [at, isNew] = groupOfSource.try_emplace(c.Source);
        if (isNew)
            at->second = Guid::NewGuid();
        assignments.push_back({c.Source, c.Clip, c.Similarity, c.Offset, at->second});
    }
    return assignments;
}

// Turns assignments into result items. Each source is added once, with score 0 and no flags, at
// its first assignment; each clip is added with 1 - similarity as its score and the given flags.
void ScanEngine::EmitPartialClipAssignments(const PartialEligibleList& eligible,
                                            const std::vector<PartialClipAssignment>& assignments,
                                            DuplicateFlags flags,
                                            const PartialClipLogCallback& log) {
    std::unordered_set<std::int32_t> emittedSources;
    for (const PartialClipAssignment& a : assignments) {
        const FileEntry& source = *eligible[static_cast<std::size_t>(a.Source)];
        const FileEntry& clip = *eligible[static_cast<std::size_t>(a.Clip)];
        if (Settings.ExtendedFFToolsLogging && log)
            log(source, clip, a.Similarity, a.Offset);
        if (emittedSources.insert(a.Source).second)
            Duplicates.push_back(
                std::make_shared<DuplicateItem>(source, 0.0f, a.GroupId, DuplicateFlags::None));
        auto item = std::make_shared<DuplicateItem>(clip, 1.0f - a.Similarity, a.GroupId, flags);
        // The offset is in whole seconds and is converted to ticks: an offset of 42 becomes 42 *
        // kTicksPerSecond.
        item->PartialClipOffset =
            TimeSpan(static_cast<std::int64_t>(a.Offset) * TimeSpan::kTicksPerSecond);
        Duplicates.push_back(std::move(item));
    }
}

}  // namespace qen
