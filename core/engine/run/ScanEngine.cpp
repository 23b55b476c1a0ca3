// Construction, run control, checkpoints, worker counts and texts of the
// scan engine.
//
// A start puts a fresh cancellation source in place, prepares on the
// caller's thread and hands the rest to a run thread of its own; a scan
// that chains a comparison runs it on the same thread. Each run thread
// lowers its own priority first, so every worker it starts inherits the
// lower priority.

#include "core/engine/run/ScanEngine.h"

#include "core/ai/AiComponents.h"
#include "core/ai/EmbeddingPipeline.h"
#include "core/ai/UnionEmbeddingStore.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/common/OperationCanceled.h"
#include "core/engine/comparison/DaisyChainSplitter.h"
#include "core/engine/comparison/ScanEngineCompareDetail.h"
#include "core/engine/filelist/ExclusionRules.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/grabs/HardwareAccelerationCheck.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/FFExceptions.h"
#include "core/platform/ThreadPriority.h"
#include "core/runtime/LanguageService.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

constexpr std::string_view kThumbnailCountChanged =
    "Number of thumbnails can't be changed between quick rescans! Rescan has been aborted.";

// The error as the log shows it in full: its kind and its message.
std::string DescribeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return FullErrorText(e);
    } catch (...) {
        return "unknown error";
    }
}

// The error's message alone, as the user reads it.
std::string ErrorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

ScanEngine::ScanEngine() : ScanEngine(Clock::System()) {}

ScanEngine::ScanEngine(Clock& clock)
    : TheClock(clock),
      Progress(clock),
      MatrixBudgetBytes(DaisyChainSplitter::DefaultMatrixBudgetBytes()),
      PhaseStopwatch(clock, Stopwatch::kStopped),
      RunStopwatch(clock, Stopwatch::kStopped),
      Reporter(Progress,
               ScanProgressReporter::Hooks{
                   .RunElapsed = [this] { return RunStopwatch.Elapsed(); },
                   .IsRunStopwatchRunning = [this] { return RunStopwatch.IsRunning(); },
                   .TryDatabaseCheckpoint = [this] { TryDatabaseCheckpoint(); },
                   .DescribeMemory = {},
                   .LogInfo = [this](std::string_view line) { Log().Info(line); },
                   .LogWarning = [this](std::string_view line) { Log().Warn(line); },
               },
               clock),
      RunCatalogue(std::shared_ptr<qen::Catalogue>(), &DatabaseUtils::DefaultCatalogue()) {}

ScanEngine::~ScanEngine() {
    {
        std::lock_guard lock(SourceMutex);
        Source.request_stop();
    }
    WaitForRun();
    // Only a run thread that destroys its own engine is left; it cannot
    // join itself.
    std::lock_guard lock(RunMutex);
    for (RunThread& run : RunThreads)
        if (run.Thread.joinable())
            run.Thread.detach();
}

Logger& ScanEngine::Log() const {
    return EngineLog ? *EngineLog : Logger::Instance();
}

std::future<bool> ScanEngine::LoadDatabase(std::shared_ptr<qen::Catalogue> catalogue) {
    return std::async(std::launch::async, [catalogue = std::move(catalogue)] {
        return DatabaseUtils::LoadDatabase(*catalogue);
    });
}

void ScanEngine::UseCatalogue(std::shared_ptr<qen::Catalogue> catalogue) {
    Journal = ScanCrashJournal(catalogue->Folder());
    RunCatalogue = std::move(catalogue);
}

const Catalogue& ScanEngine::Catalogue() const {
    return *RunCatalogue;
}

DatabaseWrapper& ScanEngine::Database() const {
    return RunCatalogue->Database;
}

void ScanEngine::Raise(const Event<ScanEngine&>& event) {
    RaiseWith<ScanEngine&>(event, *this);
}

void ScanEngine::LogHandlerError(const std::exception_ptr& error) noexcept {
    try {
        Log().Warn("An event handler failed: " + DescribeError(error));
    } catch (...) {
    }
}

// ---- run threads ----

