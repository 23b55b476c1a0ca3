/*
 * Checks each duplicate group of three or more items, as grouped by GroupId. Each group's members
 * go to DaisyChainSplitter::Split with a pair predicate built on options.IsDuplicate, and the code
 * applies what comes back: each part gets a fresh GroupId, and the items reported removed are
 * erased from the duplicate list. Items are matched to catalogue entries by path, and a group in
 * which any item lacks an entry or a snapshot is left unchecked. Progress counts n - 1 steps per
 * group, and the summary counts split groups, skipped groups and removed items.
 */
#include "core/engine/DaisyChainValidation.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/CaseFolding.h"
#include "core/common/NumberFormat.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/DaisyChainSplitter.h"
#include "core/runtime/LanguageService.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::size_t kLargeGroupItems = 1'000;

// Paths name the same file regardless of case on Windows only.
std::string PathKey(const std::string& path) {
    // On Windows the key is the raw bytes of each upper-cased char32_t rather than UTF-8, so it
    // serves only as a lookup key; elsewhere the path is used as it is.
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

// Stands in for progress on a group the splitter does not finish. It makes n - 1 increments,
// matching the n - 1 steps the group added to the total, so a group of 5 advances 4 steps.
void Advance(const DaisyChainValidationOptions& options, const std::string& path, std::size_t n) {
    if (!options.IncrementProgress)
        return;
    for (std::size_t step = 1; step < n; ++step)
        options.IncrementProgress(path);
}

}  // namespace

