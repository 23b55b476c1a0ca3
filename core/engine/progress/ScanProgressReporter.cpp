/*
 * Implements the reporter. Counters and start times live in atomics, so any worker can report
 * without a lock, while the stage text and the drive tracker sit behind StageMutex. InitProgress
 * must run first for each stage: it sets the total, the start instant that estimates are measured
 * from, and the snapshot the heartbeat repeats. ReportProgress and IncrementProgress feed
 * ScanProgress::Update, and a periodic timer's HeartbeatTick republishes the current snapshot with
 * a fresh elapsed time and estimate.
 */
#include "core/engine/progress/ScanProgressReporter.h"

#include <exception>
#include <limits>
#include <utility>

#include "core/runtime/CoreUtils.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

std::int64_t SteadyNs(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock.SteadyNow().time_since_epoch())
        .count();
}

}  // namespace

ScanProgressReporter::ScanProgressReporter(ScanProgress& progress, Hooks hooks, Clock& clock)
    : Progress(progress),
      TheHooks(std::move(hooks)),
      TheClock(clock),
      HeartbeatTimer(clock, [this] { HeartbeatTick(); }) {}

ScanProgressReporter::~ScanProgressReporter() {
    HeartbeatTimer.Stop();
}

void ScanProgressReporter::SetScanning(bool scanning) {
    if (scanning) {
        // The initial delay and the period are both the 500 ms heartbeat period.
        HeartbeatTimer.Start(kHeartbeatPeriod, kHeartbeatPeriod);
    } else {
        // The timer is stopped before the snapshot is cleared. After the reset, Heartbeat sees the
        // empty snapshot and publishes nothing.
        HeartbeatTimer.Stop();
        Progress.ResetWithoutPublish();
    }
}

void ScanProgressReporter::InitProgress(std::int32_t total, std::string stage) {
    // One reading of each clock serves both the stage start and the checkpoint mark, so the two
    // name the same instant.
    const DateTime now = TheClock.UtcNow();
    const std::int64_t steady = SteadyNs(TheClock);
    StartUtc.store(now.Value);
    StartSteadyNs.store(steady);
    Total.store(total);
    Processed.store(0);
    LastCheckpoint.store(now.Value);
    LastCheckpointSteadyNs.store(steady);
    {
        std::lock_guard lock(StageMutex);
        Tracker.reset();
        StageText = stage;
    }
    const std::string memory =
        TheHooks.DescribeMemory ? TheHooks.DescribeMemory() : CoreUtils::DescribeProcessMemory();
    if (TheHooks.LogInfo)
        TheHooks.LogInfo("Memory: " + memory);
    else
        Logger::Instance().Info("Memory: " + memory);

    const TimeSpan elapsed = RunElapsed();
    // Reset publishes regardless of the throttle and clears it, so the new stage shows at once.
    Progress.Reset([&](const ScanProgressSnapshot& empty) {
        ScanProgressSnapshot next = empty;
        next.Elapsed = elapsed;
        next.MaxPosition = total;
        next.CurrentStage = stage;
        return next;
    });
}

void ScanProgressReporter::ReportProgress(std::string_view file, std::string_view stage,
                                          std::int32_t stageCurrent, std::int32_t stageMax,
                                          bool force) {
    // The snapshot is built only when the throttle lets the update through.
    Progress.Update(
        [&](const ScanProgressSnapshot& current) {
            // compare_exchange_weak may retry and call this lambda again, so it only reads state,
            // and it reloads Processed on each try.
            const std::int32_t processed = Processed.load();
            ScanProgressSnapshot next = current;
            next.CurrentPosition = processed;
            next.CurrentFile = std::string(file);
            next.Elapsed = RunElapsed();
            next.Remaining = EstimateRemaining(processed, Total.load());
            next.CurrentStage = std::string(stage);
            next.StageCurrent = stageCurrent;
            next.StageMax = stageMax;
            if (const auto tracker = DriveTracker())
                next.Drives = tracker->Snapshot();
            else
                next.Drives.reset();
            return next;
        },
        force);
    if (TheHooks.TryDatabaseCheckpoint)
        TheHooks.TryDatabaseCheckpoint();
}

void ScanProgressReporter::IncrementProgress(std::string_view file) {
    // fetch_add returns the prior count, so processed is this item's number. With Total 10, the
    // tenth call gets 10 and is forced through the throttle.
    const std::int32_t processed = Processed.fetch_add(1) + 1;
    ReportProgress(file, CurrentStageText(), 0, 0, processed == Total.load());
}

