#include "core/catalogue/PeriodicCheckpoint.h"

namespace qen {

PeriodicCheckpoint::PeriodicCheckpoint(TimeSpan interval, Clock clock)
    : Interval(interval),
      Now(clock ? std::move(clock) : Clock([] { return DateTime::UtcNow(); })),
      LastRunTicks(Now().Ticks()) {}

bool PeriodicCheckpoint::IsDue() const {
    const std::int64_t lastRun = LastRunTicks.load(std::memory_order_acquire);
    return Now().Ticks() - lastRun >= Interval.Ticks;
}

bool PeriodicCheckpoint::TryRun(const std::function<void()>& action) {
    if (Interval.Ticks <= 0)
        return false;
    if (!IsDue())
        return false;
    if (Running.exchange(1, std::memory_order_acq_rel) == 1)
        return false;
    // A thread that found the action due just before another finished a
    // run would otherwise run it a second time for the same interval.
    if (!IsDue()) {
        Running.store(0, std::memory_order_release);
        return false;
    }
    struct Rearm {
        PeriodicCheckpoint& Self;
        ~Rearm() {
            Self.LastRunTicks.store(Self.Now().Ticks(), std::memory_order_release);
            Self.Running.store(0, std::memory_order_release);
        }
    } rearm{*this};
    action();
    return true;
}

}  // namespace qen