void ScanEngine::LaunchRun(std::function<void()> body) {
    std::lock_guard lock(RunMutex);
    const auto self = std::this_thread::get_id();
    std::erase_if(RunThreads, [&](RunThread& run) {
        if (!run.Done->load() || run.Thread.get_id() == self)
            return false;
        run.Thread.join();  // it has returned from its body or is just about to
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    RunThreads.push_back({std::move(thread), std::move(done)});
}

void ScanEngine::WaitForRun() {
    const auto self = std::this_thread::get_id();
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(RunMutex);
            for (auto it = RunThreads.begin(); it != RunThreads.end();) {
                if (it->Thread.get_id() == self) {
                    ++it;
                    continue;
                }
                if (it->Thread.joinable())
                    threads.push_back(std::move(it->Thread));
                it = RunThreads.erase(it);
            }
        }
        if (threads.empty())
            return;
        // A run may start the next one (a comparison from a handler) while
        // it is being joined; the loop picks that one up too.
        for (std::thread& thread : threads)
            thread.join();
    }
}

// ---- cancellation ----

void ScanEngine::BeginRun() {
    {
        std::lock_guard lock(AbortReasonMutex);
        AbortReason.clear();
    }
    {
        std::lock_guard lock(SourceMutex);
        if (!Source.stop_requested())
            Source.request_stop();
        Source = std::stop_source();
        Preparing.store(true);
    }
    SetIsScanning(false);
}

void ScanEngine::CancelAllTasks() {
    {
        std::lock_guard lock(SourceMutex);
        if (!Source.stop_requested())
            Source.request_stop();
        Source = std::stop_source();
    }
    SetIsScanning(false);
}

std::stop_token ScanEngine::Token() const {
    std::lock_guard lock(SourceMutex);
    return Source.get_token();
}

void ScanEngine::Stop() {
    Log().Info("Scan stopped by user");
    {
        std::lock_guard lock(SourceMutex);
        if (Preparing.load() || isScanning.load())
            Source.request_stop();
    }
    Raise(ScanAborted);
}

void ScanEngine::SetIsScanning(bool value) {
    std::lock_guard lock(ScanningMutex);
    if (isScanning.load() == value)
        return;
    isScanning.store(value);
    // Off: the heartbeat is stopped and joined before the publisher goes
    // back to the empty snapshot, so no beat follows the reset.
    Reporter.SetScanning(value);
}

// ---- the scan ----

void ScanEngine::EnsureAiComponentsReady() const {
    AiComponents::EnsureReady();
}

void ScanEngine::PrepareSearch() {
    Issues.Clear();
    if (!Settings.UseNativeFfmpegBinding && FfmpegEngine::FFmpegPath().empty())
        throw FFNotFoundException("Cannot find FFmpeg");
    if (FFProbeEngine::FFprobePath().empty())
        throw FFNotFoundException("Cannot find FFprobe");
    if (Settings.UseNativeFfmpegBinding && !FFmpegHelper::DoFFmpegLibraryFilesExist())
        throw FFNotFoundException("Cannot find FFmpeg libraries. " +
                                  FFmpegHelper::DescribeExpectedLibraries());
    if (Settings.UseAiMatching || Settings.EnableAiPartialDetection)
        EnsureAiComponentsReady();
    // The run's cancellation source was put in place before the preparation.
    FfmpegEngine::SetHardwareAccelerationMode(
        FFHardwareAccelerationModeName(Settings.HardwareAccelerationMode));
    FfmpegEngine::SetCustomFFArguments(Settings.CustomFFArguments);
    FfmpegEngine::SetUseNativeBinding(Settings.UseNativeFfmpegBinding);
    FallBackFromUnusableHardwareAcceleration();
    Duplicates.clear();
    ThumbnailPositions.clear();
    RunStopwatch.Reset();
    PhaseStopwatch.Reset();
    BuildPositionList();
    NormalizeScanPaths();
    if (PreparationHook)
        PreparationHook();
    SetIsScanning(true);
    Preparing.store(false);
}

void ScanEngine::FallBackFromUnusableHardwareAcceleration() {
    const std::string mode = FfmpegEngine::HardwareAccelerationMode();
    const auto problem = HardwareAccelerationCheck::FindProblem(
        mode, FfmpegEngine::FFmpegPath(), FfmpegEngine::ShouldUseNativeBinding());
    if (!problem)
        return;
    // Every video decode would fail on the device, and each file would be
    // marked as failed for good; software decoding gives the same frames.
    FfmpegEngine::SetHardwareAccelerationMode("none");
    const std::string text = "Hardware acceleration '" + mode +
                             "' cannot be used on this machine (" + *problem +
                             "); decoding in software instead.";
    Log().Warn(text);
    HardwareAccelerationUnavailable.RaiseGuarded(
        [this](std::exception_ptr error) noexcept {
            try {
                Log().Warn("An event handler failed: " + DescribeError(error));
            } catch (...) {
            }
        },
        text);
}

