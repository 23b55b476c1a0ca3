#pragma once
// The one parallel loop of the program.
//
// Up to `degree` threads (the caller's own among them) take the items in
// order, one at a time. The stop token is checked before each item; once
// it is set, or once a body has failed, no further item is started. The
// first failure is rethrown on the caller's thread after every worker has
// finished. Each body runs inside a CancellationScope of the token, so the
// tool runs and decodes deep inside it stop with the loop. Results that must not depend on thread
// timing are written by index and merged by the caller afterwards.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <iterator>
#include <mutex>
#include <ranges>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/common/CancellationScope.h"

namespace qen {

// degree <= 0: one thread per hardware thread. Returns false when the
// token stopped the loop before every item was started.
template <std::ranges::random_access_range Items, typename Body>
bool ParallelForEach(Items&& items, int degree, std::stop_token token, Body&& body) {
    const auto count = static_cast<std::size_t>(std::ranges::size(items));
    if (count == 0)
        return true;
    std::size_t threads = degree > 0 ? static_cast<std::size_t>(degree)
                                     : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, count);

    auto first = std::ranges::begin(items);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    std::mutex errorLock;
    std::exception_ptr error;  // guarded by errorLock: the first failure only

    auto work = [&] {
        const CancellationScope scope(token);
        for (;;) {
            if (failed.load(std::memory_order_relaxed))
                return;
            if (token.stop_requested()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            try {
                body(first[static_cast<std::ptrdiff_t>(i)]);
            } catch (...) {
                std::lock_guard lock(errorLock);
                if (!error)
                    error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(work);
        work();
    }  // joins every worker
    if (error)
        std::rethrow_exception(error);
    return !stopped.load(std::memory_order_relaxed) || next.load() >= count;
}

}  // namespace qen
