#include "core/catalogue/FileEntryLock.h"

#include <array>
#include <cstdint>

namespace qen {
namespace {

constexpr std::size_t kStripes = 256;

// One cache line per mutex, so workers on neighbouring entries do not slow
// each other down.
struct alignas(64) Stripe {
    std::mutex Mutex;
};

std::array<Stripe, kStripes>& Stripes() {
    static std::array<Stripe, kStripes> stripes;
    return stripes;
}

}  // namespace

std::mutex& FileEntryLock::MutexFor(const FileEntry& entry) {
    // Fibonacci hashing of the address; its low bits are alignment.
    const auto address = reinterpret_cast<std::uintptr_t>(&entry);
    const std::uint64_t mixed = static_cast<std::uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
    return Stripes()[static_cast<std::size_t>(mixed >> 56)].Mutex;
}

}  // namespace qen
