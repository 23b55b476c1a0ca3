// The per-file analysis of a scan (ScanEngine::GatherInfos) over generated
// videos (1280x720 H.264 with AAC audio, 10 to 60 s) and 640x480 JPEG
// images, with the default settings otherwise, at 1 and 8 workers, through
// the FFmpeg libraries (native) and the ffmpeg/ffprobe tools; and the
// rescan of the unchanged folder, which must open no file.
//
// Baseline, measured in the same run at the same parallelism: the bare
// library decode of the same frames at the same positions
// (FfmpegEngine::GetGrayFrames: open, seek, decode, scale), without probing
// or any engine work. Counters: files_per_s and cpu_s (CPU seconds of the
// process and its children, which the machine's load does not inflate as
// much as the wall time); the Ratios benchmark prints analysis / baseline
// per worker count, of the wall time and (suffix _cpu) of the CPU time.
//
// The media are made once into <tmp>/qen-bench-media/analysis. Sizes:
//   QEN_BENCH_VIDEOS (default 24) and QEN_BENCH_IMAGES (default 200);
//   the full figure of the note: QEN_BENCH_VIDEOS=200 QEN_BENCH_IMAGES=1000.
// Run:  build/release/bench/ScanAnalysisBench (iterations are fixed)
// Warm page cache throughout (every file is read once before timing).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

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
#include "core/platform/ChildProcess.h"
#include "tests/support/ScanEngineTestAccess.h"

namespace {

using namespace qen;
namespace fs = std::filesystem;

int EnvCount(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

bool Ffmpeg(std::vector<std::string> arguments) {
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {"-hide_banner", "-loglevel", "error", "-y"};
    info.Arguments.insert(info.Arguments.end(), arguments.begin(), arguments.end());
    info.RedirectStdout = false;
    auto child = ChildProcess::Start(info);
    return child.WaitForExit(std::chrono::minutes(10)) && child.ExitCode() == 0;
}

fs::path MediaFolder() {
    const fs::path folder = fs::temp_directory_path() / "qen-bench-media" / "analysis";
    fs::create_directories(folder / "videos");
    fs::create_directories(folder / "images");
    return folder;
}

std::vector<std::string> Videos() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const fs::path folder = MediaFolder() / "videos";
        const int count = EnvCount("QEN_BENCH_VIDEOS", 24);
        for (int i = 0; i < count; ++i) {
            const int seconds = 10 + (i * 7) % 51;  // 10 .. 60 s
            const fs::path path = folder / ("v" + std::to_string(i) + ".mp4");
            if (!fs::exists(path)) {
                const std::string temp = path.string() + ".part.mp4";
                Ffmpeg({"-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=1280x720:r=25:d=" + std::to_string(seconds) +
                            ",hue=h=" + std::to_string(i * 13),
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=f=" + std::to_string(200 + i) + ":d=" + std::to_string(seconds),
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-g",
                        "250",
                        "-pix_fmt",
                        "yuv420p",
                        "-c:a",
                        "aac",
                        "-shortest",
                        temp});
                fs::rename(temp, path);
            }
            out.push_back(path.string());
        }
        return out;
    }();
    return files;
}

std::vector<std::string> Images() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const fs::path folder = MediaFolder() / "images";
        const int count = EnvCount("QEN_BENCH_IMAGES", 200);
        const fs::path pattern = folder / "i%d.jpg";
        if (!fs::exists(folder / ("i" + std::to_string(count) + ".jpg")))
            Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x480:r=25", "-frames:v",
                    std::to_string(count), "-q:v", "3", "-start_number", "1", pattern.string()});
        for (int i = 1; i <= count; ++i)
            out.push_back((folder / ("i" + std::to_string(i) + ".jpg")).string());
        return out;
    }();
    return files;
}

const std::vector<std::string>& FilesOf(int kind) {
    static const std::vector<std::string> videos = Videos();
    static const std::vector<std::string> images = Images();
    return kind == 0 ? videos : images;
}

// Fills the catalogue with fresh entries of the files.
void FreshCatalogue(const std::vector<std::string>& files) {
    DatabaseUtils::Database() = DatabaseWrapper();
    for (const auto& path : files)
        DatabaseUtils::Database().Entries.Add(std::make_shared<FileEntry>(path));
}

void Configure(ScanEngine& engine, bool native, int workers) {
    FfmpegEngine::SetUseNativeBinding(native);
    // The files must be in the include scope and images included, or the
    // exclusion rules leave every entry out before any work.
    engine.Settings.IncludeList().Add(MediaFolder().string());
    engine.Settings.IncludeImages = true;
    engine.Settings.MaxDegreeOfParallelism = workers;
    qen::ScanEngineTestAccess(engine).BuildPositionList();
}

// CPU seconds of this process and its reaped children.
double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

