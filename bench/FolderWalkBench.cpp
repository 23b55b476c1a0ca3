// The media folder walk against a bare walk of the same tree
// (std::filesystem's recursive iterator, names only, and with one look at
// every item), and the exclusion
// wildcard on a pattern that would make a backtracking matcher explode.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/common/Wildcard.h"
#include "core/runtime/FileUtils.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

// 100 folders of 200 files each; one file in four is a video, one an image.
struct BenchTree {
    qen::test::ScratchFolder Scratch;
    const std::string& Root = Scratch.Path();
    BenchTree() {
        for (int d = 0; d < 100; ++d) {
            const fs::path folder = fs::path(Root) / ("folder" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 200; ++f) {
                const char* ext = f % 4 == 0   ? ".MP4"
                                  : f % 4 == 1 ? ".txt"
                                  : f % 4 == 2 ? ".jpg"
                                               : "";
                std::ofstream(folder / ("file" + std::to_string(f) + ext)) << 'x';
            }
        }
    }
};

const std::string& Tree() {
    static const BenchTree tree;
    return tree.Root;
}

void BM_BareRecursiveIterator(benchmark::State& state) {
    const std::string& root = Tree();
    for (auto _ : state) {
        std::size_t names = 0;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            names += item.path().filename().native().size() > 0;
        }
        benchmark::DoNotOptimize(names);
    }
    state.SetItemsProcessed(state.iterations() * 20'100);
}
BENCHMARK(BM_BareRecursiveIterator)->Unit(benchmark::kMillisecond);

// The bare walk that also looks at every item once (size and times).
void BM_BareRecursiveIteratorWithStat(benchmark::State& state) {
    const std::string& root = Tree();
    for (auto _ : state) {
        std::uintmax_t bytes = 0;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            struct stat st {};
            if (::lstat(item.path().c_str(), &st) == 0)
                bytes += static_cast<std::uintmax_t>(st.st_size);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * 20'100);
}
BENCHMARK(BM_BareRecursiveIteratorWithStat)->Unit(benchmark::kMillisecond);

void BM_GetFilesRecursive(benchmark::State& state) {
    const std::string& root = Tree();
    for (auto _ : state) {
        auto files = qen::FileUtils::GetFilesRecursive(root, false, false, true, true, {}, {});
        benchmark::DoNotOptimize(files);
    }
    state.SetItemsProcessed(state.iterations() * 20'100);
}
BENCHMARK(BM_GetFilesRecursive)->Unit(benchmark::kMillisecond);

void BM_WildcardManyStars(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 20; ++i)
        pattern += "*a";
    pattern += "*b";
    const qen::WildcardPattern wildcard(pattern);
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(wildcard.Matches(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WildcardManyStars)->Range(64, 4096)->Complexity();

}  // namespace
