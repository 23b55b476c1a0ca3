#pragma once
// How long the threads of this process have been kept waiting for a
// processor while they were ready to run: the time a busy machine took from
// them, from the kernel's scheduler statistics
// (/proc/self/task/<tid>/schedstat). A wall-clock limit meant to hold only
// for the process's own slowness adds this back.
//
// The kernel adds a wait to a thread's count only when the thread runs
// again; a thread that is ready to run and has not run since the previous
// reading is counted as waiting since that reading. Read it at short
// intervals.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace qen {

class ProcessorWait {
public:
    // Takes the threads' waits so far.
    ProcessorWait();

    // The longest wait of any one thread since the object was made (a
    // thread started since counts from its start); zero where the kernel
    // keeps no such statistics.
    std::chrono::nanoseconds LongestSince();

private:
    using Clock = std::chrono::steady_clock;
    struct ThreadState {
        std::int64_t WaitAtStart = 0;  // nanoseconds
        std::int64_t LastRun = -1;     // nanoseconds run at the previous reading
        Clock::time_point NotRunSince;
    };
    std::unordered_map<pid_t, ThreadState> Threads;
};

}  // namespace qen
