// Saving and loading a catalogue of 100,000 entries (one 1,024-byte gray
// frame, one perceptual hash and two streams of media information each,
// about 155 MB), each against its baseline measured beside it:
//   load:  a sequential read of the catalogue file in 1 MiB reads;
//   save:  a write of as many bytes in 1 MiB writes followed by the save's
//          own flushes (the file, its folder, the rename, the folder again).
// Every iteration is one pair, baseline then measured; the counters give
// the median, minimum and maximum of the per-pair ratios ("ratio_*").
//
// The loads run twice: in this process (process:0), into a heap that holds
// the memory of the catalogue loaded before, and each in a process of its
// own that does nothing but the load (process:1; this program started
// again with --load-only=FOLDER), as the command line program does. For
// the latter, its peak resident size (VmHWM, what /usr/bin/time -v
// shows as the maximum resident set size) over the file size is "peak_rss_vs_file", and
// "fresh_memory_ratio" is the time to allocate and write that much fresh
// memory in 1 KiB blocks, in a fresh process (--touch-only=BYTES), over the
// sequential read: the floor for any load in a fresh process, which on a
// machine with slow page faults dominates.
// The cold runs drop the page cache before each side (sync; echo 3 >
// /proc/sys/vm/drop_caches, so run as root; otherwise the file's own pages
// are dropped and "cache_dropped" is 0).
//
//   build/release/bench/DatabaseBench
// QEN_BENCH_THREADS=N limits the --load-only process to N threads.
//
// One load by hand, for its peak memory and time:
//   build/release/bench/DatabaseBench --make-catalogue=/tmp/qen-cat
//   /usr/bin/time -v build/release/bench/DatabaseBench --load-only=/tmp/qen-cat

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <oneapi/tbb/global_control.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/platform/FileDescriptor.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/SyntheticCatalogue.h"

extern char** environ;

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;
constexpr int kPairs = 7;

// The catalogue files' folder, removed with them at exit.
const std::string& Folder() {
    static const test::ScratchFolder folder;
    return folder.Path();
}

// The catalogue of the benchmarks, kept in the scratch folder above.
qen::Catalogue& Store() {
    static qen::Catalogue catalogue{CatalogueFolder(Folder())};
    return catalogue;
}
const CatalogueFolder& Catalogue() {
    return Store().Folder();
}

void FillCatalogue(DatabaseWrapper& database = Store().Database) {
    test::FillLibraryCatalogue(database, kEntries);
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::uintmax_t FileSize() {
    return std::filesystem::file_size(Catalogue().CataloguePath());
}

void SyncFolder(const std::string& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::fsync(fd.Get());
}

// What a save cannot do without: `size` bytes written in 1 MiB pieces to a
// temporary file, flushed to disk with its folder, renamed over the target
// (a file of the same size from the run before, as the save replaces the
// catalogue), the folder flushed again.
double SequentialWrite(std::uintmax_t size) {
    const std::string path = Folder() + "/sequential_new.bin";
    const std::string target = Folder() + "/sequential.bin";
    std::vector<char> piece(1 << 20, 'x');
    const auto start = Clock::now();
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, piece.size()));
        if (::write(fd.Get(), piece.data(), n) != static_cast<ssize_t>(n))
            std::abort();
        left -= n;
    }
    ::fsync(fd.Get());
    SyncFolder(Folder());
    ::rename(path.c_str(), target.c_str());
    SyncFolder(Folder());
    fd.Reset();
    // The target stays: the next run replaces it, as a save replaces the
    // catalogue file.
    return Seconds(start);
}

// Empties the page cache, after writing back what is dirty, so the next
// read comes from the disk. False when only the file's own pages could be
// dropped (not root).
bool DropCaches(const std::string& path) {
    ::sync();
    if (std::ofstream drop{"/proc/sys/vm/drop_caches"}; drop << "3" << std::flush)
        return true;
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        std::abort();
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
    return false;
}

double SequentialRead(const std::string& path) {
    std::vector<char> piece(1 << 20);
    const auto start = Clock::now();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    while (::read(fd.Get(), piece.data(), piece.size()) > 0) {
    }
    fd.Reset();
    return Seconds(start);
}

struct LoadRun {
    double Seconds = 0;
    double PeakRssBytes = 0;
};

// One run of this program with the option (--load-only, --touch-only) in
// a fresh process: the seconds and the peak resident size it reports.
LoadRun RunChild(const std::string& option) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        std::abort();
    FileDescriptor readEnd(pipeFds[0]);
    FileDescriptor writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, readEnd.Get());
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(option.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.Reset();
    std::string output;
    char piece[256];
    for (ssize_t n; (n = ::read(readEnd.Get(), piece, sizeof piece)) > 0;)
        output.append(piece, static_cast<std::size_t>(n));
    readEnd.Reset();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    // The child reports its own peak: wait4's figure may hold this process's
    // resident size, which the child shared until it started the program.
    char* rest = nullptr;
    const double seconds = std::strtod(output.c_str(), &rest);
    return {seconds, std::strtod(rest, nullptr)};
}

struct Ratios {
    std::vector<double> Values;
    void Report(benchmark::State& state) {
        std::sort(Values.begin(), Values.end());
        state.counters["ratio_median"] = Values[Values.size() / 2];
        state.counters["ratio_min"] = Values.front();
        state.counters["ratio_max"] = Values.back();
    }
};

void EnsureCatalogueFile() {
    if (!std::filesystem::exists(Catalogue().CataloguePath())) {
        FillCatalogue();
        DatabaseUtils::SaveDatabase(Store());
    }
}

