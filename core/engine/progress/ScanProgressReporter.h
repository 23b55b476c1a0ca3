#pragma once
// The engine's side of progress: the stage counters, the estimate of the
// time left and the heartbeat that keeps the elapsed time moving while the
// workers are quiet. Every engine step reports through InitProgress,
// ReportProgress and IncrementProgress, from any number of threads.
//
// The engine owns one reporter beside its ScanProgress publisher and calls
// SetScanning when a run starts and ends.

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/Clock.h"
#include "core/common/DateTime.h"
#include "core/common/PeriodicTimer.h"
#include "core/engine/progress/DriveProgressTracker.h"
#include "core/engine/progress/ScanProgress.h"

namespace qen {

class ScanProgressReporter {
public:
    struct Hooks {
        // The run's stopwatch: its elapsed time (kept while stopped) and
        // whether it runs; the heartbeat is silent while it is stopped.
        std::function<TimeSpan()> RunElapsed;
        std::function<bool()> IsRunStopwatchRunning;
        // Called after every report, also a dropped one.
        std::function<void()> TryDatabaseCheckpoint;
        // Defaults: CoreUtils::DescribeProcessMemory and the process log.
        std::function<std::string()> DescribeMemory;
        std::function<void(std::string_view)> LogInfo;
        std::function<void(std::string_view)> LogWarning;
    };

    static constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(500);

    ScanProgressReporter(ScanProgress& progress, Hooks hooks, Clock& clock = Clock::System());
    ~ScanProgressReporter();
    ScanProgressReporter(const ScanProgressReporter&) = delete;
    ScanProgressReporter& operator=(const ScanProgressReporter&) = delete;

    // A run starts (heartbeat every 500 ms) or ends (heartbeat stopped,
    // publisher back to the empty snapshot without an event).
    void SetScanning(bool scanning);

    // A new stage of `total` items: counters cleared, the drive tracker
    // dropped, the checkpoint interval restarted, the stage published.
    void InitProgress(std::int32_t total, std::string stage);
    void ReportProgress(std::string_view file, std::string_view stage, std::int32_t stageCurrent,
                        std::int32_t stageMax, bool force);
    // One item done; the last item of the stage is always published.
    void IncrementProgress(std::string_view file);

    TimeSpan EstimateRemaining(std::int32_t done, std::int32_t total) const;
    // elapsed x left / (done + 1) with left = total - done - 1, in whole
    // ticks; zero when nothing is left, done is negative or no time passed.
    static TimeSpan EstimateRemaining(TimeSpan elapsed, std::int32_t done, std::int32_t total);

    // The timer's callback: never throws.
    void HeartbeatTick();
    void EmitProgressHeartbeat();

    void SetDriveTracker(std::shared_ptr<DriveProgressTracker> tracker);
    std::shared_ptr<DriveProgressTracker> DriveTracker() const;

    std::int32_t ProgressTotal() const { return Total.load(); }
    std::int32_t ProgressProcessed() const { return Processed.load(); }
    std::string CurrentStageText() const;
    DateTime StartTime() const { return DateTime::FromRaw(StartUtc.load()); }
    // Set at each stage start; the checkpoint logic moves it on after a save.
    DateTime LastCheckpointUtc() const { return DateTime::FromRaw(LastCheckpoint.load()); }
    // The same moment on the monotonic clock, which checkpoints are timed
    // by (a step of the wall clock must not hold them back); nothing before
    // the first stage.
    std::optional<Clock::TimePoint> LastCheckpointSteady() const;
    // A checkpoint now: both times move on.
    void MarkCheckpoint();

private:
    static constexpr std::int64_t kNoTime = INT64_MIN;

    TimeSpan RunElapsed() const;
    void Warn(std::string_view line) const;

    ScanProgress& Progress;
    const Hooks TheHooks;  // immutable
    Clock& TheClock;
    std::atomic<std::int32_t> Total{0};
    std::atomic<std::int32_t> Processed{0};
    std::atomic<std::uint64_t> StartUtc{0};        // DateTime raw value
    std::atomic<std::int64_t> StartSteadyNs{0};    // the same instant on the monotonic clock
    std::atomic<std::uint64_t> LastCheckpoint{0};  // DateTime raw value
    std::atomic<std::int64_t> LastCheckpointSteadyNs{kNoTime};
    mutable std::mutex StageMutex;  // guards StageText and Tracker
    std::string StageText;
    std::shared_ptr<DriveProgressTracker> Tracker;
    PeriodicTimer HeartbeatTimer;  // last: stopped before the members above go
};

}  // namespace qen
