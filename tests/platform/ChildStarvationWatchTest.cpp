#include "core/platform/ChildStarvationWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/BusyLoops.h"

namespace qen {
namespace {

using namespace std::chrono_literals;

ChildProcess StartShell(const std::string& script, bool idle) {
    ChildProcessStartInfo info;
    info.Executable = "/bin/sh";
    info.Arguments = {"-c", script};
    info.RedirectStdout = false;
    info.IdlePriority = idle;
    return ChildProcess::Start(info);
}

std::string StatOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line;
}

// Whether the watch says starved within `limit`, looking every 50 ms.
bool StarvedWithin(ChildStarvationWatch& watch, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (watch.Starved())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// An idle child that wants a processor while every core is taken by a busy
// loop at normal priority gets next to nothing, and is seen to starve within
// a few windows; a bound only a broken watch reaches.
TEST(ChildStarvationWatchTest, AnIdleChildStarvesBesideBusyLoops) {
    test::BusyLoops busy;
    ChildProcess child = StartShell("while :; do :; done", true);
    ChildStarvationWatch watch(child, 500ms);
    EXPECT_TRUE(StarvedWithin(watch, 50s));
}

// A child that waits (for a timer, its input, the disk) is not ready to run:
// however busy the machine, that is no starvation.
TEST(ChildStarvationWatchTest, AWaitingChildNeverStarvesBesideBusyLoops) {
    // At normal priority, so that it reaches its sleep soon beside other
    // tests' loops too: the watch asks only whether a child is ready to run.
    ChildProcess child = StartShell("exec sleep 600", false);
    // The loops start once the child sleeps: until then it is a shell that
    // wants the processor to start.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (StatOf(child.Id()).find(") S ") == std::string::npos ||
           StatOf(child.Id()).find("(sleep)") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << StatOf(child.Id());
        std::this_thread::sleep_for(20ms);
    }
    test::BusyLoops busy;
    ChildStarvationWatch watch(child, 200ms);
    EXPECT_FALSE(StarvedWithin(watch, 2s));
    child.Kill();
    EXPECT_FALSE(watch.Starved()) << "a child that is gone";
}

}  // namespace
}  // namespace qen
