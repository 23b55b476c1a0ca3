/*
 * Tests ffprobe-based media probing in two layers. FFProbeJsonReader is fed JSON reports directly
 * to check duration, creation-time and HDR parsing, frame rates, bit-rate assignment and how it
 * treats cut and malformed reports. FFProbeEngine is then run on media made with ffmpeg, or on
 * shell stubs that StubProbe installs in place of ffprobe, while WarningCapture collects the
 * warnings it logs. These tests are skipped when the tools are absent. The stubs pin how the
 * engine passes file names, where it runs the tool, and which standard error lines reach a
 * warning.
 */
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/probing/FFProbeJsonReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/MediaLog.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

using test::MakeMedia;

// Hands the report's bytes to the reader as a byte span over the text.
MediaInfo ReadReport(std::string_view json) {
    return FFProbeJsonReader::Read(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Durations and times are compared in ticks, so whole seconds are multiplied by this.
constexpr std::int64_t kTicksOfASecond = TimeSpan::kTicksPerSecond;

// Collects the media log's warnings while alive.
class WarningCapture {
public:
    // Installs a sink that keeps only warning-level text and saves the sink it replaces; the mutex
    // guards Captured between the sink and Lines.
    WarningCapture() {
        Previous =
            detail::SetMediaLogSink([this](detail::MediaLogLevel level, std::string_view text) {
                std::lock_guard lock(Mutex);
                if (level == detail::MediaLogLevel::Warning)
                    Captured.emplace_back(text);
            });
    }
    // Restores the saved sink, so capturing ends with the scope and later tests log as before.
    ~WarningCapture() { detail::SetMediaLogSink(std::move(Previous)); }
    std::vector<std::string> Lines() {
        std::lock_guard lock(Mutex);
        // Returns a copy, so callers can read it while the sink keeps appending.
        return Captured;
    }

private:
    detail::MediaLogSink Previous;
    std::mutex Mutex;
    std::vector<std::string> Captured;
};

// Points the engine at a stub ffprobe while alive.
class StubProbe {
public:
    // Writes the stub as a script named ffprobe in its own scratch folder; the engine uses it for
    // ffprobe until destruction.
    explicit StubProbe(const std::string& body) {
        ScriptPath = test::WriteScript(Temp / "ffprobe", body);
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, ScriptPath);
    }
    // Runs before the members are destroyed, so the override is cleared while the script still
    // exists.
    ~StubProbe() { detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt); }
    const std::string& Path() const { return ScriptPath; }
    std::string Folder() const { return Temp.Path(); }

private:
    test::ScratchFolder Temp;
    std::string ScriptPath;
};

