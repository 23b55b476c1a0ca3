/*
 * Checks DaisyChainSplitter on small match graphs given as edge lists. Split takes a member count,
 * a pair predicate, a worker count, a pair-matrix byte budget and a stop token. It returns the
 * groups, the removed members, whether anything changed, whether the budget was exceeded and the
 * matrix size. PruneByMajority is also tested on its own, on a matrix from PairBitMatrix::Build.
 * Every case must give the same result for one worker and for eight.
 */
#include "core/engine/comparison/DaisyChainSplitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/OperationCanceled.h"

namespace qen {
namespace {

using Edges = std::vector<std::pair<int, int>>;

// The predicate scans the whole edge list on each call and ignores pair order, so (1,0) matches
// the edge {0,1}.
PairBitMatrix::Predicate FromEdges(const Edges& edges) {
    return [edges](std::int32_t i, std::int32_t j) {
        return std::any_of(edges.begin(), edges.end(), [&](const auto& e) {
            return (e.first == i && e.second == j) || (e.first == j && e.second == i);
        });
    };
}

// Every pair of distinct members: {0,1,2} gives (0,1), (0,2), (1,2).
Edges Clique(std::initializer_list<int> members) {
    Edges edges;
    for (auto a = members.begin(); a != members.end(); ++a)
        for (auto b = a + 1; b != members.end(); ++b)
            edges.emplace_back(*a, *b);
    return edges;
}

Edges Join(Edges a, const Edges& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns groups into sets, so neither group order nor member order affects the comparison.
std::set<std::set<int>> AsSets(const std::vector<std::vector<std::int32_t>>& groups) {
    std::set<std::set<int>> sets;
    for (const auto& g : groups)
        sets.emplace(g.begin(), g.end());
    return sets;
}

// Chain of four, as the cases expect: end 0 matches 1 of its 3 others, which is under half, so it
// goes. Left with 1-2-3, end 1 matches 1 of 2, which is half, so the chain holds.
TEST(DaisyChainSplitterTest, SplitsByMajority) {
    const struct {
        const char* Name;
        int N;
        Edges Matches;
        std::set<std::set<int>> Groups;
        std::set<int> Removed;
        bool Changed;
    } cases[] = {
        // A-C do not match, but each end matches half of the others.
        {"chain of three", 3, {{0, 1}, {1, 2}}, {{0, 1, 2}}, {}, false},
        {"chain of four", 4, {{0, 1}, {1, 2}, {2, 3}}, {{1, 2, 3}}, {0}, true},
        // 0 and 1 are pruned, but still match each other: a pair of their own.
        {"chain of five", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {{0, 1}, {2, 3, 4}}, {}, true},
        {"clique", 5, Clique({0, 1, 2, 3, 4}), {{0, 1, 2, 3, 4}}, {}, false},
        // Pruning eats one side; the removed side regroups as its own clique.
        {"two cliques joined by one match",
         6,
         Join(Join(Clique({0, 1, 2}), Clique({3, 4, 5})), {{2, 3}}),
         {{0, 1, 2}, {3, 4, 5}},
         {},
         true},
        // The leaves match only the centre: two leaves go, and they do not
        // match each other, so they leave alone.
        {"star", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, {{0, 3, 4}}, {1, 2}, true},
        {"nothing matches", 3, {}, {}, {0, 1, 2}, true},
        // The removed members form a chain of four of their own, which is
        // pruned once more: its end removed first (8) leaves.
        {"removed side pruned again",
         9,
         Join(Join(Clique({0, 1, 2, 3, 4}), {{5, 6}, {6, 7}, {7, 8}}), {{4, 5}}),
         {{0, 1, 2, 3, 4}, {5, 6, 7}},
         {8},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const int degree : {1, 8}) {
            const DaisyChainSplitResult result =
                DaisyChainSplitter::Split(c.N, FromEdges(c.Matches), degree, 1 << 30, {});
            EXPECT_EQ(AsSets(result.Groups), c.Groups);
            EXPECT_EQ(std::set<int>(result.Removed.begin(), result.Removed.end()), c.Removed);
            // The set comparison above would hide a member listed twice, so the sizes are compared
            // as well.
            EXPECT_EQ(result.Removed.size(), c.Removed.size()) << "a member removed twice";
            EXPECT_EQ(result.Changed, c.Changed);
            EXPECT_FALSE(result.OverBudget);
            // MatrixBytes is 8 bytes per word of PairBitMatrix::WordCount(N), whatever the edges
            // are.
            EXPECT_EQ(result.MatrixBytes, 8 * PairBitMatrix::WordCount(c.N));
        }
    }
}

// Members 3 and 0 both have degree 1, and member 3 is listed first, so it is removed. Then 0
// matches 1 of 2 in 0-1-2 and stays.
TEST(DaisyChainSplitterTest, PrunesTheFirstOfEqualDegrees) {
    // Chain 0-1-2-3 given in the member order 3, 2, 1, 0: member 3 goes.
    const PairBitMatrix matrix =
        PairBitMatrix::Build(4, FromEdges({{0, 1}, {1, 2}, {2, 3}}), 1, {});
    const std::vector<std::int32_t> members{3, 2, 1, 0};
    const std::vector<std::int32_t> degrees{1, 2, 2, 1};
    const MajorityPruneResult result =
        DaisyChainSplitter::PruneByMajority(members, degrees, matrix, {});
    EXPECT_EQ(result.Removed, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(result.Kept, (std::vector<std::int32_t>{2, 1, 0}));
}

TEST(DaisyChainSplitterTest, OverBudgetKeepsTheGroupWithoutTesting) {
    std::atomic<int> tests{0};
    const auto counting = [&tests](std::int32_t, std::int32_t) {
        tests.fetch_add(1);
        return false;
    };
    // The 1024-byte budget is below 8 * WordCount(200). The group of 200 comes back whole, and the
    // counter shows the predicate was never called.
    const DaisyChainSplitResult result = DaisyChainSplitter::Split(200, counting, 2, 1024, {});
    EXPECT_TRUE(result.OverBudget);
    EXPECT_FALSE(result.Changed);
    EXPECT_EQ(result.MatrixBytes, 8 * PairBitMatrix::WordCount(200));
    ASSERT_EQ(result.Groups.size(), 1U);
    EXPECT_EQ(result.Groups[0].size(), 200U);
    EXPECT_TRUE(result.Removed.empty());
    EXPECT_EQ(tests.load(), 0);
    // A negative member count throws std::out_of_range.
    EXPECT_THROW(DaisyChainSplitter::Split(-1, counting, 1, 1024, {}), std::out_of_range);
}

TEST(DaisyChainSplitterTest, SameGroupsWhateverTheWorkerCount) {
    // Overlapping clusters with noise: several rounds of pruning and
    // regrouping, so any order dependence would show.
    const auto relation = [](std::int32_t i, std::int32_t j) {
        // Members in the same block of 37 match unless the top four bits of the mixed value are
        // zero. Members in different blocks match only when the top six bits are zero.
        std::uint64_t x =
            static_cast<std::uint64_t>(i) * 1000003ULL + static_cast<std::uint64_t>(j);
        x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ULL;
        const bool noise = (x >> 58) == 0;
        return std::abs(i / 37 - j / 37) == 0 ? (x >> 60) != 0 : noise;
    };
    const DaisyChainSplitResult one = DaisyChainSplitter::Split(400, relation, 1, 1 << 30, {});
    // Requires the one-worker reference to change something, so the comparison exercises pruning.
    ASSERT_TRUE(one.Changed);
    // Compares vectors exactly, so group order and removal order must match too, over three
    // eight-worker runs.
    for (int run = 0; run < 3; ++run) {
        const DaisyChainSplitResult eight =
            DaisyChainSplitter::Split(400, relation, 8, 1 << 30, {});
        EXPECT_EQ(eight.Groups, one.Groups);
        EXPECT_EQ(eight.Removed, one.Removed);
    }
}

TEST(DaisyChainSplitterTest, StopsWhenCancelled) {
    std::stop_source stop;
    // Stop is requested once member 3 is tested, and Split must then throw OperationCanceled
    // rather than return.
    const auto stopping = [&stop](std::int32_t i, std::int32_t) {
        if (i == 3)
            stop.request_stop();
        return false;
    };
    EXPECT_THROW(DaisyChainSplitter::Split(100, stopping, 2, 1 << 30, stop.get_token()),
                 OperationCanceled);
}

TEST(DaisyChainSplitterTest, DefaultBudgetIsAtLeastOneGibibyte) {
    EXPECT_GE(DaisyChainSplitter::DefaultMatrixBudgetBytes(), std::int64_t{1} << 30);
}

}  // namespace
}  // namespace qen
