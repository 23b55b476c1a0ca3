/*
 * Holds fixed-size grayscale frames for a fixed number of slots, each slot having the same number
 * of frames. Alongside each frame it keeps the frame's sixteen 8x8 block sums and their total.
 * Bytes is laid out frame-major, so frame f of every slot sits together, while Sums and Totals are
 * slot-major. Store fills a slot's frames, sums and totals together.
 */
#include "core/engine/GrayFrameArena.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qen {

GrayFrameArena::GrayFrameArena(std::size_t slots, std::size_t framesPerEntry)
    : _Slots(slots), _Frames(framesPerEntry), Bytes(slots * framesPerEntry * kFrameBytes),
      Sums(slots * framesPerEntry * kBlocksPerFrame), Totals(slots * framesPerEntry) {}

void GrayFrameArena::Store(std::size_t slot, std::span<const std::vector<std::uint8_t>> frames) {
    std::vector<const std::vector<std::uint8_t>*> pointers;
    pointers.reserve(frames.size());
    // Builds a pointer view of the frames, so the pointer overload does all the checks and the
    // copy.
    for (const auto& frame : frames) pointers.push_back(&frame);
    Store(slot, pointers);
}

void GrayFrameArena::Store(std::size_t slot, std::span<const std::vector<std::uint8_t>* const> frames) {
    if (slot >= _Slots || frames.size() != _Frames)
        throw std::invalid_argument("GrayFrameArena: slot or frame count out of range");
    for (std::size_t f = 0; f < _Frames; ++f) {
        // Each frame is checked just before it is copied, so when frame f is rejected the frames
        // before it are already stored.
        if (!frames[f] || frames[f]->size() != kFrameBytes)
            throw std::invalid_argument("GrayFrameArena: a frame is not 1,024 bytes");
        // With 10 slots, for example, frame 2 of slot 3 starts at (2 * 10 + 3) * kFrameBytes.
        auto* target = Bytes.data() + (f * _Slots + slot) * kFrameBytes;
        std::memcpy(target, frames[f]->data(), kFrameBytes);
        std::uint16_t* sums = Sums.data() + (slot * _Frames + f) * kBlocksPerFrame;
        BlockSums8x8(target, sums);
        std::uint32_t total = 0;
        for (std::size_t b = 0; b < kBlocksPerFrame; ++b) total += sums[b];
        // The total is at most 16 x 64 x 255 = 261,120.
        Totals[slot * _Frames + f] = total;
    }
}

std::vector<std::vector<std::uint8_t>> GrayFrameArena::CopyFrames(std::size_t slot) const {
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(_Frames);
    for (std::size_t f = 0; f < _Frames; ++f) {
        const std::uint8_t* frame = Frame(slot, f);
        frames.emplace_back(frame, frame + kFrameBytes);
    }
    return frames;
}

void GrayFrameArena::MirrorFrame(const std::uint8_t* frame, std::uint8_t* out) {
    // Reversing each row mirrors the frame left to right.
    for (std::size_t row = 0; row < kSide; ++row)
        std::reverse_copy(frame + row * kSide, frame + (row + 1) * kSide, out + row * kSide);
}

void GrayFrameArena::BlockSums8x8(const std::uint8_t* frame, std::uint16_t* out) {
    for (std::size_t by = 0; by < 4; ++by) {
        for (std::size_t bx = 0; bx < 4; ++bx) {
            std::uint32_t sum = 0;
            for (std::size_t y = by * 8; y < by * 8 + 8; ++y)
                for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x) sum += frame[y * kSide + x];
            out[by * 4 + bx] = static_cast<std::uint16_t>(sum);  // at most 64 x 255
        }
    }
}

void GrayFrameArena::MirrorBlockSums(const std::uint16_t* sums, std::uint16_t* out) {
    // Mirroring swaps block column bx with 3 - bx. This gives the same sums as BlockSums8x8 would
    // on MirrorFrame's output, without reading the pixels.
    for (std::size_t by = 0; by < 4; ++by)
        for (std::size_t bx = 0; bx < 4; ++bx) out[by * 4 + bx] = sums[by * 4 + 3 - bx];
}

}  // namespace qen