// Accepted forms are hours:minutes:seconds with any number of hours, plain seconds, and a days-dot
// prefix. Fractions drop toward zero: 83.999 gives 83 and -0:00:05.9 gives -5. Minutes of 60, two
// fields, N/A or empty text give nothing. 10675199.02:48:05, written also as 256204778:48:05, is
// 922,337,203,685 seconds and still fits in ticks. Another 0.9 second, or three hours in place of
// 02:48:05, does not.
TEST(FFProbeJsonReaderTest, DurationsInEitherFormWithAnyNumberOfHours) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Seconds;
    } cases[] = {
        {"0:01:23.456000", 83},
        {"83.999", 83},
        {"83", 83},
        {"26:00:00.000000", 26 * 3600},
        {"123:04:05.5", 123 * 3600 + 4 * 60 + 5},
        {"1.02:00:00", 26 * 3600},
        {"-0:00:05.9", -5},
        {"N/A", std::nullopt},
        {"", std::nullopt},
        {"1:60:00", std::nullopt},
        {"12:00", std::nullopt},
        // Days and hours that each fit but whose sum is past the tick range.
        {"10675199.3:00:00", std::nullopt},
        {"10675199.02:48:05", 922'337'203'685},
        {"10675199.02:48:05.9", std::nullopt},
        {"256204778:48:05", 922'337'203'685},
    };
    for (const auto& c : cases) {
        auto parsed = FFProbeJsonReader::ParseDuration(c.Text);
        ASSERT_EQ(parsed.has_value(), c.Seconds.has_value()) << c.Text;
        if (c.Seconds) {
            EXPECT_EQ(parsed->Ticks, *c.Seconds * kTicksOfASecond) << c.Text;
        }
    }
}

// The transfer decides, matched without regard to case. smpte2084 gives HDR10 unless the
// '|'-separated side data holds a DOVI configuration record or HDR10+ dynamic metadata.
// arib-std-b67 gives HLG whatever the side data says. Any other or missing transfer gives an empty
// string, even beside DOVI side data.
TEST(FFProbeJsonReaderTest, HdrFormatFromTransferAndSideData) {
    const struct {
        std::optional<std::string_view> Transfer, SideData;
        const char* Expected;
    } cases[] = {
        {"smpte2084", "DOVI configuration record|Mastering display metadata", "Dolby Vision"},
        {"SMPTE2084", "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", "HDR10+"},
        {"smpte2084", std::nullopt, "HDR10"},
        {"smpte2084", "Mastering display metadata", "HDR10"},
        {"ARIB-STD-B67", "DOVI configuration record", "HLG"},
        {"bt709", "DOVI configuration record", ""},
        {std::nullopt, std::nullopt, ""},
        {"", "DOVI", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FFProbeJsonReader::ComputeHdrFormat(c.Transfer, c.SideData), c.Expected)
            << c.Transfer.value_or("-") << " / " << c.SideData.value_or("-");
}

// 30000/1001 divides out to 29.97, 0/0 gives -1, and a plain 25 with no slash gives 0. The hevc
// stream's HDR format comes from its transfer and side_data_list, and attached_pic marks the
// cover. No stream has a parsable bit rate, so the format's 987654 goes to the first stream alone.
TEST(FFProbeJsonReaderTest, ReadsStreamsFrameRatesAndNestedKeys) {
    const auto info = ReadReport(R"j({
      "streams": [
        {"index": 0, "codec_name": "hevc", "codec_type": "video", "width": 3840, "height": 2160,
         "pix_fmt": "yuv420p10le", "r_frame_rate": "30000/1001", "color_transfer": "smpte2084",
         "disposition": {"default": 1, "attached_pic": 0},
         "side_data_list": [{"side_data_type": "DOVI configuration record"},
                            {"side_data_type": "Mastering display metadata"}]},
        {"index": 1, "codec_name": "aac", "codec_type": "audio", "sample_rate": "48000",
         "channels": 2, "channel_layout": "stereo", "r_frame_rate": "0/0", "bit_rate": "x"},
        {"index": 2, "codec_name": "mjpeg", "r_frame_rate": "25", "disposition": {"attached_pic": 1},
         "tags": {"comment": "Cover (front)"}}
      ],
      "format": {"duration": "0:01:23.456000", "bit_rate": "987654", "tags": {"encoder": "x"}}
    })j");
    ASSERT_TRUE(info.Streams);
    ASSERT_EQ(info.Streams->size(), 3u);
    EXPECT_EQ(info.Duration.Ticks, 83 * kTicksOfASecond);
    const auto& v = (*info.Streams)[0];
    // The index is kept as text.
    EXPECT_EQ(v.Index, "0");
    EXPECT_EQ(v.CodecName, "hevc");
    EXPECT_EQ(v.Width, 3840);
    EXPECT_EQ(v.Height, 2160);
    EXPECT_NEAR(v.FrameRate, 29.97, 0.001);
    EXPECT_EQ(v.HdrFormat, "Dolby Vision");
    EXPECT_FALSE(v.IsAttachedPicture);
    const auto& a = (*info.Streams)[1];
    EXPECT_EQ(a.SampleRate, 48000);
    EXPECT_EQ(a.Channels, 2);
    EXPECT_EQ(a.ChannelLayout, "stereo");
    EXPECT_EQ(a.FrameRate, -1.0f);
    EXPECT_EQ(a.HdrFormat, "");
    // A key absent from the report leaves its optional field empty.
    EXPECT_FALSE(a.CodecLongName);
    const auto& p = (*info.Streams)[2];
    EXPECT_EQ(p.FrameRate, 0.0f) << "a plain 25 is no fraction";
    EXPECT_TRUE(p.IsAttachedPicture);
    // No stream bit rate parsed: the format's goes to the first stream only.
    EXPECT_EQ(v.BitRate, 987654);
    EXPECT_EQ(a.BitRate, 0);
    EXPECT_EQ(p.BitRate, 0);
}

// Once any stream has its own bit rate, the format's rate is not handed to the first stream.
TEST(FFProbeJsonReaderTest, FormatBitRateOnlyWhenNoStreamHasOne) {
    const auto info = ReadReport(R"j({"streams": [{"index": 0}, {"index": 1, "bit_rate": "128000"}],
                                     "format": {"bit_rate": "999"}})j");
    EXPECT_EQ((*info.Streams)[0].BitRate, 0);
    EXPECT_EQ((*info.Streams)[1].BitRate, 128000);
}

