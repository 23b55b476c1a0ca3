// The catalogue export to a file, against writing the same bytes, already
// rendered, to the same file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/catalogue/CoreJsonContext.h"
#include "tests/support/SyntheticCatalogue.h"

namespace {

// Each entry gets one video stream, a 600-word audio fingerprint and four gray frames with four
// hashes; paths spread over 50 folders by i % 50, so entry 73 lands in folder 23.
qen::DatabaseWrapper MakeCatalogue(int entries) {
    qen::DatabaseWrapper db;
    for (int i = 0; i < entries; ++i) {
        auto e = std::make_shared<qen::FileEntry>();
        e->SetPath("/media/videos/folder " + std::to_string(i % 50) + "/clip " + std::to_string(i) +
                   ".mp4");
        e->FileSize = 100'000'000 + i;
        // Creation times step by 12,345 ticks per entry, so no two entries share one; the modified
        // time copies it.
        e->DateCreated =
            qen::DateTime::FromTicks(638'000'000'000'000'000 + i * 12345LL, qen::DateTimeKind::Utc);
        e->DateModified = e->DateCreated;
        qen::MediaInfo info;
        info.Duration = qen::TimeSpan(600 * qen::TimeSpan::kTicksPerSecond + i);
        info.Streams = std::vector<qen::MediaInfo::StreamInfo>{qen::test::SampleVideoStream()};
        e->mediaInfo = info;
        for (int k = 0; k < 4; ++k) {
            // For k = 0..3 the positions are 120, 240, 360 and 480 seconds, fifths of the
            // 600-second duration; the frame byte (i + k) wraps at 256, so i = 300, k = 0 gives
            // 44.
            const double position = (k + 1) * 0.2 * 600.0;
            e->grayBytes.Set(position, qen::GrayFrame(1024, static_cast<std::uint8_t>(i + k)));
            // The product wraps modulo 2^64, giving each entry and position its own hash.
            e->PHashes.Set(position, 0x0123456789abcdefull * static_cast<std::uint64_t>(i + k + 1));
        }
        e->AudioFingerprint = std::vector<std::uint32_t>(600, 0xdeadbeef);
        db.Entries.Add(e);
    }
    return db;
}

// The process id in the name keeps two runs at once from writing the same file.
std::string TargetPath() {
    return (std::filesystem::temp_directory_path() /
            ("qen-export-bench-" + std::to_string(::getpid()) + ".json"))
        .string();
}

// Built once, on the first call, and shared by all three benchmarks.
const qen::DatabaseWrapper& Catalogue() {
    static const qen::DatabaseWrapper db = MakeCatalogue(2000);
    return db;
}

void BM_ExportCompact(benchmark::State& state) {
    const std::string path = TargetPath();
    std::streamoff bytes = 0;
    for (auto _ : state) {
        // Opened and truncated inside the loop, so each iteration pays the open, as the baseline
        // does.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        qen::CoreJsonContext::Instance().WriteDatabase(out, &Catalogue());
        // The final stream position is the byte count; only the last iteration's is kept and
        // multiplied by the iteration count below.
        bytes = out.tellp();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ExportCompact)->Unit(benchmark::kMillisecond);

void BM_ExportPretty(benchmark::State& state) {
    const std::string path = TargetPath();
    std::streamoff bytes = 0;
    for (auto _ : state) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        qen::CoreJsonPrettyContext::Instance().WriteDatabase(out, &Catalogue());
        bytes = out.tellp();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ExportPretty)->Unit(benchmark::kMillisecond);

// Baseline: the compact text, rendered once, written in 64 KiB pieces.
void BM_BaselineWriteRendered(benchmark::State& state) {
    // Rendered once, before the loop, so the timed part is the file write alone.
    std::ostringstream rendered;
    qen::CoreJsonContext::Instance().WriteDatabase(rendered, &Catalogue());
    const std::string text = rendered.str();
    const std::string path = TargetPath();
    for (auto _ : state) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // For 150,000 bytes of text the pieces are 65,536, 65,536 and 18,928.
        for (std::size_t i = 0; i < text.size(); i += 65536) {
            out.write(text.data() + i,
                      static_cast<std::streamsize>(std::min<std::size_t>(65536, text.size() - i)));
        }
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_BaselineWriteRendered)->Unit(benchmark::kMillisecond);

}  // namespace
