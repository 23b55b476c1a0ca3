#pragma once
// The scan engine: the object through which the front end runs a scan (file
// list, per-file analysis, catalogue save) and a comparison (pairwise
// matching, chained-group splitting, partial clips, best values).
//
// This header is the one place that declares the engine's state. Each step
// lives in its own source file:
//   ScanEngine.cpp                 construction, run control, checkpoints, worker counts, texts
//   ScanEngineProgress.cpp         InitProgress / ReportProgress / IncrementProgress forwarding
//   ScanEngineFileList.cpp         the file list, through
//     FileListWalk.h               the walk of the included folders
//     ExclusionRules.h             which entries take part in the run, built once per run
//   ScanEngineQuarantine.cpp       the crash quarantine
//   ScanEngineAnalysis.cpp         the per-file analysis: the device loops, through
//     EntryAnalysis.h              the steps of one entry
//     ImageEntryAnalysis.h         an image's frame, size and date taken
//     EntryAudioFingerprint.h      a video's audio fingerprint
//   ScanEngineCompare.cpp          the pairwise comparison and grouping, through
//     CompareRun.h                 the working state of one comparison
//     ComparePairPipeline.h        the pair loops of one kind of entries
//     CompareCandidates.h          the partners of an outer entry
//     ComparePairBatch.h           the pair tests on a batch of partners
//     CompareGroupMerger.h         the groups made of the matches
//   ScanEnginePartialClipGroups.cpp the partial-clip steps both passes share
//   ScanEnginePartialClips.cpp     partial clips by audio fingerprint
//   ScanEngineAiPartialClips.cpp   partial clips by AI keyframes
// The indented files hold the steps that need only a few parts of the
// engine, each a small type in qen::detail: the engine builds it with those
// parts (the settings, the thumbnail positions, the log, the run's token,
// its exclusion rules and issue recorder as values, calls into its progress
// alone) and it never includes this header.
// A step's helpers that need no engine are free functions in its file; the
// ones other steps or tests call are declared in the step's
// ScanEngine...Detail.h (namespace qen::detail).
//
// Both start operations run their preparation on the caller's thread and
// everything after it on a run thread of the engine; neither throws: every
// outcome is told through the events and the log. A run's cancellation
// source is in place before its preparation starts, so a Stop at any moment
// after a start reaches that run. The run's own state (scanning flag,
// heartbeat, priority) is wound down before the event that ends it, so a
// handler may start the next run from that event.
//
// The public members are what a front end needs: run control, settings,
// results and events. Everything else is the steps' own; tests reach it
// through ScanEngineTestAccess (tests/support/ScanEngineTestAccess.h), the
// one friend.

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
#include <unordered_set>
#include <vector>

#include "core/catalogue/Catalogue.h"
#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/Settings.h"
#include "core/common/Clock.h"
#include "core/common/CompositeFormat.h"
#include "core/common/Event.h"
#include "core/common/Extensions.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/model/DuplicateGroupUtils.h"
#include "core/engine/model/PartialClipTypes.h"
#include "core/engine/model/ScanIssueRecorder.h"
#include "core/engine/progress/DriveProgressTracker.h"
#include "core/engine/progress/ScanProgress.h"
#include "core/engine/progress/ScanProgressReporter.h"
#include "core/media/frames/IEmbeddingFrameSink.h"

namespace qen {

class FileEntry;
class DriveProgressTracker;
struct DriveScanGroup;
class UnionEmbeddingStore;
class Logger;
namespace detail {
struct CompareRun;
class EntryAnalysis;
class ExclusionRules;
struct AiPartialRun;
struct DenseVideoSampling;
}  // namespace detail

class ScanEngine {
    // First: the stopwatches and the progress publisher are made with it.
    Clock& TheClock;

public:
    ScanEngine();
    // An engine whose timers, stopwatches and checkpoints run on `clock`
    // (tests drive it with a ManualClock); the clock must outlive it.
    explicit ScanEngine(Clock& clock);
    // Cancels a run still going and waits for its thread.
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // ---- what the front end uses ----

