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
// intervals: each reading adds the longest wait that any one thread added
// since the reading before (never more than the time between them), so
// waits at the same time count once and waits one after the other (a
// worker's, then the saver's) add up.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace qen {

class ProcessorWait {
public:
    // Takes the threads' waits so far.
    ProcessorWait();

    // The time since the object was made during which a thread of the
    // process waited for a processor (a thread started since counts from
    // its start, and a thread that has ended keeps what it waited); zero
    // where the kernel keeps no such statistics. Never less than the
    // reading before.
    std::chrono::nanoseconds WaitedSince();

private:
    using Clock = std::chrono::steady_clock;
    struct ThreadState {
        std::int64_t WaitAtStart = 0;  // nanoseconds
        std::int64_t LastRun = -1;     // nanoseconds run at the previous reading
        Clock::time_point NotRunSince;
        std::chrono::nanoseconds Counted{0};  // its wait added to Waited so far
        bool Seen = false;                    // in the latest reading
    };
    std::unordered_map<pid_t, ThreadState> Threads;
    std::chrono::nanoseconds Waited{0};
    Clock::time_point LastReading;
    std::chrono::nanoseconds Untold{0};  // learnt of, not yet added to Waited
};

}  // namespace qen
