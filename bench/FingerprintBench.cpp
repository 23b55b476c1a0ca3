// The audio fingerprint calculation on one core: how many seconds of
// 11,025 Hz mono audio it fingerprints per second of CPU ("x_realtime"), and
// how many heap allocations it makes per frame once running (should be 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <span>
#include <vector>

#include "core/media/audio/ChromaContext.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

std::vector<std::int16_t> MakeAudio(std::size_t seconds) {
    std::vector<std::int16_t> samples(seconds * 11025);
    std::uint32_t lcg = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 11025.0;
        const double f = 220.0 * (1 + (i / 5000) % 7);
        lcg = lcg * 1664525u + 1013904223u;
        const double v = 0.6 * std::sin(2 * std::numbers::pi * f * t) +
                         0.1 * (static_cast<double>(lcg >> 16) / 65536.0 - 0.5);
        samples[i] = static_cast<std::int16_t>(v * 30000.0);
    }
    return samples;
}

// Feeds a minute of audio in 16,384-sample blocks, as the extraction does
// with 32 KiB reads.
void BM_FingerprintMinute(benchmark::State& state) {
    constexpr std::size_t kSeconds = 60;
    constexpr std::size_t kBlock = 16384;
    const auto audio = MakeAudio(kSeconds);
    const std::span<const std::int16_t> all(audio);
    qen::ChromaContext context;
    std::uint64_t allocs = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        context.Start();
        // The first block may grow the buffer; count from the second on.
        context.Feed(all.first(kBlock));
        const std::uint64_t before = allocations.load(std::memory_order_relaxed);
        for (std::size_t pos = kBlock; pos < all.size(); pos += kBlock) {
            context.Feed(all.subspan(pos, std::min(kBlock, all.size() - pos)));
        }
        allocs += allocations.load(std::memory_order_relaxed) - before;
        context.Finish();
        frames += 1 + (all.size() - 4096) / 1365;
        benchmark::DoNotOptimize(context.Fingerprint().data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // The fingerprint list itself grows once per second of audio; anything
    // above ~1/8 per frame would be a per-frame allocation.
    state.counters["allocs_per_frame"] =
        frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_FingerprintMinute)->Unit(benchmark::kMillisecond);

}  // namespace

// Counting replacement of the global allocator (the matching deletes below
// free what malloc gave).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
