// Cost of the matching step of the AI partial pass: every shorter video's
// key-frame signatures and embeddings against every longer one's, over the
// pass's duration window, for 1,000 videos of a made-up library.
//
// The library: durations log-uniform from 30 s to 3 h, slot counts as the
// pass gives them (one key frame per GetAiPartialIntervalSeconds, at most
// 400), 5 % of the slots empty. Embeddings are quantized unit vectors with
// a shared component and one per video, so unrelated frames have cosines
// near 0.35 and frames of one video near 0.7, roughly as an image model
// gives them; 5 % of the videos are re-encoded parts of a longer one.
//
// Counters:
//   pairs, pairs_per_s      the pairs tested and the rate of one thread
//   seconds_1k_1thread      the whole matching of 1,000 videos on one thread
//   seconds_1k_threads      the same on the machine's threads (shared machine: noisy)
//   seconds_10k_8cores      the extrapolation to 10,000 videos of the same
//                           kind on 8 cores, scaled by the frame-pair work
//                           (sum over tested pairs of clip x source slots)
//                           counted for a drawn library of 10,000 (target:
//                           under 600)
//
//   build/release/bench/DenseMatchBench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "core/ai/EmbeddingMath.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/partialclips/DenseKeyframeMatch.h"

namespace {

using namespace qen;

constexpr double kMinRatio = 0.1;  // PartialClipMinRatio's default
constexpr float kHitThreshold = 0.89f;

struct Video {
    double Seconds = 0;
    DenseRecord Record;
    DenseSignatures Signatures;
};

std::vector<double> Durations(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> logSeconds(std::log(30.0), std::log(10800.0));
    std::vector<double> d(count);
    for (auto& s : d)
        s = std::exp(logSeconds(random));
    std::sort(d.begin(), d.end(), std::greater<>());
    return d;
}

std::int32_t SlotCount(double seconds) {
    const double interval = DenseKeyframeMatch::IntervalSeconds(seconds);
    return std::min<std::int32_t>(400, static_cast<std::int32_t>(std::ceil(seconds / interval)));
}

QuantizedEmbedding Unit(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v)
        sum += static_cast<double>(x) * x;
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    std::vector<float> u(v.size());
    for (std::size_t k = 0; k < v.size(); ++k)
        u[k] = v[k] * scale;
    return EmbeddingMath::QuantizeUnitVector(u);
}

std::vector<Video> Library(std::size_t count) {
    const std::vector<double> durations = Durations(count, 11);
    std::mt19937 random(12);
    std::normal_distribution<float> normal;
    const auto gaussian = [&] {
        std::vector<float> v(EmbeddingMath::kDimensions);
        for (auto& x : v)
            x = normal(random);
        return v;
    };
    const std::vector<float> shared = gaussian();
    std::vector<Video> videos(count);
    // Every slot's embedding before 5 % are dropped, for the clips made of it.
    std::vector<std::vector<QuantizedEmbedding>> raw(count);
    for (std::size_t i = 0; i < count; ++i) {
        Video& video = videos[i];
        video.Seconds = durations[i];
        const std::vector<float> own = gaussian();
        const std::int32_t slots = SlotCount(video.Seconds);
        const float interval =
            static_cast<float>(DenseKeyframeMatch::IntervalSeconds(video.Seconds));
        std::vector<QuantizedEmbedding> frames(static_cast<std::size_t>(slots));
        // Every 20th video (not among the longest) is a part of an earlier,
        // longer one that its duration window reaches.
        std::size_t source = i;
        if (i > 50 && i % 20 == 0) {
            for (std::size_t s = 0; s < i; ++s) {
                const double r = video.Seconds / videos[s].Seconds;
                if (r >= kMinRatio && r < 0.95) {
                    source = s;
                    break;
                }
            }
        }
        raw[i].resize(static_cast<std::size_t>(slots));
        for (std::int32_t k = 0; k < slots; ++k) {
            std::vector<float> v(EmbeddingMath::kDimensions);
            if (source != i) {
                const float t = static_cast<float>(k) * interval + 7.0f;
                const auto sourceInterval = videos[source].Record.IntervalSeconds;
                const auto j = std::min<std::size_t>(raw[source].size() - 1,
                                                     static_cast<std::size_t>(t / sourceInterval));
                const auto noise = gaussian();
                const float scale = std::sqrt(static_cast<float>(v.size())) / 127.0f;
                for (std::size_t d = 0; d < v.size(); ++d)
                    v[d] = static_cast<float>(raw[source][j][d]) * scale + 0.15f * noise[d];
            } else {
                const auto noise = gaussian();
                for (std::size_t d = 0; d < v.size(); ++d)
                    v[d] = 0.6f * shared[d] + 0.6f * own[d] + 0.55f * noise[d];
            }
            raw[i][static_cast<std::size_t>(k)] = Unit(v);
            if (random() % 20 != 0)
                frames[static_cast<std::size_t>(k)] = raw[i][static_cast<std::size_t>(k)];
        }
        video.Record.FileSize = 1;
        video.Record.IntervalSeconds = interval;
        video.Record.Frames =
            std::make_shared<const std::vector<QuantizedEmbedding>>(std::move(frames));
        video.Signatures = DenseSignatures(video.Record);
    }
    return videos;
}

