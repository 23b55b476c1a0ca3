// The cost of a progress report from many workers: a throttled report
// (dropped before its snapshot is built), a forced one (snapshot built,
// swapped in and published to one handler), against a bare atomic
// increment as the baseline in the same run.

#include <benchmark/benchmark.h>

#include <atomic>

#include "core/engine/progress/ScanProgressReporter.h"

namespace {

using namespace qen;

ScanProgress& Publisher() {
    static ScanProgress progress;
    static const bool subscribed = [] {
        progress.Progress.Subscribe([](const ScanProgress&, const ScanProgressSnapshot& s) {
            benchmark::DoNotOptimize(s.CurrentPosition);
        });
        return true;
    }();
    (void)subscribed;
    return progress;
}

ScanProgressReporter& Reporter() {
    static ScanProgressReporter reporter(Publisher(), [] {
        ScanProgressReporter::Hooks hooks;
        hooks.DescribeMemory = [] { return std::string(); };
        hooks.LogInfo = [](std::string_view) {};
        return hooks;
    }());
    return reporter;
}

std::atomic<int> Counter{0};

void BM_AtomicIncrementBaseline(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Counter.fetch_add(1));
}

void BM_ThrottledReport(benchmark::State& state) {
    if (state.thread_index() == 0) {
        Reporter().InitProgress(1'000'000'000, "sampling frames");
        Reporter().ReportProgress("/m/a.mp4", "sampling frames", 0, 0, true);
    }
    for (auto _ : state)
        Reporter().ReportProgress("/m/a.mp4", "sampling frames", 1, 10, false);
}

void BM_ForcedReport(benchmark::State& state) {
    if (state.thread_index() == 0)
        Reporter().InitProgress(1'000'000'000, "sampling frames");
    for (auto _ : state)
        Reporter().ReportProgress("/m/a.mp4", "sampling frames", 1, 10, true);
}

BENCHMARK(BM_AtomicIncrementBaseline)->Threads(1)->Threads(4);
BENCHMARK(BM_ThrottledReport)->Threads(1)->Threads(4);
BENCHMARK(BM_ForcedReport)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