// A report cut anywhere keeps the streams begun before the cut, even a half-read one, and an empty
// report yields an empty, not absent, list. A complete report that breaks the grammar throws
// instead. That covers a key before index, a trailing comma, a comment, mismatched brackets and a
// misspelled literal. It also covers an invalid byte inside a string: 0xC3 followed by 'x',
// whereas 0xC3 at the very end counts as a cut.
TEST(FFProbeJsonReaderTest, MalformedTruncatedAndOrphanReports) {
    // A report cut short keeps what came before the cut.
    const auto cut =
        ReadReport(R"j({"streams": [{"index": 0, "codec_name": "h264"}, {"index": 1, "codec_)j");
    ASSERT_EQ(cut.Streams->size(), 2u);
    EXPECT_EQ((*cut.Streams)[0].CodecName, "h264");
    const auto empty = ReadReport("");
    EXPECT_TRUE(empty.Streams && empty.Streams->empty());
    // Cut inside a string, a literal, an escape or a UTF-8 sequence: still a cut.
    for (const char* tail :
         {R"j("codec_name": "h2)j", R"j("x": tr)j", R"j("x": "\u00)j", "\"x\": \"\xC3"}) {
        const std::string report =
            std::string(R"j({"streams": [{"index": 0, "codec_type": "video", )j") + tail;
        const auto info = ReadReport(report);
        ASSERT_EQ(info.Streams->size(), 1u) << report;
        EXPECT_EQ((*info.Streams)[0].CodecType, "video") << report;
    }
    for (const char* bad :
         {R"j({"streams": [{"codec_name": "h264", "index": 0}]})j",  // key before index
          R"j({"streams": [{"index": 0,}]})j",                       // trailing comma
          R"j({"streams": /* no */ []})j", R"j({"streams": [}])j",
          R"j({"streams": [{"index": 0, "x": tx)j",                // no literal
          "{\"streams\": [{\"index\": 0, \"x\": \"\xC3x\"}]}"}) {  // bad UTF-8
        EXPECT_THROW(ReadReport(bad), std::runtime_error) << bad;
    }
}

TEST(FFProbeJsonReaderTest, ManyTagsReadInLinearTime) {
    // 100,000 tags of one file: a key search per tag over all earlier ones
    // took minutes; a linear reader takes a fraction of a second.
    std::string report = R"j({"streams": [{"index": 0, "codec_name": "h264", "tags": {)j";
    // One stream with tags t0 to t99999, a comma before each but the first.
    for (int i = 0; i < 100'000; ++i)
        report += (i ? "," : "") + ("\"t" + std::to_string(i) + "\": \"v\"");
    report += R"j(}}], "format": {"duration": "5.0"}})j";
    const auto start = std::chrono::steady_clock::now();
    const auto info = ReadReport(report);
    // The bound is far above a linear read and far below the minutes of a per-tag key search.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_EQ(info.Streams->size(), 1u);
    EXPECT_EQ((*info.Streams)[0].CodecName, "h264");
    EXPECT_EQ(info.Duration.Ticks, 5 * kTicksOfASecond);
}

// The accepted forms name one instant in UTC: a Z suffix, no zone, a space for T, offsets with or
// without a colon, and surrounding whitespace. An impossible day, plain words, and text after the
// zone give nothing. Seven fraction digits become 1234567 ticks past the whole second.
TEST(FFProbeEngineTest, CreationTimeTexts) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> UnixSeconds;
    } cases[] = {
        {"2020-01-02T03:04:05.000000Z", 1577934245}, {"2020-01-02T03:04:05", 1577934245},
        {"2020-01-02 03:04:05", 1577934245},         {"2020-01-02T05:04:05+02:00", 1577934245},
        {"2020-01-01T22:04:05-0500", 1577934245},    {" 2020-01-02T03:04:05Z\n", 1577934245},
        {"2020-02-30T00:00:00Z", std::nullopt},      {"yesterday", std::nullopt},
        {"2020-01-02T03:04:05Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = FFProbeJsonReader::ParseCreationTime(c.Text);
        ASSERT_EQ(parsed.has_value(), c.UnixSeconds.has_value()) << c.Text;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->Kind(), DateTimeKind::Utc);
        EXPECT_EQ(parsed->Ticks(), DateTime::FromUnixTime(*c.UnixSeconds, 0).Ticks()) << c.Text;
    }
    auto withFraction = FFProbeJsonReader::ParseCreationTime("2020-01-02T03:04:05.1234567Z");
    ASSERT_TRUE(withFraction);
    EXPECT_EQ(withFraction->Ticks() - DateTime::FromUnixTime(1577934245, 0).Ticks(), 1234567);
}

