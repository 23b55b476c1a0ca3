#include "core/media/frames/FramePool.h"

#include <array>

namespace qen {
namespace {

constexpr std::uint8_t kEmpty = 0;
constexpr std::uint8_t kBusy = 1;  // a thread is moving a buffer in or out
constexpr std::uint8_t kFull = 2;

// Where this thread last put or took a buffer: its scans start there, so a
// thread usually gets back the buffer it returned (still warm in its cache).
thread_local std::size_t tScanStart = 0;

}  // namespace

// A fixed array of slots, each claimed by a compare-and-swap of its state, so
// renting and returning take no lock and allocate nothing. The count gate in
// Return guarantees a free slot for every buffer admitted.
struct FramePool::Store {
    struct Slot {
        std::atomic<std::uint8_t> State{kEmpty};
        AiFrameBuffer Buffer;  // owned by whoever holds the slot busy, else by the slot
    };
    std::array<Slot, kMaxPooled> Slots;
};

FramePool& FramePool::Shared() {
    // Deliberately never destroyed: frames may come back from threads that
    // run during static destruction.
    static FramePool* pool = new FramePool();
    return *pool;
}

FramePool::FramePool() : Storage(std::make_unique<Store>()) {}
FramePool::~FramePool() = default;

AiFrameBuffer FramePool::Rent() {
    if (Count.load(std::memory_order_acquire) > 0) {
        for (std::size_t i = 0; i < kMaxPooled; ++i) {
            const std::size_t index = (tScanStart + i) % kMaxPooled;
            Store::Slot& slot = Storage->Slots[index];
            std::uint8_t expected = kFull;
            if (slot.State.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
                AiFrameBuffer buffer = std::move(slot.Buffer);
                slot.State.store(kEmpty, std::memory_order_release);
                Count.fetch_sub(1, std::memory_order_release);
                tScanStart = index;
                return buffer;
            }
        }
    }
    return AiFrameBuffer(kFrameBytes, 0);
}

void FramePool::Return(std::optional<AiFrameBuffer>& frame) {
    if (frame)
        Return(std::move(*frame));
    frame.reset();
}

void FramePool::Return(AiFrameBuffer&& buffer) {
    if (buffer.size() != kFrameBytes) {
        AiFrameBuffer().swap(buffer);
        return;
    }
    if (Count.fetch_add(1, std::memory_order_acq_rel) + 1 > kMaxPooled) {
        Count.fetch_sub(1, std::memory_order_acq_rel);
        AiFrameBuffer().swap(buffer);
        return;
    }
    // Admitted: at most kMaxPooled buffers are in the slots or on their way,
    // so a free slot exists; one may only be briefly busy.
    for (std::size_t i = 0;; ++i) {
        const std::size_t index = (tScanStart + i) % kMaxPooled;
        Store::Slot& slot = Storage->Slots[index];
        std::uint8_t expected = kEmpty;
        if (slot.State.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            slot.Buffer = std::move(buffer);
            slot.State.store(kFull, std::memory_order_release);
            tScanStart = index;
            return;
        }
    }
}

}  // namespace qen
