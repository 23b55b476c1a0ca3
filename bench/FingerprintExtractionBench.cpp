// Audio fingerprint of a 10-minute stereo 48 kHz AAC track, by each path:
//   Native        FFmpeg's libraries in the process (decode + resample + calculation)
//   NativeDecode  the same decode and resample without the calculation (baseline)
//   Process       an ffmpeg child writing raw PCM, read in 32 KiB blocks
//   Calculation   the calculation alone over the track's 11,025 Hz samples
// Wall time (the process path's work happens in the child). The share of the
// calculation is Calculation / Native and Calculation / Process. The library
// path calculates on a thread of its own while it decodes, so Native over
// NativeDecode is near 1 when a second core is free:
//   build/release/bench/FingerprintExtractionBench
//       --benchmark_filter=Native --benchmark_repetitions=5
// and take the ratio of the two runs of each repetition.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/media/audio/ChromaContext.h"
#include "core/media/audio/ChromaprintEngine.h"
#include "core/media/libraries/AudioStreamDecoder.h"
#include "core/media/libraries/FFmpegApi.h"
#include "tests/support/SampleMedia.h"

namespace {

constexpr double kTrackSeconds = 600.0;

// Made once, in the benchmarks' media folder.
const std::string& Track() {
    static const std::string path = qen::test::SampleMedia(
        "fingerprint-10min.m4a", {"-f", "lavfi", "-i",
                                  "aevalsrc=0.4*sin(2*PI*(220+55*mod(floor(t*2)\\,7))*t)+"
                                  "0.2*sin(2*PI*330*t):s=48000:d=600",
                                  "-ac", "2", "-c:a", "aac", "-b:a", "128k"});
    return path;
}

void SetRate(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        kTrackSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Native(benchmark::State& state) {
    if (Track().empty() || !qen::FFmpegBinding::TryGet()) {
        state.SkipWithError("no ffmpeg tool or libraries");
        return;
    }
    for (auto _ : state) {
        auto values = qen::ChromaprintEngine::ExtractFingerprintNative(Track(), false, {});
        benchmark::DoNotOptimize(values);
    }
    SetRate(state);
}
BENCHMARK(BM_Native)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NativeDecode(benchmark::State& state) {
    if (Track().empty() || !qen::FFmpegBinding::TryGet()) {
        state.SkipWithError("no ffmpeg tool or libraries");
        return;
    }
    for (auto _ : state) {
        qen::AudioStreamDecoder decoder(Track(), 11025, {}, 120000);
        std::int64_t sum = 0;
        decoder.DecodeAll([&sum](std::span<const std::int16_t> s) { sum += s[0]; }, {});
        benchmark::DoNotOptimize(sum);
    }
    SetRate(state);
}
BENCHMARK(BM_NativeDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Process(benchmark::State& state) {
    if (Track().empty()) {
        state.SkipWithError("no ffmpeg tool");
        return;
    }
    for (auto _ : state) {
        auto values = qen::ChromaprintEngine::ExtractFingerprintProcess(Track(), false, {});
        benchmark::DoNotOptimize(values);
    }
    SetRate(state);
}
BENCHMARK(BM_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Calculation(benchmark::State& state) {
    if (Track().empty() || !qen::FFmpegBinding::TryGet()) {
        state.SkipWithError("no ffmpeg tool or libraries");
        return;
    }
    std::vector<std::int16_t> pcm;
    {
        qen::AudioStreamDecoder decoder(Track(), 11025, {}, 120000);
        decoder.DecodeAll(
            [&pcm](std::span<const std::int16_t> s) { pcm.insert(pcm.end(), s.begin(), s.end()); },
            {});
    }
    qen::ChromaContext context;
    for (auto _ : state) {
        context.Start();
        const std::span<const std::int16_t> all(pcm);
        for (std::size_t pos = 0; pos < all.size(); pos += 16384) {
            context.Feed(all.subspan(pos, std::min<std::size_t>(16384, all.size() - pos)));
        }
        context.Finish();
        benchmark::DoNotOptimize(context.Fingerprint().data());
    }
    SetRate(state);
}
BENCHMARK(BM_Calculation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
