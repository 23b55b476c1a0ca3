#pragma once
// Splits the chained groups of a comparison result: every group of more
// than two items has all its pairs tested again, and DaisyChainSplitter
// cuts it into cores; items left alone leave the result. Runs on the
// calling thread between the comparison's parallel loops; only the pair
// tests run in parallel.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/engine/model/DuplicateGroupUtils.h"

namespace qen {

class FileEntry;
class Logger;

struct DaisyChainValidationOptions {
    // The direct similarity test of two entries from their comparison
    // snapshots; called concurrently from worker threads.
    std::function<bool(const FileEntry& first, const FileEntry& second)> IsDuplicate;
    // Whether an entry has a comparison snapshot (a group with a member
    // without one is kept as found); empty: every entry has one.
    std::function<bool(const FileEntry& entry)> HasSnapshot;
    int Degree = 0;                // matching workers; 0 or less: one per hardware thread
    std::int64_t BudgetBytes = 0;  // the largest pair matrix one group may build
    float Percent = 0.0f;          // the similarity threshold, for the over-budget warning
    std::stop_token Token;
    // The stage's text in the run's language (the engine's
    // T("Scan.Stage.ValidatingGroups")); empty: the English text.
    std::string StageText;
    // Start of the stage: total steps and its text.
    std::function<void(std::int32_t total, const std::string& stageText)> InitProgress;
    // One step done (called concurrently); the path of the group's first item.
    std::function<void(const std::string& path)> IncrementProgress;
    Logger* Log = nullptr;
};

struct DaisyChainValidationSummary {
    int SplitGroups = 0;
    int RemovedItems = 0;
    int SkippedGroups = 0;  // kept as found: their matrix exceeded the budget
};

class DaisyChainValidation {
public:
    // Rewrites the GroupId of every part of a split group (each part a new
    // random GUID) and takes the items that end alone out of `duplicates`.
    // Throws OperationCanceled when the token is stopped; `duplicates` then
    // holds the groups finished so far.
    static DaisyChainValidationSummary SplitDaisyChainGroups(
        DuplicateItemList& duplicates, const FileEntrySet& entries,
        const DaisyChainValidationOptions& options);
};

}  // namespace qen
