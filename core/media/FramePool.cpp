/*
 * Recycles AI frame buffers through one process-wide concurrent queue. Rent takes a pooled buffer
 * or allocates a zeroed one, and Return keeps a buffer of kFrameBytes while the pool stays within
 * kMaxPooled, freeing any other.
 */
#include "core/media/FramePool.h"

#include <oneapi/tbb/concurrent_queue.h>

namespace qen {

struct FramePool::Store {
    tbb::concurrent_queue<AiFrameBuffer> Buffers;
};

FramePool& FramePool::Shared() {
    // Deliberately leaked: frames may be returned by threads that outlive
    // static destruction order.
    static FramePool* pool = new FramePool();
    return *pool;
}

FramePool::FramePool() : store_(std::make_unique<Store>()) {}
FramePool::~FramePool() = default;

AiFrameBuffer FramePool::Rent() {
    AiFrameBuffer buffer;
    // A pooled buffer comes back with the bytes of its last use.
    if (store_->Buffers.try_pop(buffer)) {
        count_.fetch_sub(1, std::memory_order_relaxed);
        return buffer;
    }
    return AiFrameBuffer(kFrameBytes, 0);
}

void FramePool::Return(AiFrameBuffer&& buffer) {
    if (buffer.size() != kFrameBytes) {
        AiFrameBuffer().swap(buffer);
        return;
    }
    // The slot is reserved before the push and given back when over the cap, so concurrent returns
    // cannot grow the queue past kMaxPooled.
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxPooled) {
        count_.fetch_sub(1, std::memory_order_relaxed);
        AiFrameBuffer().swap(buffer);
        return;
    }
    store_->Buffers.push(std::move(buffer));
}

}  // namespace qen
