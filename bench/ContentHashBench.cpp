// The content hash over many media files against the bare reads of the same
// bytes (open, read the first and the last 64 KiB, close), both from the
// page cache; and the word sum of one 64 KiB block alone. The crash
// journal's marker write, done twice for every file a worker analyses,
// against a bare positioned write of the same line.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/engine/filelist/OsHashUtils.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/platform/FileDescriptor.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using qen::FileDescriptor;

// 500 files of 4 MiB (4,194,304 bytes), of which only the first and the last 64 KiB are ever
// written or read.
constexpr int kFiles = 500;
constexpr std::size_t kFileSize = 4 << 20;  // the middle is a hole: never read
constexpr std::size_t kBlock = 65536;

// Scratch must stay declared before Root: members initialize in declaration order, and Root refers
// to Scratch's path.
struct BenchFiles {
    qen::test::ScratchFolder Scratch;
    const std::string& Root = Scratch.Path();
    std::vector<std::string> Paths;
    BenchFiles() {
        std::mt19937_64 random(1);
        std::string block(kBlock, '\0');
        // The block is refilled per file from a generator seeded with 1, so files differ from each
        // other yet repeat across runs.
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = Root + "/clip" + std::to_string(i) + ".mp4";
            const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            for (auto& b : block)
                b = static_cast<char>(random());
            benchmark::DoNotOptimize(::pwrite(fd.Get(), block.data(), kBlock, 0));
            // Writing at 4,128,768 sets the length to 4 MiB and leaves the bytes between the two
            // blocks unwritten.
            benchmark::DoNotOptimize(::pwrite(fd.Get(), block.data(), kBlock, kFileSize - kBlock));
            Paths.push_back(path);
        }
    }
};

// Made once, on first use, and shared by every benchmark here.
const BenchFiles& Files() {
    static const BenchFiles files;
    return files;
}

void BM_BareReadOfBothBlocks(benchmark::State& state) {
    const auto& files = Files();
    std::vector<char> buffer(2 * kBlock);
    for (auto _ : state) {
        for (const auto& path : files.Paths) {
            // The descriptor closes at the end of each pass, so open, both reads and close are
            // timed per file.
            const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            benchmark::DoNotOptimize(::pread(fd.Get(), buffer.data(), kBlock, 0));
            benchmark::DoNotOptimize(
                ::pread(fd.Get(), buffer.data() + kBlock, kBlock, kFileSize - kBlock));
        }
        // Keeps the reads into the buffer from being treated as dead and dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    // Each file counts 2 × 65,536 = 131,072 bytes, the same figure the hash benchmark reports, so
    // their throughputs compare directly.
    state.SetBytesProcessed(state.iterations() * kFiles * 2 * kBlock);
}
BENCHMARK(BM_BareReadOfBothBlocks)->Unit(benchmark::kMillisecond);

void BM_ContentHash(benchmark::State& state) {
    const auto& files = Files();
    for (auto _ : state) {
        for (const auto& path : files.Paths)
            benchmark::DoNotOptimize(qen::OsHashUtils::TryCompute(path));
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.SetBytesProcessed(state.iterations() * kFiles * 2 * kBlock);
}
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMillisecond);

void BM_WordSumOfOneBlock(benchmark::State& state) {
    std::vector<std::byte> block(kBlock);
    std::mt19937 random(2);
    for (auto& b : block)
        b = static_cast<std::byte>(random());
    // The sum runs over the same random 64 KiB each time, seeded with 2.
    for (auto _ : state)
        benchmark::DoNotOptimize(qen::OsHashUtils::SumLittleEndianU64(block));
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_WordSumOfOneBlock);

const std::string kMarkerPath = "/media/videos/holiday 2024/clip-0001.mp4";

void BM_BareMarkerWrite(benchmark::State& state) {
    const auto& files = Files();
    const std::string path = files.Root + "/bare-marker.txt";
    // No O_TRUNC here: each iteration writes at offset 0 then truncates to zero, so the file is
    // empty between iterations.
    const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    const std::string line = "sampling|" + kMarkerPath;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pwrite(fd.Get(), line.data(), line.size(), 0));
        benchmark::DoNotOptimize(::ftruncate(fd.Get(), 0));
    }
}
BENCHMARK(BM_BareMarkerWrite);

void BM_JournalBeginEnd(benchmark::State& state) {
    // The journal lives in the scratch folder; End is static and takes no journal.
    const qen::ScanCrashJournal journal{qen::CatalogueFolder(Files().Root)};
    for (auto _ : state) {
        journal.Begin("sampling", kMarkerPath);
        qen::ScanCrashJournal::End();
    }
}
BENCHMARK(BM_JournalBeginEnd);

}  // namespace