void ScanEngine::StartSearch(std::shared_ptr<qen::Catalogue> catalogue, bool compareAfter) {
    UseCatalogue(std::move(catalogue));
    BeginRun();
    try {
        PrepareSearch();
        PhaseStopwatch.Start();
        RunStopwatch.Start();
        Log().BeginSession(T("Log.SessionScan"));
        SessionOpen.store(true);
        Log().Info(T("Log.BuildingFileList"));
        LaunchRun([this, compareAfter] { RunSearch(compareAfter); });
    } catch (...) {
        AbortScanOnError(std::current_exception());
    }
}

void ScanEngine::RunSearch(bool compareAfter) {
    ThreadPriority::BelowNormalScope lowered;
    const std::stop_token token = Token();
    try {
        // The paths were normalized by the preparation.
        detail::ExclusionRules rules(Settings, Log());
        BuildFileList(rules, token);
        Log().Info(T("Log.FinishedBuildingFileList",
                     {Extensions::StopGetElapsedAndRestart(PhaseStopwatch)}));
        Raise(FilesEnumerated);

        // The embedding stage; its closing steps run on every path out of it.
        std::shared_ptr<qen::EmbeddingPipeline> pipeline;
        const auto closeEmbeddingStage = [&] {
            if (pipeline) {
                pipeline->Dispose();
                EmbeddingPipeline.reset();
                pipeline.reset();
            }
            if (EmbeddingStore) {
                const auto live = AllDatabasePaths();
                EmbeddingStore->Save(
                    [&live](const std::string& path) { return live.contains(path); });
            }
        };
        try {
            if (!token.stop_requested() && Settings.UseAiMatching) {
                EmbeddingStore = UnionEmbeddingStore::Load(Catalogue().Folder());
                // The runtime is loaded by the full path found in the AI folder.
                AiComponents::EnsureResolverInstalled();
                pipeline = std::make_shared<qen::EmbeddingPipeline>(AiComponents::ModelPath(),
                                                                    EmbeddingStore, token);
                EmbeddingPipeline = pipeline;
            }
            Log().Info(T("Log.GatheringMediaInfo"));
            if (!token.stop_requested()) {
                if (AnalysisOverride)
                    AnalysisOverride(token);
                else
                    GatherInfos(rules, token);
            }
            if (pipeline) {
                InitProgress(1, T("Scan.Stage.AiEmbedding"));
                pipeline->FinishAsync().wait();
                IncrementProgress("");
                Log().Info("AI embeddings computed for this scan: " +
                           std::to_string(pipeline->EmbeddedCount()));
            }
        } catch (...) {
            closeEmbeddingStage();
            throw;
        }
        closeEmbeddingStage();

        Log().Info(T("Log.FinishedGatheringHashes",
                     {Extensions::StopGetElapsedAndRestart(PhaseStopwatch)}));
        {
            std::lock_guard lock(SaveLock);
            DatabaseUtils::SaveDatabase(*RunCatalogue);
        }
        if (token.stop_requested()) {
            SetIsScanning(false);
            lowered.Restore();
            Raise(BuildingHashesDone);
            Raise(ScanAborted);
            Log().Info(T("Log.ScanAborted"));
        } else if (compareAfter) {
            Raise(BuildingHashesDone);
            StartCompareRun(/*chained=*/true);
        } else {
            // Wound down before the event: its handler may start the
            // comparison, which must find the engine idle.
            SetIsScanning(false);
            lowered.Restore();
            Raise(BuildingHashesDone);
        }
    } catch (...) {
        AbortScanOnError(std::current_exception());
    }
}

// ---- the comparison ----

