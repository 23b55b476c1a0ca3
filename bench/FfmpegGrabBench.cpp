// One gray grab by the ffmpeg tool on a 720p H.264 video, against the same
// ffmpeg command run bare (start, read the output, wait): the difference is
// the program's own share of a grab.

#include <benchmark/benchmark.h>

#include "core/media/grabs/FfmpegCliArguments.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "tests/support/SampleMedia.h"

namespace {

using namespace qen;

const std::string& Video720p() {
    static const std::string path =
        test::SampleMedia("720p-h264.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10",
                                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "60"});
    return path;
}

FfmpegSettings GrayRequest() {
    FfmpegSettings s;
    s.File = Video720p();
    s.GrayScale = true;
    s.NoHardwareAcceleration = true;
    s.Position = TimeSpan::FromSeconds(4.5);
    return s;
}

void BM_GrayGrabByEngine(benchmark::State& state) {
    if (Video720p().empty())
        return state.SkipWithError("no ffmpeg to make the video");
    const FfmpegSettings request = GrayRequest();
    for (auto _ : state) {
        auto frame = FfmpegEngine::GetThumbnailCli(request, false);
        if (!frame)
            return state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(frame);
    }
}

// The floor: the very same argument vector, idle priority, no bookkeeping.
void BM_GrayGrabBareTool(benchmark::State& state) {
    if (Video720p().empty())
        return state.SkipWithError("no ffmpeg to make the video");
    const auto command = detail::BuildGrabCommand(GrayRequest(), false, "none", "");
    const std::string executable = FfmpegEngine::FFmpegPath();
    for (auto _ : state) {
        auto child = FFToolsUtils::StartTool(executable, command.Arguments, true, true);
        std::vector<std::uint8_t> out;
        child.ReadStdoutToEnd(out, std::chrono::seconds(60));
        child.WaitForExit(std::chrono::seconds(60));
        if (out.size() != 1024)
            return state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(out);
    }
}

// What the program itself computes per grab besides running the tool.
void BM_GrabArgumentsAndErrorText(benchmark::State& state) {
    const FfmpegSettings request = GrayRequest();
    for (auto _ : state) {
        auto command = detail::BuildGrabCommand(request, false, "none", "-vf \"crop=8:8\" -an");
        benchmark::DoNotOptimize(command);
        auto kept = FfmpegEngine::FilterBenignImageDemuxerNoise(
            "\r\n[png @ 0x1] Invalid PNG signature\r\n[h264 @ 0x2] error while decoding");
        benchmark::DoNotOptimize(kept);
    }
}

// Interleaved, so that a change in the machine's load hits both alike.
BENCHMARK(BM_GrayGrabBareTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_GrayGrabByEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_GrayGrabBareTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_GrayGrabByEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_GrabArgumentsAndErrorText)->Unit(benchmark::kMicrosecond);

}  // namespace
