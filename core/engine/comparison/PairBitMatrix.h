#pragma once
// The match results of every unordered pair of n group members, one bit per
// pair, used to split chained duplicate groups.
//
// Row i holds the bits of the pairs (i, j) for j = i + 1 .. n - 1, so it has
// n - i - 1 bits padded to whole 64-bit words; rows follow one another
// without gaps. The bit of pair (i, j), i < j, is bit (j - i - 1) mod 64
// (from the least significant end) of word RowOffsets[i] + (j - i - 1) / 64.
// A matrix is immutable once built and may be read from any thread.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace qen {

// A pair matrix that would not fit one array; nothing was allocated.
class OutOfMemoryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PairBitMatrix {
public:
    // Called from worker threads, concurrently: whether members i < j match.
    using Predicate = std::function<bool(std::int32_t i, std::int32_t j)>;
    // Called from worker threads, concurrently, once per finished row.
    using RowDone = std::function<void()>;

    // The largest word count one array may hold.
    static constexpr std::int64_t kMaxWords = 2'147'483'591;

    PairBitMatrix() = default;

    // Total words of the rows of n members; 0 below 2 members.
    static std::int64_t WordCount(std::int32_t n);
    static bool CanAllocate(std::int32_t n);

    // Tests every pair once, rows in parallel (degree <= 0: one worker per
    // hardware thread). Throws std::out_of_range naming "n" for a negative
    // n, OutOfMemoryException when the words do not fit one array, and
    // OperationCanceled when the token stops the loop.
    static PairBitMatrix Build(std::int32_t n, const Predicate& predicate, int degree,
                               std::stop_token token, const RowDone& rowDone = {});

    // False on the diagonal; the order of i and j does not matter.
    bool At(std::int32_t i, std::int32_t j) const;
    bool operator()(std::int32_t i, std::int32_t j) const { return At(i, j); }

    // Element i: how many other members match member i.
    std::vector<std::int32_t> Degrees(int degree, std::stop_token token) const;

    std::int32_t Count() const { return EntryCount; }
    const std::vector<std::int64_t>& RowOffsets() const { return RowStarts; }
    const std::vector<std::uint64_t>& Words() const { return BitWords; }

private:
    std::int32_t EntryCount = 0;
    std::vector<std::int64_t> RowStarts;  // n - 1 elements
    std::vector<std::uint64_t> BitWords;
};

}  // namespace qen
