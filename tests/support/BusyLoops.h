#pragma once
// One busy loop per core at normal priority, as a loaded machine has: each
// ends after a minute at the latest even if the test dies, and all are
// killed (with their process groups) when the object goes.
//
// Such loops slow every test that runs beside them, and two sets of them load
// the machine twice over. The tests that start them carry kBusyLoopsMark at
// the end of their names: the build gives those tests one lock, so that at
// most one of them runs at a time, and the loops refuse to start in a test
// whose name lacks the mark.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/ChildProcess.h"

namespace qen::test {

inline constexpr std::string_view kBusyLoopsMark = "BesideBusyLoops";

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
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr || !std::string_view(test->name()).ends_with(kBusyLoopsMark)) {
            ADD_FAILURE() << "busy loops start only in a test whose name ends in " << kBusyLoopsMark
                          << ", which runs apart from the other such tests";
            return;
        }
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
