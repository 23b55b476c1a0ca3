// Cost of one pair test as the rules state it, one pair at a time (the
// tests' reference, tests/support/ReferenceSimilarity.h: the plain form
// the comparison's pair kernel is checked against; CompareBench measures
// the comparison itself), and of the mirrored frames and hashes the
// comparison makes once per outer entry. Entries have 8 sample frames of
// 1,024 bytes; pairs cycle through a pool larger than the first-level
// cache, as in a real run.
// Baseline: a plain byte sum over the same 2 x 8 frames (touching the data).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/catalogue/Settings.h"
#include "core/engine/model/CompareLimits.h"
#include "core/engine/model/CompareSnapshots.h"
#include "tests/support/ReferenceSimilarity.h"

namespace {

constexpr std::size_t kPool = 256;
constexpr std::size_t kFrames = 8;

// Entries that are all near one another (every pair is measured to the end)
// or all unrelated (the gray test stops after the first frame).
std::vector<qen::test::SnapshotEntry> Entries(bool near, bool image = false) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> base(1024);
    for (auto& b : base)
        b = static_cast<std::uint8_t>(random());
    std::vector<qen::test::SnapshotEntry> entries(kPool);
    for (auto& entry : entries) {
        entry.IsImage = image;
        for (std::size_t f = 0; f < (image ? 1 : kFrames); ++f) {
            qen::GrayFrame frame(1024);
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = near ? static_cast<std::uint8_t>(
                                      std::min(255, base[i] + static_cast<int>(random() % 3)))
                                : static_cast<std::uint8_t>(random());
            entry.Snapshot.Gray.push_back(std::move(frame));
        }
        if (!image)
            entry.Snapshot.PHashes =
                *qen::CompareSnapshots::ComputePHashesFromGray(entry.Snapshot.Gray);
    }
    return entries;
}

struct Fixture {
    qen::Settings settings;
    std::vector<float> positions{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    qen::test::ReferenceSimilarity tests{settings, positions};
    Fixture() {
        settings.Percent = 96.0f;
        tests.RequiredPHashMatches = {true, qen::CompareLimits::RequiredMatches(0.6f, kFrames)};
    }
};

void BM_ByteSumBaseline(benchmark::State& state) {
    const auto entries = Entries(true);
    std::size_t i = 0;
    for (auto _ : state) {
        unsigned sum = 0;
        for (const auto* e : {&entries[i % kPool], &entries[(i * 7 + 1) % kPool]})
            for (const auto& frame : e->Snapshot.Gray)
                for (auto b : frame)
                    sum += b;
        ++i;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ByteSumBaseline);

void RunPairs(benchmark::State& state, Fixture& fixture,
              const std::vector<qen::test::SnapshotEntry>& entries) {
    std::size_t i = 0, matches = 0;
    for (auto _ : state) {
        float difference;
        qen::DuplicateFlags flags;
        matches += fixture.tests.CheckIfDuplicateClassic(
            entries[i % kPool], nullptr, nullptr, entries[(i * 7 + 1) % kPool], difference, flags);
        benchmark::DoNotOptimize(difference);
        ++i;
    }
    benchmark::DoNotOptimize(matches);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_GrayVideoPairNear(benchmark::State& state) {
    Fixture fixture;
    fixture.settings.IgnoreBlackPixels = state.range(0) != 0;
    fixture.settings.IgnoreWhitePixels = state.range(0) != 0;
    RunPairs(state, fixture, Entries(true));
}
BENCHMARK(BM_GrayVideoPairNear)->ArgName("masked")->Arg(0)->Arg(1);

void BM_GrayVideoPairFar(benchmark::State& state) {
    Fixture fixture;
    RunPairs(state, fixture, Entries(false));
}
BENCHMARK(BM_GrayVideoPairFar);

void BM_GrayImagePair(benchmark::State& state) {
    Fixture fixture;
    RunPairs(state, fixture, Entries(true, true));
}
BENCHMARK(BM_GrayImagePair);

void BM_PHashVideoPair(benchmark::State& state) {
    Fixture fixture;
    fixture.settings.UsePHashing = true;
    RunPairs(state, fixture, Entries(state.range(0) != 0));
}
BENCHMARK(BM_PHashVideoPair)->ArgName("near")->Arg(1)->Arg(0);

void BM_CombinedVideoPair(benchmark::State& state) {
    Fixture fixture;
    fixture.settings.CombineGrayscaleAndPHash = true;
    RunPairs(state, fixture, Entries(true));
}
BENCHMARK(BM_CombinedVideoPair);

// The direct and the mirrored test of one pair, mirrored frames and hashes
// made once per outer entry beforehand (as the comparison does).
void BM_FlippedVideoPair(benchmark::State& state) {
    Fixture fixture;
    fixture.settings.UsePHashing = state.range(0) != 0;
    const auto entries = Entries(true);
    std::vector<std::vector<qen::GrayFrame>> flipped;
    std::vector<std::vector<std::uint64_t>> flippedHashes;
    for (const auto& e : entries) {
        flipped.push_back(qen::CompareSnapshots::CreateFlippedGrayBytes(e.Snapshot.Gray));
        flippedHashes.push_back(*qen::CompareSnapshots::ComputePHashesFromGray(flipped.back()));
    }
    std::size_t i = 0, matches = 0;
    for (auto _ : state) {
        const std::size_t a = i % kPool, b = (i * 7 + 1) % kPool;
        float difference, mirroredDifference;
        bool aiUsed;
        qen::DuplicateFlags flags, mirroredFlags;
        matches += fixture.tests.CheckIfDuplicate(entries[a], nullptr, nullptr, entries[b],
                                                  difference, aiUsed, flags);
        matches +=
            fixture.tests.CheckIfDuplicate(entries[a], &flipped[a], &flippedHashes[a], entries[b],
                                           mirroredDifference, aiUsed, mirroredFlags);
        benchmark::DoNotOptimize(difference);
        benchmark::DoNotOptimize(mirroredDifference);
        ++i;
    }
    benchmark::DoNotOptimize(matches);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FlippedVideoPair)->ArgName("pHash")->Arg(0)->Arg(1);

// Once per outer entry: 8 mirrored frames and their hashes.
void BM_MirrorEntry(benchmark::State& state) {
    const auto entries = Entries(true);
    std::size_t i = 0;
    for (auto _ : state) {
        auto flipped =
            qen::CompareSnapshots::CreateFlippedGrayBytes(entries[i++ % kPool].Snapshot.Gray);
        benchmark::DoNotOptimize(qen::CompareSnapshots::ComputePHashesFromGray(flipped));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MirrorEntry);

}  // namespace