std::mutex g_mutex;
std::map<std::string, double> g_seconds;  // guarded by g_mutex: seconds per run
std::map<std::string, double> g_cpu;      // guarded by g_mutex: CPU seconds per run

// args: kind (0 videos, 1 images), native (0/1), workers
void BM_Analysis(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const bool native = state.range(1) != 0;
    const int workers = static_cast<int>(state.range(2));
    if (native && !FFmpegHelper::CanLoadNativeLibraries()) {
        state.SkipWithError("FFmpeg libraries not loadable");
        return;
    }
    const auto& files = FilesOf(kind);
    ScanEngine engine;
    Configure(engine, native, workers);
    double total = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshCatalogue(files);
        state.ResumeTiming();
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        qen::ScanEngineTestAccess(engine).GatherInfos({});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - cpuStart;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files.size()) * state.iterations(), benchmark::Counter::kIsRate);
    // A figure over files that were not analysed measures nothing.
    std::size_t analysed = 0;
    for (const auto& entry : DatabaseUtils::Database().Entries)
        analysed += entry->grayBytes.empty() ? 0 : 1;
    state.counters["analysed"] = static_cast<double>(analysed);
    if (analysed != files.size())
        state.SkipWithError("not every file was analysed");
    std::lock_guard lock(g_mutex);
    const std::string key = "analysis/" + std::to_string(kind) + "/" + std::to_string(native) +
                            "/" + std::to_string(workers);
    g_seconds[key] = total / static_cast<double>(state.iterations());
    g_cpu[key] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Analysis)
    ->ArgNames({"kind", "native", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The bare decode of the frames the analysis samples (default: one
// position at half the duration; an image at 0).
void BM_BareDecode(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    if (!FFmpegHelper::CanLoadNativeLibraries()) {
        state.SkipWithError("FFmpeg libraries not loadable");
        return;
    }
    FfmpegEngine::SetUseNativeBinding(true);
    const auto& files = FilesOf(kind);
    FreshCatalogue(files);
    // The keys the analysis samples; a video's comes from its probed duration
    // (the analysis is run once, outside the timing, to get it).
    std::vector<double> keys(files.size(), 0.0);
    if (kind == 0) {
        ScanEngine engine;
        Configure(engine, true, 8);
        qen::ScanEngineTestAccess(engine).GatherInfos({});
        std::size_t i = 0;
        for (const auto& entry : DatabaseUtils::Database().Entries)
            keys[i++] = entry->GetGrayBytesIndex(
                qen::ScanEngineTestAccess(engine).ThumbnailPositions().front());
    }
    std::vector<std::size_t> indexes(files.size());
    for (std::size_t i = 0; i < indexes.size(); ++i)
        indexes[i] = i;
    double total = 0, cpu = 0;
    for (auto _ : state) {
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        ParallelForEach(indexes, workers, {}, [&](std::size_t i) {
            const double key = keys[i];
            benchmark::DoNotOptimize(
                FfmpegEngine::GetGrayFrames(files[i], std::span(&key, 1), false));
        });
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - cpuStart;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files.size()) * state.iterations(), benchmark::Counter::kIsRate);
    std::lock_guard lock(g_mutex);
    const std::string key = "bare/" + std::to_string(kind) + "/" + std::to_string(workers);
    g_seconds[key] = total / static_cast<double>(state.iterations());
    g_cpu[key] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareDecode)
    ->ArgNames({"kind", "workers"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The rescan of every file, all analysed: nothing may be opened.
void BM_Rescan(benchmark::State& state) {
    std::vector<std::string> all = FilesOf(0);
    const auto& images = FilesOf(1);
    all.insert(all.end(), images.begin(), images.end());
    ScanEngine engine;
    Configure(engine, FFmpegHelper::CanLoadNativeLibraries(), 8);
    FreshCatalogue(all);
    qen::ScanEngineTestAccess(engine).GatherInfos({});
    for (auto _ : state)
        qen::ScanEngineTestAccess(engine).GatherInfos({});
    state.counters["files"] = static_cast<double>(all.size());
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::lock_guard lock(g_mutex);
    for (int kind = 0; kind < 2; ++kind)
        for (int native = 0; native < 2; ++native)
            for (int workers : {1, 8}) {
                const auto a =
                    g_seconds.find("analysis/" + std::to_string(kind) + "/" +
                                   std::to_string(native) + "/" + std::to_string(workers));
                const auto b =
                    g_seconds.find("bare/" + std::to_string(kind) + "/" + std::to_string(workers));
                if (a == g_seconds.end() || b == g_seconds.end() || b->second <= 0)
                    continue;
                const std::string name = std::string(kind ? "img" : "vid") +
                                         (native ? "_native_w" : "_tool_w") +
                                         std::to_string(workers);
                state.counters[name] = a->second / b->second;
                if (g_cpu[b->first] > 0)
                    state.counters[name + "_cpu"] = g_cpu[a->first] / g_cpu[b->first];
            }
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
