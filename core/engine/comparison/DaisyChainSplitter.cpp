/*
 * Splits one duplicate group by pair matches. A bit matrix records whether each pair of member
 * positions 0..n-1 matches, as decided by the caller's predicate. A majority prune then drops
 * weakly connected members, and the dropped ones are regrouped by their matches among themselves
 * and pruned once more. The matrix is built only when its bytes fit the budget, and
 * DefaultMatrixBudgetBytes derives that budget from physical memory and the control group's limit.
 * Every index in the result is a member position, the same index the predicate receives. The token
 * is polled between prune steps and regroupings, and it is also handed to the matrix build.
 */
#include "core/engine/comparison/DaisyChainSplitter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/common/OperationCanceled.h"

namespace qen {

namespace {

// The floor of the default budget is 1 GiB, and it also applies when no memory size can be read.
constexpr std::int64_t kMinBudgetBytes = 1'073'741'824;

std::optional<std::int64_t> PhysicalMemoryBytes() {
    // sysconf returns -1 when a value is unavailable, so any non-positive answer makes the size
    // unknown.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::nullopt;
    return static_cast<std::int64_t>(pages) * pageSize;
}

// The memory limit of the process's control group: cgroup v2's memory.max
// ("max" when unlimited) or v1's memory.limit_in_bytes (a huge number when
// unlimited).
std::optional<std::int64_t> ControlGroupLimitBytes() {
    // The cgroup v2 file is tried first, and the first file that yields a positive number wins.
    for (const char* path :
         {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream file(path);
        std::string text;
        // Only all-digit text counts, which rejects v2's "max" as well as a missing or empty file,
        // so the next path is tried.
        if (!(file >> text) || text.empty() ||
            !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        try {
            // stoll throws for digits beyond the long long range, and the catch below treats that
            // as no limit.
            const long long value = std::stoll(text);
            if (value > 0)
                return value;
        } catch (const std::exception&) {
            // Beyond int64: no limit worth the name.
        }
    }
    return std::nullopt;
}

void ThrowIfStopped(const std::stop_token& token) {
    if (token.stop_requested())
        throw OperationCanceled();
}

}  // namespace

std::int64_t DaisyChainSplitter::DefaultMatrixBudgetBytes() {
    std::optional<std::int64_t> available = PhysicalMemoryBytes();
    // The lower of the two sizes counts: 64 GiB of RAM under a 4 GiB control-group limit gives 4
    // GiB.
    if (const auto limit = ControlGroupLimitBytes(); limit && (!available || *limit < *available))
        available = limit;
    if (!available)
        return kMinBudgetBytes;
    // The budget is one eighth of that size, raised to the floor: 4 GiB gives 512 MiB, which is
    // raised to 1 GiB, while 64 GiB gives 8 GiB.
    return std::max(*available / 8, kMinBudgetBytes);
}

MajorityPruneResult DaisyChainSplitter::PruneByMajority(std::span<const std::int32_t> members,
                                                        std::span<const std::int32_t> degrees,
                                                        const PairBitMatrix& matrix,
                                                        std::stop_token token) {
    const std::size_t count = members.size();
    if (degrees.size() != count)
        throw std::invalid_argument("The degrees must be parallel to the members.");
    // This is a working copy that removals decrement, so the caller's degrees stay as given.
    std::vector<std::int32_t> degree(degrees.begin(), degrees.end());
    std::vector<bool> alive(count, true);
    std::size_t left = count;
    MajorityPruneResult result;

    while (left >= 2) {
        std::size_t weakest = count;
        // The loop picks the alive member with the fewest matches, and the strict comparison keeps
        // the earliest position among ties, so the outcome depends only on the inputs.
        for (std::size_t k = 0; k < count; ++k) {
            if (alive[k] && (weakest == count || degree[k] < degree[weakest]))
                weakest = k;
        }
        // This is the majority rule, with integer halving. For the chain A-B-C-D with degrees
        // 1,2,2,1: with 4 left, 2 are needed, so A goes and B drops to 1. With 3 left, 1 is
        // needed, so B stays and B, C, D are kept. For two members that do not match, 0 < 1, so
        // one of them goes.
        if (degree[weakest] >= static_cast<std::int32_t>(left / 2))
            break;
        ThrowIfStopped(token);
        alive[weakest] = false;
        result.Removed.push_back(members[weakest]);
        // Only alive members are decremented, so the given degrees must count matches among these
        // members alone, not across the whole matrix.
        for (std::size_t k = 0; k < count; ++k) {
            if (alive[k] && matrix.At(members[k], members[weakest]))
                --degree[k];
        }
        --left;
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (alive[k])
            result.Kept.push_back(members[k]);
    }
    return result;
}

DaisyChainSplitResult DaisyChainSplitter::Split(std::int32_t n,
                                                const PairBitMatrix::Predicate& predicate,
                                                int degree, std::int64_t budgetBytes,
                                                std::stop_token token,
                                                const PairBitMatrix::RowDone& rowDone) {
    if (n < 0)
        throw std::out_of_range(
            "Specified argument was out of the range of valid values. (Parameter 'n')");
    DaisyChainSplitResult result;
    // The size is recorded before the budget check, so an over-budget result still reports what
    // the matrix would have needed.
    result.MatrixBytes = 8 * PairBitMatrix::WordCount(n);
    std::vector<std::int32_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);

    // When the matrix would exceed the budget or one array, no pair is tested and the group comes
    // back whole with Changed false; n = 0 yields no group at all.
    if (result.MatrixBytes > budgetBytes || !PairBitMatrix::CanAllocate(n)) {
        result.OverBudget = true;
        if (n > 0)
            result.Groups.push_back(std::move(all));
        return result;
    }

    const PairBitMatrix matrix = PairBitMatrix::Build(n, predicate, degree, token, rowDone);
    const std::vector<std::int32_t> degrees = matrix.Degrees(degree, token);
    MajorityPruneResult pruned = PruneByMajority(all, degrees, matrix, token);
    // No member fell below the majority, so the whole group stays as one and Changed stays false.
    if (pruned.Removed.empty()) {
        if (n > 0)
            result.Groups.push_back(std::move(all));
        return result;
    }

    result.Changed = true;
    // A part reduced to one member cannot stay a group, so that member leaves the result set.
    auto keepOrRemove = [&result](std::vector<std::int32_t>&& kept) {
        if (kept.size() >= 2)
            result.Groups.push_back(std::move(kept));
        else
            result.Removed.insert(result.Removed.end(), kept.begin(), kept.end());
    };
    keepOrRemove(std::move(pruned.Kept));

    // Regroup the removed members once, by their matches among themselves,
    // in the order of their removal.
    std::vector<bool> visited(static_cast<std::size_t>(n), false);
    // A breadth-first search over matches among the removed members only, visited in removal order
    // so that component and result order are fixed. Each dequeue scans every removed member, so
    // the cost is quadratic in their count.
    for (const std::int32_t start : pruned.Removed) {
        if (visited[static_cast<std::size_t>(start)])
            continue;
        ThrowIfStopped(token);
        std::vector<std::int32_t> component;
        std::deque<std::int32_t> queue{start};
        visited[static_cast<std::size_t>(start)] = true;
        while (!queue.empty()) {
            const std::int32_t member = queue.front();
            queue.pop_front();
            component.push_back(member);
            for (const std::int32_t other : pruned.Removed) {
                if (!visited[static_cast<std::size_t>(other)] && matrix.At(member, other)) {
                    visited[static_cast<std::size_t>(other)] = true;
                    queue.push_back(other);
                }
            }
        }
        if (component.size() == 1) {
            result.Removed.push_back(component.front());
            continue;
        }
        // Degrees are counted within the component only, as PruneByMajority requires; each pair is
        // tested once and credited to both ends.
        std::vector<std::int32_t> componentDegrees(component.size(), 0);
        for (std::size_t a = 0; a < component.size(); ++a) {
            for (std::size_t b = a + 1; b < component.size(); ++b) {
                if (matrix.At(component[a], component[b])) {
                    ++componentDegrees[a];
                    ++componentDegrees[b];
                }
            }
        }
        // This prune is final: the members it removes go straight to Removed and are not regrouped
        // again.
        MajorityPruneResult again = PruneByMajority(component, componentDegrees, matrix, token);
        result.Removed.insert(result.Removed.end(), again.Removed.begin(), again.Removed.end());
        keepOrRemove(std::move(again.Kept));
    }
    return result;
}

}  // namespace qen