// ---- real files ---------------------------------------------------------------

class FFProbeMediaTest : public ::testing::Test {
protected:
    // Without both tools each test is skipped, not failed.
    void SetUp() override {
        if (FFProbeEngine::FFprobePath().empty() || !test::HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
};

TEST_F(FFProbeMediaTest, VideoWithAudioAndCreationTime) {
    // Three seconds of 64x48 video and a 44.1 kHz sine, cut to the shorter by -shortest, with a
    // creation_time tag that GetCreationTime must read back.
    const auto file =
        MakeMedia("probe_av.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", "-f", "lavfi", "-i",
                   "sine=r=44100:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                   "-shortest", "-metadata", "creation_time=2020-01-02T03:04:05.000000Z"});
    ASSERT_FALSE(file.empty());
    WarningCapture warnings;
    const auto info = FFProbeEngine::GetMediaInfo(file, true);
    ASSERT_TRUE(info);
    // A clean probe logs no warning.
    EXPECT_TRUE(warnings.Lines().empty());
    EXPECT_EQ(info->Duration.Ticks, 3 * kTicksOfASecond);
    ASSERT_EQ(info->Streams->size(), 2u);
    const auto& v = (*info->Streams)[0];
    EXPECT_EQ(v.Index, "0");
    EXPECT_EQ(v.CodecName, "h264");
    EXPECT_EQ(v.CodecType, "video");
    EXPECT_EQ(v.PixelFormat, "yuv420p");
    EXPECT_EQ(v.Width, 64);
    EXPECT_EQ(v.Height, 48);
    EXPECT_EQ(v.FrameRate, 25.0f);
    EXPECT_GT(v.BitRate, 0);
    EXPECT_EQ(v.HdrFormat, "");
    const auto& a = (*info->Streams)[1];
    EXPECT_EQ(a.CodecName, "aac");
    EXPECT_EQ(a.SampleRate, 44100);
    // The sine source gives one channel, reported as mono.
    EXPECT_EQ(a.Channels, 1);
    EXPECT_EQ(a.ChannelLayout, "mono");
    EXPECT_EQ(a.FrameRate, -1.0f);

    auto created = FFProbeEngine::GetCreationTime(file);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Ticks(), DateTime::FromUnixTime(1577934245, 0).Ticks());
    const auto plain = MakeMedia(
        "probe_plain.mkv", {"-f", "lavfi", "-i", "color=black:s=16x16:d=1", "-c:v", "libx264"});
    ASSERT_FALSE(plain.empty());
    // A file made without the creation_time tag gives no time.
    EXPECT_FALSE(FFProbeEngine::GetCreationTime(plain));
}

// Each case checks a container's duration and its first stream's HDR format; the HDR cases tag
// 10-bit HEVC with a transfer and nothing else. The last case shows one frame an hour for 26
// frames, so its duration passes 24 hours; its bit rates are not checked.
TEST_F(FFProbeMediaTest, ContainerFacts) {
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        std::int64_t Seconds;
        const char* Hdr;
        bool BitRateOnFirstOnly;
    } cases[] = {
        {"probe_mkv.mkv",
         {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v",
          "libx264", "-c:a", "aac", "-shortest"},
         2,
         "",
         true},
        {"probe_hdr10.mkv",
         {"-f", "lavfi", "-i", "testsrc2=s=128x72:d=1", "-c:v", "libx265", "-x265-params",
          "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084"},
         1,
         "HDR10",
         true},
        {"probe_hlg.mkv",
         {"-f", "lavfi", "-i", "testsrc2=s=128x72:d=1", "-c:v", "libx265", "-x265-params",
          "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "arib-std-b67"},
         1,
         "HLG",
         true},
        {"probe_26h.mkv",
         {"-f", "lavfi", "-i", "color=c=gray:s=16x16:r=1/3600", "-frames:v", "26", "-c:v",
          "libx264", "-pix_fmt", "yuv420p"},
         26 * 3600,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto file = MakeMedia(c.Name, c.Arguments);
        ASSERT_FALSE(file.empty());
        const auto info = FFProbeEngine::GetMediaInfo(file, false);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Duration.Ticks, c.Seconds * kTicksOfASecond);
        ASSERT_FALSE(info->Streams->empty());
        EXPECT_EQ(info->Streams->front().HdrFormat, c.Hdr);
        // Where checked, the format's bit rate lands on the first stream alone, as in the reader
        // tests.
        if (c.BitRateOnFirstOnly) {
            EXPECT_GT(info->Streams->front().BitRate, 0) << "the format's bit rate";
            for (std::size_t i = 1; i < info->Streams->size(); ++i)
                EXPECT_EQ((*info->Streams)[i].BitRate, 0);
        }
    }
}

TEST_F(FFProbeMediaTest, RelativeNamesReachTheToolAsAbsolutePaths) {
    // The stub prints its last argument: a name like "-f" or "concat:..."
    // must arrive as an absolute path, never as an option or a protocol.
    StubProbe stub("for a; do last=$a; done; echo \"$last\" >&2; exit 1");
    WarningCapture warnings;
    for (const char* name : {"-version", "concat:a.mp4|b.mp4"}) {
        // The stub always exits 1, so each probe fails and adds a warning.
        EXPECT_FALSE(FFProbeEngine::GetMediaInfo(name, true));
        auto lines = warnings.Lines();
        ASSERT_FALSE(lines.empty());
        // The warning carries the stub's standard error after \r\n, so the echoed last argument
        // must equal ToolFileArgument(name).
        const std::string expected = "\r\n" + FFToolsUtils::ToolFileArgument(name) + "\n";
        EXPECT_NE(lines.back().find(expected), std::string::npos) << lines.back();
        EXPECT_EQ(FFToolsUtils::ToolFileArgument(name).front(), '/');
    }
}

TEST_F(FFProbeMediaTest, FailingStubGivesNoneAndOneWarning) {
    // Standard error holds the benign QT chapter line and one other line before the failure; only
    // the other line reaches the warning.
    StubProbe stub("echo 'Referenced QT chapter track not found' >&2; echo 'boom' >&2; exit 1");
    WarningCapture warnings;
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo("/media/x.mp4", true));
    auto lines = warnings.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // With extended logging, the warning holds the path, the full command line, standard error
    // after \r\n, and the exit code.
    EXPECT_EQ(lines[0],
              "Failed to retrieve media info from: /media/x.mp4:\n" + stub.Path() +
                  " -hide_banner -loglevel error -print_format json -sexagesimal -show_format "
                  "-show_streams /media/x.mp4\r\nboom\nFFprobe exited with: 1");
    // Without extended logging standard error is not read.
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo("/media/x.mp4", false));
    lines = warnings.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Failed to retrieve media info from: /media/x.mp4\nFFprobe exited with: 1");
}

