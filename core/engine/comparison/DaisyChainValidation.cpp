/*
 * Retests every pair in duplicate groups of three or more items and breaks chains apart. Items are
 * matched back to their catalogue entries by path. Each group goes through DaisyChainSplitter with
 * the caller's IsDuplicate test. Every surviving part gets a fresh group id, and items left alone
 * are erased from the result list. Progress is one stage of n - 1 steps per group, advanced per
 * matrix row or all at once for a group the splitter does not test, so the stage ends at its
 * total. The summary counts split and skipped groups and removed items, and it is logged at the
 * end.
 */
#include "core/engine/comparison/DaisyChainValidation.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/CaseFolding.h"
#include "core/common/NumberFormat.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/comparison/DaisyChainSplitter.h"
#include "core/runtime/LanguageService.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

constexpr std::int64_t kMiB = 1'048'576;
// Groups of this many items or more get an info line before the split, because their pair count
// grows with the square of the item count.
constexpr std::size_t kLargeGroupItems = 1'000;

// Paths name the same file regardless of case on Windows only.
std::string PathKey(const std::string& path) {
    // On Windows the key is the uppercase fold, with its 32-bit code units appended byte by byte;
    // the key is only compared as a map key, never shown.
    if constexpr (PlatformInfo::IsWindows) {
        std::string key;
        for (const char32_t c : CaseFolding::ToUpper(path)) {
            key.append(reinterpret_cast<const char*>(&c), sizeof c);
        }
        return key;
    } else {
        return path;
    }
}

void Advance(const DaisyChainValidationOptions& options, const std::string& path, std::size_t n) {
    if (!options.IncrementProgress)
        return;
    // Steps start at 1, so n items give n - 1 calls, the same count InitStage allots to the group.
    for (std::size_t step = 1; step < n; ++step)
        options.IncrementProgress(path);
}

using EntryByPath = std::unordered_map<std::string, const FileEntry*>;

EntryByPath IndexEntriesByPath(const FileEntrySet& entries) {
    EntryByPath entryByPath;
    entryByPath.reserve(entries.size());
    // try_emplace keeps the first entry when two entries share a key, as paths differing only in
    // case do on Windows.
    for (const auto& entry : entries)
        entryByPath.try_emplace(PathKey(entry->Path()), entry.get());
    return entryByPath;
}

// A group of n items takes n - 1 steps, one per row of its pair matrix.
void InitStage(const DaisyChainValidationOptions& options,
               const std::vector<DuplicateItemList>& groups) {
    // Only groups of three or more reach here, so each adds at least two steps: groups of 3 and 5
    // items give 2 + 4 = 6.
    std::int64_t totalSteps = 0;
    for (const auto& group : groups)
        totalSteps += static_cast<std::int64_t>(group.size()) - 1;
    if (options.InitProgress) {
        // The total is clamped to the int32 range the callback takes, and an empty StageText falls
        // back to the English stage text.
        options.InitProgress(static_cast<std::int32_t>(std::min<std::int64_t>(
                                 totalSteps, std::numeric_limits<std::int32_t>::max())),
                             options.StageText.empty() ? LanguageService::Instance().Get(
                                                             "en", "Scan.Stage.ValidatingGroups")
                                                       : options.StageText);
    }
}

// The catalogue entry of every item of the group, in the group's order;
// shorter than the group when one is missing or has no snapshot.
std::vector<const FileEntry*> GroupMembers(const DuplicateItemList& group,
                                           const EntryByPath& entryByPath,
                                           const DaisyChainValidationOptions& options) {
    std::vector<const FileEntry*> members;
    members.reserve(group.size());
    for (const auto& item : group) {
        const auto found = entryByPath.find(PathKey(item->Path()));
        // The lookup stops at the first item without an entry or a snapshot; the shorter result
        // tells ValidateGroup to skip the whole group.
        if (found == entryByPath.end() ||
            (options.HasSnapshot && !options.HasSnapshot(*found->second)))
            break;
        members.push_back(found->second);
    }
    return members;
}

