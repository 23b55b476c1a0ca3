// Cost of splitting one chained group: building the pair matrix (every pair
// tested once), counting degrees, and the whole split with pruning.
// Baseline: the same pair tests in a plain sequential loop that only counts
// matches (the cost of the predicate itself).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/engine/comparison/DaisyChainSplitter.h"
#include "core/engine/comparison/PairBitMatrix.h"

namespace {

// A cheap fixed relation: clusters of 50 with some noise, like a chain of
// overlapping near-duplicates.
bool Related(std::int32_t i, std::int32_t j) {
    std::uint64_t x = static_cast<std::uint64_t>(i) * 1000003ULL + static_cast<std::uint64_t>(j);
    x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ULL;
    return (i / 50 == j / 50) ? (x >> 61) != 0 : (x >> 57) == 0;
}

void BM_PairTestsBaseline(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        std::int64_t matches = 0;
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t j = i + 1; j < n; ++j)
                matches += Related(i, j) ? 1 : 0;
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations() * n * (n - 1) / 2);
}
BENCHMARK(BM_PairTestsBaseline)->Arg(1000)->Arg(4000);

void BM_BuildMatrix(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const int degree = static_cast<int>(state.range(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::PairBitMatrix::Build(n, Related, degree, {}));
    state.SetItemsProcessed(state.iterations() * n * (n - 1) / 2);
}
BENCHMARK(BM_BuildMatrix)->Args({1000, 1})->Args({4000, 1})->Args({4000, 4})->UseRealTime();

void BM_Degrees(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const qen::PairBitMatrix matrix = qen::PairBitMatrix::Build(n, Related, 4, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(matrix.Degrees(1, {}));
}
BENCHMARK(BM_Degrees)->Arg(4000);

void BM_Split(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qen::DaisyChainSplitter::Split(n, Related, 1, std::int64_t{1} << 30, {}));
}
BENCHMARK(BM_Split)->Arg(1000)->Arg(4000);

}  // namespace
