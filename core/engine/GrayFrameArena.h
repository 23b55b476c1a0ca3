#pragma once
// The gray frames of one kind of comparison entry (images or videos) in one
// contiguous array, laid out for the pair loop.
//
// Slots are the loop's order of the entries (by duration or brightness);
// the array is frame-major: frame f of every slot comes before frame f + 1
// of any slot, so the first frames, which decide most pairs, lie together.
// Beside each frame the arena keeps the sums of its 16 row pairs (64 bytes
// each). The sum of |a - b| over those row-pair sums is a lower bound of
// the frame's sum of absolute differences, and a horizontal mirror leaves
// every row pair's sum unchanged, so the bound serves the mirrored test as
// well.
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
    static constexpr std::size_t kBlocksPerFrame = 16;  // row pairs
    static constexpr std::size_t kBlockBytes = kFrameBytes / kBlocksPerFrame;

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
    // The row-pair sums of all frames of a slot, frame after frame
    // (FramesPerEntry() x kBlocksPerFrame values).
    const std::uint16_t* BlockSums(std::size_t slot) const {
        return Sums.data() + slot * _Frames * kBlocksPerFrame;
    }
    // The byte sum of one frame of a slot.
    std::uint32_t FrameSum(std::size_t slot, std::size_t frame) const;

    // The frames of a slot as separate vectors (for the few entries whose
    // snapshot is needed again).
    std::vector<std::vector<std::uint8_t>> CopyFrames(std::size_t slot) const;

    // Horizontal mirror of a 32x32 frame into `out` (kFrameBytes).
    static void MirrorFrame(const std::uint8_t* frame, std::uint8_t* out);
    static void RowPairSums(const std::uint8_t* frame, std::uint16_t* out);

    std::size_t MemoryBytes() const { return Bytes.capacity() + Sums.capacity() * sizeof(std::uint16_t); }

private:
    std::size_t _Slots = 0;
    std::size_t _Frames = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::uint16_t> Sums;
};

}  // namespace qen
