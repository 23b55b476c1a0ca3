/*
 * Exercises FramePool's renting and returning of fixed-size byte buffers. Returned buffers are
 * filled with a nonzero marker: the marker on a rented buffer proves reuse, and a zero first byte
 * proves a fresh allocation. The tests cover an empty pool, wrong lengths, optional holders, the
 * 512-buffer cap and concurrent use.
 */
#include "core/media/frames/FramePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qen {
namespace {

TEST(FramePoolTest, RentFromEmptyPoolGivesZeroFilledFrame) {
    FramePool pool;
    const AiFrameBuffer b = pool.Rent();
    ASSERT_EQ(b.size(), 150528u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(FramePoolTest, WrongLengthsAreReleasedNotPooled) {
    FramePool pool;
    // Zero bytes, one byte short and one byte long are all dropped; only exactly kFrameBytes is
    // kept.
    for (std::size_t len : {std::size_t{0}, std::size_t{150527}, std::size_t{150529}}) {
        AiFrameBuffer b(len, 7);
        pool.Return(std::move(b));
        EXPECT_EQ(pool.PooledCount(), 0) << len;
    }
    const AiFrameBuffer next = pool.Rent();
    EXPECT_EQ(next.size(), FramePool::kFrameBytes);
    // The dropped buffers held 7, so a 0 here proves a fresh allocation.
    EXPECT_EQ(next[0], 0);  // not one of the returned buffers
}

// A frame a grab may or may not have made is given back whole, and the
// holder is left empty either way.
TEST(FramePoolTest, AnOptionalFrameIsGivenBackAndLeftEmpty) {
    FramePool pool;
    std::optional<AiFrameBuffer> none;
    pool.Return(none);
    EXPECT_EQ(pool.PooledCount(), 0);
    std::optional<AiFrameBuffer> frame = pool.Rent();
    // Returning through the optional moves the buffer out and resets the holder; an empty optional
    // adds nothing.
    pool.Return(frame);
    EXPECT_FALSE(frame.has_value());
    EXPECT_EQ(pool.PooledCount(), 1);
}

TEST(FramePoolTest, KeepsAtMost512AndHandsThemBackBeforeAllocating) {
    FramePool pool;
    // 600 returns exceed the cap, so the last 88 are dropped.
    for (int i = 0; i < 600; ++i) {
        AiFrameBuffer b(FramePool::kFrameBytes, 0xAB);
        pool.Return(std::move(b));
    }
    EXPECT_EQ(pool.PooledCount(), 512);
    std::vector<AiFrameBuffer> rented;
    for (int i = 0; i < 512; ++i) {
        rented.push_back(pool.Rent());
        // ASSERT stops at the first rent that did not hand back a marked buffer.
        ASSERT_EQ(rented.back()[0], 0xAB) << "rent " << i << " allocated instead of reusing";
    }
    EXPECT_EQ(pool.PooledCount(), 0);
    const AiFrameBuffer fresh = pool.Rent();
    EXPECT_EQ(fresh[0], 0);
    EXPECT_EQ(fresh.size(), FramePool::kFrameBytes);
}

TEST(FramePoolTest, ConcurrentRentAndReturnStayWithinLimit) {
    FramePool pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool] {
            std::vector<AiFrameBuffer> held;
            for (int round = 0; round < 40; ++round) {
                for (int i = 0; i < 80; ++i)
                    held.push_back(pool.Rent());
                for (auto& b : held)
                    pool.Return(std::move(b));
                held.clear();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const std::int32_t pooled = pool.PooledCount();
    // Each thread ends by returning its 80 buffers, and returns are only dropped once 512 are
    // pooled, so at least 80 remain.
    EXPECT_GE(pooled, 80);
    EXPECT_LE(pooled, 512);
    // Every counted buffer is really there, and no buffer is there twice.
    std::set<const std::uint8_t*> distinct;
    std::vector<AiFrameBuffer> all;
    // A buffer pooled twice would give fewer distinct data pointers than rents.
    for (int i = 0; i < pooled; ++i) {
        all.push_back(pool.Rent());
        distinct.insert(all.back().data());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(pooled));
    EXPECT_EQ(pool.PooledCount(), 0);
}

}  // namespace
}  // namespace qen
