// The AI stage's hot paths.
//
//   BM_EmbedBatch16/T       the tiny test model (tests/ai/make_test_models.py)
//                           on batches of 16 frames at T intra-op threads;
//                           counter "frames_per_s".
//   BM_PipelineOverhead     256 frames through EmbeddingPipeline (queue,
//                           worker, store) against the same 16 batches handed
//                           straight to the embedder, in pairs, each side
//                           first in every other pair; "vs_direct" is the
//                           median ratio of the pairs (1.05 = 5% more).
//   BM_CosineSimilarity     two 384-byte embeddings, ns per pair, pairs drawn
//   BM_HammingDistance      from 100,000 embeddings / signatures (a pool far
//                           larger than the last-level cache, as in a run).
//   BM_UnionCache*          100,000 records of one frame each (a picture
//   BM_DenseCache*          library), or of three key-frame slots, one empty.
//     Save                  against writing the same number of bytes in 1 MiB
//                           blocks to a temporary file, fsync, rename over a
//                           file of that size and fsync of the folder: the
//                           I/O a save must do.
//     Load/0 (warm)         against reading the file in 1 MiB blocks, the
//     Load/1 (cold)         page cache dropped before each side for /1 (needs
//                           root: sync; echo 3 > /proc/sys/vm/drop_caches).
//   Baseline and measured side alternate within each iteration; the counter
//   "vs_sequential" is the median of the per-pair ratios, "ratio_min" and
//   "ratio_max" their range.
//
// Needs the ONNX Runtime of scripts/setup-onnxruntime.sh and /usr/bin/python3
// with python3-onnx for the embedding benchmarks (skipped otherwise):
//   uptime; build/release/bench/EmbeddingBench --benchmark_filter='Cache'
//   uptime; build/release/bench/EmbeddingBench --benchmark_filter='Pipeline|Embed'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/ai/DenseEmbeddingStore.h"
#include "core/ai/EmbeddingMath.h"
#include "core/ai/EmbeddingPipeline.h"
#include "core/ai/OnnxEmbedder.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/catalogue/FileEntry.h"
#include "core/media/frames/FramePool.h"
#include "core/platform/FileDescriptor.h"
#include "core/runtime/Logger.h"
#include "tests/ai/EmbedderTestSupport.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The per-pair ratios of a paired benchmark, reported as their median and
// range.
class PairedRatios {
public:
    void Add(double measured, double baseline) { Ratios.push_back(measured / baseline); }
    void Report(benchmark::State& state, const std::string& name) {
        if (Ratios.empty())
            return;
        std::sort(Ratios.begin(), Ratios.end());
        const std::size_t n = Ratios.size();
        state.counters[name] = n % 2 ? Ratios[n / 2] : (Ratios[n / 2 - 1] + Ratios[n / 2]) / 2;
        state.counters["ratio_min"] = Ratios.front();
        state.counters["ratio_max"] = Ratios.back();
    }

private:
    std::vector<double> Ratios;
};

Logger& Quiet() {
    static Logger log([] { return std::string("/dev/null"); });
    return log;
}

const std::string& Folder() {
    static const test::ScratchFolder folder;
    return folder.Path();
}