void ScanEngine::PrepareCompare() {
    if (Settings.EnableAiPartialDetection)
        EnsureAiComponentsReady();
    if (ThumbnailPositions.empty())
        BuildPositionList();
    else if (static_cast<std::int64_t>(ThumbnailPositions.size()) != Settings.ThumbnailCount)
        throw std::runtime_error(std::string(kThumbnailCountChanged));
    detail::ValidateCompareSettings(Settings);
    if (Settings.UseAiMatching) {
        if (!EmbeddingStore)
            EmbeddingStore = UnionEmbeddingStore::Load(Catalogue().Folder());
        std::shared_ptr<UnionEmbeddingStore> store = EmbeddingStore;
        CompareEmbeddings = [store](const FileEntry& entry,
                                    double key) -> std::optional<std::vector<std::int8_t>> {
            const auto record = store->TryGetCurrent(entry);
            const auto embedding = record ? record->TryGetFrame(key) : nullptr;
            if (!embedding)
                return std::nullopt;
            return *embedding;
        };
    }
    NormalizeScanPaths();
    if (Database().Entries.empty()) {
        if (!DatabaseUtils::LoadDatabase(*RunCatalogue)) {
            Raise(CatalogueUnreadable);
            // Comparing what the catalogue holds (nothing, for a fresh one)
            // would report "no duplicates" for a library it never read.
            throw std::runtime_error(
                "The catalogue file could not be read; there is nothing to compare.");
        }
        detail::ExclusionRules rules(Settings, Log());
        for (const FileEntryPtr& entry : Database().Entries) {
            bool counted = true;
            std::optional<std::string> reason;
            entry->invalid = rules.IsExcluded(*entry, counted, reason);
            if (reason)
                rules.LogExcluded(*entry, *reason);
        }
    }
    QuarantineCrashSuspects();
    // No walk follows: files that are not in the catalogue take no part.
    PendingCrashSuspects.clear();
    // The run's cancellation source was put in place before the preparation.
    Duplicates.clear();
    PhaseStopwatch.Reset();
    if (!RunStopwatch.IsRunning())
        RunStopwatch.Reset();
    SetIsScanning(true);
    Preparing.store(false);
}

void ScanEngine::StartCompare(std::shared_ptr<qen::Catalogue> catalogue) {
    UseCatalogue(std::move(catalogue));
    StartCompareRun(/*chained=*/false);
}

void ScanEngine::StartCompareRun(bool chained) {
    if (!chained)
        BeginRun();
    try {
        if (!SessionOpen.load())
            Log().BeginSession(T("Log.SessionCompare"));
        SessionOpen.store(false);
        PrepareCompare();
        PhaseStopwatch.Start();
        RunStopwatch.Start();
        Log().Info(T("Log.ScanForDuplicates"));
        if (chained)
            RunCompare();
        else
            LaunchRun([this] { RunCompare(); });
    } catch (...) {
        AbortScanOnError(std::current_exception());
    }
}

void ScanEngine::RunCompare() {
    ThreadPriority::BelowNormalScope lowered;
    const std::stop_token token = Token();
    try {
        if (!token.stop_requested()) {
            if (CompareOverride)
                CompareOverride(token);
            else
                ScanForDuplicates();
        }
        if (!token.stop_requested() && Settings.EnablePartialClipDetection)
            ScanForPartialDuplicates();
        if (!token.stop_requested() && Settings.EnableAiPartialDetection)
            ScanForPartialDuplicatesVisual();
        if (token.stop_requested()) {
            AbortScanOnError(std::make_exception_ptr(OperationCanceled()));
            return;
        }
        PhaseStopwatch.Stop();
        RunStopwatch.Stop();
        Log().Info(T("Log.FinishedScanForDuplicates", {PhaseStopwatch.Elapsed()}));
        // The workers found the groups in an order of their own; the result
        // is the same from every run of the same catalogue.
        DuplicateGroupUtils::SetStableOrder(Duplicates);
        LogGroupStatistics();
        Log().Info(T("Log.HighlightingBestResults"));
        HighlightBestMatches();
        if (!CatalogueReadOnly) {
            std::lock_guard lock(SaveLock);
            DatabaseUtils::SaveDatabase(*RunCatalogue);
        }
        SetIsScanning(false);
        lowered.Restore();
        Raise(ScanDone);
        Log().Info(T("Log.ScanDone"));
    } catch (...) {
        AbortScanOnError(std::current_exception());
    }
}

// ---- the end of a failed or stopped run ----

