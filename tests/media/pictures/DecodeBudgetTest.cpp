#include "core/media/pictures/DecodeBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/OperationCanceled.h"

namespace qen {
namespace {

// Until the budget shows `waiting` decodes waiting; the state of the budget,
// never the clock, says when the other thread got there.
void UntilWaiting(const DecodeBudget& budget, int waiting) {
    while (budget.Waiting() != waiting)
        std::this_thread::yield();
}

TEST(DecodeBudgetTest, ADecodeWaitsForRoomAndGoesInWhenItIsGiven) {
    DecodeBudget budget(1000);
    auto first = budget.Acquire(700, {});
    EXPECT_EQ(budget.InUse(), 700u);
    std::atomic<bool> admitted{false};
    std::thread second([&] {
        auto lease = budget.Acquire(400, {});
        admitted = true;
        EXPECT_EQ(budget.InUse(), 400u);
    });
    UntilWaiting(budget, 1);
    EXPECT_FALSE(admitted);
    EXPECT_EQ(budget.InUse(), 700u);
    first = DecodeBudget::Lease();
    second.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(budget.InUse(), 0u);
}

// Decodes go in the order they came: a large one is not passed over for
// ever by small ones that would fit beside the decodes under way.
TEST(DecodeBudgetTest, DecodesGoInTheOrderTheyCame) {
    DecodeBudget budget(1000);
    auto held = budget.Acquire(600, {});
    std::atomic<int> order{0};
    int largeAt = 0;
    int smallAt = 0;
    std::thread large([&] {
        auto lease = budget.Acquire(900, {});
        largeAt = ++order;
    });
    UntilWaiting(budget, 1);
    std::thread small([&] {
        auto lease = budget.Acquire(100, {});
        smallAt = ++order;
    });
    UntilWaiting(budget, 2);
    held = DecodeBudget::Lease();
    large.join();
    small.join();
    EXPECT_EQ(largeAt, 1);
    EXPECT_EQ(smallAt, 2);
}

TEST(DecodeBudgetTest, AStopEndsTheWaitAndPassesTheTurnOn) {
    DecodeBudget budget(1000);
    auto held = budget.Acquire(800, {});
    std::stop_source stop;
    std::atomic<bool> canceled{false};
    std::thread stopped([&] {
        try {
            auto lease = budget.Acquire(500, stop.get_token());
        } catch (const OperationCanceled&) {
            canceled = true;
        }
    });
    UntilWaiting(budget, 1);
    // Behind it, one that would fit beside the decode under way.
    std::atomic<bool> admitted{false};
    std::thread behind([&] {
        auto lease = budget.Acquire(150, {});
        admitted = true;
    });
    UntilWaiting(budget, 2);
    EXPECT_FALSE(admitted);
    stop.request_stop();
    stopped.join();
    behind.join();
    EXPECT_TRUE(canceled);
    EXPECT_TRUE(admitted);
    EXPECT_EQ(budget.Waiting(), 0);
    EXPECT_EQ(budget.InUse(), 800u);
}

TEST(DecodeBudgetTest, ACostAboveTheWholeBudgetTakesItAllAndANestedLeaseNeverWaits) {
    DecodeBudget budget(1000);
    auto all = budget.Acquire(5000, {});
    EXPECT_EQ(all.Bytes(), 1000u);
    // The same thread asks again (a second decode of the same picture):
    // waiting for itself would never end.
    auto nested = budget.Acquire(300, {});
    EXPECT_EQ(nested.Bytes(), 0u);
    EXPECT_EQ(budget.InUse(), 1000u);
}

}  // namespace
}  // namespace qen
