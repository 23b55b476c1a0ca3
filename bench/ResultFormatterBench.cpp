// The front end's own cost around the engine: the report of 100,000 result
// items as JSON, CSV and text, and the console progress line, against a
// bare copy of the same number of output bytes as the baseline.
//
//   build/release/bench/ResultFormatterBench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// The JSON figure must stay above 1,000,000 items per second.

#include <benchmark/benchmark.h>

#include <cstring>

#include "cli/commands/ScanRunner.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/ResultFormatter.h"
#include "core/common/JsonWriter.h"

#include <ostream>
#include <streambuf>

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

void Format(benchmark::State& state, OutputFormat format) {
    const DuplicateItemList& items = Items();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = ResultFormatter::Format(items, format);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FormatJson(benchmark::State& state) {
    Format(state, OutputFormat::Json);
}
void BM_FormatCsv(benchmark::State& state) {
    Format(state, OutputFormat::Csv);
}
void BM_FormatText(benchmark::State& state) {
    Format(state, OutputFormat::Text);
}

// The document's text alone, written into one output string that is reused
// from one iteration to the next: first touches of fresh memory cost about
// 5 us a page on these machines and dominate the figures above (see the
// baseline), so this is the formatting's own cost.
class ReusedSink final : public std::streambuf {
public:
    std::string Text;

protected:
    int_type overflow(int_type c) override {
        Text.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        Text.append(data, static_cast<std::size_t>(count));
        return count;
    }
};

void BM_FormatJsonIntoReusedBuffer(benchmark::State& state) {
    const std::vector<DuplicateGroup> groups = ResultFormatter::BuildGroups(Items());
    std::string text;
    text.reserve(200'000'000);
    for (auto _ : state) {
        text.clear();
        JsonWriter writer(text, true);
        writer.SetEscapeNonAscii(true);
        CliJsonContext::WriteGroups(writer, groups);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same through a stream, as the catalogue exports write: the writer's
// own buffer drained into the stream in pieces.
void BM_FormatJsonThroughStream(benchmark::State& state) {
    const std::vector<DuplicateGroup> groups = ResultFormatter::BuildGroups(Items());
    ReusedSink sink;
    sink.Text.reserve(200'000'000);
    std::ostream out(&sink);
    for (auto _ : state) {
        sink.Text.clear();
        JsonWriter writer(out, true);
        writer.SetEscapeNonAscii(true);
        CliJsonContext::WriteGroups(writer, groups);
        writer.Flush();
        benchmark::DoNotOptimize(sink.Text.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sink.Text.size()));
}

void BM_CopyJsonBytesIntoReusedBufferBaseline(benchmark::State& state) {
    const std::string source = ResultFormatter::Format(Items(), OutputFormat::Json);
    std::string copy(source.size(), ' ');
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The same number of bytes as the JSON document, copied into a new string.
void BM_CopyJsonBytesBaseline(benchmark::State& state) {
    const std::string source = ResultFormatter::Format(Items(), OutputFormat::Json);
    for (auto _ : state) {
        std::string copy(source.size(), '\0');
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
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

BENCHMARK(BM_CopyJsonBytesBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyJsonBytesIntoReusedBufferBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatJsonIntoReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatJsonThroughStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressLine);

}  // namespace