void ScanEngine::AbortScanOnError(std::exception_ptr error) {
    SessionOpen.store(false);
    if (!IsCancellation(error)) {
        std::lock_guard lock(AbortReasonMutex);
        AbortReason = ErrorMessage(error);
    }
    try {
        if (IsCancellation(error))
            Log().Info(T("Log.ScanAborted"));
        else
            Log().Error("Scan aborted because of an unexpected error: " + DescribeError(error));
    } catch (...) {
        // The run still ends below.
    }
    PhaseStopwatch.Stop();
    RunStopwatch.Stop();
    Preparing.store(false);
    SetIsScanning(false);
    Raise(ScanAborted);
}

// ---- what a scan could not do ----

ScanEngine::ScanIssues ScanEngine::LastScanIssues() const {
    return Issues.Snapshot();
}

std::string ScanEngine::LastAbortReason() const {
    std::lock_guard lock(AbortReasonMutex);
    return AbortReason;
}

// ---- checkpoints ----

void ScanEngine::TryDatabaseCheckpoint() {
    const std::int32_t minutes = Settings.DatabaseCheckpointIntervalMinutes;
    if (minutes < 1 || CatalogueReadOnly)
        return;
    // Whole minutes on the monotonic clock since the stage start or the last
    // checkpoint; before any stage every report is due.
    const auto isDue = [&] {
        const auto last = Reporter.LastCheckpointSteady();
        if (!last)
            return true;
        const auto passed =
            std::chrono::duration_cast<std::chrono::minutes>(TheClock.SteadyNow() - *last);
        return passed.count() >= minutes;
    };
    if (!isDue())
        return;
    std::lock_guard lock(SaveLock);
    if (!isDue())
        return;  // another worker saved meanwhile
    Reporter.MarkCheckpoint();
    try {
        DatabaseUtils::SaveDatabase(*RunCatalogue);
        Log().Info(T("Log.DatabaseCheckpoint", {Database().Entries.size()}));
    } catch (...) {
        Log().Warn("Database checkpoint failed (the scan continues; the final save still runs): " +
                   DescribeError(std::current_exception()));
    }
}

// ---- texts, worker counts, sample positions ----

std::string ScanEngine::T(std::string_view key, std::initializer_list<FormatArg> args) const {
    return LanguageService::Instance().Get(Settings.LanguageCode, key, args);
}

std::int32_t ScanEngine::ParallelDegree() const {
    return Settings.MaxDegreeOfParallelism == 0 ? -1 : Settings.MaxDegreeOfParallelism;
}

namespace {

// The comparison's worker count: the configured one up to the processor
// count, or (0 and below) the processors less a reserve for the rest of the
// machine, and no more than four fifths of them (rounded up).
std::int32_t CalculateMatchingParallelism(std::int32_t configured, std::int32_t processors) {
    const std::int32_t c = processors > 1 ? processors : 1;
    if (configured > 0)
        return std::min(configured, c);
    const std::int32_t reserve = c >= 8 ? 2 : (c >= 2 ? 1 : 0);
    const std::int32_t a = std::max(1, c - reserve);
    const double scaled = std::ceil(static_cast<double>(c) * 0.8);
    const std::int32_t b = std::max<std::int32_t>(
        1, scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(scaled));
    return std::min(a, b);
}

}  // namespace

std::int32_t ScanEngine::MatchingParallelDegree() const {
    const unsigned hardware = std::thread::hardware_concurrency();
    return CalculateMatchingParallelism(Settings.MatchingMaxDegreeOfParallelism,
                                        static_cast<std::int32_t>(hardware == 0 ? 1 : hardware));
}

namespace {

// s, s+s, s+s+s, ... with s = 1/(count+1), all in single precision: frames
// are looked up by keys made from these exact values.
std::vector<float> BuildSamplePositions(std::int32_t count) {
    std::vector<float> positions;
    if (count <= 0)
        return positions;
    positions.reserve(static_cast<std::size_t>(count));
    const float step = 1.0f / static_cast<float>(count + 1);
    float value = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        value += step;
        positions.push_back(value);
    }
    return positions;
}

}  // namespace

void ScanEngine::BuildPositionList() {
    ThumbnailPositions = BuildSamplePositions(Settings.ThumbnailCount);
}

}  // namespace qen
