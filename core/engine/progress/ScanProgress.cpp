/*
 * Implements the snapshot publisher declared beside it. Update, Heartbeat and Reset build
 * snapshots in the header, while this code supplies the shared empty snapshot, the text form of a
 * snapshot and the throttle timing. Publication times are kept as nanoseconds of the clock's
 * steady time in one atomic, with kNever meaning no publication since construction or the last
 * reset. Publish raises the Progress event through a guard that turns each handler failure into a
 * logged warning.
 */
#include "core/engine/progress/ScanProgress.h"

#include <exception>

#include "core/common/DateTimeText.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

// Gives "" for an absent list and "[]" for an empty one, so ToString keeps the two cases apart.
std::string DrivesText(const std::optional<std::vector<DriveProgress>>& drives) {
    if (!drives)
        return "";
    std::string text = "[";
    for (std::size_t i = 0; i < drives->size(); ++i) {
        const DriveProgress& d = (*drives)[i];
        if (i > 0)
            text += ", ";
        text += "DriveProgress { Root = " + d.Root +
                ", TotalBytes = " + std::to_string(d.TotalBytes) +
                ", DoneBytes = " + std::to_string(d.DoneBytes) +
                ", TotalFiles = " + std::to_string(d.TotalFiles) +
                ", DoneFiles = " + std::to_string(d.DoneFiles) +
                ", HasSpeedClass = " + (d.HasSpeedClass ? "True" : "False") +
                ", IsSsd = " + (d.IsSsd ? "True" : "False") + " }";
    }
    return text + "]";
}

}  // namespace

// A function-local static, so every call returns the same pointer; Heartbeat relies on that
// identity to tell that no run is active.
const std::shared_ptr<const ScanProgressSnapshot>& ScanProgressSnapshot::Empty() {
    static const auto empty = std::make_shared<const ScanProgressSnapshot>();
    return empty;
}

std::string ScanProgressSnapshot::ToString() const {
    return "ScanProgressSnapshot { CurrentFile = " + CurrentFile +
           ", CurrentPosition = " + std::to_string(CurrentPosition) +
           ", MaxPosition = " + std::to_string(MaxPosition) +
           ", Elapsed = " + DateTimeText::FormatTimeSpan(Elapsed) +
           ", Remaining = " + DateTimeText::FormatTimeSpan(Remaining) +
           ", CurrentStage = " + CurrentStage + ", StageCurrent = " + std::to_string(StageCurrent) +
           ", StageMax = " + std::to_string(StageMax) + ", Drives = " + DrivesText(Drives) + " }";
}

// Starting from the shared empty snapshot keeps Heartbeat silent until the first Reset.
ScanProgress::ScanProgress(Clock& clock, TimeSpan publishInterval)
    : TheClock(clock),
      CurrentSnapshot(ScanProgressSnapshot::Empty()),
      IntervalTicks(publishInterval.Ticks) {}

std::optional<Clock::TimePoint> ScanProgress::LastPublish() const {
    const std::int64_t ns = LastPublishNs.load();
    if (ns == kNever)
        return std::nullopt;
    return Clock::TimePoint(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(ns)));
}

std::int64_t ScanProgress::NowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               TheClock.SteadyNow().time_since_epoch())
        .count();
}

// Intervals are measured on the monotonic clock: a wall-clock step backwards
// would otherwise silence every unforced update until the clock caught up.
bool ScanProgress::IsThrottled() const {
    const std::int64_t last = LastPublishNs.load(std::memory_order_relaxed);
    if (last == kNever)
        return false;
    // Ticks are 100 ns, hence the factor. With the default 300 ms interval (3,000,000 ticks,
    // 300,000,000 ns), an update 250 ms after the last publication is dropped, and one at exactly
    // 300 ms passes.
    return NowNs() - last < IntervalTicks.load(std::memory_order_relaxed) * 100;
}

bool ScanProgress::IsQuietLongerThanInterval() const {
    const std::int64_t last = LastPublishNs.load(std::memory_order_relaxed);
    if (last == kNever)
        return true;
    // The test is strictly longer: at exactly one interval no heartbeat is sent, and before any
    // publication one always is.
    return NowNs() - last > IntervalTicks.load(std::memory_order_relaxed) * 100;
}

void ScanProgress::Publish(const ScanProgressSnapshot& snapshot) const {
    Progress.RaiseGuarded(
        [](std::exception_ptr error) noexcept {
            // The guard's handler is noexcept, so anything thrown while building or writing the
            // message must be caught here. A non-standard exception keeps the text "unknown
            // error".
            try {
                std::string text = "unknown error";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = FullErrorText(e);
                } catch (...) {
                }
                Logger::Instance().Warn("A progress handler failed (the run goes on): " + text);
            } catch (...) {
                // Out of memory while logging: the failure stays unlogged.
            }
        },
        *this, snapshot);
}

void ScanProgress::MarkPublished() {
    LastPublishNs.store(NowNs(), std::memory_order_relaxed);
}

void ScanProgress::ResetWithoutPublish() {
    CurrentSnapshot.store(ScanProgressSnapshot::Empty());
    LastPublishNs.store(kNever);
}

}  // namespace qen
