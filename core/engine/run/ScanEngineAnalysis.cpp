// The per-file analysis of a scan: the loops over the storage devices, each
// entry analysed by detail::EntryAnalysis (EntryAnalysis.h) on a drive's
// workers, and the crash suspects tried on their own at the end.

#include <exception>
#include <thread>

#include "core/catalogue/CatalogueLogText.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/analysis/EntryAnalysis.h"
#include "core/engine/filelist/ExclusionRules.h"
#include "core/engine/progress/DriveScanPlanner.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/libraries/VideoStreamDecoder.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

// The line that opens a drive's loop in a scan of all drives at once.
std::string DriveLoopLine(const DriveScanGroup& group) {
    // Builds the log line for one drive. For example, a group "D:" with 1234 entries, degree 4 and
    // the Ssd class reads "Drive 'D:': <1234 grouped> file(s), concurrency 4 (fast, <reason>)".
    // Every class other than Ssd prints "slow".
    return "Drive '" + group.Key +
           "': " + detail::GroupDigits(static_cast<std::int64_t>(group.Entries.size())) +
           " file(s), concurrency " + std::to_string(group.MaxDegreeOfParallelism) + " (" +
           (group.SpeedClass == DriveSpeedClass::Ssd ? "fast" : "slow") + ", " + group.Reason + ")";
}

// The drive loops' errors in drive order: a stop is no failure, the first
// other error reaches the caller.
void RethrowFirstFailure(const std::vector<std::exception_ptr>& errors) {
    // Null slots are loops that ended normally, and a cancellation is swallowed so the search goes
    // on. Any other exception escapes the catch, so later slots are never examined. If every slot
    // is null or a stop, the function returns normally.
    for (const auto& error : errors) {
        if (!error)
            continue;
        try {
            std::rethrow_exception(error);
        } catch (const OperationCanceled&) {
        }
    }
}

}  // namespace

// The two calls capture `this`, so the returned analysis must not be used after the engine is
// gone. ReportStage forwards each stage update with a final `false`, and FileDone advances the
// overall progress once per finished file.
detail::EntryAnalysis ScanEngine::MakeEntryAnalysis(detail::ExclusionRules& rules) {
    detail::EntryAnalysisCalls calls;
    calls.ReportStage = [this](std::string_view file, std::string_view stage, std::int32_t current,
                               std::int32_t max) {
        ReportProgress(file, stage, current, max, false);
    };
    calls.FileDone = [this](std::string_view file) { IncrementProgress(file); };
    detail::EntryStageTexts texts{T("Scan.Stage.Probing"), T("Scan.Stage.SamplingFrames"),
                                  T("Scan.Stage.AudioFingerprint")};
    return detail::EntryAnalysis(Settings, ThumbnailPositions, rules, Log(),
                                 EmbeddingPipeline.get(), Issues, std::move(texts),
                                 std::move(calls), Journal);
}

// One drive's loop: its entries analysed by `degree` workers.
void ScanEngine::RunDriveLoop(const DriveScanGroup& group, std::int32_t degree,
                              DriveProgressTracker::Counter& counter,
                              const detail::EntryAnalysis& analysis, std::stop_token token) {
    // Every worker shares the drive's counter and the stop token, and each entry is handed to the
    // same const analysis.
    ParallelForEach(group.Entries, degree, token,
                    [&](const FileEntryPtr& entry) { analysis.Process(entry, counter, token); });
}

void ScanEngine::AnalyseDrivesInTurn(std::vector<DriveScanGroup>& groups,
                                     const DriveProgressTracker::Filter& counts,
                                     const detail::EntryAnalysis& analysis, std::stop_token token) {
    // Only one entry is decoded at a time here, because drives run one after another with a single
    // worker each.
    VideoStreamDecoder::SetConcurrentDecoders(1);
    auto tracker = std::make_shared<DriveProgressTracker>(groups, counts, false);
    Reporter.SetDriveTracker(tracker);
    const auto suspects = SetAsideCrashSuspects(groups);
    // The stop token is checked only between drives; within a drive, ParallelForEach receives it.
    for (std::size_t i = 0; i < groups.size() && !token.stop_requested(); ++i)
        RunDriveLoop(groups[i], 1, tracker->CounterAt(i), analysis, token);
    // Suspects are retried after the drive loops even when a stop ended them early; the retry
    // receives the same token.
    RetryCrashSuspects(suspects, *tracker, analysis, token);
}

