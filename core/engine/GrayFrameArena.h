#pragma once
// The gray frames of one kind of comparison entry (images or videos) in one
// contiguous array, laid out for the pair loop.
//
// Slots are the loop's order of the entries (by duration or brightness);
// the array is frame-major: frame f of every slot comes before frame f + 1
// of any slot, so the first frames, which decide most pairs, lie together.
// Beside each frame the arena keeps the sums of its 16 blocks of 8 x 8
// pixels. The sum of |a - b| over those block sums is a lower bound of the
// frame's sum of absolute differences; a horizontal mirror only reorders
// the blocks of each block row (MirrorBlockSums).
//
// Built once before the loops; read-only while they run.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qen {

class GrayFrameArena {
public:
    static constexpr std::size_t kFrameBytes = 1024;
    static constexpr std::size_t kSide = 32;
    static constexpr std::size_t kBlocksPerFrame = 16;  // 8 x 8 pixels each, row by row

    GrayFrameArena() = default;
    // Room for `slots` entries of `framesPerEntry` frames each (all zero).
    GrayFrameArena(std::size_t slots, std::size_t framesPerEntry);

    std::size_t Slots() const { return _Slots; }
    std::size_t FramesPerEntry() const { return _Frames; }

    // Copies one entry's frames (each kFrameBytes long) into its slot.
    void Store(std::size_t slot, std::span<const std::vector<std::uint8_t>> frames);
    void Store(std::size_t slot, std::span<const std::vector<std::uint8_t>* const> frames);

    const std::uint8_t* Frame(std::size_t slot, std::size_t frame) const {
        return Bytes.data() + (frame * _Slots + slot) * kFrameBytes;
    }
    // Distance in bytes from frame f to frame f + 1 of one slot.
    std::size_t FrameStride() const { return _Slots * kFrameBytes; }
    // The block sums of all frames of a slot, frame after frame
    // (FramesPerEntry() x kBlocksPerFrame values).
    const std::uint16_t* BlockSums(std::size_t slot) const {
        return Sums.data() + slot * _Frames * kBlocksPerFrame;
    }
    // The byte sums of the frames of a slot (FramesPerEntry() values): the
    // coarsest bound, sum over frames of |sum a - sum b|.
    const std::uint32_t* FrameSums(std::size_t slot) const { return Totals.data() + slot * _Frames; }

    // The frames of a slot as separate vectors (for the few entries whose
    // snapshot is needed again).
    std::vector<std::vector<std::uint8_t>> CopyFrames(std::size_t slot) const;

    // Horizontal mirror of a 32x32 frame into `out` (kFrameBytes).
    static void MirrorFrame(const std::uint8_t* frame, std::uint8_t* out);
    static void BlockSums8x8(const std::uint8_t* frame, std::uint16_t* out);
    // The block sums of the mirrored frame, from those of the frame (16 values).
    static void MirrorBlockSums(const std::uint16_t* sums, std::uint16_t* out);

    std::size_t MemoryBytes() const { return Bytes.capacity() + Sums.capacity() * sizeof(std::uint16_t) + Totals.capacity() * sizeof(std::uint32_t); }

private:
    std::size_t _Slots = 0;
    std::size_t _Frames = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::uint16_t> Sums;
    std::vector<std::uint32_t> Totals;
};

}  // namespace qen
