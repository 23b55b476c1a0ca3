#pragma once
// A periodic timer on its own thread: after Start, the callback runs once
// the due time has passed and then once per period, until Stop. Waiting goes
// through a Clock, so a stop request wakes the thread at once and tests can
// drive the timer with a ManualClock. A tick that overruns the period is
// followed by the next one right away; missed ticks are not made up.

#include <functional>
#include <mutex>
#include <thread>

#include "core/common/Clock.h"

namespace qen {

class PeriodicTimer {
public:
    PeriodicTimer(Clock& clock, std::function<void()> callback);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Restarts the timer when it runs already.
    void Start(Clock::Duration dueTime, Clock::Duration period);
    // Waits for a running callback to return, unless called from the
    // callback itself.
    void Stop();
    bool IsRunning() const;

private:
    Clock& TheClock;
    const std::function<void()> Callback;  // immutable
    mutable std::mutex Mutex;              // guards Worker (start and stop)
    std::jthread Worker;
};

}  // namespace qen