// The tiny model on the set-up's runtime, or "" with the reason skipped.
std::string Model(benchmark::State& state) {
    if (const std::string why = test::UseTestRuntime(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return "";
    }
    const std::string model = test::TestModel("pooler.onnx");
    if (model.empty())
        state.SkipWithError("the test model needs /usr/bin/python3 with python3-onnx");
    return model;
}

std::vector<AiFrameBuffer> Frames(int count) {
    std::vector<AiFrameBuffer> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(test::MakeFrame(i % 7));
    return frames;
}

void BM_EmbedBatch16(benchmark::State& state) {
    const std::string model = Model(state);
    if (model.empty())
        return;
    OnnxEmbedder embedder(model, static_cast<int>(state.range(0)));
    const auto frames = Frames(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(embedder.EmbedBatchQuantized(frames));
    state.counters["frames_per_s"] = benchmark::Counter(
        16.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbedBatch16)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// 256 frames per iteration: through the pipeline (submitted by one producer,
// finished and waited for), then the same 16 batches straight to the embedder.
void BM_PipelineOverhead(benchmark::State& state) {
    const std::string model = Model(state);
    if (model.empty())
        return;
    constexpr int kFrames = 256;
    auto embedder = std::make_shared<OnnxEmbedder>(model, 1);
    const auto source = Frames(kFrames);
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = "/bench/video.mp4";
    entry->FileSize = 1;
    double piped = 0;
    PairedRatios ratios;
    for (auto _ : state) {
        auto store = std::make_shared<UnionEmbeddingStore>(Folder() + "/pipeline.db", &Quiet());
        std::vector<AiFrameBuffer> copies;
        for (const auto& f : source) {
            AiFrameBuffer frame = FramePool::Shared().Rent();
            std::copy(f.begin(), f.end(), frame.begin());
            copies.push_back(std::move(frame));
        }
        auto throughPipeline = [&] {
            const auto start = Clock::now();
            EmbeddingPipeline pipeline(
                [embedder](std::span<const AiFrameBuffer> frames) {
                    return embedder->EmbedBatchQuantized(frames);
                },
                store, {}, &Quiet());
            for (int i = 0; i < kFrames; ++i)
                pipeline.SubmitFrame(entry, i * 0.5,
                                     std::move(copies[static_cast<std::size_t>(i)]));
            pipeline.FinishAsync().wait();
            pipeline.Dispose();
            return Seconds(start);
        };
        auto direct = [&] {
            const auto start = Clock::now();
            for (int b = 0; b < kFrames / 16; ++b)
                benchmark::DoNotOptimize(embedder->EmbedBatchQuantized(
                    std::span<const AiFrameBuffer>(source).subspan(b * 16, 16)));
            return Seconds(start);
        };
        // Each side goes first in every other pair, so a drift of the
        // machine's speed does not favour one of them.
        double p = 0, d = 0;
        if (state.iterations() % 2 == 0) {
            p = throughPipeline();
            d = direct();
        } else {
            d = direct();
            p = throughPipeline();
        }
        state.SetIterationTime(p);
        piped += p;
        ratios.Add(p, d);
    }
    ratios.Report(state, "vs_direct");
    state.counters["frames_per_s"] =
        static_cast<double>(kFrames) * static_cast<double>(state.iterations()) / piped;
}
BENCHMARK(BM_PipelineOverhead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

constexpr std::size_t kPool = 100'000;

const std::vector<QuantizedEmbedding>& Embeddings() {
    static const std::vector<QuantizedEmbedding> pool = [] {
        std::mt19937 random(3);
        std::vector<QuantizedEmbedding> p(kPool, QuantizedEmbedding(EmbeddingMath::kDimensions));
        for (auto& e : p)
            for (auto& b : e)
                b = static_cast<std::int8_t>(static_cast<int>(random() % 255) - 127);
        return p;
    }();
    return pool;
}

// Pair indices that jump through the pool, so each pair misses the caches
// as in a comparison over a large catalogue.
std::vector<std::uint32_t> PairOrder() {
    std::mt19937 random(5);
    std::vector<std::uint32_t> order(1 << 16);
    for (auto& i : order)
        i = static_cast<std::uint32_t>(random() % kPool);
    return order;
}

void BM_CosineSimilarity(benchmark::State& state) {
    const auto& pool = Embeddings();
    const auto order = PairOrder();
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& a = pool[order[k & 0xFFFF]];
        const auto& b = pool[order[(k + 1) & 0xFFFF]];
        benchmark::DoNotOptimize(EmbeddingMath::CosineSimilarity(a, b));
        ++k;
    }
}
BENCHMARK(BM_CosineSimilarity);

void BM_HammingDistance(benchmark::State& state) {
    std::vector<EmbeddingSignature> signatures;
    signatures.reserve(kPool);
    for (const auto& e : Embeddings())
        signatures.push_back(EmbeddingMath::SignSignature(e));
    const auto order = PairOrder();
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& a = signatures[order[k & 0xFFFF]];
        const auto& b = signatures[order[(k + 1) & 0xFFFF]];
        benchmark::DoNotOptimize(EmbeddingMath::HammingDistance(a, b));
        ++k;
    }
}
BENCHMARK(BM_HammingDistance);

std::string MediaPath(std::size_t i) {
    return "/srv/media/photos/album " + std::to_string(i / 500) + "/picture " + std::to_string(i) +
           ".jpg";
}

std::shared_ptr<UnionEmbeddingStore> FilledUnionStore(const std::string& path) {
    auto store = std::make_shared<UnionEmbeddingStore>(path, &Quiet());
    const auto& pool = Embeddings();
    for (std::size_t i = 0; i < kPool; ++i)
        store->Put(MediaPath(i), 1'000'000 + static_cast<std::int64_t>(i),
                   638'000'000'000'000'000LL, 0.0, pool[i]);
    return store;
}

std::shared_ptr<DenseEmbeddingStore> FilledDenseStore(const std::string& path) {
    auto store = std::make_shared<DenseEmbeddingStore>(path, &Quiet());
    const auto& pool = Embeddings();
    for (std::size_t i = 0; i < kPool; ++i) {
        auto slots = std::make_shared<const std::vector<QuantizedEmbedding>>(
            std::vector<QuantizedEmbedding>{pool[i], {}, pool[(i + 1) % kPool]});
        store->Put(MediaPath(i), DenseRecord{1'000'000 + static_cast<std::int64_t>(i),
                                             638'000'000'000'000'000LL, 2.0f, std::move(slots)});
    }
    return store;
}

// False when the page cache cannot be dropped (not root).
bool DropPageCache() {
    ::sync();
    std::FILE* control = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!control)
        return false;
    const bool ok = std::fputs("3", control) >= 0;
    return std::fclose(control) == 0 && ok;
}

void FsyncFolder(const std::string& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.IsValid())
        ::fsync(fd.Get());
}

// The I/O of a save of `size` bytes: a temporary file written in 1 MiB
// blocks, fsync, close, rename over a file of the same size, fsync of the
// folder.
double SequentialWrite(std::uintmax_t size) {
    const std::string path = Folder() + "/sequential.bin";
    const std::string temp = path + ".tmp";
    std::vector<char> piece(1 << 20, 'x');
    const auto start = Clock::now();
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, piece.size()));
        if (::write(fd.Get(), piece.data(), n) != static_cast<ssize_t>(n))
            std::abort();
        left -= n;
    }
    ::fsync(fd.Get());
    fd.Reset();
    if (::rename(temp.c_str(), path.c_str()) != 0)
        std::abort();
    FsyncFolder(Folder());
    return Seconds(start);
}

