/*
 * The constructor cuts each 64-bit hash into allowedDistance + 1 near-equal bit pieces and builds
 * one table per indexed position and piece, holding every slot sorted by (piece value, slot), with
 * the tables built in parallel. Candidates resets the calling thread's scratch and marks the
 * queried slot. Collect then binary-searches every table for the query's piece value and lists
 * each unmarked slot in [low, high). Because all query state is thread_local, concurrent readers
 * share the tables without locks.
 */
#include "core/engine/comparison/HashPieceIndex.h"

#include <algorithm>
#include <stop_token>

#include "core/common/ParallelForEach.h"

namespace qen {
namespace {

// The calling thread's result list and its marks of slots already listed
// (a mark equal to the current round means "listed").
struct CandidateScratch {
    // Sized to SlotCount on first use; raising Round invalidates every mark at once instead of
    // clearing Mark on each query.
    std::vector<std::uint32_t> List;
    std::vector<std::uint32_t> Mark;
    std::uint32_t Round = 0;
};
// One scratch per thread, which is why a returned list stays valid only until the same thread
// queries again.
thread_local CandidateScratch tScratch;

}  // namespace

bool HashPieceIndex::Applies(std::int32_t allowedDistance) {
    // E.g. distance 7 gives 8 pieces of 8 bits (64 / 8 = 8, applies), but distance 8 gives 64 / 9
    // = 7 and does not apply.
    return allowedDistance >= 0 && 64 / (allowedDistance + 1) >= 8;
}

HashPieceIndex::HashPieceIndex(const std::uint64_t* hashes, std::size_t slots, std::size_t frames,
                               std::int32_t allowedDistance, std::int32_t required, int degree)
    : SlotCount(slots) {
    // E.g. 5 frames with required 3 index positions 0..2; a required value of 0 or above frames
    // indexes nothing, so every query finds no candidates.
    PositionCount = required >= 1 && static_cast<std::size_t>(required) <= frames
                        ? frames - static_cast<std::size_t>(required) + 1
                        : 0;
    PieceCount = static_cast<std::size_t>(allowedDistance) + 1;
    for (std::size_t k = 0; k < PieceCount; ++k) {
        // Integer division spreads the 64 bits evenly, e.g. 3 pieces span [0,21), [21,42) and
        // [42,64), which is 21, 21 and 22 bits.
        const std::size_t from = k * 64 / PieceCount, to = (k + 1) * 64 / PieceCount;
        PieceShift.push_back(static_cast<unsigned>(from));
        PieceBits.push_back(static_cast<unsigned>(to - from));
    }
    Tables.resize(PositionCount * PieceCount);
    std::vector<std::size_t> tables(Tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t)
        tables[t] = t;
    // A default stop_token never stops, so every table is built; each task writes only its own
    // table.
    ParallelForEach(tables, degree, std::stop_token(), [&](std::size_t t) {
        const std::size_t position = t / PieceCount, piece = t % PieceCount;
        auto& table = Tables[t];
        table.resize(slots);
        for (std::size_t slot = 0; slot < slots; ++slot)
            table[slot] = {Piece(hashes[slot * frames + position], piece),
                           static_cast<std::uint32_t>(slot)};
        // The slot tie-break keeps slots ascending within a key, which the windowed search in
        // Collect relies on.
        std::sort(table.begin(), table.end(), [](const Item& a, const Item& b) {
            return a.Key != b.Key ? a.Key < b.Key : a.Slot < b.Slot;
        });
    });
}

std::uint64_t HashPieceIndex::Piece(std::uint64_t hash, std::size_t piece) const {
    const unsigned bits = PieceBits[piece];
    // With a single piece (distance 0) bits is 64, and shifting by 64 is undefined, so the full
    // mask is used instead.
    const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    return (hash >> PieceShift[piece]) & mask;
}

void HashPieceIndex::Collect(const std::uint64_t* hashes, std::size_t low, std::size_t high) const {
    CandidateScratch& scratch = tScratch;
    for (std::size_t position = 0; position < PositionCount; ++position) {
        for (std::size_t piece = 0; piece < PieceCount; ++piece) {
            const auto& table = Tables[position * PieceCount + piece];
            const std::uint64_t key = Piece(hashes[position], piece);
            auto at =
                std::lower_bound(table.begin(), table.end(), key,
                                 [](const Item& item, std::uint64_t k) { return item.Key < k; });
            // Slots within one key are ascending: start at the window.
            at = std::lower_bound(at, table.end(), low, [key](const Item& item, std::size_t l) {
                // True only for items of this key with a slot below low, which come first in the
                // key's run, so the range stays partitioned as lower_bound requires.
                return item.Key == key && item.Slot < l;
            });
            for (; at != table.end() && at->Key == key && at->Slot < high; ++at) {
                // A slot can share pieces at several positions, or with both the hash and its
                // mirror; the mark lists it once.
                if (scratch.Mark[at->Slot] == scratch.Round)
                    continue;
                scratch.Mark[at->Slot] = scratch.Round;
                scratch.List.push_back(at->Slot);
            }
        }
    }
}

const std::vector<std::uint32_t>& HashPieceIndex::Candidates(std::uint32_t slot,
                                                             const std::uint64_t* hashes,
                                                             const std::uint64_t* mirrored,
                                                             std::size_t low,
                                                             std::size_t high) const {
    CandidateScratch& scratch = tScratch;
    scratch.List.clear();
    // New marks start at 0, and Round is at least 1 after the increment below, so they never read
    // as listed.
    if (scratch.Mark.size() < SlotCount)
        scratch.Mark.resize(SlotCount, 0);
    if (++scratch.Round == 0) {  // wrapped: no mark may look current
        std::fill(scratch.Mark.begin(), scratch.Mark.end(), 0);
        scratch.Round = 1;
    }
    scratch.Mark[slot] = scratch.Round;  // never its own partner
    // Clamps high so a window past the last slot reads no further than the tables hold.
    high = std::min(high, SlotCount);
    // Collect reads hashes[position] for every indexed position, so a non-null array needs at
    // least that many values.
    if (hashes)
        Collect(hashes, low, high);
    if (mirrored)
        Collect(mirrored, low, high);
    return scratch.List;
}

}  // namespace qen
