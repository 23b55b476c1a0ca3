// Cost of sampling the gray frames of one video, per file, with 1 and with 9
// sample positions: the library path (one decoder, a seek per position), the
// ffmpeg tool path (one child process per position) and, as the baseline,
// the bare FFmpeg work of the same seeks and decodes in a minimal loop.
//
// The videos (H.264, 720p and 1080p, two minutes, a key frame every ten
// seconds) are made once into the system temporary folder. The last
// benchmark reports the ratios of the times measured before it:
//   native_vs_bare  library path / bare decode   (target: at most 1.3)
//   tool_vs_native  tool path / library path     (target: at least 5 at 9 positions)

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "tests/support/SampleMedia.h"
#include "tests/support/SyntheticCatalogue.h"

namespace {

using namespace qen;

constexpr double kDurationSeconds = 120.0;

struct Video {
    const char* Label;
    const char* Size;
};
constexpr Video kVideos[] = {{"720p", "1280x720"}, {"1080p", "1920x1080"}};

std::string VideoPath(const Video& video) {
    return test::SampleMedia(
        std::string("sampling-") + video.Label + ".mp4",
        {"-f", "lavfi", "-i",
         std::string("testsrc2=s=") + video.Size +
             ":r=25:d=" + std::to_string(static_cast<int>(kDurationSeconds)),
         "-c:v", "libx264", "-preset", "veryfast", "-g", "250", "-pix_fmt", "yuv420p"});
}

using test::SamplePositions;

// Mean wall time per file of every benchmark run so far, by name.
std::map<std::string, double>& Timings() {
    static std::map<std::string, double> timings;
    return timings;
}

std::string Key(const char* path, const Video& video, int count) {
    return std::string(path) + "/" + video.Label + "/" + std::to_string(count);
}

template <typename Body>
void Measure(benchmark::State& state, const std::string& key, Body&& body) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    if (state.iterations() > 0)
        Timings()[key] = total / static_cast<double>(state.iterations());
}

void SampleVideo(benchmark::State& state, bool native) {
    const Video& video = kVideos[state.range(0)];
    const int count = static_cast<int>(state.range(1));
    const std::string path = VideoPath(video);
    if (path.empty())
        return state.SkipWithError("ffmpeg could not make the video");
    if (native && !FFmpegHelper::CanLoadNativeLibraries()) {
        return state.SkipWithError("FFmpeg libraries not loadable");
    }
    FfmpegEngine::SetHardwareAccelerationMode("none");
    FfmpegEngine::SetUseNativeBinding(native);
    // The tool runs at idle priority; on a busy machine it may wait long.
    detail::CliTimeouts().GrabMs.store(600'000);
    const auto positions = SamplePositions(count);
    Measure(state, Key(native ? "native" : "tool", video, count), [&] {
        auto entry = std::make_shared<FileEntry>();
        entry->SetPath(path);
        entry->mediaInfo = MediaInfo{};
        entry->mediaInfo->Duration = TimeSpan::FromSeconds(kDurationSeconds);
        const auto sampled =
            FfmpegEngine::GetGrayBytesFromVideo(entry, positions, 0.0, false, {}, nullptr);
        if (!sampled || !*sampled || entry->grayBytes.size() != positions.size()) {
            state.SkipWithError("sampling failed");
        }
        benchmark::DoNotOptimize(entry->grayBytes);
    });
    FfmpegEngine::SetUseNativeBinding(false);
}

void BM_NativeBatch(benchmark::State& state) {
    SampleVideo(state, true);
}
void BM_ToolPath(benchmark::State& state) {
    SampleVideo(state, false);
}

// Open, then per position: seek back to the key frame, decode up to the
// first frame at or after the position. Nothing is converted or copied.
void BM_BareDecode(benchmark::State& state) {
    const Video& video = kVideos[state.range(0)];
    const int count = static_cast<int>(state.range(1));
    const std::string path = VideoPath(video);
    const FFmpegApi* ff = FFmpegBinding::TryGet();
    if (path.empty() || !ff)
        return state.SkipWithError("no video or no FFmpeg libraries");
    const auto positions = SamplePositions(count);
    Measure(state, Key("bare", video, count), [&] {
        AVFormatContext* format = nullptr;
        if (ff->avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
            return state.SkipWithError("open failed");
        }
        ff->avformat_find_stream_info(format, nullptr);
        const AVCodec* codec = nullptr;
        const int index = ff->av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        AVCodecContext* context = ff->avcodec_alloc_context3(codec);
        ff->avcodec_parameters_to_context(context, format->streams[index]->codecpar);
        context->thread_count = 0;
        ff->avcodec_open2(context, codec, nullptr);
        AVPacket* packet = ff->av_packet_alloc();
        AVFrame* frame = ff->av_frame_alloc();
        const AVRational tb = format->streams[index]->time_base;
        for (float position : positions) {
            const double seconds = static_cast<double>(position) * kDurationSeconds;
            const std::int64_t target = static_cast<std::int64_t>(seconds * tb.den / tb.num);
            ff->av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD);
            ff->avcodec_flush_buffers(context);
            bool found = false;
            while (!found && ff->av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == index)
                    ff->avcodec_send_packet(context, packet);
                ff->av_packet_unref(packet);
                while (ff->avcodec_receive_frame(context, frame) >= 0) {
                    if (frame->best_effort_timestamp >= target)
                        found = true;
                    ff->av_frame_unref(frame);
                    if (found)
                        break;
                }
            }
        }
        ff->av_frame_free(&frame);
        ff->av_packet_free(&packet);
        ff->avcodec_free_context(&context);
        ff->avformat_close_input(&format);
    });
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    for (const Video& video : kVideos) {
        for (int count : {1, 9}) {
            auto& t = Timings();
            const double bare = t[Key("bare", video, count)];
            const double native = t[Key("native", video, count)];
            const double tool = t[Key("tool", video, count)];
            const std::string suffix = std::string("_") + video.Label + "_" + std::to_string(count);
            if (bare > 0 && native > 0)
                state.counters["native_vs_bare" + suffix] = native / bare;
            if (native > 0 && tool > 0)
                state.counters["tool_vs_native" + suffix] = tool / native;
        }
    }
}

void Arguments(benchmark::internal::Benchmark* b) {
    for (int video = 0; video < 2; ++video) {
        for (int count : {1, 9})
            b->Args({video, count});
    }
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareDecode)->Apply(Arguments)->Iterations(5);
BENCHMARK(BM_NativeBatch)->Apply(Arguments)->Iterations(5);
BENCHMARK(BM_ToolPath)->Apply(Arguments)->Iterations(2);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