TimeSpan ScanProgressReporter::EstimateRemaining(std::int32_t done, std::int32_t total) const {
    // Nanoseconds since the stage start on the monotonic clock, divided by 100 to give ticks.
    const std::int64_t ns = SteadyNs(TheClock) - StartSteadyNs.load();
    return EstimateRemaining(TimeSpan(ns / 100), done, total);
}

TimeSpan ScanProgressReporter::EstimateRemaining(TimeSpan elapsed, std::int32_t done,
                                                 std::int32_t total) {
    // 64-bit counts: done + 1 must not wrap at the int32 limit.
    const std::int64_t n = static_cast<std::int64_t>(done) + 1;
    const std::int64_t left = static_cast<std::int64_t>(total) - n;
    // Example: elapsed 10 s (100,000,000 ticks), done 4, total 10 gives n = 5 and left = 5, so
    // 100,000,000 × 5 / 5 ticks, which is 10 s left. Done 9 of 10 gives left 0 and so zero.
    if (left <= 0 || done < 0 || elapsed.Ticks <= 0)
        return TimeSpan(0);
    // A long stage times many items overflows 64 bits; the product is taken
    // in 128 bits and the result held at the largest time span.
    const __int128 ticks = static_cast<__int128>(elapsed.Ticks) * left / n;
    if (ticks > std::numeric_limits<std::int64_t>::max())
        return TimeSpan(std::numeric_limits<std::int64_t>::max());
    return TimeSpan(static_cast<std::int64_t>(ticks));
}

void ScanProgressReporter::HeartbeatTick() {
    try {
        // Every exception is caught here, so none leaves the timer's callback.
        EmitProgressHeartbeat();
    } catch (const std::exception& error) {
        Warn(std::string("Progress heartbeat failed (the scan continues): ") + error.what());
    } catch (...) {
        Warn("Progress heartbeat failed (the scan continues): unknown error");
    }
}

void ScanProgressReporter::EmitProgressHeartbeat() {
    // Without the hook, or while the run's stopwatch is stopped, no heartbeat is sent.
    if (!TheHooks.IsRunStopwatchRunning || !TheHooks.IsRunStopwatchRunning())
        return;
    const TimeSpan elapsed = RunElapsed();
    Progress.Heartbeat([&](const ScanProgressSnapshot& current) {
        ScanProgressSnapshot next = current;
        next.Elapsed = elapsed;
        // Heartbeat stores nothing, so the positions are the last stored ones; only the elapsed
        // time and the estimate move.
        next.Remaining = EstimateRemaining(current.CurrentPosition, current.MaxPosition);
        return next;
    });
}

std::optional<Clock::TimePoint> ScanProgressReporter::LastCheckpointSteady() const {
    const std::int64_t ns = LastCheckpointSteadyNs.load();
    if (ns == kNoTime)
        return std::nullopt;
    return Clock::TimePoint(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(ns)));
}

void ScanProgressReporter::MarkCheckpoint() {
    LastCheckpoint.store(TheClock.UtcNow().Value);
    LastCheckpointSteadyNs.store(SteadyNs(TheClock));
}

void ScanProgressReporter::SetDriveTracker(std::shared_ptr<DriveProgressTracker> tracker) {
    // The pointer is replaced and copied under StageMutex, so a reader always gets a whole
    // shared_ptr, which keeps its tracker alive while it takes a snapshot.
    std::lock_guard lock(StageMutex);
    Tracker = std::move(tracker);
}

std::shared_ptr<DriveProgressTracker> ScanProgressReporter::DriveTracker() const {
    std::lock_guard lock(StageMutex);
    return Tracker;
}

std::string ScanProgressReporter::CurrentStageText() const {
    std::lock_guard lock(StageMutex);
    return StageText;
}

TimeSpan ScanProgressReporter::RunElapsed() const {
    // Zero when no stopwatch hook is set.
    return TheHooks.RunElapsed ? TheHooks.RunElapsed() : TimeSpan(0);
}

void ScanProgressReporter::Warn(std::string_view line) const {
    if (TheHooks.LogWarning)
        TheHooks.LogWarning(line);
    else
        Logger::Instance().Warn(line);
}

}  // namespace qen
