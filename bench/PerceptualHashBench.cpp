// Cost of one perceptual hash of a 32x32 gray frame, and of one comparison.
// Baseline: a plain byte sum of the same frame (the cost of touching the data).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/media/frames/PerceptualHash.h"

namespace {

std::vector<std::vector<std::uint8_t>> Frames() {
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> frames(64, std::vector<std::uint8_t>(1024));
    for (auto& f : frames)
        for (auto& b : f)
            b = static_cast<std::uint8_t>(random());
    return frames;
}

void BM_ByteSumBaseline(benchmark::State& state) {
    const auto frames = Frames();
    std::size_t i = 0;
    for (auto _ : state) {
        unsigned sum = 0;
        for (auto b : frames[i++ & 63])
            sum += b;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ByteSumBaseline);

void BM_ComputePHash(benchmark::State& state) {
    const auto frames = Frames();
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::PerceptualHash::ComputePHashFromGray32x32(frames[i++ & 63]));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComputePHash);

void BM_PHashCompare(benchmark::State& state) {
    std::uint64_t a = 0x0123456789abcdefull, b = 0xfedcba9876543210ull;
    float similarity;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qen::PHashCompare::IsDuplicateByPercent(a, b, similarity, 0.9));
        a = a * 6364136223846793005ull + 1;
    }
}
BENCHMARK(BM_PHashCompare);

}  // namespace
