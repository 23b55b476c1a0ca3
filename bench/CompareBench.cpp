// The whole comparison step (ScanEngine::ScanForDuplicates: snapshots,
// pair loops, merges, splitting) over synthetic catalogues of 10,000 and
// 100,000 entries: videos with durations spread over an hour, videos of
// one duration (the duration gate lets every pair through), and images;
// grayscale, pHash and combined modes; 1 and 8 matching workers; and a
// million of the smooth images at 8 workers, run on its own:
//   /usr/bin/time -v build/release/bench/CompareBench --benchmark_filter=million
//
// Baseline, measured in the same run: the plain all-pairs loop the
// comparison must agree with, over the same entries, through the pair
// tests of the tests' reference (tests/support/ReferenceSimilarity.h;
// BM_PlainLoop, on 10,000 entries; its per-pair time scales to the larger
// catalogue).
//
// Counters: pairs/s of the plain loop; for the comparison the catalogue's
// gray bytes (grayMB), the resident memory the step added at its peak
// (peakAddedMB, from getrusage against the resident size before it), the
// CPU time of all its threads (processCpuS), and its groups.
//
//   build/release/bench/CompareBench --benchmark_filter='-million' --benchmark_repetitions=1
//   /usr/bin/time -v build/release/bench/CompareBench
//   --benchmark_filter='Compare/videos_spread/gray/100000/8'
//
// A before/after figure: build this program at both commits, then run the
// two binaries in turn (A B A B ..., five pairs at least) on one filter and
// take the median of the per-pair ratios, with `uptime` beside each run:
//   for i in 1 2 3 4 5; do for b in before after; do uptime;
//     ./CompareBench.$b --benchmark_filter='BM_Compare/(videos_equal|images)/gray/10000/(1|8)/';
//     done; done
// On a shared machine the 1-worker figures and the CPU time column suffer
// least from other load; the plain loop's pairs/s gives the cost per pair.
// The hard image set, before and after, all threads' CPU time in processCpuS:
//   for i in 1 2 3 4 5; do for b in before after; do uptime;
//     ./CompareBench.$b --benchmark_filter='BM_Compare/smooth_images/gray/100000/(1|8)/'; done;
//     done
//
// The synthetic entries carry no stored perceptual hashes, so in pHash and
// combined modes the snapshot step also computes (and stores) one hash per
// frame: about 2 s of CPU time for 100,000 videos, which a catalogue that
// was compared before does not pay again.
//
// Video frames are mixes of a pool of smooth pictures with a per-entry
// brightness shift (fast to make, and as hard for the early rejects as real
// thumbnails); images are smooth pictures of their own with fine detail
// (images), or without it (smooth_images: the hard set, where most entries
// fall into groups); a tenth of the entries are near copies.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/run/ScanEngine.h"
#include "tests/support/ReferenceSimilarity.h"
#include "tests/support/ScanEngineTestAccess.h"
#include "tests/support/SyntheticCatalogue.h"

namespace {

using qen::FileEntryPtr;
using qen::GrayFrame;

enum class Kind { VideosSpread, VideosEqual, Images, SmoothImages };
enum class Mode { Gray, PHash, Combined };

bool IsImages(Kind kind) {
    return kind == Kind::Images || kind == Kind::SmoothImages;
}

std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    status >> size >> resident;
    return resident * 4096;
}

