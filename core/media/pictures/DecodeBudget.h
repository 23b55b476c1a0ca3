#pragma once
// The memory the decodes of pictures of the whole process may take at once.
//
// Every worker that decodes a picture (in process or through the tool)
// first takes the picture's cost from this one budget and gives it back
// when the decode is done; a decode whose cost does not fit beside the ones
// under way waits until they are done, in the order the decodes came. So
// the memory of the scan stays within the budget whatever the number of
// workers. A wait is the load's doing, never a verdict on a file, and it
// is not counted against any time limit of the decode.
//
// A thread that holds a lease and asks for another gets it at once (it is
// covered by the first): waiting for itself would never end.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qen {

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t totalBytes);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // The process's budget: PictureSizeRule::kBudgetBytes.
    static DecodeBudget& Shared();

    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        std::uint64_t Bytes() const { return Held; }

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget* owner, std::uint64_t bytes) : Owner(owner), Held(bytes) {}
        void Release() noexcept;
        DecodeBudget* Owner = nullptr;
        std::uint64_t Held = 0;
    };

    // Waits for room for `bytes` (at most the whole budget is taken), then
    // holds them until the lease ends. Throws OperationCanceled when the
    // token stops first.
    Lease Acquire(std::uint64_t bytes, std::stop_token token);

    std::uint64_t Total() const { return TotalBytes; }
    std::uint64_t InUse() const;
    // Decodes waiting for room now.
    int Waiting() const;

private:
    void Give(std::uint64_t bytes) noexcept;
    // Moves Serving past the tickets whose owners stopped waiting.
    void SkipAbandoned();

    const std::uint64_t TotalBytes;
    mutable std::mutex Mutex;
    std::condition_variable_any Changed;
    std::uint64_t Used = 0;
    // Tickets: a decode waits until every one that came before it got in.
    std::uint64_t NextTicket = 0;
    std::uint64_t Serving = 0;
    std::vector<std::uint64_t> Abandoned;
};

}  // namespace qen
