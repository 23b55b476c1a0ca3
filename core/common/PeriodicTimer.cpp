#include "core/common/PeriodicTimer.h"

#include <utility>

namespace qen {

PeriodicTimer::PeriodicTimer(Clock& clock, std::function<void()> callback)
    : TheClock(clock), Callback(std::move(callback)) {}

PeriodicTimer::~PeriodicTimer() {
    Stop();
}

void PeriodicTimer::Start(Clock::Duration dueTime, Clock::Duration period) {
    Stop();
    std::lock_guard lock(Mutex);
    // The thread holds its own copy of the callback and no pointer to this
    // object, so a timer stopped from its own callback may be destroyed
    // while that callback is still returning.
    Worker = std::jthread(
        [&clock = TheClock, callback = Callback, dueTime, period](std::stop_token token) {
            auto deadline = clock.SteadyNow() + dueTime;
            while (clock.SleepUntil(deadline, token) && !token.stop_requested()) {
                callback();
                deadline += period;
                const auto now = clock.SteadyNow();
                if (deadline < now)
                    deadline = now;
            }
        });
}

void PeriodicTimer::Stop() {
    std::jthread worker;
    {
        std::lock_guard lock(Mutex);
        worker = std::move(Worker);
    }
    if (!worker.joinable())
        return;
    worker.request_stop();
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();  // the callback stops its own timer: it ends when the callback returns
    // otherwise the jthread joins here, outside the mutex
}

bool PeriodicTimer::IsRunning() const {
    std::lock_guard lock(Mutex);
    return Worker.joinable();
}

}  // namespace qen
