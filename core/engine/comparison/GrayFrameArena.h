#pragma once
// The gray frames of one kind of comparison entry (images or videos) as the
// pair loop reads them, with the bounds it screens pairs on.
//
// Slots are the loop's order of the entries (by duration or brightness).
// The frames themselves are borrowed, not copied: the arena keeps a pointer
// to each (the catalogue entries' own frames, which nothing changes while a
// comparison runs), so it adds little to the memory the catalogue takes.
// Beside each frame the arena keeps the sums of its 16 blocks of 8 x 8
// pixels and its byte sum, slot after slot. The sum of |a - b| over those
// block sums is a lower bound of the frame's sum of absolute differences; a
// horizontal mirror only reorders the blocks of each block row
// (MirrorBlockSums).
//
// Built once before the loops; read-only while they run. Slots may be
// stored in parallel (one worker per slot).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qen {

class GrayFrameArena {
public:
    static constexpr std::size_t kFrameBytes = 1024;
    static constexpr std::size_t kSide = 32;
    static constexpr std::size_t kBlocksPerFrame = 16;  // 8 x 8 pixels each, row by row

    GrayFrameArena() = default;
    // Room for `slots` entries of `framesPerEntry` frames each (not yet stored).
    GrayFrameArena(std::size_t slots, std::size_t framesPerEntry);

    std::size_t Slots() const { return SlotCount; }
    std::size_t FramesPerEntry() const { return FrameCount; }

    // Takes one entry's frames (each kFrameBytes long) into its slot: their
    // sums are computed, the frames are only pointed to and must stay in
    // place while the arena is in use.
    void Store(std::size_t slot, std::span<const std::vector<std::uint8_t>* const> frames);

    const std::uint8_t* Frame(std::size_t slot, std::size_t frame) const {
        return Pointers[slot * FrameCount + frame];
    }
    // The frames of a slot (FramesPerEntry() pointers, in order).
    const std::uint8_t* const* FramePointers(std::size_t slot) const {
        return Pointers.data() + slot * FrameCount;
    }
    // The block sums of all frames of a slot, frame after frame
    // (FramesPerEntry() x kBlocksPerFrame values).
    const std::uint16_t* BlockSums(std::size_t slot) const {
        return Sums.get() + slot * FrameCount * kBlocksPerFrame;
    }
    // The byte sums of the frames of a slot (FramesPerEntry() values): the
    // coarsest bound, sum over frames of |sum a - sum b|.
    const std::uint32_t* FrameSums(std::size_t slot) const {
        return Totals.get() + slot * FrameCount;
    }

    // The frames of a slot as separate vectors (for the few entries whose
    // snapshot is needed again).
    std::vector<std::vector<std::uint8_t>> CopyFrames(std::size_t slot) const;

    // Horizontal mirror of a 32x32 frame into `out` (kFrameBytes).
    static void MirrorFrame(const std::uint8_t* frame, std::uint8_t* out);
    static void BlockSums8x8(const std::uint8_t* frame, std::uint16_t* out);
    // The block sums of the mirrored frame, from those of the frame (16 values).
    static void MirrorBlockSums(const std::uint16_t* sums, std::uint16_t* out);

private:
    // The sums on huge pages where the system grants them on request: far
    // fewer page faults while the arena fills.
    struct Release {
        std::size_t Bytes;  // the mapped length
        void operator()(void* p) const;
    };
    template <typename T>
    using Array = std::unique_ptr<T[], Release>;
    template <typename T>
    static Array<T> Allocate(std::size_t count);

    std::size_t SlotCount = 0;
    std::size_t FrameCount = 0;
    std::vector<const std::uint8_t*> Pointers;
    Array<std::uint16_t> Sums;
    Array<std::uint32_t> Totals;
};

}  // namespace qen