double SequentialRead(const std::string& path) {
    std::vector<char> piece(1 << 20);
    const auto start = Clock::now();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    while (::read(fd.Get(), piece.data(), piece.size()) > 0) {
    }
    fd.Reset();
    return Seconds(start);
}

template <typename Store>
void CacheSave(benchmark::State& state, const std::shared_ptr<Store>& store,
               const std::string& path, const std::function<void()>& change) {
    store->Save();
    const std::uintmax_t size = std::filesystem::file_size(path);
    SequentialWrite(size);  // the file the baseline renames over, from the start
    PairedRatios ratios;
    for (auto _ : state) {
        change();  // the union cache writes only after a change
        const double baseline = SequentialWrite(size);
        const auto start = Clock::now();
        store->Save();
        const double seconds = Seconds(start);
        state.SetIterationTime(seconds);
        ratios.Add(seconds, baseline);
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    ratios.Report(state, "vs_sequential");
}

template <typename Store>
void CacheLoad(benchmark::State& state, const std::string& path) {
    const bool cold = state.range(0) != 0;
    if (cold && !DropPageCache()) {
        state.SkipWithError("cold runs drop the page cache, which needs root");
        return;
    }
    PairedRatios ratios;
    for (auto _ : state) {
        if (cold)
            DropPageCache();
        const double baseline = SequentialRead(path);
        if (cold)
            DropPageCache();
        const auto start = Clock::now();
        auto loaded = Store::Load(path, &Quiet());
        const double seconds = Seconds(start);
        if (loaded->Count() < kPool)
            state.SkipWithError("the cache did not load whole");
        state.SetIterationTime(seconds);
        ratios.Add(seconds, baseline);
        state.PauseTiming();
        loaded.reset();  // freeing the records is not part of a load
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    ratios.Report(state, "vs_sequential");
}

void BM_UnionCacheSave(benchmark::State& state) {
    const std::string path = Folder() + "/UnionEmbeddings.db";
    auto store = FilledUnionStore(path);
    CacheSave(state, store, path,
              [&] { store->Put("/srv/changed.jpg", 1, 1, 0.0, Embeddings()[0]); });
}
BENCHMARK(BM_UnionCacheSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_UnionCacheLoad(benchmark::State& state) {
    const std::string path = Folder() + "/UnionEmbeddings.db";
    FilledUnionStore(path)->Save();
    CacheLoad<UnionEmbeddingStore>(state, path);
}
BENCHMARK(BM_UnionCacheLoad)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

void BM_DenseCacheSave(benchmark::State& state) {
    const std::string path = Folder() + "/DenseEmbeddings.db";
    auto store = FilledDenseStore(path);
    CacheSave(state, store, path, [] {});
}
BENCHMARK(BM_DenseCacheSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_DenseCacheLoad(benchmark::State& state) {
    const std::string path = Folder() + "/DenseEmbeddings.db";
    FilledDenseStore(path)->Save();
    CacheLoad<DenseEmbeddingStore>(state, path);
}
BENCHMARK(BM_DenseCacheLoad)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

}  // namespace