    // The result of the last comparison.
    DuplicateItemList Duplicates;
    // The run's settings; the front end puts its own record in place before
    // the first start. Only the run's own sequence changes it afterwards.
    qen::Settings Settings;

    // Set by the front end before a comparison starts when the catalogue
    // folder cannot be written (read-only media): the comparison then saves
    // nothing (neither its end nor a crash quarantine nor a checkpoint).
    // Written only while no run is active.
    bool CatalogueReadOnly = false;

    // Handlers receive the engine; no payload.
    Event<ScanEngine&> BuildingHashesDone;
    Event<ScanEngine&> ScanDone;
    Event<ScanEngine&> ScanAborted;
    Event<ScanEngine&> FilesEnumerated;
    // Raised when a run found a catalogue file it could not read (the store
    // has moved it aside). A scan then goes on with what the catalogue held;
    // a comparison has nothing to compare and aborts.
    Event<ScanEngine&> CatalogueUnreadable;
    // Raised at most once per scan, at its preparation, when the configured
    // hardware acceleration cannot be used on this machine and the scan
    // decodes in software instead; the text says so and why.
    Event<const std::string&> HardwareAccelerationUnavailable;
    // Raised when the crash quarantine has flagged catalogue entries (at a
    // run's preparation, or after a scan's walk for files that were new
    // when they crashed the process); the paths in catalogue order.
    Event<const std::vector<std::string>&> FilesQuarantined;
    // Raised like FilesQuarantined for files flagged because each was the
    // only one in progress when kUncleanEndsToQuarantine scans in a row
    // ended without a crash report (killed: the out-of-memory killer, a
    // watchdog); the paths in catalogue order.
    Event<const std::vector<std::string>&> FilesQuarantinedAfterUncleanEnds;
    // Raised at the start of a scan's analysis when files that were in
    // progress at an earlier end without a clean exit are set aside, to be
    // tried again one at a time after every other file; the number of them.
    Event<std::int64_t> CrashSuspectsRetried;

    // The progress publisher (publish interval 300 ms).
    ScanProgress Progress;

    // Start a scan (a comparison follows when compareAfter and the scan ends
    // uncancelled) or a comparison on the command's catalogue, which the
    // engine keeps until the next start: the run works on its entries,
    // loads and saves them in its folder and keeps the crash journal and
    // the embedding caches there. The catalogue must have a folder, and the
    // command leaves it alone while a run goes. Return at their first wait.
    void StartSearch(std::shared_ptr<qen::Catalogue> catalogue, bool compareAfter);
    void StartCompare(std::shared_ptr<qen::Catalogue> catalogue);
    // Logs "Scan stopped by user", cancels the active run and raises
    // ScanAborted at once on the calling thread. Callable from any thread.
    void Stop();
    // Blocks until the run started last has ended (its pool thread has
    // returned). A front end calls it before it lets the engine go.
    void WaitForRun();
    bool IsScanning() const { return isScanning.load(); }
    // The run's cancellation.
    std::stop_token Token() const;

    // The catalogue the last start was handed; before the first start,
    // DatabaseUtils::DefaultCatalogue (which has no folder).
    const qen::Catalogue& Catalogue() const;

    // Loads the catalogue from its folder on a pool thread and yields
    // LoadDatabase's answer.
    static std::future<bool> LoadDatabase(std::shared_ptr<qen::Catalogue> catalogue);

    // What the last scan could not do, for the front end to tell the user
    // (ScanIssueRecorder.h).
    using ScanIssues = qen::ScanIssues;
    static constexpr std::size_t kIssueExamples = ScanIssueRecorder::kExamples;
    // Tries on its own in a row of one crash suspect that end the process
    // without a crash report, after which it is quarantined: three, so that
    // random kills all landing in one healthy file's own try is unlikely
    // (each scan tries it only after every other file), while a file that
    // really ends every scan costs a few scans at the end of the analysis.
    static constexpr int kUncleanEndsToQuarantine = 3;
    ScanIssues LastScanIssues() const;
    // The message of the error that aborted the last run; empty when it was
    // stopped or has not aborted.
    std::string LastAbortReason() const;