void ScanEngine::PlanDriveParallelism(std::vector<DriveScanGroup>& groups,
                                      const DriveProgressTracker::Filter& counts) {
    // The seek latency of a drive is probed only on the entries that count toward drive progress.
    DriveScanPlanner::ClassifyGroups(
        groups, Settings.DriveTypeOverrides(), &DriveScanPlanner::IsNetworkRoot,
        [&counts](const DriveScanGroup& group) {
            DriveScanPlanner::EntryList counted;
            for (const auto& entry : group.Entries)
                if (counts(*entry))
                    counted.push_back(entry);
            return DriveScanPlanner::ProbeSeekLatencyMs(counted);
        },
        &DriveScanPlanner::QueryHasSeekPenalty,
        [this](std::string_view line) { Log().Info(line); });
    // hardware_concurrency may report 0, which is passed on as 1.
    const unsigned processors = std::thread::hardware_concurrency();
    DriveScanPlanner::AssignParallelism(
        groups, Settings.MaxDegreeOfParallelism, Settings.HddMaxDegreeOfParallelism,
        static_cast<std::int32_t>(processors == 0 ? 1 : processors));
    // Workers of all drives decode at once: their decoders share the cores.
    std::int32_t workers = 0;
    // Each drive counts as at least one worker. For example, degrees 4 and 0 give 4 + 1 = 5
    // concurrent decoders.
    for (const auto& group : groups)
        workers += std::max<std::int32_t>(1, group.MaxDegreeOfParallelism);
    VideoStreamDecoder::SetConcurrentDecoders(std::max<std::int32_t>(1, workers));
}

void ScanEngine::AnalyseDrivesAtOnce(std::vector<DriveScanGroup>& groups,
                                     const DriveProgressTracker::Filter& counts,
                                     const detail::EntryAnalysis& analysis, std::stop_token token) {
    PlanDriveParallelism(groups, counts);
    auto tracker = std::make_shared<DriveProgressTracker>(groups, counts, true);
    Reporter.SetDriveTracker(tracker);
    const auto suspects = SetAsideCrashSuspects(groups);

    // There is one exception slot per drive, and each slot is written only by that drive's own
    // thread, so no lock is needed.
    std::vector<std::exception_ptr> errors(groups.size());
    {
        std::vector<std::jthread> loops;
        loops.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            Log().Info(DriveLoopLine(groups[i]));
            // `i` is captured by value because the loop variable changes. Everything else is
            // captured by reference, which is valid because the jthreads join when the block
            // closes.
            loops.emplace_back([&, i] {
                try {
                    RunDriveLoop(groups[i], groups[i].MaxDegreeOfParallelism, tracker->CounterAt(i),
                                 analysis, token);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    }  // waits for every loop
    // This runs only after every loop has joined. A real failure throws here, so the crash
    // suspects are then not retried.
    RethrowFirstFailure(errors);
    RetryCrashSuspects(suspects, *tracker, analysis, token);
}

void ScanEngine::GatherInfos(detail::ExclusionRules& rules, std::stop_token token) {
    const FileEntrySet& set = Database().Entries;
    // The entry set is copied into a vector, which is what gets partitioned by drive.
    const std::vector<FileEntryPtr> entries(set.begin(), set.end());
    // The overall total counts every entry, including entries the filter leaves out of drive
    // progress.
    InitProgress(static_cast<std::int32_t>(entries.size()), "");
    std::vector<DriveScanGroup> groups = DriveScanPlanner::PartitionByDrive(entries);
    const DriveProgressTracker::Filter counts = [&rules](const FileEntry& e) {
        return rules.CountsTowardDriveProgress(e);
    };
    const detail::EntryAnalysis analysis = MakeEntryAnalysis(rules);
    // This clears the drive tracker and logs the exclusion summary. It runs exactly once on each
    // way out: after a normal end, after a stop (which falls through to the end), or before a
    // rethrown error.
    const auto finish = [this, &rules] {
        Reporter.SetDriveTracker(nullptr);
        rules.LogSummary();
    };

    try {
        // Only a value of exactly 1 runs the drives in turn; every other setting runs them at
        // once.
        if (Settings.MaxDegreeOfParallelism == 1)
            AnalyseDrivesInTurn(groups, counts, analysis, token);
        else
            AnalyseDrivesAtOnce(groups, counts, analysis, token);
    } catch (const OperationCanceled&) {
        // A stop ends the loops early; what was done stays done.
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace qen
