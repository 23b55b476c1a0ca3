#pragma once
// Progress of a scan or comparison, published as immutable snapshots.
//
// Workers report from many threads at once; the publisher keeps the current
// snapshot behind an atomic pointer and replaces it by compare-and-swap, so
// readers never see a half-built snapshot and need no lock. Unforced updates
// that come sooner than PublishInterval after the last publication are
// dropped before their snapshot is built. Progress handlers run on the
// reporting thread, outside every lock of the publisher. A handler that
// throws is logged as a warning and the other handlers still run: a
// subscriber's failure never reaches the worker that reported.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Clock.h"
#include "core/common/DateTime.h"
#include "core/common/Event.h"

namespace qen {

struct DriveProgress {
    std::string Root;  // the drive group's key
    std::int64_t TotalBytes = 0;
    std::int64_t DoneBytes = 0;
    std::int32_t TotalFiles = 0;
    std::int32_t DoneFiles = 0;
    bool HasSpeedClass = false;  // the drive was classified
    bool IsSsd = false;

    friend bool operator==(const DriveProgress&, const DriveProgress&) = default;
};

struct ScanProgressSnapshot {
    std::string CurrentFile;
    std::int32_t CurrentPosition = 0;  // items done in the stage
    std::int32_t MaxPosition = 0;      // items of the stage
    TimeSpan Elapsed;                  // since the run's start
    TimeSpan Remaining;                // estimate for the stage
    std::string CurrentStage;          // localized stage text
    std::int32_t StageCurrent = 0;     // position within the file's sub-step
    std::int32_t StageMax = 0;
    std::optional<std::vector<DriveProgress>> Drives;  // only during the analysis

    // The one shared empty snapshot; the publisher tells "no run" by its identity.
    static const std::shared_ptr<const ScanProgressSnapshot>& Empty();

    // For diagnostics: the type's name and every member as name = value.
    std::string ToString() const;

    friend bool operator==(const ScanProgressSnapshot&, const ScanProgressSnapshot&) = default;
};

class ScanProgress {
public:
    using SnapshotPtr = std::shared_ptr<const ScanProgressSnapshot>;

    explicit ScanProgress(Clock& clock = Clock::System(),
                          TimeSpan publishInterval = TimeSpan(300 *
                                                              TimeSpan::kTicksPerMillisecond));
    ScanProgress(const ScanProgress&) = delete;
    ScanProgress& operator=(const ScanProgress&) = delete;

    // Handlers receive this publisher and the published snapshot.
    Event<const ScanProgress&, const ScanProgressSnapshot&> Progress;

    SnapshotPtr Current() const { return CurrentSnapshot.load(); }
    TimeSpan PublishInterval() const { return TimeSpan(IntervalTicks.load()); }
    void SetPublishInterval(TimeSpan interval) { IntervalTicks.store(interval.Ticks); }
    // Monotonic time of the last publication; absent after a reset.
    std::optional<Clock::TimePoint> LastPublish() const;

    // Stores change(current) and publishes it; an unforced update inside the
    // publish interval is dropped without calling change. True when published.
    template <typename Change>
    bool Update(Change&& change, bool force) {
        if (!force && IsThrottled())
            return false;
        MarkPublished();
        SnapshotPtr expected = CurrentSnapshot.load();
        SnapshotPtr next;
        do {
            next = std::make_shared<const ScanProgressSnapshot>(change(*expected));
        } while (!CurrentSnapshot.compare_exchange_weak(expected, next));
        Publish(*next);
        return true;
    }

    // Publishes change(current) without storing it, only while a run is
    // active (the current snapshot is not the empty one) and the last
    // publication is older than the interval. True when published.
    template <typename Change>
    bool Heartbeat(Change&& change) {
        const SnapshotPtr current = CurrentSnapshot.load();
        if (current == ScanProgressSnapshot::Empty() || !IsQuietLongerThanInterval())
            return false;
        const ScanProgressSnapshot beat = change(*current);
        Publish(beat);
        return true;
    }

    // Starts over from change(empty), clears the throttle and publishes.
    template <typename Change>
    void Reset(Change&& change) {
        auto next =
            std::make_shared<const ScanProgressSnapshot>(change(*ScanProgressSnapshot::Empty()));
        CurrentSnapshot.store(next);
        LastPublishNs.store(kNever);
        Publish(*next);
    }

    // Back to the empty snapshot, throttle cleared, nothing published.
    void ResetWithoutPublish();

private:
    static constexpr std::int64_t kNever = INT64_MIN;

    std::int64_t NowNs() const;
    // Raises Progress; handler errors are logged, never passed on.
    void Publish(const ScanProgressSnapshot& snapshot) const;
    bool IsThrottled() const;
    bool IsQuietLongerThanInterval() const;
    void MarkPublished();

    Clock& TheClock;
    std::atomic<SnapshotPtr> CurrentSnapshot;
    std::atomic<std::int64_t> IntervalTicks;
    // Nanoseconds of the clock's steady time at the last publication, or
    // kNever. Two updates at the same moment may both pass the throttle.
    std::atomic<std::int64_t> LastPublishNs{kNever};
};

}  // namespace qen
