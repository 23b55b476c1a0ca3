/*
 * Builds the packed upper triangle and reads it back. WordCount sizes the whole array in closed
 * form. Build lays out the row offsets, zero-fills the words and runs the predicate on every pair,
 * spreading the rows over workers. At and Degrees read bits back. A stop in either parallel loop
 * raises OperationCanceled, so no partly filled matrix or degree list is returned.
 */
#include "core/engine/comparison/PairBitMatrix.h"

#include <bit>
#include <numeric>
#include <string>

#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"

namespace qen {

namespace {

// Ceiling of the row's n - row - 1 bits over 64, e.g. n = 130, row 0: 129 bits take 3 words.
constexpr std::int64_t RowWords(std::int64_t n, std::int64_t row) {
    return (n - row - 1 + 63) / 64;
}

// A negative count yields an empty list, so the parallel loops do nothing.
std::vector<std::int32_t> Iota(std::int32_t count) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(count > 0 ? count : 0));
    std::iota(values.begin(), values.end(), 0);
    return values;
}

}  // namespace

std::int64_t PairBitMatrix::WordCount(std::int32_t n) {
    if (n < 2)
        return 0;
    // Rows have 1 .. n - 1 bits; k bits take ceil(k / 64) words. Each full
    // block of 64 row lengths adds its block number 64 times.
    const std::int64_t m = static_cast<std::int64_t>(n) - 1;
    const std::int64_t q = m / 64;
    const std::int64_t r = m % 64;
    // E.g. n = 130: m = 129, q = 2, r = 1, so 64 * 3 + 1 * 3 = 195 words (64 rows of 1 word, 64 of
    // 2, one of 3).
    return 64 * (q * (q + 1) / 2) + r * (q + 1);
}

bool PairBitMatrix::CanAllocate(std::int32_t n) {
    return WordCount(n) <= kMaxWords;
}

PairBitMatrix PairBitMatrix::Build(std::int32_t n, const Predicate& predicate, int degree,
                                   std::stop_token token, const RowDone& rowDone) {
    if (n < 0)
        throw std::out_of_range(
            "Specified argument was out of the range of valid values. (Parameter 'n')");
    const std::int64_t words = WordCount(n);
    // Checked before anything is allocated, so an oversized group fails without reserving memory.
    if (words > kMaxWords) {
        const auto format = NumberFormat::Current();
        throw OutOfMemoryException("A pair matrix for " + format->FormatGrouped(std::int64_t{n}) +
                                   " members needs " + format->FormatGrouped(words) +
                                   " words, more than a single array can hold.");
    }

    PairBitMatrix matrix;
    matrix.EntryCount = n;
    // With 0 or 1 members there are no rows; At still returns false on the diagonal, and Degrees
    // returns zeros.
    if (n < 2)
        return matrix;
    matrix.RowStarts.resize(static_cast<std::size_t>(n - 1));
    std::int64_t offset = 0;
    // Offsets are running sums of RowWords, so the last row ends exactly at the word count from
    // WordCount.
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        matrix.RowStarts[static_cast<std::size_t>(i)] = offset;
        offset += RowWords(n, i);
    }
    // Zero-filled, so only matching pairs need a bit set.
    matrix.BitWords.assign(static_cast<std::size_t>(words), 0);

    // Each row's words belong to one worker only.
    const bool finished = ParallelForEach(Iota(n - 1), degree, token, [&](std::int32_t i) {
        std::uint64_t* row = matrix.BitWords.data() + matrix.RowStarts[static_cast<std::size_t>(i)];
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (predicate(i, j)) {
                // E.g. i = 2, j = 70: bit 67 sets bit 3 of the row's second word.
                const std::int64_t bit = j - i - 1;
                row[bit / 64] |= std::uint64_t{1} << (bit % 64);
            }
        }
        // Called concurrently from the workers, once per row, after that row's pairs are done.
        if (rowDone)
            rowDone();
    });
    if (!finished)
        throw OperationCanceled();
    return matrix;
}

bool PairBitMatrix::At(std::int32_t i, std::int32_t j) const {
    if (i == j)
        return false;
    if (i > j)
        std::swap(i, j);
    // After the swap i < j, and the diagonal has already been excluded, so bit is at least 0.
    const std::int64_t bit = j - i - 1;
    const std::uint64_t word =
        BitWords[static_cast<std::size_t>(RowStarts[static_cast<std::size_t>(i)] + bit / 64)];
    return ((word >> (bit % 64)) & 1U) != 0;
}

std::vector<std::int32_t> PairBitMatrix::Degrees(int degree, std::stop_token token) const {
    std::vector<std::int32_t> degrees(static_cast<std::size_t>(EntryCount), 0);
    if (EntryCount < 2)
        return degrees;
    // Member i's own row counts its matches with j > i; matches with earlier members sit in
    // earlier rows, so they are read one by one through At. Each worker writes only its own
    // element.
    const bool finished = ParallelForEach(Iota(EntryCount), degree, token, [&](std::int32_t i) {
        std::int32_t count = 0;
        if (i + 1 < EntryCount) {
            const std::uint64_t* row = BitWords.data() + RowStarts[static_cast<std::size_t>(i)];
            const std::int64_t rowWords = RowWords(EntryCount, i);
            for (std::int64_t w = 0; w < rowWords; ++w)
                count += std::popcount(row[w]);
        }
        for (std::int32_t k = 0; k < i; ++k)
            count += At(k, i) ? 1 : 0;
        degrees[static_cast<std::size_t>(i)] = count;
    });
    if (!finished)
        throw OperationCanceled();
    return degrees;
}

}  // namespace qen