void LogLargeGroup(const DaisyChainValidationOptions& options, const NumberFormat& format,
                   std::size_t n) {
    const auto count = static_cast<std::int32_t>(n);
    // n is widened to 64 bits before the multiply: 1,000 items give 1,000 × 999 / 2 = 499,500
    // pairs. The MB figures round down.
    const std::int64_t pairs = static_cast<std::int64_t>(n) * (count - 1) / 2;
    const std::int64_t bytes = 8 * PairBitMatrix::WordCount(count);
    options.Log->Info("Daisy-chain validation: checking a group of " +
                      format.FormatGrouped(static_cast<std::int64_t>(n)) + " items (" +
                      format.FormatGrouped(pairs) + " pairs, " +
                      format.FormatGrouped(bytes / kMiB) + " MB pair matrix)");
}

void WarnOverBudget(const DaisyChainValidationOptions& options, const NumberFormat& format,
                    std::size_t n, std::int64_t matrixBytes) {
    options.Log->Warn("Daisy-chain validation: a group of " +
                      format.FormatGrouped(static_cast<std::int64_t>(n)) +
                      " items was kept as found because its pair matrix (" +
                      format.FormatGrouped(matrixBytes / kMiB) + " MB) exceeds the " +
                      format.FormatGrouped(options.BudgetBytes / kMiB) +
                      " MB budget. A group this large usually means the similarity threshold (" +
                      format.FormatShortest(options.Percent) +
                      "%) admits most of the library; raise it and compare again.");
}

// Tests every pair of the members again; a row of the matrix is one step.
DaisyChainSplitResult SplitMembers(const std::vector<const FileEntry*>& members,
                                   const std::string& firstPath,
                                   const DaisyChainValidationOptions& options) {
    const auto count = static_cast<std::int32_t>(members.size());
    // The splitter's i and j are positions in members, which equal positions in the group once the
    // sizes agree, so its result indexes the group directly.
    const auto predicate = [&members, &options](std::int32_t i, std::int32_t j) {
        return options.IsDuplicate(*members[static_cast<std::size_t>(i)],
                                   *members[static_cast<std::size_t>(j)]);
    };
    // Each matrix row advances the stage once, under the group's first path.
    const auto rowDone = [&options, &firstPath] {
        if (options.IncrementProgress)
            options.IncrementProgress(firstPath);
    };
    // Workers only for groups with enough pairs to repay starting
    // them: most groups are small, and a comparison has many.
    constexpr std::int64_t kPairsPerExtraWorker = 20'000;
    const std::int64_t groupPairs = static_cast<std::int64_t>(count) * (count - 1) / 2;
    // A group of 200 items has 19,900 pairs and runs on one worker, while 201 items have 20,100
    // pairs and use options.Degree.
    const int degree = groupPairs < kPairsPerExtraWorker ? 1 : options.Degree;
    return DaisyChainSplitter::Split(count, predicate, degree, options.BudgetBytes, options.Token,
                                     rowDone);
}

// Every part gets a new identifier, the largest included, so no part
// can be mistaken for the group as found.
void ApplySplit(const DuplicateItemList& group, const DaisyChainSplitResult& result,
                std::unordered_set<const DuplicateItem*>& removed,
                DaisyChainValidationSummary& summary) {
    for (const auto& part : result.Groups) {
        const Guid id = Guid::NewGuid();
        // The new ids are written through the group's pointers, and removal later matches items of
        // duplicates by address, so both take effect only for items the group lists share with
        // duplicates.
        for (const std::int32_t member : part)
            group[static_cast<std::size_t>(member)]->GroupId = id;
    }
    // Removed items keep their old id until they are erased from the list at the end.
    for (const std::int32_t member : result.Removed)
        removed.insert(group[static_cast<std::size_t>(member)].get());
    ++summary.SplitGroups;
    summary.RemovedItems += static_cast<int>(result.Removed.size());
}

