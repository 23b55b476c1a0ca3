// Saving and loading a catalogue of 100,000 entries (one 1,024-byte gray
// frame, one perceptual hash and two streams of media information each),
// against a plain sequential write or read of the same number of bytes in
// the same run. Counters: "vs_sequential" is the time ratio to that
// baseline, "peak_rss_vs_file" the peak resident size over the catalogue
// file's size (for the load: the peak while loading, the peak being reset
// before each load; for the save: the process's peak since it started).
// The load runs twice: with the file in the page cache ("warm"), and with
// its pages dropped before the baseline read and again before the load
// ("cold"), so both read from the disk (the cold runs drop pages, so run
// as root):
//   build/release/bench/DatabaseBench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;

// A scratch folder for the catalogue files, removed with them at exit.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qen-dbbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        Path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    std::string Path;
};

const std::string& Folder() {
    static const ScratchFolder folder;
    return folder.Path;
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
        video.CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10";
        video.CodecType = "video";
        video.PixelFormat = "yuv420p";
        video.Width = 1920;
        video.Height = 1080;
        video.BitRate = 8'000'000;
        video.FrameRate = 29.97f;
        MediaInfo::StreamInfo audio;
        audio.Index = "1";
        audio.CodecName = "aac";
        audio.CodecLongName = "AAC (Advanced Audio Coding)";
        audio.CodecType = "audio";
        audio.SampleRate = 48000;
        audio.ChannelLayout = "stereo";
        audio.Channels = 2;
        audio.BitRate = 192'000;
        info.Streams = std::vector{video, audio};
        info.Duration = TimeSpan(310 * TimeSpan::kTicksPerSecond);
        e->mediaInfo = std::move(info);
        e->Flags = EntryFlags::ReparsePointChecked;
        e->DateCreated = DateTime::FromUnixTime(1'600'000'000 + i, 0);
        e->DateModified = e->DateCreated;
        e->FileSize = 700'000'000 + i;
        e->OsHash = "0123456789abcdef";
        db.Entries.Add(std::move(e));
    }
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::uintmax_t FileSize() {
    return std::filesystem::file_size(DatabaseUtils::DatabasePath());
}

// Writes `size` bytes in 1 MiB pieces and flushes them to disk, as a save does.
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

// Drops the file's pages from the page cache (after writing back any that
// are dirty), so the next read comes from the disk.
void DropFromPageCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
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

// A line of /proc/self/status in bytes ("VmHWM", "VmRSS").
double StatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(prefix))
            return std::stod(line.substr(prefix.size())) * 1024.0;
    }
    return 0;
}

// Starts the peak resident size anew from the current resident size.
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakRssBytes() {
    const double peak = StatusBytes("VmHWM");
    if (peak > 0)
        return peak;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void Report(benchmark::State& state, double total, double baseline) {
    const auto size = static_cast<double>(FileSize());
    state.counters["file_MB"] = size / 1e6;
    state.counters["vs_sequential"] = total / baseline;
    state.counters["peak_rss_MB"] = PeakRssBytes() / 1e6;
    state.counters["peak_rss_vs_file"] = PeakRssBytes() / size;
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

void BM_SaveDatabase(benchmark::State& state) {
    DatabaseUtils::SetCustomDatabaseFolder(Folder());
    FillCatalogue();
    double total = 0, baseline = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        DatabaseUtils::SaveDatabase();
        const double seconds = Seconds(start);
        state.SetIterationTime(seconds);
        total += seconds;
        baseline += SequentialWrite(FileSize());
    }
    Report(state, total, baseline);
}

void BM_LoadDatabase(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    DatabaseUtils::SetCustomDatabaseFolder(Folder());
    if (!std::filesystem::exists(DatabaseUtils::DatabasePath())) {
        FillCatalogue();
        DatabaseUtils::SaveDatabase();
    }
    const std::string path = DatabaseUtils::DatabasePath();
    double total = 0, baseline = 0, peak = 0;
    for (auto _ : state) {
        DatabaseUtils::Database() = DatabaseWrapper();  // only the loaded catalogue in memory
        // The baseline first, so that in the warm run both read from a
        // warm page cache.
        if (cold)
            DropFromPageCache(path);
        baseline += SequentialRead(path);
        if (cold)
            DropFromPageCache(path);
        ResetPeakRss();
        const auto start = Clock::now();
        if (!DatabaseUtils::LoadDatabase())
            state.SkipWithError("load failed");
        const double seconds = Seconds(start);
        peak = std::max(peak, PeakRssBytes());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    Report(state, total, baseline);
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["peak_rss_vs_file"] = peak / static_cast<double>(FileSize());
}

}  // namespace

BENCHMARK(BM_LoadDatabase)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_SaveDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
