// The audio partial-clip search (ScanEngine::CollectPartialMatchCandidates
// with the fingerprint slider, as the audio pass runs it) over 1,000
// fingerprints of log-uniform lengths from 1 minute to 2 hours (unrelated
// random values), plus 100 clips cut from some of them with 2 bits per
// value changed: 1 and 8 matching workers.
//
// Baseline, measured in the same run: the plain loop over the same pairs
// (every pair of the ratio window, every offset, FingerprintSlider::Reference,
// one thread): BM_PlainLoop.
//
// The pairs in the ratio window grow with the square of the catalogue, so
// 10,000 videos of the same spread take about 100 times as long:
// counter extrapolated10k_s.
//
//   build/release/bench/PartialClipBench --benchmark_repetitions=5
//   build/release/bench/PartialClipBench --benchmark_filter=Search/8

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/partialclips/FingerprintSlider.h"
#include "core/engine/partialclips/ScanEnginePartialClipsDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "tests/support/ScanEngineTestAccess.h"
#include "tests/support/SyntheticFingerprints.h"

namespace {

using qen::FileEntry;
using qen::FileEntryPtr;

constexpr std::size_t kUnrelated = 1000;
constexpr std::size_t kClips = 100;
constexpr float kThreshold = 0.8f;

// Builds one catalogue entry whose duration is the fingerprint length taken as seconds, one value
// per second: a 120-value fingerprint gives a 120 s entry.
FileEntryPtr Entry(std::size_t index, std::vector<std::uint32_t> fingerprint) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath("/bench/v" + std::to_string(index) + ".mp4");
    qen::MediaInfo info;
    info.Duration = qen::TimeSpan(static_cast<std::int64_t>(fingerprint.size()) *
                                  qen::TimeSpan::kTicksPerSecond);
    entry->mediaInfo = info;
    entry->invalid = false;
    entry->AudioFingerprint = std::move(fingerprint);
    return entry;
}

const qen::PartialEligibleList& Eligible() {
    // Built once on first call and shared by both benchmarks, so generating the catalogue stays
    // outside every timed loop; the fixed seed gives the same catalogue on each run.
    static const qen::PartialEligibleList list = [] {
        std::mt19937 rng(2024);
        // Lengths are uniform in the logarithm, so exp gives 60 to 7200 values with about as many
        // entries between 60 and 600 as between 600 and 6000; the middle draw, exp((ln 60 + ln
        // 7200) / 2), is about 657 values.
        std::uniform_real_distribution<double> logLength(std::log(60.0), std::log(7200.0));
        qen::PartialEligibleList entries;
        for (std::size_t i = 0; i < kUnrelated; ++i)
            entries.push_back(
                Entry(i, qen::test::RandomFingerprint(
                             rng, static_cast<std::size_t>(std::exp(logLength(rng))))));
        // Clip c is cut from entry c * 7 in generation order, so the sources are entries 0, 7,
        // ..., 693, all among the 1,000 unrelated fingerprints.
        for (std::size_t c = 0; c < kClips; ++c) {
            const auto& source = *entries[c * 7].get()->AudioFingerprint;
            // A clip is a fifth of its source but at least 30 values: a 1,000-value source gives
            // 200, a 100-value source gives 30; its start is drawn anywhere it still fits.
            const std::size_t length = std::max<std::size_t>(30, source.size() / 5);
            std::uniform_int_distribution<std::size_t> at(0, source.size() - length);
            entries.push_back(
                Entry(kUnrelated + c, qen::test::ClipOf(source, at(rng), length, 2, rng)));
        }
        // The plain loop breaks once the duration ratio falls below the minimum, which holds only
        // if durations fall as the index rises; this ordering must give that.
        return qen::detail::OrderLongestFirst(std::move(entries));
    }();
    return list;
}

// Every entry built by Entry has AudioFingerprint set, so the dereference always has a value here.
std::span<const std::uint32_t> Fp(const FileEntry& e) {
    return *e.AudioFingerprint;
}

void BM_Search(benchmark::State& state) {
    const auto& eligible = Eligible();
    qen::ScanEngine engine;
    engine.Settings.MatchingMaxDegreeOfParallelism = static_cast<std::int32_t>(state.range(0));
    // A pair (i, j) passes only when j lasts at least one second and its fingerprint is strictly
    // shorter than i's, so j is always the clip searched inside i, and equal lengths are skipped
    // as in the plain loop.
    const auto filter = [&](std::int32_t i, std::int32_t j) {
        return qen::detail::PartialClipDurationSeconds(*eligible[j]) >= 1.0 &&
               Fp(*eligible[j]).size() < Fp(*eligible[i]).size();
    };
    const auto comparer = [&](std::int32_t i,
                              std::int32_t j) -> std::optional<qen::PartialPairMatch> {
        // Slides j's fingerprint over i's; the negated test also rejects a NaN similarity, which
        // would fail any comparison.
        const auto [sim, offset] =
            qen::detail::SlidingWindowCompare(Fp(*eligible[j]), Fp(*eligible[i]), kThreshold);
        if (!(sim >= kThreshold))
            return std::nullopt;
        return qen::PartialPairMatch{sim, offset};
    };
    // Declared outside the loop so the last pass's pair and candidate counts are still there for
    // the counters.
    qen::PartialCandidateSet found;
    for (auto _ : state) {
        found = qen::ScanEngineTestAccess(engine).CollectPartialMatchCandidates(eligible, filter,
                                                                                comparer);
        benchmark::DoNotOptimize(found);
    }
    state.counters["pairs"] = static_cast<double>(found.ComparedPairs);
    state.counters["candidates"] = static_cast<double>(found.Candidates.size());
    // With kIsRate and kInvert the counter shows seconds per unit; dividing the iterations by 100
    // multiplies the time by 100, so a 2 s pass shows 200 s.
    state.counters["extrapolated10k_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The label records which slider implementation the run used.
    state.SetLabel(qen::FingerprintSlider::BestName());
}
BENCHMARK(BM_Search)
    ->Name("Search")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PlainLoop(benchmark::State& state) {
    const auto& eligible = Eligible();
    // Uses the default settings' minimum ratio, the same one the engine starts from.
    const double minRatio = qen::Settings().PartialClipMinRatio;
    std::int64_t pairs = 0, candidates = 0;
    for (auto _ : state) {
        pairs = candidates = 0;
        for (std::size_t i = 0; i + 1 < eligible.size(); ++i) {
            const double di = qen::detail::PartialClipDurationSeconds(*eligible[i]);
            if (di < 1.0)
                continue;
            for (std::size_t j = i + 1; j < eligible.size(); ++j) {
                const double r = qen::detail::PartialClipDurationSeconds(*eligible[j]) / di;
                // Pairs of nearly equal duration (ratio 0.95 or more) are skipped; once the ratio
                // drops below the minimum, every later j is shorter still, so the inner loop ends.
                if (r >= 0.95)
                    continue;
                if (r < minRatio)
                    break;
                // The same strict length test as the search's filter, so both benchmarks count the
                // same pairs.
                if (Fp(*eligible[j]).size() >= Fp(*eligible[i]).size())
                    continue;
                ++pairs;
                const auto result = qen::FingerprintSlider::Reference(Fp(*eligible[j]),
                                                                      Fp(*eligible[i]), kThreshold);
                if (result.Similarity >= kThreshold)
                    ++candidates;
            }
        }
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_PlainLoop)
    ->Name("PlainLoop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