    // What the last AI keyframe pass did with its videos.
    struct AiPartialCounts {
        std::int32_t Computed = 0;
        std::int32_t Cached = 0;
        std::int32_t Failed = 0;
        std::int32_t Skipped = 0;
        friend bool operator==(const AiPartialCounts&, const AiPartialCounts&) = default;
    };
    AiPartialCounts AiPartialCounters() const;

private:
    friend struct ScanEngineTestAccess;

    // ---- test hooks ----

    // Stand-ins for the analysis (GatherInfos) and the pairwise comparison
    // (ScanForDuplicates) of a run; empty in the program. Each gets the
    // run's cancellation.
    std::function<void(std::stop_token)> AnalysisOverride;
    std::function<void(std::stop_token)> CompareOverride;
    // Called by a scan's preparation just before the run goes live (a test
    // stops the run there); empty in the program.
    std::function<void()> PreparationHook;
    // Called by the file list before it walks each include folder (a test
    // stops the run there); empty in the program.
    std::function<void(const std::string&)> WalkHook;
    // Where the engine writes its own lines; null: the process log.
    Logger* EngineLog = nullptr;

    // ---- used by the engine's steps ----

    void CancelAllTasks();
    void AbortScanOnError(std::exception_ptr error);
    void TryDatabaseCheckpoint();
    // The localized text of the key in the engine's LanguageCode.
    std::string T(std::string_view key, std::initializer_list<FormatArg> args = {}) const;
    std::int32_t MatchingParallelDegree() const;
    std::int32_t ParallelDegree() const;
    void BuildPositionList();
    void SetIsScanning(bool value);

    // Progress (forwarded to the reporter).
    void InitProgress(std::int32_t total, std::string stage);
    void ReportProgress(std::string_view file, std::string_view stage, std::int32_t stageCurrent,
                        std::int32_t stageMax, bool force);
    void IncrementProgress(std::string_view file);
    TimeSpan EstimateRemaining(std::int32_t done, std::int32_t total) const;
    void HeartbeatTick();
    void EmitProgressHeartbeat();

    // ---- file list (ScanEngineFileList.cpp) ----

    // Loads the catalogue (Raise when it cannot be read), sorts the crash
    // markers and turns pHashing off for a catalogue older than version 2;
    // then walks the included folders (detail::FileListWalk) and flags the
    // crash suspects that were new. The run's exclusion rules
    // (detail::ExclusionRules, built once its paths are normalized) decide
    // which files are listed.
    void BuildFileList(const detail::ExclusionRules& rules, std::stop_token token);
    void LoadCatalogueForFileList();
    bool InvalidEntryForDuplicateCheck(const FileEntry& entry) const;
    void NormalizeScanPaths();
    std::unordered_set<std::string> AllDatabasePaths() const;

    // ---- crash quarantine (ScanEngineQuarantine.cpp) ----

