// Cost of probing one small file: the whole FFProbeEngine::GetMediaInfo, the
// bare ffprobe run with the same arguments (baseline: process start, probe,
// output), and the program's own part, reading the report. The program's
// share is (engine - bare) / engine, and parse / engine.
//
// With the FFmpeg libraries: the in-process probe of the same file, and the
// first scan of 40 short videos (3 s, 320x240, H.264 and AAC) on the
// libraries at 8 workers against the baseline of only starting one ffprobe
// per file at 8 at once. Counters: cpu_s, the CPU time of the process and
// its children; the ScanVersusProbeStarts benchmark prints scan / starts for
// wall and CPU time.
// Run:  build/release/bench/ProbeBench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/probing/FFProbeJsonReader.h"
#include "core/media/probing/NativeMediaProbe.h"
#include "core/media/tools/FFToolsUtils.h"
#include "tests/support/ScanEngineTestAccess.h"

namespace {

// Made once per process under a name holding the process id, so two runs at once never share or
// delete each other's file; falls back to /usr/bin/ffmpeg when the tool path is not found.
const std::string& SampleFile() {
    static const std::string file = [] {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("qen-probe-bench-" + std::to_string(::getpid()) + ".mp4"))
                                     .string();
        qen::ChildProcessStartInfo info;
        info.Executable = qen::FFToolsUtils::GetPath(qen::FFToolsUtils::FFTool::FFmpeg)
                              .value_or("/usr/bin/ffmpeg");
        // A 64x48, 25 fps test pattern with a sine tone, both 3 s long, encoded to H.264 and AAC;
        // -shortest ends the file at the shorter stream.
        info.Arguments = {"-hide_banner", "-loglevel", "error", "-y",
                          "-f",           "lavfi",     "-i",    "testsrc2=s=64x48:r=25:d=3",
                          "-f",           "lavfi",     "-i",    "sine=d=3",
                          "-c:v",         "libx264",   "-c:a",  "aac",
                          "-shortest",    path};
        info.RedirectStdout = false;
        auto child = qen::ChildProcess::Start(info);
        // Waits up to 60 s for the encode to finish before the path is handed to any benchmark.
        child.WaitForExit(std::chrono::seconds(60));
        // Registered inside the initialiser; at exit SampleFile returns the static already built
        // and does not run the encode again.
        std::atexit([] { std::filesystem::remove(SampleFile()); });
        return path;
    }();
    return file;
}

// The ffprobe arguments of the baseline run: a JSON report of the format and the streams, with
// times in sexagesimal form.
std::vector<std::string> ProbeArguments(const std::string& file) {
    return {"-hide_banner", "-loglevel",     "quiet", "-print_format", "json", "-sexagesimal",
            "-show_format", "-show_streams", file};
}

// The default argument is evaluated on each call, so the first call also makes the sample file.
std::vector<std::uint8_t> BareProbe(const std::string& file = SampleFile()) {
    auto child = qen::FFToolsUtils::StartTool(qen::FFProbeEngine::FFprobePath(),
                                              ProbeArguments(file), false, false);
    std::vector<std::uint8_t> out;
    // Reads the report to the end before waiting for the exit, so the child never waits on a full
    // output pipe; each step gives up after 15 s.
    child.ReadStdoutToEnd(out, std::chrono::seconds(15));
    child.WaitForExit(std::chrono::seconds(15));
    return out;
}

void BM_BareFFprobeRun(benchmark::State& state) {
    // Called before the timed loop so making the sample file is never part of a measured run.
    SampleFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(BareProbe());
}
BENCHMARK(BM_BareFFprobeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetMediaInfo(benchmark::State& state) {
    SampleFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::FFProbeEngine::GetMediaInfo(SampleFile(), false));
}
BENCHMARK(BM_GetMediaInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadReport(benchmark::State& state) {
    // The report is produced once outside the loop, so only the parsing is timed; report_bytes
    // records its size.
    const auto report = BareProbe();
    state.counters["report_bytes"] = static_cast<double>(report.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::FFProbeJsonReader::Read(report));
}
BENCHMARK(BM_ReadReport)->Unit(benchmark::kMicrosecond);

void BM_NativeProbe(benchmark::State& state) {
    SampleFile();
    if (!qen::FFmpegHelper::CanLoadNativeLibraries()) {
        state.SkipWithError("FFmpeg libraries not loadable");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::NativeMediaProbe::TryGetMediaInfo(SampleFile()));
}
BENCHMARK(BM_NativeProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kShortVideos = 40;
constexpr int kWorkers = 8;

std::filesystem::path ShortVideoFolder() {
    return std::filesystem::temp_directory_path() / "qen-bench-media" / "short-videos";
}

// The 40 videos are kept in a shared temporary folder and made only when missing; each is encoded
// under a .part.mp4 name and then renamed, so an interrupted encode never leaves a file under the
// final name and is redone on the next run.
const std::vector<std::string>& ShortVideos() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        std::filesystem::create_directories(ShortVideoFolder());
        for (int i = 0; i < kShortVideos; ++i) {
            const auto path = ShortVideoFolder() / ("s" + std::to_string(i) + ".mp4");
            if (!std::filesystem::exists(path)) {
                const std::string temp = path.string() + ".part.mp4";
                qen::ChildProcessStartInfo info;
                info.Executable = "/usr/bin/ffmpeg";
                // The hue shift i * 9 and tone 300 + i Hz make every video differ: video 3 gets
                // hue 27 and 303 Hz.
                info.Arguments = {
                    "-hide_banner", "-loglevel",
                    "error",        "-y",
                    "-f",           "lavfi",
                    "-i",           "testsrc2=s=320x240:r=25:d=3,hue=h=" + std::to_string(i * 9),
                    "-f",           "lavfi",
                    "-i",           "sine=f=" + std::to_string(300 + i) + ":d=3",
                    "-c:v",         "libx264",
                    "-pix_fmt",     "yuv420p",
                    "-c:a",         "aac",
                    "-shortest",    temp};
                info.RedirectStdout = false;
                auto child = qen::ChildProcess::Start(info);
                child.WaitForExit(std::chrono::minutes(2));
                std::filesystem::rename(temp, path);
            }
            out.push_back(path.string());
        }
        return out;
    }();
    return files;
}

