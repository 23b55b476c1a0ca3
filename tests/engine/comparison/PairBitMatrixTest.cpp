/*
 * Checks a packed bit matrix of a symmetric relation among n members. Only pairs i < j are stored,
 * and each row's bits are padded to whole 64-bit words, so WordCount gives the size of the array
 * that Build fills by calling the predicate for each pair. Build reports each finished row through
 * a callback and takes a worker count and a stop token, and Degrees counts each member's partners.
 * The tests tie the stored bits, the row offsets and the degrees to a plain evaluation of the
 * predicate, and check that bad sizes, oversized matrices and a requested stop are refused.
 */
#include "core/engine/comparison/PairBitMatrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"

namespace qen {
namespace {

// A fixed, irregular relation: roughly one pair in three matches.
bool Scrambled(std::int32_t i, std::int32_t j) {
    // Packs both indices into one value so that (i, j) and (j, i) differ, then mixes it. The top
    // five bits take 32 values, and 11 of them are multiples of 3, hence roughly one pair in
    // three.
    std::uint64_t x = (static_cast<std::uint64_t>(i) << 32) ^ static_cast<std::uint64_t>(j);
    x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ULL;
    return (x >> 59) % 3 == 0;
}

// Row r holds the pairs (r, j) with j > r, which is n - r - 1 bits rounded up to whole words. For
// n = 130, row 0 has 129 bits (3 words), rows 1 to 64 need 2 words each and rows 65 to 128 one
// each, which gives 195. Sizes below 2 have no pairs.
TEST(PairBitMatrixTest, WordCountSumsPaddedRows) {
    const struct {
        std::int32_t N;
        std::int64_t Words;
    } cases[] = {
        {-5, 0},
        {0, 0},
        {1, 0},
        {2, 1},
        {3, 2},
        {65, 64},  // rows of 64 .. 1 bits: one word each
        {66, 66},  // the first row now has 65 bits: two words
        {130, 64 * 1 + 64 * 2 + 1 * 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairBitMatrix::WordCount(c.N), c.Words) << "n=" << c.N;

    // The same row sum is computed directly for sizes on and off multiples of 64.
    for (const std::int32_t n : {7, 64, 100, 1000, 4097}) {
        std::int64_t expected = 0;
        for (std::int64_t row = 0; row + 1 < n; ++row)
            expected += (n - row - 1 + 63) / 64;
        EXPECT_EQ(PairBitMatrix::WordCount(n), expected) << "n=" << n;
    }
}

TEST(PairBitMatrixTest, BitsMatchThePredicateOverWordBoundaries) {
    for (const std::int32_t n : {0, 1, 2, 3, 64, 65, 66, 130, 200}) {
        // The row callback must fire once for each row that holds pairs, which is n - 1 times for
        // n above 1.
        std::atomic<int> rows{0};
        const PairBitMatrix matrix = PairBitMatrix::Build(
            n, Scrambled, 4, {}, [&rows] { rows.fetch_add(1, std::memory_order_relaxed); });
        ASSERT_EQ(matrix.Count(), n);
        EXPECT_EQ(rows.load(), n > 1 ? n - 1 : 0);
        EXPECT_EQ(static_cast<std::int64_t>(matrix.Words().size()), PairBitMatrix::WordCount(n));

        std::vector<std::int32_t> expectedDegrees(static_cast<std::size_t>(n), 0);
        for (std::int32_t i = 0; i < n; ++i) {
            // The diagonal is never set, and operator() must read the same stored bit as At for
            // either order of the indices.
            EXPECT_FALSE(matrix.At(i, i));
            for (std::int32_t j = i + 1; j < n; ++j) {
                ASSERT_EQ(matrix.At(i, j), Scrambled(i, j)) << n << ": " << i << "," << j;
                ASSERT_EQ(matrix(j, i), matrix(i, j));
                if (Scrambled(i, j)) {
                    ++expectedDegrees[static_cast<std::size_t>(i)];
                    ++expectedDegrees[static_cast<std::size_t>(j)];
                }
            }
        }
        // Each matching pair adds one to the degree of both of its members.
        EXPECT_EQ(matrix.Degrees(3, {}), expectedDegrees) << "n=" << n;
    }
}

TEST(PairBitMatrixTest, SameBitsWhateverTheWorkerCount) {
    // Equal row offsets, words and degrees for 1 and 8 workers show that the result does not
    // depend on how the work is divided.
    const PairBitMatrix one = PairBitMatrix::Build(300, Scrambled, 1, {});
    const PairBitMatrix eight = PairBitMatrix::Build(300, Scrambled, 8, {});
    EXPECT_EQ(one.RowOffsets(), eight.RowOffsets());
    EXPECT_EQ(one.Words(), eight.Words());
    EXPECT_EQ(one.Degrees(1, {}), eight.Degrees(8, {}));
}

TEST(PairBitMatrixTest, RefusesBadSizesAndStops) {
    // A negative size raises std::out_of_range with a message naming 'n'. The inner catch checks
    // the text and rethrows, so EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        {
            try {
                PairBitMatrix::Build(-1, Scrambled, 1, {});
            } catch (const std::out_of_range& e) {
                EXPECT_NE(std::string(e.what()).find("'n'"), std::string::npos);
                throw;
            }
        },
        std::out_of_range);

    // About n^2 / 128 words: 600,000 members need more than one array holds.
    constexpr std::int32_t kHuge = 600'000;
    EXPECT_TRUE(PairBitMatrix::CanAllocate(100'000));
    ASSERT_FALSE(PairBitMatrix::CanAllocate(kHuge));
    // The predicate sets called, so its staying false shows that Build refuses the size before
    // evaluating any pair.
    bool called = false;
    try {
        PairBitMatrix::Build(kHuge, [&](std::int32_t, std::int32_t) { return called = true; }, 1,
                             {});
        FAIL() << "no error";
    } catch (const OutOfMemoryException& e) {
        // The message groups digits by the current number format, so the expected text is built
        // with the same formatter.
        const auto format = NumberFormat::Current();
        EXPECT_EQ(std::string(e.what()),
                  "A pair matrix for " + format->FormatGrouped(std::int64_t{kHuge}) +
                      " members needs " + format->FormatGrouped(PairBitMatrix::WordCount(kHuge)) +
                      " words, more than a single array can hold.");
    }
    EXPECT_FALSE(called);

    // A stop requested before the call makes both Build and Degrees throw OperationCanceled, even
    // for a small matrix.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(PairBitMatrix::Build(50, Scrambled, 2, stop.get_token()), OperationCanceled);
    const PairBitMatrix matrix = PairBitMatrix::Build(50, Scrambled, 2, {});
    EXPECT_THROW(matrix.Degrees(2, stop.get_token()), OperationCanceled);
}

}  // namespace
}  // namespace qen
