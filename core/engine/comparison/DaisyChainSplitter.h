#pragma once
// Cuts a chained duplicate group into cores whose members match most of
// the others.
//
// Grouping checks a newcomer against the group's representative only, so a
// group can grow into a chain A-B-C-D whose ends do not match. The splitter
// tests every pair once, then repeatedly drops the member with the fewest
// matches while that count is below half of the members left. The dropped
// members are regrouped once by their own matches. Everything depends on
// the pair results only, never on thread timing.

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/engine/comparison/PairBitMatrix.h"

namespace qen {

struct DaisyChainSplitResult {
    std::vector<std::vector<std::int32_t>> Groups;  // member indexes of each group that stays
    std::vector<std::int32_t> Removed;              // member indexes that leave the result set
    std::int64_t MatrixBytes = 0;                   // 8 x the matrix's word count
    bool OverBudget = false;                        // kept as found: the matrix would be too large
    bool Changed = false;                           // split or lost members
};

struct MajorityPruneResult {
    std::vector<std::int32_t> Kept;     // in the order of the members given
    std::vector<std::int32_t> Removed;  // in the order of removal
};

class DaisyChainSplitter {
public:
    // One eighth of the memory the process may use (physical memory, or a
    // lower limit of its control group), and never below 1 GiB.
    static std::int64_t DefaultMatrixBudgetBytes();

    // Splits a group of n members. A matrix over budgetBytes (or over one
    // array) is never built: the group is returned whole with OverBudget.
    // Throws std::out_of_range naming "n" for a negative n and
    // OperationCanceled when the token is stopped.
    static DaisyChainSplitResult Split(std::int32_t n, const PairBitMatrix::Predicate& predicate,
                                       int degree, std::int64_t budgetBytes, std::stop_token token,
                                       const PairBitMatrix::RowDone& rowDone = {});

    // degrees[k] is the number of matches of members[k] among members.
    static MajorityPruneResult PruneByMajority(std::span<const std::int32_t> members,
                                               std::span<const std::int32_t> degrees,
                                               const PairBitMatrix& matrix, std::stop_token token);
};

}  // namespace qen
