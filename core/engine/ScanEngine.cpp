/*
 * Builds the engine and wires its progress reporter to the run stopwatch, the scanning flag and
 * the checkpoint hook, then provides the run's shared control pieces. The cancellation source
 * lives behind SourceMutex: Token hands out its token, and CancelAllTasks stops it and puts a
 * fresh one in place. SetIsScanning keeps the atomic flag and the reporter in step, and the
 * remaining helpers derive worker counts, localized texts and thumbnail sample positions from
 * Settings.
 */
#include "core/engine/ScanEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/LanguageService.h"
#include "core/engine/DaisyChainSplitter.h"

namespace qen {

// The reporter's hooks capture this, so they read RunStopwatch and isScanning, and trigger
// checkpoints, of this engine.
ScanEngine::ScanEngine()
    : MatrixBudgetBytes(DaisyChainSplitter::DefaultMatrixBudgetBytes()),
      Reporter(Progress, ScanProgressReporter::Hooks{
                             .RunElapsed = [this] { return RunStopwatch.Elapsed(); },
                             .IsRunStopwatchRunning = [this] { return isScanning.load(); },
                             .TryDatabaseCheckpoint = [this] { TryDatabaseCheckpoint(); },
                             .DescribeMemory = {},
                             .LogInfo = {},
                             .LogWarning = {},
                         }) {}

ScanEngine::~ScanEngine() { WaitForRun(); }

std::future<bool> ScanEngine::LoadDatabase() {
    return std::async(std::launch::async, [] { return DatabaseUtils::LoadDatabase(); });
}

// Run control is built step by step; until then a start ends at once.
void ScanEngine::StartSearch(bool) { ScanAborted.Raise(*this); }
void ScanEngine::StartCompare() { ScanAborted.Raise(*this); }
void ScanEngine::Stop() { ScanAborted.Raise(*this); }
void ScanEngine::WaitForRun() {
    // Holding RunMutex across the join keeps two callers from joining the same thread at once.
    std::lock_guard lock(RunMutex);
    if (RunThread.joinable())
        RunThread.join();
}
void ScanEngine::PrepareSearch() {}
void ScanEngine::PrepareCompare() {}
void ScanEngine::RunSearch(bool) {}
void ScanEngine::RunCompare() {}
void ScanEngine::AbortScanOnError(std::exception_ptr) {}
void ScanEngine::TryDatabaseCheckpoint() {}

void ScanEngine::CancelAllTasks() {
    std::lock_guard lock(SourceMutex);
    if (!Source.stop_requested())
        Source.request_stop();
    // A fresh source means tokens handed out after the cancel belong to the next run and are not
    // already stopped.
    Source = std::stop_source();
    SetIsScanning(false);
}

std::stop_token ScanEngine::Token() const {
    std::lock_guard lock(SourceMutex);
    return Source.get_token();
}

void ScanEngine::SetIsScanning(bool value) {
    // exchange returns the old value, so the reporter is told only when the flag actually changes.
    if (isScanning.exchange(value) == value)
        return;
    Reporter.SetScanning(value);
}

std::string ScanEngine::T(std::string_view key, std::initializer_list<FormatArg> args) const {
    return LanguageService::Instance().Get(Settings.LanguageCode, key, args);
}

std::int32_t ScanEngine::ParallelDegree() const {
    return Settings.MaxDegreeOfParallelism == 0 ? -1 : Settings.MaxDegreeOfParallelism;
}

std::int32_t ScanEngine::CalculateMatchingParallelism(std::int32_t configured, std::int32_t processors) {
    const std::int32_t c = processors > 1 ? processors : 1;
    if (configured > 0)
        return std::min(configured, c);
    // With configured 0 and 16 processors: reserve 2 gives a = 14, ceil(12.8) gives b = 13, result
    // 13. With 4 processors: a = 3, b = 4, result 3.
    const std::int32_t reserve = c >= 8 ? 2 : (c >= 2 ? 1 : 0);
    const std::int32_t a = std::max(1, c - reserve);
    const double scaled = std::ceil(static_cast<double>(c) * 0.8);
    const std::int32_t b = std::max<std::int32_t>(
        1, scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(scaled));
    return std::min(a, b);
}

std::int32_t ScanEngine::MatchingParallelDegree() const {
    // hardware_concurrency yields 0 when the count is unknown; it is then treated as one
    // processor.
    const unsigned hardware = std::thread::hardware_concurrency();
    return CalculateMatchingParallelism(Settings.MatchingMaxDegreeOfParallelism,
                                        static_cast<std::int32_t>(hardware == 0 ? 1 : hardware));
}

std::vector<float> ScanEngine::BuildSamplePositions(std::int32_t count) {
    std::vector<float> positions;
    if (count <= 0)
        return positions;
    positions.reserve(static_cast<std::size_t>(count));
    // For count 3 the step is 0.25, giving 0.25, 0.5, 0.75: positions stay strictly between 0 and
    // 1.
    const float step = 1.0f / static_cast<float>(count + 1);
    float value = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        value += step;
        positions.push_back(value);
    }
    return positions;
}

void ScanEngine::BuildPositionList() { ThumbnailPositions = BuildSamplePositions(Settings.ThumbnailCount); }

}  // namespace qen
