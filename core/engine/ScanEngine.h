#pragma once
// The scan engine: the object through which the front end runs a scan (file
// list, per-file analysis, catalogue save) and a comparison (pairwise
// matching, chained-group splitting, partial clips, best values).
//
// This header is the one place that declares the engine's state. Each step
// lives in its own source file:
//   ScanEngine.cpp                 construction, run control, checkpoints, worker counts, texts
//   ScanEngineProgress.cpp         InitProgress / ReportProgress / IncrementProgress forwarding
//   ScanEngineFileList.cpp         the file list and the exclusion rules
//   ScanEngineQuarantine.cpp       the crash quarantine
//   ScanEngineAnalysis.cpp         the per-file analysis
//   ScanEngineCompare.cpp          the pairwise comparison and grouping
//   ScanEnginePartialClips.cpp     partial clips by audio fingerprint
//   ScanEngineAiPartialClips.cpp   partial clips by AI keyframes
//
// Both start operations run their preparation on the caller's thread and
// everything after it on pool threads; neither throws: every outcome is told
// through the events and the log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/Settings.h"
#include "core/common/CompositeFormat.h"
#include "core/common/Event.h"
#include "core/common/Extensions.h"
#include "core/engine/DuplicateGroupUtils.h"
#include "core/engine/ScanCrashJournal.h"
#include "core/engine/ScanProgress.h"
#include "core/engine/ScanProgressReporter.h"
#include "core/engine/SimilarityTests.h"

namespace qen {

class FileEntry;
class DriveProgressTracker;
namespace detail {
struct CompareRun;
struct CompareKind;
struct CompareMatch;
}  // namespace detail

class ScanEngine {
public:
    ScanEngine();
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // ---- what the front end uses ----

    // The result of the last comparison.
    DuplicateItemList Duplicates;
    // The run's settings; the front end puts its own record in place before
    // the first start. Only the run's own sequence changes it afterwards.
    qen::Settings Settings;

    // Handlers receive the engine; no payload.
    Event<ScanEngine&> BuildingHashesDone;
    Event<ScanEngine&> ScanDone;
    Event<ScanEngine&> ScanAborted;
    Event<ScanEngine&> FilesEnumerated;

    // The progress publisher (publish interval 300 ms).
    ScanProgress Progress;

    // Start a scan (a comparison follows when compareAfter and the scan ends
    // uncancelled) or a comparison. Return at their first wait.
    void StartSearch(bool compareAfter);
    void StartCompare();
    // Logs "Scan stopped by user", cancels the active run and raises
    // ScanAborted at once on the calling thread. Callable from any thread.
    void Stop();
    // Blocks until the run started last has ended (its pool thread has
    // returned). A front end calls it before it lets the engine go.
    void WaitForRun();
    bool IsScanning() const { return isScanning.load(); }

    // Loads the catalogue on a pool thread and yields LoadDatabase's answer.
    static std::future<bool> LoadDatabase();

    // ---- used by the engine's steps ----

    void CancelAllTasks();
    void AbortScanOnError(std::exception_ptr error);
    void TryDatabaseCheckpoint();
    // The localized text of the key in the engine's LanguageCode.
    std::string T(std::string_view key, std::initializer_list<FormatArg> args = {}) const;
    std::int32_t MatchingParallelDegree() const;
    std::int32_t ParallelDegree() const;
    static std::int32_t CalculateMatchingParallelism(std::int32_t configured, std::int32_t processors);
    void BuildPositionList();
    // s, s+s, s+s+s, ... with s = 1/(count+1), all in single precision.
    static std::vector<float> BuildSamplePositions(std::int32_t count);
    void SetIsScanning(bool value);
    // The run's cancellation.
    std::stop_token Token() const;

    // Progress (forwarded to the reporter).
    void InitProgress(std::int32_t total, std::string stage);
    void ReportProgress(std::string_view file, std::string_view stage, std::int32_t stageCurrent,
                        std::int32_t stageMax, bool force);
    void IncrementProgress(std::string_view file);
    TimeSpan EstimateRemaining(std::int32_t done, std::int32_t total) const;
    static TimeSpan EstimateRemaining(TimeSpan elapsed, std::int32_t done, std::int32_t total);
    void HeartbeatTick();
    void EmitProgressHeartbeat();

    // ---- file list and exclusion rules (ScanEngineFileList.cpp) ----

