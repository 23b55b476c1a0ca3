#pragma once
// A bounded first-in first-out queue between producer threads and a
// consumer. Add waits while the queue is full, Take while it is empty; both
// waits end when their stop token is cancelled. Once the queue is complete
// for adding, Add refuses at once and Take ends when the queue is empty.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qen {

template <typename T>
class BoundedBlockingQueue {
public:
    explicit BoundedBlockingQueue(std::size_t capacity) : Capacity(capacity) {}

    // False (the item stays with the caller) when the queue is complete for
    // adding or the token was cancelled while waiting for room.
    bool Add(T& item, std::stop_token token) {
        {
            std::unique_lock lock(Lock);
            ++WaitingAdders;
            const bool ready =
                Changed.wait(lock, token, [&] { return Complete || Items.size() < Capacity; });
            --WaitingAdders;
            if (!ready)
                return false;
            if (Complete || token.stop_requested())
                return false;
            Items.push_back(std::move(item));
        }
        Changed.notify_all();
        return true;
    }

    // The oldest item; none when the token was cancelled, or once the queue
    // is complete for adding and empty.
    std::optional<T> Take(std::stop_token token) {
        std::optional<T> item;
        {
            std::unique_lock lock(Lock);
            if (!Changed.wait(lock, token, [&] { return Complete || !Items.empty(); }))
                return std::nullopt;
            if (Items.empty() || token.stop_requested())
                return std::nullopt;
            item.emplace(std::move(Items.front()));
            Items.pop_front();
        }
        Changed.notify_all();
        return item;
    }

    // The oldest item when one is ready now.
    std::optional<T> TryTake() {
        std::optional<T> item;
        {
            std::lock_guard lock(Lock);
            if (Items.empty())
                return std::nullopt;
            item.emplace(std::move(Items.front()));
            Items.pop_front();
        }
        Changed.notify_all();
        return item;
    }

    void CompleteAdding() {
        {
            std::lock_guard lock(Lock);
            Complete = true;
        }
        Changed.notify_all();
    }

    // Complete for adding and empty.
    bool IsCompleted() const {
        std::lock_guard lock(Lock);
        return Complete && Items.empty();
    }

    std::size_t Count() const {
        std::lock_guard lock(Lock);
        return Items.size();
    }

    // Callers of Add that wait for room now.
    std::size_t WaitingCount() const {
        std::lock_guard lock(Lock);
        return WaitingAdders;
    }

private:
    const std::size_t Capacity;
    mutable std::mutex Lock;
    std::condition_variable_any Changed;  // room, an item or completion
    std::deque<T> Items;                  // guarded by Lock
    bool Complete = false;                // guarded by Lock
    std::size_t WaitingAdders = 0;        // guarded by Lock; seen only while they wait
};

}  // namespace qen
