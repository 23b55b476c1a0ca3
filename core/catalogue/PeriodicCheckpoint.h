#pragma once
// Runs an action at most once per interval, on the caller's thread, and
// only inside TryRun: no thread or timer of its own. The interval counts
// from the end of the previous run (from construction for the first).

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/common/DateTime.h"

namespace qen {

class PeriodicCheckpoint {
public:
    using Clock = std::function<DateTime()>;

    // Without a clock the current UTC time is used. An interval of zero or
    // less means the action never runs.
    explicit PeriodicCheckpoint(TimeSpan interval, Clock clock = {});

    // True when the action ran in this call. Several threads may call at
    // once: one of them runs a due action, the others answer false at once.
    // A failure of the action reaches the caller after re-arming.
    bool TryRun(const std::function<void()>& action);

private:
    bool IsDue() const;

    const TimeSpan Interval;
    const Clock Now;
    // Written only by the thread that holds Running; read by every caller.
    std::atomic<std::int64_t> LastRunTicks;
    std::atomic<std::int32_t> Running{0};
};

}  // namespace qen