    using SizeIndex = std::unordered_map<std::int64_t, std::vector<FileEntryPtr>>;
    void BuildFileList(std::stop_token token);
    void RefreshExistingEntry(const FileEntryPtr& fresh, const FileEntryPtr& existing);
    bool TryRelinkMovedFile(const FileEntryPtr& fresh, const SizeIndex& sizeIndex);
    bool InvalidEntry(FileEntry& entry, bool& counted, std::optional<std::string>& reason);
    bool InvalidEntryForDuplicateCheck(const FileEntry& entry) const;
    static bool IsBlackListed(std::string_view folder, std::string_view blackListEntry);
    bool IsInIncludeScope(const FileEntry& entry) const;
    void NormalizeScanPaths();
    std::unordered_set<std::string> AllDatabasePaths() const;
    void LogExcludedFile(const FileEntry& entry, const std::string& reason);
    void LogExcludedSummary();

    // ---- crash quarantine (ScanEngineQuarantine.cpp) ----

    static void QuarantineCrashSuspects();
    static std::int32_t ApplyCrashQuarantine(const FileEntrySet& entries,
                                             const std::vector<ScanCrashJournal::Suspect>& suspects,
                                             const std::function<void(FileEntry&)>& onFlagged);

    // ---- per-file analysis (ScanEngineAnalysis.cpp) ----

    // Runs the analysis of every listed file; returns normally also when
    // the run is cancelled.
    void GatherInfos(std::stop_token token);

    // ---- comparison (ScanEngineCompare.cpp, ScanEngineComparePairs.cpp) ----

    // Compares the valid catalogue entries and replaces Duplicates. Throws
    // OperationCanceled when a parallel loop is cancelled (Duplicates then
    // stays as it was) and std::invalid_argument for settings it cannot run
    // with (ValidateCompareSettings).
    void ScanForDuplicates();
    // Refuses settings a comparison cannot run with: a Percent that is not a
    // finite number from 0 to 100. Throws std::invalid_argument with the reason.
    static void ValidateCompareSettings(const qen::Settings& settings);
    // The direct and, with CompareHorizontallyFlipped, the mirrored test of
    // two entries of the running comparison (entry1 is mirrored). False
    // outside a comparison.
    bool TryCheckDuplicate(const FileEntry& entry1, const FileEntry& entry2, float& difference,
                           DuplicateFlags& flags) const;
    // Records one match of the running comparison (entry1 the one compared first).
    void MergeDuplicate(const FileEntry& entry1, const FileEntry& entry2, float difference, DuplicateFlags flags);
    void CompareImages();
    void CompareVideosLinear();
    void SplitDaisyChainGroups();
    void LogGroupStatistics();
    void HighlightBestMatches();

    // The number of matching hash samples a video pair needs; valid only
    // while a comparison runs.
    RequiredPHashMatchesCache RequiredPHashMatches;
    // The union embedding cache as the comparison reads it; empty when none
    // is loaded (the AI test then abstains).
    EmbeddingLookup CompareEmbeddings;

    // ---- partial clips (ScanEnginePartialClips.cpp, ScanEngineAiPartialClips.cpp) ----

    void ScanForPartialDuplicates();
    void ScanForPartialDuplicatesVisual();

    // ---- state ----

    std::vector<float> ThumbnailPositions;
    std::int64_t MatrixBudgetBytes;
    Stopwatch PhaseStopwatch;
    Stopwatch RunStopwatch;

private:
    void PrepareSearch();
    void PrepareCompare();
    void RunSearch(bool compareAfter);
    void RunCompare();

    ScanProgressReporter Reporter;  // owns the heartbeat timer

    mutable std::mutex SourceMutex;  // guards Source
    std::stop_source Source;

    std::atomic<bool> isScanning{false};
    std::atomic<bool> SessionOpen{false};
    std::mutex SaveLock;  // held by every checkpoint and final save

    // Exclusion counters: reason text -> count.
    std::mutex ExcludedMutex;  // guards ExcludedCounts and ExcludedLogged
    std::unordered_map<std::string, std::int32_t> ExcludedCounts;
    std::unordered_map<std::string, std::int32_t> ExcludedLogged;

    std::mutex RunMutex;  // guards RunThread
    std::thread RunThread;

    // ---- comparison ----
    // The working state of the running comparison; set and read only by
    // ScanForDuplicates and the steps it calls (its workers only read it).
    detail::CompareRun* ActiveCompare = nullptr;
    void ComparePairs(detail::CompareKind& kind, bool sequential, bool cancelStopsQuietly);
    void CompareEntries(detail::CompareKind& kind, std::size_t first, std::size_t last,
                        std::vector<detail::CompareMatch>& matches) const;
    bool CheckPair(std::int32_t index1, std::int32_t index2, float& difference, DuplicateFlags& flags) const;
};

}  // namespace qen