    // Sorts the leftover markers: a marker the crash handler stamped names
    // a culprit (ScanCrashJournal::Suspect::IsCulprit), which is flagged,
    // and the catalogue saved, at this first crash; any other leftover (a
    // kill, a power cut) makes its file a suspect (CrashSuspects, kept in
    // the journal's suspects list), never flagged. The list is written, and
    // the catalogue saved, before the markers are removed, so a run killed
    // meanwhile loses nothing. Culprits not in the catalogue yet (new when
    // they crashed the process) stay on the list, tagged, for
    // ApplyPendingCrashSuspects, which the file list calls after its walk.
    void QuarantineCrashSuspects();
    void ApplyPendingCrashSuspects(bool walkComplete = true);
    // The paths the quarantine flagged, by what it blamed them for, and the
    // flagging step's callback that logs each and sorts it in.
    struct QuarantinedPaths {
        std::vector<std::string> AfterCrashes;
        std::vector<std::string> AfterUncleanEnds;
    };
    std::function<void(FileEntry&)> NoteQuarantined(
        const std::vector<ScanCrashJournal::Suspect>& culprits, QuarantinedPaths& quarantined);
    void RaiseQuarantined(const QuarantinedPaths& quarantined);
    // The suspects this scan holds, taken out of their drives' groups before
    // the analysis starts (with the group each came from); suspects the
    // scan does not hold are dropped from the list.
    struct SetAsideSuspect {
        FileEntryPtr Entry;
        std::size_t Group = 0;
    };
    std::vector<SetAsideSuspect> SetAsideCrashSuspects(std::vector<DriveScanGroup>& groups);
    // The analysis' last step, once every other file is done: each suspect
    // on its own, one after another, with the catalogue saved before each,
    // so that a suspect that ends the process again is the only one in
    // progress and cannot keep the rest of the library from being
    // analysed. The try under way is noted in the list, so that the next
    // run counts an unclean end of it. A suspect done is taken off the list.
    void RetryCrashSuspects(const std::vector<SetAsideSuspect>& retries,
                            DriveProgressTracker& tracker, const detail::EntryAnalysis& analysis,
                            std::stop_token token);

    // ---- per-file analysis (ScanEngineAnalysis.cpp) ----

    // Runs the analysis of every catalogue entry: one loop per storage
    // device, all devices at once (one after another with one worker).
    // Returns normally also when the run is cancelled; other errors reach
    // the caller. The excluded-files summary of the run's rules is logged on
    // every path.
    void GatherInfos(detail::ExclusionRules& rules, std::stop_token token);
    // The entry steps of this scan, with what they use of the run.
    detail::EntryAnalysis MakeEntryAnalysis(detail::ExclusionRules& rules);
    // The loops of GatherInfos: one drive after another with one worker, or
    // every drive at once, each with its own workers (its parallelism
    // planned first by PlanDriveParallelism). Both retry the crash suspects
    // first and throw what a loop throws.
    void AnalyseDrivesInTurn(std::vector<DriveScanGroup>& groups,
                             const DriveProgressTracker::Filter& counts,
                             const detail::EntryAnalysis& analysis, std::stop_token token);
    void AnalyseDrivesAtOnce(std::vector<DriveScanGroup>& groups,
                             const DriveProgressTracker::Filter& counts,
                             const detail::EntryAnalysis& analysis, std::stop_token token);
    // Classifies the drives (probing only the entries that count), gives
    // each its worker count and shares the decoders among all of them.
    void PlanDriveParallelism(std::vector<DriveScanGroup>& groups,
                              const DriveProgressTracker::Filter& counts);
    // One drive's entries through the analysis with `degree` workers.
    void RunDriveLoop(const DriveScanGroup& group, std::int32_t degree,
                      DriveProgressTracker::Counter& counter, const detail::EntryAnalysis& analysis,
                      std::stop_token token);

    // Where the analysis hands AI frames: the embedding stage of a scan with
    // AI matching, null otherwise. Set by the run before the analysis starts
    // and cleared after it ended; workers only read it.
    std::shared_ptr<IEmbeddingFrameSink> EmbeddingPipeline;
    // The union embedding cache: loaded by a scan with AI matching, or by a
    // comparison that finds none; read by the comparison's AI test.
    std::shared_ptr<UnionEmbeddingStore> EmbeddingStore;

    // ---- comparison (ScanEngineCompare.cpp) ----

    // Compares the valid catalogue entries and replaces Duplicates. Throws
    // OperationCanceled when a parallel loop is cancelled (Duplicates then
    // stays as it was) and std::invalid_argument for settings it cannot run
    // with (detail::ValidateCompareSettings).
    void ScanForDuplicates();
    // The direct and, with CompareHorizontallyFlipped, the mirrored test of
    // two entries of the running comparison (entry1 is mirrored). False
    // outside a comparison.
    bool TryCheckDuplicate(const FileEntry& entry1, const FileEntry& entry2, float& difference,
                           DuplicateFlags& flags) const;
    // Records one match of the running comparison (entry1 the one compared first).
    void MergeDuplicate(const FileEntry& entry1, const FileEntry& entry2, float difference,
                        DuplicateFlags flags);
    void SplitDaisyChainGroups();
    void LogGroupStatistics();
    void HighlightBestMatches();

