/*
 * Grants memory leases from one shared total in strict arrival order. Acquire draws a ticket and
 * waits until that ticket is served and its bytes fit beside those in use. When a Lease ends, Give
 * returns its bytes and wakes the waiters. A thread-local count of the leases the calling thread
 * holds lets a nested Acquire pass at once with an empty lease.
 */
#include "core/media/pictures/DecodeBudget.h"

#include <algorithm>

#include "core/common/OperationCanceled.h"
#include "core/media/pictures/PictureSizeRule.h"

namespace qen {
namespace {

thread_local int tLeasesHeld = 0;

}  // namespace

DecodeBudget::DecodeBudget(std::uint64_t totalBytes)
    : TotalBytes(std::max<std::uint64_t>(1, totalBytes)) {}

DecodeBudget& DecodeBudget::Shared() {
    static DecodeBudget budget(PictureSizeRule::kBudgetBytes);
    return budget;
}

DecodeBudget::Lease::Lease(Lease&& other) noexcept : Owner(other.Owner), Held(other.Held) {
    other.Owner = nullptr;
    other.Held = 0;
}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        Release();
        Owner = other.Owner;
        Held = other.Held;
        other.Owner = nullptr;
        other.Held = 0;
    }
    return *this;
}

DecodeBudget::Lease::~Lease() {
    Release();
}

void DecodeBudget::Lease::Release() noexcept {
    if (Owner != nullptr) {
        Owner->Give(Held);
        --tLeasesHeld;
    }
    Owner = nullptr;
    Held = 0;
}

DecodeBudget::Lease DecodeBudget::Acquire(std::uint64_t bytes, std::stop_token token) {
    // Clamping lets a request larger than the whole budget in once nothing else is in use, instead
    // of waiting forever.
    bytes = std::min(bytes, TotalBytes);
    if (tLeasesHeld > 0)
        return Lease();
    std::unique_lock lock(Mutex);
    const std::uint64_t ticket = NextTicket++;
    const bool admitted =
        Changed.wait(lock, token, [&] { return Serving == ticket && Used + bytes <= TotalBytes; });
    if (!admitted) {
        // Its turn passes to the next one; a later ticket is skipped when
        // its owner gave up too (it counts Serving on).
        if (Serving == ticket) {
            ++Serving;
        } else {
            // Not yet its turn: the ticket is left for SkipAbandoned to pass over once Serving
            // reaches it, so later waiters do not stay stuck behind it.
            Abandoned.push_back(ticket);
        }
        SkipAbandoned();
        lock.unlock();
        Changed.notify_all();
        throw OperationCanceled();
    }
    Used += bytes;
    ++Serving;
    // Serving moves on before the notify, so the next ticket can get in at once if its bytes fit
    // as well.
    SkipAbandoned();
    lock.unlock();
    Changed.notify_all();
    ++tLeasesHeld;
    return Lease(this, bytes);
}

void DecodeBudget::SkipAbandoned() {
    for (auto it = std::find(Abandoned.begin(), Abandoned.end(), Serving); it != Abandoned.end();
         it = std::find(Abandoned.begin(), Abandoned.end(), Serving)) {
        Abandoned.erase(it);
        ++Serving;
    }
}

void DecodeBudget::Give(std::uint64_t bytes) noexcept {
    {
        std::lock_guard lock(Mutex);
        Used -= std::min(bytes, Used);
    }
    Changed.notify_all();
}

std::uint64_t DecodeBudget::InUse() const {
    std::lock_guard lock(Mutex);
    return Used;
}

int DecodeBudget::Waiting() const {
    std::lock_guard lock(Mutex);
    return static_cast<int>(NextTicket - Serving - Abandoned.size());
}

}  // namespace qen