std::int64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// User and system time of the whole process (every worker), in seconds.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<FileEntryPtr> MakeEntries(Kind kind, std::size_t count,
                                      const std::vector<float>& positions) {
    std::mt19937 rng(42);
    std::vector<GrayFrame> pool;
    for (int i = 0; i < 512; ++i)
        pool.push_back(qen::test::SmoothFrame(rng));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const bool images = IsImages(kind);
    const std::size_t frames = images ? 1 : positions.size();
    std::vector<std::vector<GrayFrame>> made;
    std::vector<FileEntryPtr> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<GrayFrame> own(frames, GrayFrame(1024));
        if (i > 0 && unit(rng) < 0.1) {
            const auto& source = made[rng() % made.size()];
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t b = 0; b < 1024; ++b)
                    own[f][b] = static_cast<std::uint8_t>(
                        std::min(255, source[f][b] + static_cast<int>(rng() & 3)));
        } else if (kind == Kind::Images) {
            // A picture of its own, with fine detail: smooth pictures alone
            // (or averages of pool pictures) are so alike at the default
            // threshold that most of them form giant groups.
            own[0] = qen::test::NearCopy(qen::test::SmoothFrame(rng), rng, 30);
        } else if (kind == Kind::SmoothImages) {
            // Smooth pictures alone, like thumbnails of skies, walls and dim
            // rooms: their block means say nearly all there is to say, so
            // many pairs pass the coarse screens, and many match.
            own[0] = qen::test::SmoothFrame(rng);
        } else {
            for (std::size_t f = 0; f < frames; ++f) {
                const GrayFrame& a = pool[rng() % pool.size()];
                const GrayFrame& b = pool[rng() % pool.size()];
                const int shift = static_cast<int>(rng() % 81) - 40;
                for (std::size_t x = 0; x < 1024; ++x)
                    own[f][x] =
                        static_cast<std::uint8_t>(std::clamp((a[x] + b[x]) / 2 + shift, 0, 255));
            }
        }
        const std::string path = "/media/f" + std::to_string(rng() % 50) + "/" +
                                 std::to_string(rng()) + "_" + std::to_string(i);
        const double duration = kind == Kind::VideosEqual ? 600.0 : 60.0 + 3600.0 * unit(rng);
        entries.push_back(images ? qen::test::ImageEntry(path + ".jpg", own[0])
                                 : qen::test::VideoEntry(path + ".mp4", duration, own, positions));
        if (made.size() < 4096)
            made.push_back(std::move(own));
    }
    return entries;
}

void Configure(qen::ScanEngine& engine, Mode mode, int workers) {
    engine.Settings.ThumbnailCount = 8;
    engine.Settings.Percent = 96.0f;
    engine.Settings.UsePHashing = mode == Mode::PHash;
    engine.Settings.CombineGrayscaleAndPHash = mode == Mode::Combined;
    engine.Settings.MatchingMaxDegreeOfParallelism = workers;
    qen::ScanEngineTestAccess(engine).BuildPositionList();
}

void BM_Compare(benchmark::State& state, Kind kind, Mode mode) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    qen::ScanEngine engine;
    Configure(engine, mode, workers);
    const auto entries =
        MakeEntries(kind, count, qen::ScanEngineTestAccess(engine).ThumbnailPositions());
    qen::test::FillCatalogue(qen::DatabaseUtils::Database(), entries);
    const double grayBytes = static_cast<double>(count * (IsImages(kind) ? 1 : 8) * 1024);
    std::int64_t added = 0;
    std::size_t items = 0, groups = 0, largest = 0;
    double cpu = 0;
    for (auto _ : state) {
        const std::int64_t before = ResidentBytes();
        const double cpuBefore = ProcessCpuSeconds();
        qen::ScanEngineTestAccess(engine).ScanForDuplicates();
        cpu = ProcessCpuSeconds() - cpuBefore;
        added = std::max(added, PeakResidentBytes() - before);
        items = engine.Duplicates.size();
        std::map<qen::Guid, std::size_t> sizes;
        for (const auto& item : engine.Duplicates)
            ++sizes[item->GroupId];
        groups = sizes.size();
        for (const auto& [id, size] : sizes)
            largest = std::max(largest, size);
    }
    state.counters["grayMB"] = grayBytes / 1048576.0;
    state.counters["peakAddedMB"] = static_cast<double>(added) / 1048576.0;
    state.counters["items"] = static_cast<double>(items);
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["largestGroup"] = static_cast<double>(largest);
    state.counters["processCpuS"] = cpu;
    qen::DatabaseUtils::Database().Entries.Clear();
}