// On success, the known QT chapter message alone draws no warning. Any other standard error text
// draws a single Problems warning that ends with that text.
TEST_F(FFProbeMediaTest, BenignQtLineAloneLogsNothingAndProblemsAreReported) {
    const struct {
        const char* Stderr;
        const char* Warning;  // "" = none
    } cases[] = {
        {"Referenced QT chapter track not found", ""},
        {"odd thing", "Problems while retrieving media info from: /media/y.mp4:"},
    };
    for (const auto& c : cases) {
        StubProbe stub(std::string("echo '") + c.Stderr +
                       "' >&2; echo '{\"streams\":[{\"index\":0}]}'");
        WarningCapture warnings;
        auto info = FFProbeEngine::GetMediaInfo("/media/y.mp4", true);
        ASSERT_TRUE(info) << c.Stderr;
        EXPECT_EQ(info->Streams->size(), 1u);
        auto lines = warnings.Lines();
        if (std::string_view(c.Warning).empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with(c.Warning)) << lines[0];
            EXPECT_TRUE(lines[0].ends_with("\r\nodd thing")) << lines[0];
        }
    }
}

TEST_F(FFProbeMediaTest, StubRunsInItsOwnFolder) {
    StubProbe stub("pwd >&2; exit 2");
    WarningCapture warnings;
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo("/media/z.mp4", true));
    auto lines = warnings.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // pwd printed the working directory, and finding the scratch folder there shows the tool runs
    // from the folder that holds it.
    EXPECT_NE(lines[0].find("\r\n" + stub.Folder() + "\n"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qen
