// The catalogue exports over a catalogue of 20,000 entries (one 1,024-byte
// gray frame, one perceptual hash and two streams of media information
// each), against a plain sequential write of as many bytes in the same run.
// Counters: "vs_sequential" is the time ratio to that baseline, "MB" the
// size of the written document.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseExports.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/platform/FileDescriptor.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20'000;

const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qen-exportbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(Folder()); });
        return pattern;
    }();
    return folder;
}

void FillCatalogue() {
    DatabaseWrapper& db = DatabaseUtils::Database();
    if (db.Entries.size() == kEntries)
        return;
    db = DatabaseWrapper();
    db.ImageHashPipeline = 1;
    db.Entries.Reserve(kEntries);
    std::mt19937 random(7);
    for (int i = 0; i < kEntries; ++i) {
        auto e = std::make_shared<FileEntry>();
        e->Folder = "/srv/media/library/collection " + std::to_string(i / 500);
        e->_Path = e->Folder + "/holiday video " + std::to_string(i) + ".mp4";
        GrayFrame frame(1024);
        for (auto& b : frame)
            b = static_cast<std::uint8_t>(random());
        e->grayBytes.Set(15.5, std::move(frame));
        e->PHashes.Set(15.5, (static_cast<std::uint64_t>(random()) << 32) | random());
        MediaInfo info;
        MediaInfo::StreamInfo video;
        video.Index = "0";
        video.CodecName = "h264";
        video.CodecType = "video";
        video.PixelFormat = "yuv420p";
        video.Width = 1920;
        video.Height = 1080;
        video.FrameRate = 29.97f;
        MediaInfo::StreamInfo audio;
        audio.Index = "1";
        audio.CodecName = "aac";
        audio.CodecType = "audio";
        audio.SampleRate = 48000;
        audio.Channels = 2;
        info.Streams = std::vector{video, audio};
        info.Duration = TimeSpan(310 * TimeSpan::kTicksPerSecond);
        e->mediaInfo = std::move(info);
        e->DateCreated = DateTime::FromUnixTime(1'600'000'000 + i, 0);
        e->DateModified = e->DateCreated;
        e->FileSize = 700'000'000 + i;
        db.Entries.Add(std::move(e));
    }
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Writes `size` bytes in 4 KiB pieces, the export's own buffer size.
double SequentialWrite(std::uintmax_t size) {
    const std::string path = Folder() + "/sequential.bin";
    std::vector<char> piece(4096, 'x');
    const auto start = Clock::now();
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, piece.size()));
        if (::write(fd.Get(), piece.data(), n) != static_cast<ssize_t>(n))
            std::abort();
        left -= n;
    }
    fd.Reset();
    const double seconds = Seconds(start);
    std::filesystem::remove(path);
    return seconds;
}

template <typename Export>
void Run(benchmark::State& state, Export exportTo) {
    FillCatalogue();
    const std::string path = Folder() + "/export.json";
    double exportSeconds = 0;
    double baselineSeconds = 0;
    std::uintmax_t size = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!exportTo(path))
            state.SkipWithError("export failed");
        exportSeconds += Seconds(start);
        state.PauseTiming();
        size = std::filesystem::file_size(path);
        baselineSeconds += SequentialWrite(size);
        state.ResumeTiming();
    }
    state.counters["vs_sequential"] = exportSeconds / baselineSeconds;
    state.counters["MB"] = static_cast<double>(size) / 1048576.0;
}

void BM_ExportJsonCompact(benchmark::State& state) {
    Run(state, [](const std::string& p) {
        return DatabaseUtils::ExportDatabaseToJson(p, JsonOutputOptions{});
    });
}
void BM_ExportJsonIndented(benchmark::State& state) {
    Run(state, [](const std::string& p) {
        return DatabaseUtils::ExportDatabaseToJson(p, JsonOutputOptions{true});
    });
}
void BM_ExportGrayBytes(benchmark::State& state) {
    Run(state, [](const std::string& p) { return DatabaseUtils::ExportGrayBytesDiagnostic(p); });
}

BENCHMARK(BM_ExportJsonCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportJsonIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportGrayBytes)->Unit(benchmark::kMillisecond);

}  // namespace
