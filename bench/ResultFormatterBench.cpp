// The front end's own cost around the engine: the report of 100,000 result
// items (groups of four, the values a real video result holds; about 1.1 KB
// of JSON each), and the console progress line.
//
//   build/release/bench/ResultFormatterBench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true --benchmark_filter='Json|Csv|Text'
// (one command line).
//
// What a user waits for is the report reaching a file or standard output.
// So the headline figures write the whole report to a file (opened, written,
// closed: the kernel's copy into the page cache included, the disk's
// write-back not, as for the user; see ReportPath), each against the
// same bytes written to the same file in 64 KiB blocks beside it:
//   BM_JsonToFile          the results document streamed through the JSON
//                          writer's reused block, as written to a file;
//   BM_JsonStringToFile    the document built as one string first, then
//                          written (the first touch of ~110 MB of fresh
//                          memory is part of that figure);
//   BM_CsvToFile, BM_TextToFile   the other formats, built then written.
// BM_JsonDiscarded is the formatting alone: the groups built beforehand, the
// writer's block handed to a stream that drops it, so neither the grouping,
// the kernel nor fresh memory is counted.
// The JSON formatting must stay above 1,000,000 items per second; a ...ToFile
// figure cannot pass its baseline, the kernel's copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>

#include "cli/commands/ScanRunner.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/ResultFormatter.h"
#include "core/common/JsonWriter.h"

namespace {

using namespace qen;

constexpr int kItems = 100'000;

// Groups of four, the values a real video result holds.
const DuplicateItemList& Items() {
    static const DuplicateItemList items = [] {
        DuplicateItemList list;
        list.reserve(kItems);
        Guid group;
        for (int i = 0; i < kItems; ++i) {
            if (i % 4 == 0)
                group = Guid::NewGuid();
            auto item = std::make_shared<DuplicateItem>();
            item->GroupId = group;
            item->SetPath("/media/videos/holiday " + std::to_string(i / 4) + "/clip_" +
                          std::to_string(i) + ".mp4");
            item->Folder = "/media/videos/holiday " + std::to_string(i / 4);
            item->SizeLong = 100'000'000 + i * 7919LL;
            item->Similarity = 96.0f + static_cast<float>(i % 40) / 10.0f;
            item->Duration = TimeSpan((600 + i % 97) * TimeSpan::kTicksPerSecond + 4'000'000);
            item->FrameSize = "1920x1080";
            item->FrameSizeInt = 3000;
            item->Format = "h264";
            item->AudioFormat = "aac";
            item->AudioChannel = "stereo";
            item->AudioSampleRate = 48000;
            item->AudioBitRateKbs = 128;
            item->BitRateKbs = 4000 + i % 500;
            item->Fps = 29.97f;
            item->DateCreated = DateTime::FromTicks(638'501'634'001'234'560LL + i * 10'000'000LL,
                                                    DateTimeKind::Utc);
            item->DateModified = item->DateCreated;
            item->Flags = DuplicateFlags::GrayscaleMatched;
            item->IsBestBitRateKbs = i % 4 == 0;
            list.push_back(item);
        }
        return list;
    }();
    return items;
}

const std::vector<DuplicateGroup>& Groups() {
    static const std::vector<DuplicateGroup> groups = ResultFormatter::BuildGroups(Items());
    return groups;
}

// On tmpfs where the machine has one: the page cache is then all the kernel
// does, as for a single report; a disk's write-back would throttle a writer
// that repeats 110 MB writes and make the figures noise.
std::string ReportPath() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::is_directory("/dev/shm", error)
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    return (folder / "qen-result-formatter-bench.out").string();
}

void Finish(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The baseline of every ...ToFile figure: `text` written to the report file
// in 64 KiB blocks.
void WriteInBlocks(benchmark::State& state, const std::string& text) {
    const std::string path = ReportPath();
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
            const std::size_t n = std::min<std::size_t>(64 * 1024, text.size() - at);
            file.write(text.data() + at, static_cast<std::streamsize>(n));
        }
        file.close();
        if (!file)
            state.SkipWithError("could not write the report file");
    }
    std::remove(path.c_str());
    Finish(state, text.size());
}

void BM_JsonBytesToFileBaseline(benchmark::State& state) {
    WriteInBlocks(state, ResultFormatter::FormatJson(Groups()));
}
void BM_CsvBytesToFileBaseline(benchmark::State& state) {
    WriteInBlocks(state, ResultFormatter::FormatCsv(Groups()));
}
void BM_TextBytesToFileBaseline(benchmark::State& state) {
    WriteInBlocks(state, ResultFormatter::FormatText(Groups()));
}

// Grouping and sorting included, as for the reports built as strings below.
void BM_JsonToFile(benchmark::State& state) {
    const std::string path = ReportPath();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        CliJsonContext::WriteGroups(file, ResultFormatter::BuildGroups(Items()));
        bytes = static_cast<std::size_t>(file.tellp());
        file.close();
        if (!file)
            state.SkipWithError("could not write the report file");
    }
    std::remove(path.c_str());
    Finish(state, bytes);
}

// A report built as one string (grouping and sorting included, as the
// commands do), then written.
void FormatToFile(benchmark::State& state, OutputFormat format) {
    const std::string path = ReportPath();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = ResultFormatter::Format(Items(), format);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file)
            state.SkipWithError("could not write the report file");
        bytes = text.size();
    }
    std::remove(path.c_str());
    Finish(state, bytes);
}

void BM_JsonStringToFile(benchmark::State& state) {
    FormatToFile(state, OutputFormat::Json);
}
void BM_CsvToFile(benchmark::State& state) {
    FormatToFile(state, OutputFormat::Csv);
}
void BM_TextToFile(benchmark::State& state) {
    FormatToFile(state, OutputFormat::Text);
}

// Counts what it is handed and keeps nothing.
class DiscardingSink final : public std::streambuf {
public:
    std::size_t Bytes = 0;

protected:
    int_type overflow(int_type c) override {
        ++Bytes;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize count) override {
        Bytes += static_cast<std::size_t>(count);
        return count;
    }
};

void BM_JsonDiscarded(benchmark::State& state) {
    DiscardingSink sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        sink.Bytes = 0;
        CliJsonContext::WriteGroups(out, Groups());
    }
    Finish(state, sink.Bytes);
}

void BM_ProgressLine(benchmark::State& state) {
    ScanProgressSnapshot snapshot;
    snapshot.CurrentFile = "/media/videos/holiday 2024/a rather long folder name/clip_0042.mp4";
    snapshot.CurrentPosition = 4200;
    snapshot.MaxPosition = 10000;
    snapshot.Remaining = TimeSpan(187 * TimeSpan::kTicksPerSecond);
    snapshot.CurrentStage = "Hashing";
    snapshot.StageCurrent = 3;
    snapshot.StageMax = 10;
    for (auto _ : state) {
        ++snapshot.CurrentPosition;
        std::string line = ScanRunner::ProgressLine(snapshot);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JsonBytesToFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonStringToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvBytesToFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextBytesToFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDiscarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressLine);

}  // namespace
