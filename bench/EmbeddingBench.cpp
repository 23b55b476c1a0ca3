// The AI stage's hot paths.
//
//   BM_EmbedBatch16/T       the tiny test model (tests/ai/make_test_models.py)
//                           on batches of 16 frames at T intra-op threads;
//                           counter "frames_per_s".
//   BM_PipelineOverhead     the same frames through EmbeddingPipeline (queue,
//                           worker, store) against calling the embedder
//                           directly on the same batches in the same
//                           iteration; counter "vs_direct" (1.05 = 5% more).
//   BM_CosineSimilarity     two 384-byte embeddings, ns per pair, pairs drawn
//   BM_HammingDistance      from 100,000 embeddings / signatures (a pool far
//                           larger than the last-level cache, as in a run).
//   BM_UnionCacheSave/Load  100,000 records (one frame each, as an image
//                           library) against a sequential write + fsync or a
//                           1 MiB-block read of the same bytes in the same
//                           iteration; counter "vs_sequential".
//
// Needs the ONNX Runtime of scripts/setup-onnxruntime.sh and /usr/bin/python3
// with python3-onnx for the embedding benchmarks (skipped otherwise):
//   uptime; build/release/bench/EmbeddingBench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/ai/EmbeddingMath.h"
#include "core/ai/EmbeddingPipeline.h"
#include "core/ai/OnnxEmbedder.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/Logger.h"
#include "core/media/FramePool.h"
#include "tests/ai/EmbedderTestSupport.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Logger& Quiet() {
    static Logger log([] { return std::string("/dev/null"); });
    return log;
}

const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qen-aibench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Folder(), ec);
        });
        return pattern;
    }();
    return folder;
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
    state.counters["frames_per_s"] =
        benchmark::Counter(16.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
    double piped = 0, direct = 0;
    for (auto _ : state) {
        auto store = std::make_shared<UnionEmbeddingStore>(Folder() + "/pipeline.db", &Quiet());
        std::vector<AiFrameBuffer> copies;
        for (const auto& f : source) {
            AiFrameBuffer frame = FramePool::Shared().Rent();
            std::copy(f.begin(), f.end(), frame.begin());
            copies.push_back(std::move(frame));
        }
        auto start = Clock::now();
        {
            EmbeddingPipeline pipeline(
                [embedder](std::span<const AiFrameBuffer> frames) { return embedder->EmbedBatchQuantized(frames); },
                store, {}, &Quiet());
            for (int i = 0; i < kFrames; ++i)
                pipeline.SubmitFrame(entry, i * 0.5, std::move(copies[static_cast<std::size_t>(i)]));
            pipeline.FinishAsync().wait();
            pipeline.Dispose();
        }
        const double p = Seconds(start);
        start = Clock::now();
        for (int b = 0; b < kFrames / 16; ++b)
            benchmark::DoNotOptimize(
                embedder->EmbedBatchQuantized(std::span<const AiFrameBuffer>(source).subspan(b * 16, 16)));
        const double d = Seconds(start);
        state.SetIterationTime(p);
        piped += p;
        direct += d;
    }
    state.counters["vs_direct"] = piped / direct;
    state.counters["frames_per_s"] =
        static_cast<double>(kFrames) * static_cast<double>(state.iterations()) / piped;
}
BENCHMARK(BM_PipelineOverhead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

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

std::shared_ptr<UnionEmbeddingStore> FilledStore(const std::string& path) {
    auto store = std::make_shared<UnionEmbeddingStore>(path, &Quiet());
    const auto& pool = Embeddings();
    for (std::size_t i = 0; i < kPool; ++i)
        store->Put("/srv/media/photos/album " + std::to_string(i / 500) + "/picture " + std::to_string(i) + ".jpg",
                   1'000'000 + static_cast<std::int64_t>(i), 638'000'000'000'000'000LL, 0.0, pool[i]);
    return store;
}

double SequentialWrite(std::uintmax_t size) {
    const std::string path = Folder() + "/sequential.bin";
    std::vector<char> piece(1 << 20, 'x');
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, piece.size()));
        if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n))
            std::abort();
        left -= n;
    }
    ::fsync(fd);
    ::close(fd);
    const double seconds = Seconds(start);
    std::filesystem::remove(path);
    return seconds;
}

double SequentialRead(const std::string& path) {
    std::vector<char> piece(1 << 20);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, piece.data(), piece.size()) > 0) {
    }
    ::close(fd);
    return Seconds(start);
}

void BM_UnionCacheSave(benchmark::State& state) {
    const std::string path = Folder() + "/UnionEmbeddings.db";
    auto store = FilledStore(path);
    double total = 0, baseline = 0;
    for (auto _ : state) {
        store->Put("/srv/changed.jpg", 1, 1, 0.0, Embeddings()[0]);  // a save writes only after a change
        const auto start = Clock::now();
        store->Save();
        const double seconds = Seconds(start);
        state.SetIterationTime(seconds);
        total += seconds;
        baseline += SequentialWrite(std::filesystem::file_size(path));
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.counters["vs_sequential"] = total / baseline;
}
BENCHMARK(BM_UnionCacheSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Warm: the file is in the page cache for both sides.
void BM_UnionCacheLoad(benchmark::State& state) {
    const std::string path = Folder() + "/UnionEmbeddings.db";
    FilledStore(path)->Save();
    double total = 0, baseline = 0;
    for (auto _ : state) {
        const double base = SequentialRead(path);
        const auto start = Clock::now();
        auto loaded = UnionEmbeddingStore::Load(path, &Quiet());
        const double seconds = Seconds(start);
        if (loaded->Count() != kPool + 0 && loaded->Count() != kPool + 1)
            state.SkipWithError("the cache did not load whole");
        state.SetIterationTime(seconds);
        total += seconds;
        baseline += base;
    }
    state.counters["vs_sequential"] = total / baseline;
}
BENCHMARK(BM_UnionCacheLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