void BM_SaveDatabase(benchmark::State& state) {
    FillCatalogue();
    Ratios ratios;
    for (auto _ : state) {
        // The first save makes the file whose size the baseline writes.
        if (!std::filesystem::exists(Catalogue().CataloguePath()))
            DatabaseUtils::SaveDatabase(Store());
        const double baseline = SequentialWrite(FileSize());
        const auto start = Clock::now();
        DatabaseUtils::SaveDatabase(Store());
        const double seconds = Seconds(start);
        state.SetIterationTime(seconds);
        ratios.Values.push_back(seconds / baseline);
    }
    ratios.Report(state);
    state.counters["file_MB"] = static_cast<double>(FileSize()) / 1e6;
}

// Allocates and writes `bytes` of fresh memory in 1 KiB blocks: what any
// process that ends up holding that much must at least do. On a machine
// whose page faults are slow this, not the decoding, bounds a load in a
// fresh process.
double TouchFreshMemory(double bytes) {
    const auto start = Clock::now();
    std::vector<char*> blocks;
    blocks.reserve(static_cast<std::size_t>(bytes / 1024));
    for (double done = 0; done < bytes; done += 1024) {
        char* block = static_cast<char*>(std::malloc(1024));
        std::memset(block, 1, 1024);
        blocks.push_back(block);
    }
    const double seconds = Seconds(start);
    for (char* block : blocks)
        std::free(block);
    return seconds;
}

// process:0 loads in this process, into a heap that held the catalogue
// loaded before (freed before each load), so most of its memory needs no
// new pages (the allocator gives some back to the system); process:1 loads
// in a fresh process each time.
void BM_LoadDatabase(benchmark::State& state) {
    const bool inChild = state.range(0) != 0;
    const bool cold = state.range(1) != 0;
    EnsureCatalogueFile();
    Store().Database = DatabaseWrapper();
    const std::string path = Catalogue().CataloguePath();
    Ratios ratios;
    double peak = 0;
    bool dropped = true;
    // A first, untimed load brings the file into the cache for the warm runs
    // and gives the in-process loads a heap of the catalogue's size.
    if (!inChild)
        DatabaseUtils::LoadDatabase(Store());
    SequentialRead(path);
    for (auto _ : state) {
        Store().Database = DatabaseWrapper();
        if (cold)
            dropped = DropCaches(path) && dropped;
        const double baseline = SequentialRead(path);
        if (cold)
            dropped = DropCaches(path) && dropped;
        LoadRun run;
        if (inChild) {
            run = RunChild("--load-only=" + Folder());
        } else {
            const auto start = Clock::now();
            if (DatabaseUtils::LoadDatabase(Store()))
                run.Seconds = Seconds(start);
        }
        if (run.Seconds <= 0) {
            state.SkipWithError("load failed");
            return;
        }
        state.SetIterationTime(run.Seconds);
        ratios.Values.push_back(run.Seconds / baseline);
        peak = std::max(peak, run.PeakRssBytes);
    }
    ratios.Report(state);
    const auto size = static_cast<double>(FileSize());
    state.counters["file_MB"] = size / 1e6;
    if (inChild) {
        state.counters["peak_rss_MB"] = peak / 1e6;
        state.counters["peak_rss_vs_file"] = peak / size;
        const double touch =
            RunChild("--touch-only=" + std::to_string(static_cast<std::uint64_t>(peak))).Seconds;
        state.counters["fresh_memory_ratio"] = touch / SequentialRead(path);
    }
    if (cold)
        state.counters["cache_dropped"] = dropped ? 1 : 0;
    Store().Database = DatabaseWrapper();
}

// Reports the peak resident size of this process (VmHWM, what
// /usr/bin/time -v reports as its maximum resident set size) after the
// seconds of the work.
void PrintRun(double seconds) {
    std::ifstream status("/proc/self/status");
    double peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            peak = std::stod(line.substr(6)) * 1024.0;
    }
    std::printf("%.9f %.0f\n", seconds, peak);
    std::fflush(stdout);
}

// The process of one load: loads the catalogue of the folder and prints the
// seconds the load took.
int LoadOnly(const std::string& folder) {
    std::optional<tbb::global_control> threads;
    if (const char* n = std::getenv("QEN_BENCH_THREADS"))
        threads.emplace(tbb::global_control::max_allowed_parallelism, std::atoi(n));
    qen::Catalogue catalogue{CatalogueFolder(folder)};
    const auto start = Clock::now();
    if (!DatabaseUtils::LoadDatabase(catalogue) || catalogue.Database.Entries.size() != kEntries)
        return 1;
    PrintRun(Seconds(start));
    return 0;
}

int MakeCatalogue(const std::string& folder) {
    std::filesystem::create_directories(folder);
    qen::Catalogue catalogue{CatalogueFolder(folder)};
    FillCatalogue(catalogue.Database);
    DatabaseUtils::SaveDatabase(catalogue);
    return 0;
}

}  // namespace

BENCHMARK(BM_LoadDatabase)
    ->ArgNames({"process", "cold"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPairs);
BENCHMARK(BM_SaveDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--load-only="))
            return LoadOnly(std::string(arg.substr(12)));
        if (arg.starts_with("--touch-only=")) {
            PrintRun(TouchFreshMemory(std::strtod(argv[i] + 13, nullptr)));
            return 0;
        }
        if (arg.starts_with("--make-catalogue="))
            return MakeCatalogue(std::string(arg.substr(17)));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