    // The union embedding cache as the comparison reads it; empty when none
    // is loaded (the AI test then abstains).
    EmbeddingLookup CompareEmbeddings;

    // ---- partial clips: the steps both passes share (ScanEnginePartialClipGroups.cpp) ----

    // The paths of every item in Duplicates.
    GroupedPathSet BuildAlreadyGroupedPathSet() const;
    // Visits, in parallel over the sources (MatchingParallelDegree workers),
    // every pair (i, j > i) whose duration ratio j / i lies in
    // [PartialClipMinRatio, 0.95), that the folder gate and the filter (may
    // be empty) let through, and asks the comparer; a source shorter than 1
    // second has no pairs. Reports one progress step per source. Throws
    // OperationCanceled when the run's cancellation stops the loop.
    PartialCandidateSet CollectPartialMatchCandidates(const PartialEligibleList& eligible,
                                                      const PartialPairFilter& filter,
                                                      const PartialPairComparer& comparer);
    // Adds, in order, a source item (difference 0, no flags) the first time a
    // source occurs and a clip item (difference 1 - similarity, `flags`,
    // PartialClipOffset) for each assignment. With ExtendedFFToolsLogging,
    // calls `log` for each assignment first.
    void EmitPartialClipAssignments(const PartialEligibleList& eligible,
                                    const std::vector<PartialClipAssignment>& assignments,
                                    DuplicateFlags flags, const PartialClipLogCallback& log);

    // ---- partial clips by audio fingerprint (ScanEnginePartialClips.cpp) ----

    void ScanForPartialDuplicates();
    // Assignments confirmed by the verifier in rounds: a dropped clip goes to
    // its next candidate source in the next round.
    std::vector<PartialClipAssignment> AssignAndVerifyPartialClips(
        const PartialEligibleList& eligible, const std::vector<PartialClipCandidate>& candidates,
        const PartialClipVerifier& verifier);
    // The assignments the verifier keeps, in (source, clip) order; in
    // parallel with ParallelDegree workers. Returns early (with what it kept)
    // when the run is cancelled.
    std::vector<PartialClipAssignment> RunPartialClipVisualGate(
        const PartialEligibleList& eligible, const std::vector<PartialClipAssignment>& assignments,
        const PartialClipVerifier& verifier);
    // Gray frames of both files at the matching times. A pair where nothing
    // could be compared (no time inside both, no frame on both sides) is not
    // confirmed and logs a warning saying why.
    bool VerifyPartialClipVisually(const FileEntry& source, const FileEntry& clip,
                                   std::int32_t offset, float& similarity);

    // ---- partial clips by AI keyframes (ScanEngineAiPartialClips.cpp) ----

    void ScanForPartialDuplicatesVisual();
    // The phases of the pass: the eligible videos (false: fewer than two),
    // the keyframe sampling with its cache loaded and saved, the counters
    // and their log line, the matching of every pair, and the groups made
    // of the matches.
    bool CollectAiPartialEligible(detail::AiPartialRun& run);
    void SampleAiPartialKeyframes(detail::AiPartialRun& run, std::stop_token token);
    void ReportAiPartialSampling(const detail::AiPartialRun& run);
    PartialCandidateSet MatchAiPartialKeyframes(const detail::AiPartialRun& run);
    void EmitAiPartialMatches(const detail::AiPartialRun& run, const PartialCandidateSet& found);

