// Cost of sampling the key frames of a 10-minute video for the AI partial
// pass, against the bare work of the same frames.
//
//   measured  FfmpegEngine::StreamDenseAiFrames with the pass's interval
//             (10 s) and frame limit, each frame through DenseFrameFilter
//             and back to the pool, as the pass does before embedding;
//   baseline  the same ffmpeg command line (key frames only, fps, scale to
//             224x224 RGB), at the same idle priority, its output read from
//             the pipe into one buffer and thrown away.
//
// Baseline and measured run alternate (B M B M ...); the counters give the
// median, minimum and maximum of the per-pair ratios measured / baseline,
// of wall time and of processor time (this process and its children;
// target: median at most 1.5). The video (H.264 640x360, 25 fps, a key
// frame every 2 s) is made once in the system temporary folder.
//
// The program runs ffmpeg at idle priority, which on a busy machine gets
// no processor at all; so that a figure can be taken there, a watcher
// moves every child of this process to the normal policy at nice 0, the
// same for both sides.
//
//   build/release/bench/DenseSamplingBench --benchmark_repetitions=1

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ai/DenseFrameFilter.h"
#include "core/engine/partialclips/DenseKeyframeMatch.h"
#include "core/media/frames/FramePool.h"
#include "core/media/grabs/FfmpegCliArguments.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/platform/ChildProcess.h"
#include "tests/support/SampleMedia.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr int kDurationSeconds = 600;
constexpr std::int32_t kMaxFrames = 400;
constexpr int kPairs = 5;

std::string VideoPath() {
    return test::SampleMedia(
        "dense-10min-360p.mp4",
        {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=" + std::to_string(kDurationSeconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"},
        std::chrono::minutes(20));
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Processor seconds of this process and of its children waited for.
double CpuSeconds() {
    const auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// Moves the children of every thread of this process off the idle policy.
class PriorityWatcher {
public:
    PriorityWatcher()
        : Thread([](std::stop_token token) {
              while (!token.stop_requested()) {
                  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                      std::ifstream in(task.path() / "children");
                      pid_t pid = 0;
                      while (in >> pid) {
                          sched_param param{};
                          if (::sched_getscheduler(pid) == SCHED_IDLE) {
                              ::sched_setscheduler(pid, SCHED_OTHER, &param);
                              ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 0);
                          }
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}

private:
    std::jthread Thread;
};

// The ffmpeg run alone; returns the bytes read.
std::size_t BareDecode(const std::string& file, double interval) {
    ChildProcessStartInfo info;
    info.Executable = FfmpegEngine::FFmpegPath();
    info.Arguments = detail::BuildDenseArguments(file, interval, kMaxFrames);
    info.RedirectStdout = true;
    info.IdlePriority = true;
    auto child = ChildProcess::Start(info);
    std::vector<std::byte> buffer(FramePool::kFrameBytes);
    std::size_t total = 0;
    for (;;) {
        const auto filled = child.ReadStdoutFull(buffer, std::chrono::minutes(15));
        if (!filled || *filled == 0)
            break;
        total += *filled;
        if (*filled < buffer.size())
            break;
    }
    child.WaitForExit(std::chrono::seconds(30));
    return total;
}

std::int32_t LibraryPath(const std::string& file, double interval, std::int32_t& usable) {
    DenseFrameFilter filter;
    usable = 0;
    return FfmpegEngine::StreamDenseAiFrames(file, interval, kMaxFrames, false,
                                             [&](AiFrameBuffer frame) {
                                                 if (filter.IsUsable(frame))
                                                     ++usable;
                                                 FramePool::Shared().Return(std::move(frame));
                                             },
                                             {})
        .Value.value_or(-1);
}

void BM_DenseSampling10Minutes(benchmark::State& state) {
    const std::string file = VideoPath();
    if (file.empty() || FfmpegEngine::FFmpegPath().empty()) {
        state.SkipWithError("no ffmpeg or no test video");
        return;
    }
    const double interval = DenseKeyframeMatch::IntervalSeconds(kDurationSeconds);
    PriorityWatcher watcher;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    double measuredTotal = 0;
    double baselineTotal = 0;
    std::int32_t frames = 0;
    std::int32_t usable = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            const double c0 = CpuSeconds();
            auto t0 = Clock::now();
            const std::size_t bytes = BareDecode(file, interval);
            auto t1 = Clock::now();
            const double c1 = CpuSeconds();
            frames = LibraryPath(file, interval, usable);
            auto t2 = Clock::now();
            const double c2 = CpuSeconds();
            cpuRatios.push_back((c2 - c1) / (c1 - c0));
            benchmark::DoNotOptimize(bytes);
            baselineTotal += Seconds(t1 - t0);
            measuredTotal += Seconds(t2 - t1);
            ratios.push_back(Seconds(t2 - t1) / Seconds(t1 - t0));
        }
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpuRatios.begin(), cpuRatios.end());
    state.counters["cpu_ratio_median"] = cpuRatios[cpuRatios.size() / 2];
    state.counters["cpu_ratio_min"] = cpuRatios.front();
    state.counters["cpu_ratio_max"] = cpuRatios.back();
    state.counters["frames"] = frames;
    state.counters["usable"] = usable;
    state.counters["baseline_s"] = baselineTotal / static_cast<double>(ratios.size());
    state.counters["measured_s"] = measuredTotal / static_cast<double>(ratios.size());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
}
BENCHMARK(BM_DenseSampling10Minutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
