#pragma once
// A multi-index of the comparison's perceptual hashes, for the pure hash
// test: a pair of videos matches only when at least `required` of their n
// sample hashes differ in at most d bits. Then, among any n - required + 1
// positions, one such hash pair exists; and two hashes that differ in at
// most d bits agree exactly on at least one of d + 1 disjoint bit pieces.
// So the index keeps, for each of the first n - required + 1 positions and
// each piece, the slots sorted by the piece's value, and a lookup returns
// every slot that can match, and usually few others. The pair test still
// decides each candidate.
//
// Built once before the loops; read-only (and safe for many readers) while
// they run.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qen {

class HashPieceIndex {
public:
    // Whether the index pays for this test: pieces of at least 8 bits.
    static bool Applies(std::int32_t allowedDistance);

    // `hashes`: `frames` values per slot, slot after slot.
    HashPieceIndex(const std::uint64_t* hashes, std::size_t slots, std::size_t frames,
                   std::int32_t allowedDistance, std::int32_t required, int degree);

    // The slots in [low, high) that share a piece with `hashes` or with
    // `mirrored` (either may be null) at an indexed position, each once, in
    // no particular order. The list belongs to the calling thread and stays
    // valid until its next call.
    const std::vector<std::uint32_t>& Candidates(std::uint32_t slot, const std::uint64_t* hashes,
                                                 const std::uint64_t* mirrored, std::size_t low,
                                                 std::size_t high) const;

private:
    struct Item {
        std::uint64_t Key;
        std::uint32_t Slot;
    };
    std::uint64_t Piece(std::uint64_t hash, std::size_t piece) const;
    void Collect(const std::uint64_t* hashes, std::size_t low, std::size_t high) const;

    std::size_t SlotCount = 0;
    std::size_t PositionCount = 0;  // indexed positions
    std::size_t PieceCount = 0;
    std::vector<unsigned> PieceShift, PieceBits;  // per piece
    std::vector<std::vector<Item>> Tables;        // position-major: [position x pieces + piece]
};

}  // namespace qen
