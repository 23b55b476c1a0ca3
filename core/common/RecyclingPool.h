#pragma once
// A pool of work items that a pipeline takes, passes on and gives back, so
// that their buffers are allocated (and their pages touched) only once.
// Safe to use from several threads; the items live as long as the pool.

#include <memory>
#include <mutex>
#include <vector>

namespace qen {

template <typename T>
class RecyclingPool {
public:
    // An item given back earlier, as it was left, or a new one.
    T* Take() {
        std::lock_guard lock(Mutex);
        if (!Free.empty()) {
            T* item = Free.back();
            Free.pop_back();
            return item;
        }
        All.push_back(std::make_unique<T>());
        return All.back().get();
    }
    void Give(T* item) {
        std::lock_guard lock(Mutex);
        Free.push_back(item);
    }

private:
    std::mutex Mutex;
    std::vector<std::unique_ptr<T>> All;  // guarded by Mutex
    std::vector<T*> Free;                 // guarded by Mutex
};

}  // namespace qen