// Checks one group of more than two items; the items that end alone join
// `removed`.
void ValidateGroup(const DuplicateItemList& group, const EntryByPath& entryByPath,
                   const DaisyChainValidationOptions& options, const NumberFormat& format,
                   std::unordered_set<const DuplicateItem*>& removed,
                   DaisyChainValidationSummary& summary) {
    const std::size_t n = group.size();
    const std::string& firstPath = group.front()->Path();
    const std::vector<const FileEntry*> members = GroupMembers(group, entryByPath, options);
    // A shorter member list means some item has no entry or snapshot. Such a group is neither
    // split nor counted as skipped.
    if (members.size() != n) {
        // Without comparison data the group cannot be checked; its steps
        // still count, so the stage ends at its total.
        Advance(options, firstPath, n);
        return;
    }
    if (n >= kLargeGroupItems && options.Log)
        LogLargeGroup(options, format, n);

    const DaisyChainSplitResult result = SplitMembers(members, firstPath, options);
    // An over-budget group built no matrix, so no row reported progress, and Advance covers the
    // group's steps instead.
    if (result.OverBudget) {
        if (options.Log)
            WarnOverBudget(options, format, n, result.MatrixBytes);
        ++summary.SkippedGroups;
        Advance(options, firstPath, n);
        return;
    }
    // An unchanged group keeps its id and all its items; its steps were already reported by the
    // matrix rows.
    if (result.Changed)
        ApplySplit(group, result, removed, summary);
}

void LogSummary(const DaisyChainValidationOptions& options,
                const DaisyChainValidationSummary& summary) {
    // Nothing is logged when no group was split or skipped.
    if ((summary.SplitGroups > 0 || summary.SkippedGroups > 0) && options.Log) {
        std::string line = "Daisy-chain validation: split " + std::to_string(summary.SplitGroups) +
                           " group(s), removed " + std::to_string(summary.RemovedItems) +
                           " singleton item(s)";
        if (summary.SkippedGroups > 0)
            line += ", skipped " + std::to_string(summary.SkippedGroups) + " oversized group(s)";
        options.Log->Info(line);
    }
}

}  // namespace

DaisyChainValidationSummary DaisyChainValidation::SplitDaisyChainGroups(
    DuplicateItemList& duplicates, const FileEntrySet& entries,
    const DaisyChainValidationOptions& options) {
    DaisyChainValidationSummary summary;
    std::vector<DuplicateItemList> groups = DuplicateGroupUtils::GroupById(duplicates);
    // Groups of one or two items are left as they are and add no progress steps.
    std::erase_if(groups, [](const DuplicateItemList& g) { return g.size() <= 2; });
    if (groups.empty())
        return summary;

    const EntryByPath entryByPath = IndexEntriesByPath(entries);
    InitStage(options, groups);
    const auto format = NumberFormat::Current();
    std::unordered_set<const DuplicateItem*> removed;
    // Erases by item address in one pass over the list, skipped when nothing was removed.
    const auto dropRemoved = [&duplicates, &removed] {
        if (!removed.empty())
            std::erase_if(duplicates, [&removed](const std::shared_ptr<DuplicateItem>& item) {
                return removed.contains(item.get());
            });
    };

    // Any exception, OperationCanceled included, first erases the items removed from groups
    // already split, so the list matches the ids already rewritten; the exception is then rethrown
    // and the summary is not logged.
    try {
        for (const DuplicateItemList& group : groups)
            ValidateGroup(group, entryByPath, options, *format, removed, summary);
    } catch (...) {
        // A cancelled run keeps the groups finished so far consistent.
        dropRemoved();
        throw;
    }
    dropRemoved();
    LogSummary(options, summary);
    return summary;
}

}  // namespace qen
