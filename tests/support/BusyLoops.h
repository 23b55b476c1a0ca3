#pragma once
// One busy loop per core at normal priority, as a loaded machine has: each
// ends after a minute at the latest even if the test dies, and all are
// killed (with their process groups) when the object goes.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/platform/ChildProcess.h"

namespace qen::test {

// The processor time the calling thread has used: beside the loops, a
// thread's wall time less this is the time it waited for a processor.
inline std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class BusyLoops {
public:
    BusyLoops() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            ChildProcessStartInfo info;
            info.Executable = "/usr/bin/timeout";
            info.Arguments = {"60", "/bin/sh", "-c", "while :; do :; done"};
            info.RedirectStdout = false;
            Loops.push_back(ChildProcess::Start(info));
        }
    }
    ~BusyLoops() {
        for (auto& loop : Loops)
            loop.Kill();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<ChildProcess> Loops;
};

}  // namespace qen::test
