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
#include "tests/support/ScratchFolder.h"
#include "tests/support/SyntheticCatalogue.h"

namespace {

using namespace qen;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20'000;

const std::string& Folder() {
    static const test::ScratchFolder folder;
    return folder.Path();
}

void FillCatalogue() {
    test::FillLibraryCatalogue(DatabaseUtils::Database(), kEntries);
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
        return DatabaseUtils::ExportDatabaseToJson(DatabaseUtils::Database(), p,
                                                   JsonOutputOptions{});
    });
}
void BM_ExportJsonIndented(benchmark::State& state) {
    Run(state, [](const std::string& p) {
        return DatabaseUtils::ExportDatabaseToJson(DatabaseUtils::Database(), p,
                                                   JsonOutputOptions{true});
    });
}
void BM_ExportGrayBytes(benchmark::State& state) {
    Run(state, [](const std::string& p) {
        return DatabaseUtils::ExportGrayBytesDiagnostic(DatabaseUtils::Database(), p);
    });
}

BENCHMARK(BM_ExportJsonCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportJsonIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportGrayBytes)->Unit(benchmark::kMillisecond);

}  // namespace
