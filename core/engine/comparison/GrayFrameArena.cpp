/*
 * Allocate maps anonymous memory for the screening data, rounded up to 4 KiB or 2 MiB units, and
 * Release unmaps it with the exact mapped length. Store checks one slot's frames, records their
 * addresses, and fills 16 block sums and one total per frame at index slot * FrameCount + f. The
 * static helpers mirror a frame and its block sums, so a mirrored comparison can reuse the stored
 * sums instead of summing the frame again.
 */
#include "core/engine/comparison/GrayFrameArena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace qen {

namespace {
// 2 << 20 is 2 MiB, so the huge-page path needs at least 8 MiB; for the uint16 block sums (32
// bytes per frame) that is 262,144 frames.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMinHugeBytes = 4 * kHugePage;
constexpr std::size_t kPage = 4096;
}  // namespace

// Bytes must equal the length given to mmap; a count of 0 yields a null array, which has no
// mapping to release.
void GrayFrameArena::Release::operator()(void* p) const {
    if (p)
        ::munmap(p, Bytes);
}

template <typename T>
GrayFrameArena::Array<T> GrayFrameArena::Allocate(std::size_t count) {
    if (count == 0)
        return Array<T>(nullptr, Release{});
    // Below a few huge pages the rounding would cost more than the faults.
    const bool huge = count * sizeof(T) >= kMinHugeBytes;
    const std::size_t unit = huge ? kHugePage : kPage;
    // Rounds up to whole units, e.g. 100 uint32 values are 400 bytes and map one 4,096-byte page.
    const std::size_t bytes = (count * sizeof(T) + unit - 1) / unit * unit;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping surfaces as std::bad_alloc, the same error as a failed new.
    if (p == MAP_FAILED)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge)
        ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: normal pages when refused
#endif
    return Array<T>(static_cast<T*>(p), Release{bytes});
}

GrayFrameArena::GrayFrameArena(std::size_t slots, std::size_t framesPerEntry)
    : SlotCount(slots),
      FrameCount(framesPerEntry),
      Pointers(slots * framesPerEntry, nullptr),
      Sums(Allocate<std::uint16_t>(slots * framesPerEntry * kBlocksPerFrame)),
      Totals(Allocate<std::uint32_t>(slots * framesPerEntry)) {}

void GrayFrameArena::Store(std::size_t slot,
                           std::span<const std::vector<std::uint8_t>* const> frames) {
    if (slot >= SlotCount || frames.size() != FrameCount)
        throw std::invalid_argument("GrayFrameArena: slot or frame count out of range");
    for (std::size_t f = 0; f < FrameCount; ++f) {
        if (!frames[f] || frames[f]->size() != kFrameBytes)
            throw std::invalid_argument("GrayFrameArena: a frame is not 1,024 bytes");
        const std::uint8_t* target = frames[f]->data();
        // Pointers and Totals use index slot * FrameCount + f, and Sums uses that index times
        // kBlocksPerFrame, so different slots write disjoint ranges; that is what allows one
        // worker per slot.
        Pointers[slot * FrameCount + f] = target;
        std::uint16_t* sums = Sums.get() + (slot * FrameCount + f) * kBlocksPerFrame;
        BlockSums8x8(target, sums);
        // The 16 block sums cover every byte, so their total is the frame's byte sum, at most
        // 1,024 x 255 = 261,120.
        std::uint32_t total = 0;
        for (std::size_t b = 0; b < kBlocksPerFrame; ++b)
            total += sums[b];
        Totals[slot * FrameCount + f] = total;
    }
}

// Reads through the borrowed pointers, so the entry's frames must still be alive; an unstored slot
// has null pointers.
std::vector<std::vector<std::uint8_t>> GrayFrameArena::CopyFrames(std::size_t slot) const {
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(FrameCount);
    for (std::size_t f = 0; f < FrameCount; ++f) {
        const std::uint8_t* frame = Frame(slot, f);
        frames.emplace_back(frame, frame + kFrameBytes);
    }
    return frames;
}

// Reversing each 32-byte row moves pixel x to 31 - x and leaves the rows in place.
void GrayFrameArena::MirrorFrame(const std::uint8_t* frame, std::uint8_t* out) {
    for (std::size_t row = 0; row < kSide; ++row)
        std::reverse_copy(frame + row * kSide, frame + (row + 1) * kSide, out + row * kSide);
}

// Block (bx, by) covers rows by*8..by*8+7 and columns bx*8..bx*8+7, and is stored at by*4 + bx.
void GrayFrameArena::BlockSums8x8(const std::uint8_t* frame, std::uint16_t* out) {
    for (std::size_t by = 0; by < 4; ++by) {
        for (std::size_t bx = 0; bx < 4; ++bx) {
            std::uint32_t sum = 0;
            for (std::size_t y = by * 8; y < by * 8 + 8; ++y)
                for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x)
                    sum += frame[y * kSide + x];
            out[by * 4 + bx] = static_cast<std::uint16_t>(sum);  // at most 64 x 255
        }
    }
}

// Column x moves to 31 - x, so block column bx becomes 3 - bx with the same pixels; e.g. output
// block 0 takes the sum of input block 3.
void GrayFrameArena::MirrorBlockSums(const std::uint16_t* sums, std::uint16_t* out) {
    for (std::size_t by = 0; by < 4; ++by)
        for (std::size_t bx = 0; bx < 4; ++bx)
            out[by * 4 + bx] = sums[by * 4 + 3 - bx];
}

}  // namespace qen
