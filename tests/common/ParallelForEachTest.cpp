/*
 * Tests ParallelForEach, which calls a body on each item of a range across threads. It limits how
 * many bodies run at once, honours a stop token, and returns whether every item was visited. The
 * tests count visits and peak concurrency, and check that the first body exception is rethrown
 * only after all running bodies have returned. They also check that a stop request, even one made
 * before the call, ends the loop early.
 */
#include "core/common/ParallelForEach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace qen {
namespace {

TEST(ParallelForEachTest, VisitsEveryItemOnceWithinTheDegree) {
    // A degree of 0 is accepted and still visits every item; the peak limit is checked only for
    // positive degrees.
    for (int degree : {0, 1, 3, 64}) {
        std::vector<int> items(1000);
        std::iota(items.begin(), items.end(), 0);
        std::vector<std::atomic<int>> seen(items.size());
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        const bool completed = ParallelForEach(items, degree, {}, [&](int i) {
            const int now = ++active;
            int old = peak.load();
            // Raises peak to the current count unless another thread has already stored a higher
            // one. compare_exchange_weak reloads old when it fails and may fail spuriously, hence
            // the loop.
            while (now > old && !peak.compare_exchange_weak(old, now)) {
            }
            ++seen[static_cast<std::size_t>(i)];
            --active;
        });
        EXPECT_TRUE(completed);
        for (const auto& s : seen)
            ASSERT_EQ(s.load(), 1) << "degree " << degree;
        if (degree > 0) {
            EXPECT_LE(peak.load(), degree);
        }
    }
}

TEST(ParallelForEachTest, FirstErrorReachesTheCallerAfterAllWorkersEnded) {
    for (int degree : {1, 4}) {
        std::vector<int> items(200);
        std::iota(items.begin(), items.end(), 0);
        std::atomic<int> running{0};
        std::atomic<int> started{0};
        try {
            ParallelForEach(items, degree, {}, [&](int i) {
                ++started;
                if (i == 9)
                    throw std::runtime_error("item 9 failed");
                ++running;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --running;
            });
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 9 failed");
            EXPECT_EQ(running.load(), 0) << "a body still ran at the rethrow";
        }
        // One thread takes the items in order and starts none after the failure.
        if (degree == 1) {
            // With one thread, items 0 to 9 start and item 9 throws, so exactly ten bodies begin.
            EXPECT_EQ(started.load(), 10);
        }
    }
}

TEST(ParallelForEachTest, StopTokenEndsTheLoopEarly) {
    std::vector<int> items(10'000, 0);
    std::stop_source stop;
    std::atomic<int> done{0};
    const bool completed = ParallelForEach(items, 4, stop.get_token(), [&](int) {
        if (++done == 100)
            stop.request_stop();
    });
    EXPECT_FALSE(completed);
    EXPECT_LT(done.load(), 10'000);
    EXPECT_GE(done.load(), 100);

    std::stop_source already;
    already.request_stop();
    // A token stopped beforehand means no body runs and false is returned, yet an empty range
    // still reports completion.
    EXPECT_FALSE(ParallelForEach(items, 2, already.get_token(), [&](int) { FAIL() << "ran"; }));
    EXPECT_TRUE(ParallelForEach(std::vector<int>{}, 2, already.get_token(), [](int) {}));
}

}  // namespace
}  // namespace qen
