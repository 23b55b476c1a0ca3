#pragma once
// The process-wide pool of AI frame buffers.
//
// An AI frame is 224 x 224 RGB pixels, 150,528 bytes. Frames are produced for
// every sample position the AI stage still needs and for every key frame of
// the dense pass, so they travel in reusable buffers: a buffer rented from the
// pool belongs to the renter until it is handed on (to a frame sink, which
// takes ownership) or given back with Return. Contents are never cleared
// between uses; every producer overwrites all 150,528 bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qen {

using AiFrameBuffer = std::vector<std::uint8_t>;

class FramePool {
public:
    static constexpr int kWidth = 224;
    static constexpr int kHeight = 224;
    static constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;  // 150,528
    // At most this many idle buffers are kept (about 73.5 MiB).
    static constexpr std::int32_t kMaxPooled = 512;

    // The one pool of the process; created on first use, never destroyed.
    static FramePool& Shared();

    // Separate pools exist only for tests; everything else uses Shared().
    FramePool();
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A pooled buffer when there is one, else a new zero-filled one; always
    // exactly kFrameBytes long.
    AiFrameBuffer Rent();
    // Gives a buffer back. A buffer of any other length (an empty one
    // included) is released, not pooled; so is one that would raise the
    // pool above kMaxPooled.
    void Return(AiFrameBuffer&& buffer);
    // Gives back the buffer `frame` holds, if any, and leaves it empty.
    void Return(std::optional<AiFrameBuffer>& frame);

    // The number of buffers pooled right now (may run ahead of the
    // collection for an instant while a Return is under way).
    std::int32_t PooledCount() const { return Count.load(std::memory_order_relaxed); }

private:
    struct Store;
    std::unique_ptr<Store> Storage;  // slots claimed by compare-and-swap, no lock
    // Raised before a buffer joins the store and lowered after one left it,
    // so it never runs behind the store; this, not a lock, enforces the limit.
    std::atomic<std::int32_t> Count{0};
};

}  // namespace qen
