#pragma once
// Whether a child at idle priority is being kept from the processor.
//
// An idle child runs only on what the rest of the machine leaves over: while
// other programs keep every core busy it gets next to nothing, and any time
// limit on the wall clock would then judge the load instead of the tool's
// work. A child counts as starved once it has been ready to run, without a
// break, for a whole window and got less than a twentieth of one processor
// in it. A child that waits for its input, its output or the disk is not
// ready to run and never counts as starved; neither does one that competes
// only with its own threads, since together they still get whole
// processors.

#include <chrono>

#include "core/platform/ChildProcess.h"

namespace qen {

class ChildStarvationWatch {
public:
    static constexpr std::chrono::milliseconds kDefaultWindow{2000};

    explicit ChildStarvationWatch(const ChildProcess& process,
                                  std::chrono::milliseconds window = kDefaultWindow);

    // Looks at the child now; call it a few times per window (a reading
    // that finds the child not ready to run starts the window anew).
    bool Starved();

private:
    using Clock = std::chrono::steady_clock;
    const ChildProcess& Process;
    std::chrono::milliseconds Window;
    bool InWindow = false;
    Clock::time_point WindowStart;
    std::chrono::milliseconds CpuAtWindowStart{0};
};

namespace detail {

// Whether any thread of the process is running or ready to run (state 'R'
// in /proc/<pid>/task/<tid>/stat); false when the process is gone or the
// system does not tell.
bool AnyThreadReadyToRun(pid_t process);

}  // namespace detail

}  // namespace qen
