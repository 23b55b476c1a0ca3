#pragma once
// One busy loop per core at normal priority, as a loaded machine has: each
// ends after a minute at the latest even if the test dies, and all are
// killed (with their process groups) when the object goes.

#include <algorithm>
#include <thread>
#include <vector>

#include "core/platform/ChildProcess.h"

namespace qen::test {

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