// CPU seconds of this process and its reaped children.
double CpuSeconds() {
    // Sums user and system time of this process and of children already waited for; a child still
    // running adds nothing until it is reaped.
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        // Whole seconds plus microseconds over a million: 1 s and 250,000 µs give 1.25 s.
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Shared by the two measured benchmarks and the one that compares them; the comparison reads only
// what the earlier two recorded, so it relies on running after them.
std::mutex g_mutex;
std::map<std::string, std::pair<double, double>>
    g_costs;  // guarded by g_mutex: wall and CPU seconds per run

// Turns the totals over all iterations into per-run figures: 3 runs taking 6 s of wall time record
// 2 s.
void Record(benchmark::State& state, const std::string& name, double wall, double cpu) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["cpu_s"] = cpu / runs;
    std::lock_guard lock(g_mutex);
    g_costs[name] = {wall / runs, cpu / runs};
}

// The first scan of the short videos on the libraries: probe, sampling and
// the engine's work, from a fresh catalogue each time.
void BM_ShortVideoScanNative(benchmark::State& state) {
    if (!qen::FFmpegHelper::CanLoadNativeLibraries()) {
        state.SkipWithError("FFmpeg libraries not loadable");
        return;
    }
    const auto& files = ShortVideos();
    qen::ScanEngine engine;
    // The native binding is a global switch, set before the positions are built and before any
    // scan.
    qen::FfmpegEngine::SetUseNativeBinding(true);
    // The folder must be in the include list, or the scan leaves the entries out before doing any
    // work.
    engine.Settings.IncludeList().Add(ShortVideoFolder().string());
    engine.Settings.MaxDegreeOfParallelism = kWorkers;
    qen::ScanEngineTestAccess(engine).BuildPositionList();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        // The catalogue is rebuilt with the clock paused, so every timed pass is a first scan of
        // fresh entries.
        state.PauseTiming();
        qen::DatabaseUtils::Database() = qen::DatabaseWrapper();
        for (const auto& path : files)
            qen::DatabaseUtils::Database().Entries.Add(std::make_shared<qen::FileEntry>(path));
        state.ResumeTiming();
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // Wall and CPU time are taken around GatherInfos alone, not the catalogue reset.
        qen::ScanEngineTestAccess(engine).GatherInfos({});
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - cpuStart;
    }
    // Counts the entries that got gray frames; if any stayed empty, the figure would cover less
    // work than claimed, so the run is marked as an error.
    std::size_t analysed = 0;
    for (const auto& entry : qen::DatabaseUtils::Database().Entries)
        analysed += entry->grayBytes.empty() ? 0 : 1;
    if (analysed != files.size())
        state.SkipWithError("not every file was analysed");
    Record(state, "scan", wall, cpu);
}
BENCHMARK(BM_ShortVideoScanNative)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Only starting ffprobe once per short video, 8 at a time: what a scan that
// probes through the tool pays before any frame is decoded.
void BM_ProbeStartsOnly(benchmark::State& state) {
    const auto& files = ShortVideos();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // Only the ffprobe starts and their reports, 8 at once over the same 40 files, with no
        // decoding or engine work.
        qen::ParallelForEach(files, kWorkers, {}, [](const std::string& file) {
            benchmark::DoNotOptimize(BareProbe(file));
        });
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - cpuStart;
    }
    Record(state, "starts", wall, cpu);
}
BENCHMARK(BM_ProbeStartsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ScanVersusProbeStarts(benchmark::State& state) {
    // The state loop must run for the framework to accept the benchmark; the comparison itself is
    // done after it.
    for (auto _ : state) {
    }
    std::lock_guard lock(g_mutex);
    const auto scan = g_costs.find("scan"), starts = g_costs.find("starts");
    // Leaves the counters out when either figure is missing, as when the native scan was skipped
    // or filtered out, or when the starts took no wall time.
    if (scan == g_costs.end() || starts == g_costs.end() || starts->second.first <= 0)
        return;
    state.counters["wall_ratio"] = scan->second.first / starts->second.first;
    state.counters["cpu_ratio"] = scan->second.second / starts->second.second;
}
BENCHMARK(BM_ScanVersusProbeStarts)->Iterations(1);

}  // namespace
