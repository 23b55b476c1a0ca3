#include "core/platform/ProcessorWait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/BusyLoops.h"

namespace qen {
namespace {

using namespace std::chrono_literals;

// Threads at the lowest priority that each need 10 ms of processor time,
// run at once, while the test reads `waited` every 20 ms and checks it
// never goes back. Returns the wait each thread had (its wall time less
// its processor time).
std::vector<std::chrono::nanoseconds> RunStarvedThreads(int count, ProcessorWait& waited,
                                                        std::chrono::nanoseconds& last) {
    std::vector<std::chrono::nanoseconds> waits(count);
    std::atomic<int> running = count;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            const auto wallStart = std::chrono::steady_clock::now();
            const auto cpuStart = test::ThreadCpuTime();
            while (test::ThreadCpuTime() - cpuStart < 10ms) {
            }
            waits[i] =
                (std::chrono::steady_clock::now() - wallStart) - (test::ThreadCpuTime() - cpuStart);
            --running;
        });
    while (running > 0) {
        const auto now = waited.WaitedSince();
        EXPECT_GE(now, last) << "the wait went back";
        last = now;
        std::this_thread::sleep_for(20ms);
    }
    for (auto& thread : threads)
        thread.join();
    return waits;
}

// Beside a busy loop per core, threads at the lowest priority wait far
// longer than they run. What a thread waited stays counted after it ends,
// the waits of threads one after the other add up (a worker's wind-down,
// then the saver's), and waits at the same time count once.
TEST(ProcessorWaitTest, WaitsOneAfterTheOtherAddUpAndAtTheSameTimeCountOnceBesideBusyLoops) {
    const test::BusyLoops busy;
    std::this_thread::sleep_for(200ms);  // the loops are spinning
    const auto start = std::chrono::steady_clock::now();
    ProcessorWait waited;
    std::chrono::nanoseconds last{0};

    std::chrono::nanoseconds oneAfterTheOther{0};
    for (int i = 0; i < 2; ++i)
        oneAfterTheOther += RunStarvedThreads(1, waited, last)[0];
    const auto afterBoth = waited.WaitedSince();
    EXPECT_GE(afterBoth, last);
    // The thread's own clock and the kernel's count differ by a little.
    EXPECT_GE(afterBoth + 20ms, oneAfterTheOther * 3 / 4)
        << "waited " << oneAfterTheOther.count() << " ns one after the other";

    RunStarvedThreads(4, waited, last);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(waited.WaitedSince(), elapsed + 100ms) << "a wait counted more than once";
}

}  // namespace
}  // namespace qen