// The plain loop: every pair in order, through the reference pair tests, on one thread.
void BM_PlainLoop(benchmark::State& state, Kind kind, Mode mode) {
    const auto count = static_cast<std::size_t>(state.range(0));
    qen::ScanEngine engine;
    Configure(engine, mode, 1);
    const auto& positions = qen::ScanEngineTestAccess(engine).ThumbnailPositions();
    const auto entries = MakeEntries(kind, count, positions);
    const qen::CompareSnapshots snapshots(engine.Settings, positions);
    qen::test::ReferenceSimilarity tests(engine.Settings, positions);
    const bool hashes = mode != Mode::Gray;
    tests.RequiredPHashMatches = {true, qen::CompareLimits::RequiredMatches(0.6f, 8)};
    std::vector<qen::test::SnapshotEntry> sides(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        sides[i].IsImage = entries[i]->IsImage();
        snapshots.TryBuildCompareSnapshot(*entries[i], hashes, sides[i].Snapshot);
    }
    std::int64_t pairs = 0;
    for (auto _ : state) {
        std::size_t matches = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e1 = *entries[i];
            const double t1 = IsImages(kind) ? 0
                                             : engine.Settings.GetDurationToleranceSeconds(
                                                   e1.mediaInfo->Duration.Ticks / 1e7);
            for (std::size_t j = i + 1; j < entries.size(); ++j) {
                const auto& e2 = *entries[j];
                if (!IsImages(kind)) {
                    const double d1 = e1.mediaInfo->Duration.Ticks / 1e7,
                                 d2 = e2.mediaInfo->Duration.Ticks / 1e7;
                    if (std::abs(d1 - d2) >
                        std::min(t1, engine.Settings.GetDurationToleranceSeconds(d2)))
                        continue;
                }
                float difference;
                bool ai;
                qen::DuplicateFlags flags;
                matches += tests.CheckIfDuplicate(sides[i], nullptr, nullptr, sides[j], difference,
                                                  ai, flags);
                ++pairs;
            }
        }
        benchmark::DoNotOptimize(matches);
    }
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int count : {10'000, 100'000})
        for (const int workers : {1, 8})
            b->Args({count, workers});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// The plain loop tries every pair, so it runs at the smaller size only.
void PlainLoopSize(benchmark::internal::Benchmark* b) {
    b->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_PlainLoop, videos_spread / gray, Kind::VideosSpread, Mode::Gray)
    ->Apply(PlainLoopSize);
BENCHMARK_CAPTURE(BM_PlainLoop, videos_equal / gray, Kind::VideosEqual, Mode::Gray)
    ->Apply(PlainLoopSize);
BENCHMARK_CAPTURE(BM_PlainLoop, images / gray, Kind::Images, Mode::Gray)->Apply(PlainLoopSize);
BENCHMARK_CAPTURE(BM_PlainLoop, smooth_images / gray, Kind::SmoothImages, Mode::Gray)
    ->Apply(PlainLoopSize);

BENCHMARK_CAPTURE(BM_Compare, videos_spread / gray, Kind::VideosSpread, Mode::Gray)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, videos_equal / gray, Kind::VideosEqual, Mode::Gray)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, images / gray, Kind::Images, Mode::Gray)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, smooth_images / gray, Kind::SmoothImages, Mode::Gray)->Apply(Sizes);
// A million smooth images, one run at 8 workers (minutes, and about 2 GB).
BENCHMARK_CAPTURE(BM_Compare, smooth_images_million / gray, Kind::SmoothImages, Mode::Gray)
    ->Args({1'000'000, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Compare, videos_spread / phash, Kind::VideosSpread, Mode::PHash)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, videos_equal / phash, Kind::VideosEqual, Mode::PHash)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, videos_spread / combined, Kind::VideosSpread, Mode::Combined)
    ->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compare, videos_equal / combined, Kind::VideosEqual, Mode::Combined)
    ->Apply(Sizes);

}  // namespace