DaisyChainValidationSummary DaisyChainValidation::SplitDaisyChainGroups(
    DuplicateItemList& duplicates, const FileEntrySet& entries,
    const DaisyChainValidationOptions& options) {
    DaisyChainValidationSummary summary;
    std::vector<DuplicateItemList> groups = DuplicateGroupUtils::GroupById(duplicates);
    // Only groups of three or more items are examined; smaller ones are left as found.
    std::erase_if(groups, [](const DuplicateItemList& g) { return g.size() <= 2; });
    if (groups.empty())
        return summary;

    std::unordered_map<std::string, const FileEntry*> entryByPath;
    entryByPath.reserve(entries.size());
    // try_emplace keeps the first entry for a key, so on Windows two entries whose paths differ
    // only in case both resolve to the first one.
    for (const auto& entry : entries)
        entryByPath.try_emplace(PathKey(entry->Path()), entry.get());

    std::int64_t totalSteps = 0;
    for (const auto& group : groups)
        totalSteps += static_cast<std::int64_t>(group.size()) - 1;
    if (options.InitProgress) {
        // The total is clamped to the int32 range that InitProgress takes.
        options.InitProgress(static_cast<std::int32_t>(std::min<std::int64_t>(
                                 totalSteps, std::numeric_limits<std::int32_t>::max())),
                             options.StageText.empty() ? LanguageService::Instance().Get(
                                                             "en", "Scan.Stage.ValidatingGroups")
                                                       : options.StageText);
    }
    const auto format = NumberFormat::Current();
    std::unordered_set<const DuplicateItem*> removed;
    // Items reported removed are collected across all groups and erased from duplicates in one
    // pass. This happens at the end and also before an exception is passed on.
    const auto dropRemoved = [&duplicates, &removed] {
        if (!removed.empty())
            std::erase_if(duplicates, [&removed](const std::shared_ptr<DuplicateItem>& item) {
                return removed.contains(item.get());
            });
    };

    try {
        for (const DuplicateItemList& group : groups) {
            const std::size_t n = group.size();
            const std::string& firstPath = group.front()->Path();
            std::vector<const FileEntry*> members;
            members.reserve(n);
            for (const auto& item : group) {
                // The search stops at the first item with no catalogue entry or no snapshot, so
                // members is shorter than n exactly when some item cannot be compared.
                const auto found = entryByPath.find(PathKey(item->Path()));
                if (found == entryByPath.end() ||
                    (options.HasSnapshot && !options.HasSnapshot(*found->second)))
                    break;
                members.push_back(found->second);
            }
            if (members.size() != n) {
                // Without comparison data the group cannot be checked; its steps
                // still count, so the stage ends at its total.
                Advance(options, firstPath, n);
                continue;
            }

            const auto count = static_cast<std::int32_t>(n);
            if (n >= kLargeGroupItems && options.Log) {
                // A group of 1,000 gives 499,500 pairs. The matrix size counts eight bytes per
                // word and is shown in whole MiB, rounded down.
                const std::int64_t pairs = static_cast<std::int64_t>(n) * (count - 1) / 2;
                const std::int64_t bytes = 8 * PairBitMatrix::WordCount(count);
                options.Log->Info("Daisy-chain validation: checking a group of " +
                                  format->FormatGrouped(static_cast<std::int64_t>(n)) + " items (" +
                                  format->FormatGrouped(pairs) + " pairs, " +
                                  format->FormatGrouped(bytes / kMiB) + " MB pair matrix)");
            }

            // Split works on indexes 0 to n-1 into members, which follow the group's order, so its
            // results map back through group[index].
            const auto predicate = [&members, &options](std::int32_t i, std::int32_t j) {
                return options.IsDuplicate(*members[static_cast<std::size_t>(i)],
                                           *members[static_cast<std::size_t>(j)]);
            };
            const auto rowDone = [&options, &firstPath] {
                if (options.IncrementProgress)
                    options.IncrementProgress(firstPath);
            };
            // Workers only for groups with enough pairs to repay starting
            // them: most groups are small, and a comparison has many.
            constexpr std::int64_t kPairsPerExtraWorker = 20'000;
            const std::int64_t groupPairs = static_cast<std::int64_t>(count) * (count - 1) / 2;
            // For example, 200 items give 19,900 pairs and run on one thread, while 201 items give
            // 20,100 pairs and use options.Degree.
            const int degree = groupPairs < kPairsPerExtraWorker ? 1 : options.Degree;
            const DaisyChainSplitResult result = DaisyChainSplitter::Split(
                count, predicate, degree, options.BudgetBytes, options.Token, rowDone);

            // A group whose matrix would exceed options.BudgetBytes keeps its items and
            // identifier. Only the skip is counted, and its steps are advanced.
            if (result.OverBudget) {
                if (options.Log)
                    options.Log->Warn(
                        "Daisy-chain validation: a group of " +
                        format->FormatGrouped(static_cast<std::int64_t>(n)) +
                        " items was kept as found because its pair matrix (" +
                        format->FormatGrouped(result.MatrixBytes / kMiB) + " MB) exceeds the " +
                        format->FormatGrouped(options.BudgetBytes / kMiB) +
                        " MB budget. A group this large usually means the similarity threshold (" +
                        format->FormatShortest(options.Percent) +
                        "%) admits most of the library; raise it and compare again.");
                ++summary.SkippedGroups;
                Advance(options, firstPath, n);
                continue;
            }
            // An unchanged group keeps its identifier and all of its items.
            if (!result.Changed)
                continue;

            // Every part gets a new identifier, the largest included, so no part
            // can be mistaken for the group as found.
            for (const auto& part : result.Groups) {
                const Guid id = Guid::NewGuid();
                for (const std::int32_t member : part)
                    group[static_cast<std::size_t>(member)]->GroupId = id;
            }
            // Removed indexes refer to positions in group, just as the part indexes do.
            for (const std::int32_t member : result.Removed)
                removed.insert(group[static_cast<std::size_t>(member)].get());
            ++summary.SplitGroups;
            summary.RemovedItems += static_cast<int>(result.Removed.size());
        }
    } catch (...) {
        // A cancelled run keeps the groups finished so far consistent.
        dropRemoved();
        throw;
    }
    dropRemoved();
    // The summary line is logged only when at least one group was split or skipped.
    if ((summary.SplitGroups > 0 || summary.SkippedGroups > 0) && options.Log) {
        std::string line = "Daisy-chain validation: split " + std::to_string(summary.SplitGroups) +
                           " group(s), removed " + std::to_string(summary.RemovedItems) +
                           " singleton item(s)";
        if (summary.SkippedGroups > 0)
            line += ", skipped " + std::to_string(summary.SkippedGroups) + " oversized group(s)";
        options.Log->Info(line);
    }
    return summary;
}

}  // namespace qen
