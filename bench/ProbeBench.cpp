// Cost of probing one small file: the whole FFProbeEngine::GetMediaInfo, the
// bare ffprobe run with the same arguments (baseline: process start, probe,
// output), and the program's own part, reading the report. The program's
// share is (engine - bare) / engine, and parse / engine.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/FFProbeEngine.h"
#include "core/media/FFToolsUtils.h"

namespace {

const std::string& SampleFile() {
    static const std::string file = [] {
        const std::string path =
            (std::filesystem::temp_directory_path() / ("qen-probe-bench-" + std::to_string(::getpid()) + ".mp4")).string();
        qen::ChildProcessStartInfo info;
        info.Executable = qen::FFToolsUtils::GetPath(qen::FFToolsUtils::FFTool::FFmpeg).value_or("/usr/bin/ffmpeg");
        info.Arguments = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3",
                          "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-c:a", "aac", "-shortest", path};
        info.RedirectStdout = false;
        auto child = qen::ChildProcess::Start(info);
        child.WaitForExit(std::chrono::seconds(60));
        std::atexit([] { std::filesystem::remove(SampleFile()); });
        return path;
    }();
    return file;
}

std::vector<std::string> ProbeArguments() {
    return {"-hide_banner", "-loglevel", "quiet", "-print_format", "json", "-sexagesimal",
            "-show_format", "-show_streams", SampleFile()};
}

std::vector<std::uint8_t> BareProbe() {
    auto child = qen::FFToolsUtils::StartTool(qen::FFProbeEngine::FFprobePath(), ProbeArguments(), false, false);
    std::vector<std::uint8_t> out;
    child.ReadStdoutToEnd(out, std::chrono::seconds(15));
    child.WaitForExit(std::chrono::seconds(15));
    return out;
}

void BM_BareFFprobeRun(benchmark::State& state) {
    SampleFile();
    for (auto _ : state) benchmark::DoNotOptimize(BareProbe());
}
BENCHMARK(BM_BareFFprobeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetMediaInfo(benchmark::State& state) {
    SampleFile();
    for (auto _ : state) benchmark::DoNotOptimize(qen::FFProbeEngine::GetMediaInfo(SampleFile(), false));
}
BENCHMARK(BM_GetMediaInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadReport(benchmark::State& state) {
    const auto report = BareProbe();
    state.counters["report_bytes"] = static_cast<double>(report.size());
    for (auto _ : state) benchmark::DoNotOptimize(qen::FFProbeJsonReader::Read(report));
}
BENCHMARK(BM_ReadReport)->Unit(benchmark::kMicrosecond);

}  // namespace