// Pairs (i, j > i) inside the duration window, as the pass visits them.
template <typename Visit>
void ForEachPair(const std::vector<double>& seconds, std::size_t i, Visit&& visit) {
    for (std::size_t j = i + 1; j < seconds.size(); ++j) {
        const double r = seconds[j] / seconds[i];
        if (r >= 0.95)
            continue;
        if (r < kMinRatio)
            break;
        visit(j);
    }
}

struct Totals {
    std::int64_t Pairs = 0;
    std::int64_t Matches = 0;
};

Totals MatchAll(const std::vector<Video>& videos, const std::vector<double>& seconds, int threads) {
    const std::int32_t bound = EmbeddingMath::SignatureHammingBound(kHitThreshold);
    std::atomic<std::int64_t> pairs{0};
    std::atomic<std::int64_t> matches{0};
    std::vector<std::size_t> sources(videos.size() - 1);
    for (std::size_t i = 0; i < sources.size(); ++i)
        sources[i] = i;
    ParallelForEach(sources, threads, {}, [&](std::size_t i) {
        std::int64_t p = 0, m = 0;
        ForEachPair(seconds, i, [&](std::size_t j) {
            float similarity = 0;
            std::int32_t offset = 0;
            ++p;
            if (DenseKeyframeMatch::TryMatch(videos[i].Record, videos[j].Record,
                                             videos[i].Signatures, videos[j].Signatures,
                                             kHitThreshold, bound, similarity, offset))
                ++m;
        });
        pairs += p;
        matches += m;
    });
    return {pairs.load(), matches.load()};
}

// The frame-pair work of a library: the sum over its tested pairs of the
// usable slots of both sides (95 % of the slots).
double FramePairWork(const std::vector<double>& seconds) {
    double work = 0;
    for (std::size_t i = 0; i + 1 < seconds.size(); ++i) {
        const double a = 0.95 * SlotCount(seconds[i]);
        ForEachPair(seconds, i, [&](std::size_t j) { work += a * 0.95 * SlotCount(seconds[j]); });
    }
    return work;
}

void BM_DenseMatch1000Videos(benchmark::State& state) {
    const std::vector<Video> videos = Library(1000);
    std::vector<double> seconds;
    for (const Video& v : videos)
        seconds.push_back(v.Seconds);
    Totals totals;
    double single = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        totals = MatchAll(videos, seconds, 1);
        single = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto t0 = std::chrono::steady_clock::now();
    MatchAll(videos, seconds, static_cast<int>(hardware));
    const double parallel =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double work1k = FramePairWork(seconds);
    const double work10k = FramePairWork(Durations(10000, 13));
    state.counters["pairs"] = static_cast<double>(totals.Pairs);
    state.counters["matches"] = static_cast<double>(totals.Matches);
    state.counters["pairs_per_s"] = static_cast<double>(totals.Pairs) / single;
    state.counters["seconds_1k_1thread"] = single;
    state.counters["seconds_1k_threads"] = parallel;
    state.counters["threads"] = hardware;
    state.counters["seconds_10k_8cores"] = single * (work10k / work1k) / 8.0;
}
BENCHMARK(BM_DenseMatch1000Videos)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The signature prefilter alone: one clip signature against 400 source
// signatures, the vector kernel and the portable one.
void BM_SignaturePrefilter(benchmark::State& state) {
    const std::vector<Video> videos = Library(60);
    const Video& source = videos.front();
    const EmbeddingSignature probe = videos[30].Signatures.Signature(0);
    const std::int32_t bound = EmbeddingMath::SignatureHammingBound(kHitThreshold);
    std::vector<std::int32_t> within(static_cast<std::size_t>(source.Signatures.Count()));
    const bool vector = state.range(0) == 1;
    for (auto _ : state) {
        const auto n = vector ? DenseKeyframeMatch::SignaturesWithinBound(
                                    source.Signatures.Words(), source.Signatures.Stride(),
                                    source.Signatures.Count(), probe, bound, within.data())
                              : DenseKeyframeMatch::SignaturesWithinBoundScalar(
                                    source.Signatures.Words(), source.Signatures.Stride(),
                                    source.Signatures.Count(), probe, bound, within.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * source.Signatures.Count());
}
BENCHMARK(BM_SignaturePrefilter)->Arg(0)->Arg(1);

}  // namespace