    // Samples every eligible video, one loop per storage device as the
    // analysis does. A cancellation ends the sampling quietly.
    void SampleByDrive(detail::AiPartialRun& run, std::stop_token token);
    // The steps of the sampling: one eligible video on a drive worker, one
    // batch through the shared embedder, and the cache checkpoint. Throw
    // only OperationCanceled.
    void ProcessVideo(detail::AiPartialRun& run, std::int32_t index, std::stop_token token);
    void FlushBatch(detail::AiPartialRun& run, detail::DenseVideoSampling& video);
    void TryCheckpointStore(detail::AiPartialRun& run);

    // ---- state ----

    std::vector<float> ThumbnailPositions;
    std::int64_t MatrixBudgetBytes;
    Stopwatch PhaseStopwatch;
    Stopwatch RunStopwatch;

    // The engine's log (EngineLog or the process log).
    Logger& Log() const;

    // ---- run control (ScanEngine.cpp) ----

    void PrepareSearch();
    // Switches the scan to software decoding, with a warning and
    // HardwareAccelerationUnavailable, when the configured hardware
    // acceleration cannot be used here.
    void FallBackFromUnusableHardwareAcceleration();
    void PrepareCompare();
    void RunSearch(bool compareAfter);
    void RunCompare();
    // The comparison after its source is in place; chained: on the scan's
    // run thread, with the scan's source.
    void StartCompareRun(bool chained);
    // A new cancellation source for the run that starts now.
    void BeginRun();
    // Runs the body on a new run thread; finished run threads are joined.
    void LaunchRun(std::function<void()> body);
    // Raises an engine event; a handler's error is logged, not passed on.
    void Raise(const Event<ScanEngine&>& event);
    template <typename... Args>
    void RaiseWith(const Event<Args...>& event, Args... args) {
        event.RaiseGuarded([this](std::exception_ptr error) noexcept { LogHandlerError(error); },
                           args...);
    }
    void LogHandlerError(const std::exception_ptr& error) noexcept;
    void EnsureAiComponentsReady() const;

    ScanProgressReporter Reporter;  // owns the heartbeat timer

    mutable std::mutex SourceMutex;  // guards Source and Preparing's change with it
    std::stop_source Source;
    // A start has begun and its preparation has not ended yet (isScanning
    // is still false then, and a Stop must still reach the run).
    std::atomic<bool> Preparing{false};

    std::mutex ScanningMutex;  // serializes SetIsScanning
    std::atomic<bool> isScanning{false};
    std::atomic<bool> SessionOpen{false};
    std::mutex SaveLock;  // held by every checkpoint and final save
    // The catalogue of the run; set by a start call before the run, never
    // null. Its entries are what every step reads and changes (Database).
    std::shared_ptr<qen::Catalogue> RunCatalogue;
    // Makes `catalogue` the run's, with the crash journal kept in its
    // folder (Journal).
    void UseCatalogue(std::shared_ptr<qen::Catalogue> catalogue);
    DatabaseWrapper& Database() const;

    // The current scan's issues, noted by its steps from any worker.
    ScanIssueRecorder Issues;
    mutable std::mutex AbortReasonMutex;  // guards AbortReason
    std::string AbortReason;

    mutable std::mutex AiPartialCountersMutex;  // guards LastAiPartialCounts
    AiPartialCounts LastAiPartialCounts;

    // Files to flag from the last collection that named no catalogue entry;
    // only the run's own sequence touches it.
    std::vector<ScanCrashJournal::Suspect> PendingCrashSuspects;
    // The crash suspects still to be tried again on their own, as the
    // journal's list holds them; only the run's own sequence touches it.
    std::vector<ScanCrashJournal::Suspect> CrashSuspects;
    // The crash journal of the run's catalogue folder (UseCatalogue); made
    // before the run, read by its workers.
    ScanCrashJournal Journal;

    struct RunThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;  // set as the body's last act
    };
    std::mutex RunMutex;  // guards RunThreads
    std::vector<RunThread> RunThreads;

    // ---- comparison ----
    // The working state of the running comparison; set and read only by
    // ScanForDuplicates and the steps it calls (its workers only read it).
    detail::CompareRun* ActiveCompare = nullptr;
};

}  // namespace qen
