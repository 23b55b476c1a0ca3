// The in-process probe against ffprobe: on a matrix of generated files every
// member of the MediaInfo and the creation time must be what the ffprobe
// path gives; a scan on the libraries asks ffprobe only for files the
// libraries cannot read.

#include "core/media/probing/NativeMediaProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/common/ParallelForEach.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/probing/FFProbeJsonReader.h"
#include "core/media/tools/FFToolsUtils.h"
#include "media/FfmpegStub.h"
#include "media/MediaTestSupport.h"
#include "support/TestPaths.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Every test that compares the two probe paths skips when TryGet gives null, since there is no
// in-process reader to compare against.
bool LibrariesUsable() {
    return FFmpegBinding::TryGet() != nullptr;
}

// The function-local static runs the lambda once per process, so the ffmpeg run happens at most
// once however many cases ask. Without ffmpeg the set stays empty, and every case that lists an
// encoder then skips.
const std::set<std::string>& Encoders() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        if (!test::HasTool("ffmpeg"))
            return out;
        ChildProcessStartInfo info;
        info.Executable = "/usr/bin/ffmpeg";
        info.Arguments = {"-hide_banner", "-encoders"};
        info.RedirectStdout = true;
        auto child = ChildProcess::Start(info);
        std::vector<std::uint8_t> bytes;
        // Stdout is read to its end before waiting for exit, so the child cannot block on a full
        // pipe while the test waits; each step gives up after 30 seconds.
        child.ReadStdoutToEnd(bytes, std::chrono::seconds(30));
        child.WaitForExit(std::chrono::seconds(30));
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        std::string flags, name;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            // A line counts only when its first word is exactly six characters long (the flags
            // column), and its second word is then taken as an encoder name.
            if (words >> flags >> name && flags.size() == 6)
                out.insert(name);
        }
        return out;
    }();
    return names;
}

// One line per stream with every member, and the duration: a difference
// shows as text in the failure.
std::string Describe(const MediaInfo& info) {
    std::ostringstream out;
    // The duration comes first, so a difference in length shows in the failure text even when
    // every stream line matches.
    out << "duration=" << info.Duration.Ticks << "\n";
    // A missing stream list prints a marker, while an empty list prints no stream lines at all, so
    // the two cases give different texts.
    if (!info.Streams)
        return out.str() + "(no streams)\n";
    // Set texts are quoted and unset ones print as "-", so an empty text ('') and a missing one
    // stay apart; the Shows strings such as "'h264'" depend on these quotes.
    auto text = [](const PooledText& t) { return t ? "'" + *t + "'" : std::string("-"); };
    for (const auto& s : *info.Streams) {
        char rate[32];
        // Nine significant digits keep close rates apart in the text, and Shows compares against
        // strings like "fps=29.9700298". A whole rate prints without a fraction, so "fps=25 " with
        // its trailing space matches 25 but not a rate such as 25.5.
        std::snprintf(rate, sizeof(rate), "%.9g", static_cast<double>(s.FrameRate));
        out << "#" << text(s.Index) << " " << text(s.CodecName) << " " << text(s.CodecLongName)
            << " " << text(s.CodecType) << " pix=" << text(s.PixelFormat) << " " << s.Width << "x"
            << s.Height << " sr=" << s.SampleRate << " layout=" << text(s.ChannelLayout)
            << " br=" << s.BitRate << " fps=" << rate << " ch=" << s.Channels
            << " hdr=" << text(s.HdrFormat) << " attached=" << s.IsAttachedPicture << "\n";
    }
    return out.str();
}

std::string MediaFolder() {
    return std::string(test::MediaDir());
}

// Name becomes the suffix of the parameterised test's name, so it may hold only letters, digits
// and underscores.
struct ProbeCase {
    const char* Name;
    const char* File;  // made in the build's test-media folder, prefixed "probe-"
    // ffmpeg arguments placed before the output file that test::MakeMedia appends; "$IN" is
    // replaced by the path of the Input file.
    std::vector<std::string> Arguments;
    // Each name must be in Encoders(), or the case skips rather than fails on an ffmpeg built
    // without it.
    std::vector<std::string> Encoders;
    // Texts the description must hold, so that the case shows what it is
    // there for (a cover picture, HDR, a frame rate) on both paths.
    std::vector<std::string> Shows;
    // A file of another case used as input, written "$IN" in the arguments.
    const char* Input = nullptr;
};

// One second of 64x48 test video at 25 fps and one second of a 440 Hz tone at 44.1 kHz, the inputs
// most cases encode.
const std::string kVideo = "testsrc2=s=64x48:r=25:d=1";
const std::string kTone = "sine=f=440:r=44100:d=1";

// Durations are in ticks of 100 ns: MkvLongerThanADay's 26 frames of 3600 s give 93600 s, so
// "duration=936000000000". A case with Input builds that file first through MakeInput, so
// hdr10-rotated.mp4 makes hdr10.mkv before stream-copying it.
const ProbeCase kCases[] = {
    {"Mp4H264Aac",
     "h264-aac.mp4",
     {"-f", "lavfi", "-i", kVideo, "-f", "lavfi", "-i", kTone, "-c:v", "libx264", "-pix_fmt",
      "yuv420p", "-c:a", "aac", "-shortest"},
     {"libx264", "aac"},
     {"'h264'", "'aac'", "fps=25 "}},
    {"MkvHevcWithoutAudio",
     "hevc.mkv",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx265", "-x265-params", "log-level=error"},
     {"libx265"},
     {"'hevc'"}},
    {"WebmVp9Opus",
     "vp9-opus.webm",
     {"-f", "lavfi", "-i", kVideo, "-f", "lavfi", "-i", kTone, "-c:v", "libvpx-vp9", "-deadline",
      "realtime", "-cpu-used", "8", "-c:a", "libopus", "-shortest"},
     {"libvpx-vp9", "libopus"},
     {"'vp9'", "'opus'", "sr=48000"}},
    {"MkvAv1",
     "av1.mkv",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "100k"},
     {"libaom-av1"},
     {"'av1'"}},
    {"TsMpeg2Ac3At30000Over1001",
     "mpeg2-ac3.ts",
     {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30000/1001:d=1", "-f", "lavfi", "-i", kTone, "-c:v",
      "mpeg2video", "-c:a", "ac3", "-shortest", "-output_ts_offset", "10"},
     {"mpeg2video", "ac3"},
     {"'mpeg2video'", "'ac3'", "fps=29.9700298"}},
    {"AviMpeg4Mp3",
     "mpeg4-mp3.avi",
     {"-f", "lavfi", "-i", kVideo, "-f", "lavfi", "-i", kTone, "-c:v", "mpeg4", "-c:a",
      "libmp3lame", "-shortest"},
     {"mpeg4", "libmp3lame"},
     {"'mpeg4'", "'mp3'"}},
    {"MovMjpegPcm",
     "mjpeg-pcm.mov",
     {"-f", "lavfi", "-i", kVideo, "-f", "lavfi", "-i", kTone, "-c:v", "mjpeg", "-c:a", "pcm_s16le",
      "-shortest"},
     {"mjpeg", "pcm_s16le"},
     {"'mjpeg'", "'pcm_s16le'", "layout='mono'"}},
    {"OggTheoraVorbis",
     "theora-vorbis.ogg",
     {"-f", "lavfi", "-i", kVideo, "-f", "lavfi", "-i", kTone, "-c:v", "libtheora", "-c:a",
      "libvorbis", "-shortest"},
     {"libtheora", "libvorbis"},
     {"'theora'", "'vorbis'"}},
    {"Mp4At30000Over1001",
     "ntsc.mp4",
     {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30000/1001:d=1", "-c:v", "libx264", "-pix_fmt",
      "yuv420p"},
     {"libx264"},
     {"fps=29.9700298"}},
    {"MkvSeveralAudioStreamsAndSubtitles",
     "audio-subtitles.mkv",
     {"-f",
      "lavfi",
      "-i",
      kVideo,
      "-f",
      "lavfi",
      "-i",
      kTone,
      "-f",
      "lavfi",
      "-i",
      "sine=f=660:r=48000:d=1",
      "-i",
      "$IN",
      "-map",
      "0",
      "-map",
      "1",
      "-map",
      "2",
      "-map",
      "3",
      "-c:v",
      "libx264",
      "-c:a:0",
      "aac",
      "-ac:a:0",
      "2",
      "-c:a:1",
      "ac3",
      "-ac:a:1",
      "6",
      "-c:s",
      "srt",
      "-metadata:s:a:1",
      "language=ger",
      "-shortest"},
     {"libx264", "aac", "ac3", "srt"},
     {"layout='stereo'", "layout='5.1(side)'", "'subtitle'"},
     "subtitles.srt"},
    {"Mp4MovTextSubtitles",
     "mov-text.mp4",
     {"-f",   "lavfi",   "-i",   kVideo, "-f",   "lavfi",    "-i",       kTone,
      "-i",   "$IN",     "-map", "0",    "-map", "1",        "-map",     "2",
      "-c:v", "libx264", "-c:a", "aac",  "-c:s", "mov_text", "-shortest"},
     {"libx264", "aac", "mov_text"},
     {"'mov_text'"},
     "subtitles.srt"},
    {"Mp4CoverPicture",
     "cover.mp4",
     {"-f", "lavfi", "-i", kVideo, "-i", "$IN", "-map", "0", "-map", "1", "-c:v:0", "libx264",
      "-c:v:1", "png", "-disposition:v:1", "attached_pic"},
     {"libx264", "png"},
     {"attached=1", "attached=0"},
     "cover.png"},
    {"Mp3CoverPicture",
     "cover.mp3",
     {"-f", "lavfi", "-i", kTone, "-i", "$IN", "-map", "0", "-map", "1", "-c:a", "libmp3lame",
      "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-id3v2_version", "3"},
     {"libmp3lame", "mjpeg"},
     {"attached=1", "'mp3'"},
     "cover.png"},
    {"MkvHdr10WithSideData",
     "hdr10.mkv",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt",
      "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace",
      "bt2020nc", "-metadata:s:v", "stereo_mode=left_right"},
     {"libx265"},
     {"hdr='HDR10'", "pix='yuv420p10le'"}},
    // Two side-data entries (display matrix and stereo 3D) on one stream.
    {"Mp4Hdr10WithTwoSideDataEntries",
     "hdr10-rotated.mp4",
     {"-i", "$IN", "-c", "copy", "-metadata:s:v", "rotate=90", "-strict", "unofficial"},
     {},
     {"hdr='HDR10'"},
     "hdr10.mkv"},
    {"MkvHlg",
     "hlg.mkv",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-color_trc", "arib-std-b67"},
     {"libx264"},
     {"hdr='HLG'"}},
    {"RawH264WithoutContainerBitRate",
     "raw.h264",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-f", "h264"},
     {"libx264"},
     {"'h264'"}},
    {"PngImage",
     "image.png",
     {"-f", "lavfi", "-i", "testsrc2=s=40x30", "-frames:v", "1"},
     {"png"},
     {"40x30"}},
    // 26 frames an hour apart: a duration of more than a day in hours.
    {"MkvLongerThanADay",
     "long.mkv",
     {"-f", "lavfi", "-i", "color=c=gray:s=16x16:r=1/3600", "-frames:v", "26", "-c:v", "libx264",
      "-pix_fmt", "yuv420p"},
     {"libx264"},
     {"duration=936000000000"}},
    // Tags named like report members act as those members in ffprobe's
    // report, which does not keep nested objects apart (NUT keeps the names
    // as written; Matroska would write them in capitals).
    {"NutTagsNamedLikeReportMembers",
     "tags.nut",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-metadata:s:v:0", "codec_name=tagged",
      "-metadata", "bit_rate=123", "-metadata", "title=plain"},
     {"libx264"},
     {"'tagged'", "br=123"}},
    // Quotes, a backslash, a control character and bytes that are not UTF-8
    // in a text the reader keeps: each invalid byte becomes U+FFFD.
    {"NutTagWithQuotesControlsAndInvalidUtf8",
     "hostile-tag.nut",
     {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-metadata:s:v:0",
      "codec_name=a\"b\\c\x01\xff\xfe"
      "d\xc3\xa9"},
     {"libx264"},
     {"'a\"b\\c\x01\xef\xbf\xbd\xef\xbf\xbd"
      "d\xc3\xa9'"}},
};

// Files other cases read: a subtitle text and a cover picture.
std::string MakeInput(const std::string& name) {
    const std::string path = MediaFolder() + "/probe-" + name;
    // An existing file is reused, so each input is made only once per media folder, whichever test
    // asks first.
    if (fs::exists(path))
        return path;
    if (name == "subtitles.srt") {
        // Writing under ".part" and renaming means the final name only ever holds a complete file,
        // which the exists check above would otherwise accept half written.
        test::WriteFile(path + ".part",
                        "1\n00:00:00,000 --> 00:00:00,500\nHello\n\n2\n00:00:00,500 --> "
                        "00:00:01,000\nWorld\n");
        fs::rename(path + ".part", path);
        return path;
    }
    if (name == "cover.png")
        return test::MakeMedia("probe-cover.png",
                               {"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1"});
    for (const auto& c : kCases)
        if (name == c.File) {
            // The arguments are copied so the shared kCases table keeps "$IN"; the recursive
            // MakeInput call builds the input case first.
            auto arguments = c.Arguments;
            if (c.Input != nullptr)
                for (auto& a : arguments)
                    if (a == "$IN")
                        a = MakeInput(c.Input);
            return test::MakeMedia(std::string("probe-") + c.File, arguments);
        }
    // An unknown name gives an empty path; each caller asserts on it.
    return "";
}

// With the native binding switched off, FFProbeEngine::GetMediaInfo runs the ffprobe tool, which
// gives the reference answer; TearDown switches it off again so a failing case cannot leave it on
// for the next.
class NativeMediaProbeMatrixTest : public ::testing::TestWithParam<ProbeCase> {
protected:
    void SetUp() override { FfmpegEngine::SetUseNativeBinding(false); }
    void TearDown() override { FfmpegEngine::SetUseNativeBinding(false); }
};

TEST_P(NativeMediaProbeMatrixTest, GivesTheMediaInfoOfFfprobe) {
    const ProbeCase& c = GetParam();
    // The skips run from the most basic need to the most specific: libraries, then both tools,
    // then every encoder the case lists.
    if (!LibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    if (FFProbeEngine::FFprobePath().empty() || !test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    for (const auto& encoder : c.Encoders)
        if (!Encoders().contains(encoder))
            GTEST_SKIP() << "this ffmpeg has no " << encoder << " encoder";
    const std::string file = MakeInput(c.File);
    ASSERT_FALSE(file.empty()) << "could not make " << c.File;

    // Because SetUp switched the binding off, this is ffprobe's answer; false keeps extended
    // logging off.
    const auto tool = FFProbeEngine::GetMediaInfo(file, false);
    ASSERT_TRUE(tool) << "ffprobe could not read " << file;
    const auto native = NativeMediaProbe::TryGetMediaInfo(file);
    ASSERT_TRUE(native) << "the libraries could not read " << file;
    // The description comparison gives a readable line-by-line difference, and the == check then
    // also covers any member Describe does not print.
    EXPECT_EQ(Describe(*native), Describe(*tool));
    EXPECT_TRUE(*native == *tool);
    // Shows is checked against the tool's answer, so a file that ffmpeg wrote without the feature
    // (no attached picture, no HDR) fails instead of matching trivially.
    for (const auto& shown : c.Shows)
        EXPECT_NE(Describe(*tool).find(shown), std::string::npos) << shown << " not in\n"
                                                                  << Describe(*tool);
}

// The generated names read like
// Files/NativeMediaProbeMatrixTest.GivesTheMediaInfoOfFfprobe/MkvHlg.
INSTANTIATE_TEST_SUITE_P(Files, NativeMediaProbeMatrixTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

class NativeMediaProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test here makes or reads files encoded with libx264, so it needs both the
        // libraries and an ffmpeg with that encoder.
        if (!LibrariesUsable())
            GTEST_SKIP() << "FFmpeg libraries not loadable";
        if (!test::HasTool("ffmpeg") || !Encoders().contains("libx264"))
            GTEST_SKIP() << "no ffmpeg with libx264";
        FfmpegEngine::SetUseNativeBinding(false);
    }
    void TearDown() override {
        // Clearing the override keeps CountingProbe's script from answering for ffprobe in later
        // tests.
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        FfmpegEngine::SetUseNativeBinding(false);
    }
    // A stand-in ffprobe that notes each start in a file and fails.
    std::string CountingProbe() {
        // Each launch appends one "run" line to the starts file and exits 1, so every probe
        // through this script fails and Starts counts launches.
        const std::string script =
            test::WriteScript(Dir / "ffprobe", "echo run >> '" + Dir / "starts" + "'; exit 1");
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, script);
        return Dir / "starts";
    }
    static int Starts(const std::string& file) {
        const std::string text = test::ReadFile(file);
        // One newline is written per launch, so the newline count is the number of ffprobe starts.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    test::ScratchFolder Dir;
};

TEST_F(NativeMediaProbeTest, CreationTimeIsFfprobesAnswer) {
    if (FFProbeEngine::FFprobePath().empty())
        GTEST_SKIP() << "ffprobe missing";
    const std::string plain = MakeInput("h264-aac.mp4");
    ASSERT_FALSE(plain.empty());
    const struct {
        const char* File;
        const char* Tag;  // the creation_time written, or none
    } kFiles[] = {
        {"ct-utc.mp4", "2020-01-02T03:04:05.000000Z"},
        {"ct-zone.mkv", "2021-06-07T08:09:10+02:00"},
        {"ct-none.mp4", nullptr},
        {"ct-garbage.mkv", "not a time"},
    };
    // Each file is a stream copy of the same clip, differing only in the creation_time tag; a null
    // Tag adds no -metadata argument.
    for (const auto& f : kFiles) {
        std::vector<std::string> arguments = {"-i", plain, "-c", "copy"};
        if (f.Tag != nullptr)
            arguments.insert(arguments.end(), {"-metadata", std::string("creation_time=") + f.Tag});
        const std::string file = test::MakeMedia(std::string("probe-") + f.File, arguments);
        ASSERT_FALSE(file.empty()) << f.File;
        const auto tool = FFProbeEngine::GetCreationTime(file);
        const auto native = NativeMediaProbe::TryGetCreationTime(file);
        // The outer optional says the libraries read the file at all; the inner one, whether a
        // time was found, must agree with ffprobe in all four cases, including the unparsable "not
        // a time".
        ASSERT_TRUE(native) << f.File;
        EXPECT_EQ(native->has_value(), tool.has_value()) << f.File;
        if (tool && *native) {
            EXPECT_EQ((*native)->Ticks(), tool->Ticks()) << f.File;
        }
    }
    // This also checks against a fixed value: a UTC tag with a zero fraction must equal the same
    // instant parsed without one, so both paths agreeing on a wrong time would still fail.
    const auto utc = NativeMediaProbe::TryGetCreationTime(MediaFolder() + "/probe-ct-utc.mp4");
    ASSERT_TRUE(utc && *utc);
    EXPECT_EQ(**utc, *FFProbeJsonReader::ParseCreationTime("2020-01-02T03:04:05Z"));
}

TEST_F(NativeMediaProbeTest, ScanOnTheLibrariesAsksFfprobeOnlyWhatTheyCannotRead) {
    const std::string good = MakeInput("h264-aac.mp4");
    ASSERT_FALSE(good.empty());
    const std::string bytes = test::ReadFile(good);
    const std::string truncated = Dir / "truncated.mp4";
    // Keeping only the first third of a readable file gives one the libraries fail to read, which
    // forces the fall back to ffprobe.
    test::WriteFile(truncated, bytes.substr(0, bytes.size() / 3));
    const std::string starts = CountingProbe();
    test::LogCapture log;

    // With the binding on, a file the libraries read is answered by them alone, and the start
    // count stays at 0.
    FfmpegEngine::SetUseNativeBinding(true);
    const auto info = FFProbeEngine::GetMediaInfo(good, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, *NativeMediaProbe::TryGetMediaInfo(good));
    EXPECT_FALSE(FFProbeEngine::GetCreationTime(good));  // no tag
    EXPECT_EQ(Starts(starts), 0) << "a readable file started ffprobe";

    // Unreadable here: ffprobe is asked, and its failure is the answer.
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo(truncated, false));
    // The truncated file reaches the failing script once, and its failure is reported and logged
    // as the answer.
    EXPECT_EQ(Starts(starts), 1);
    EXPECT_NE(log.All().find("Failed to retrieve media info from: " + truncated),
              std::string::npos);
    EXPECT_FALSE(FFProbeEngine::GetCreationTime(truncated));
    EXPECT_EQ(Starts(starts), 2);

    // Extended logging asks for the tool's own lines.
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo(good, true));
    // With extended logging the good file still goes to the tool, making the third start.
    EXPECT_EQ(Starts(starts), 3);

    // Without the libraries switched on, every probe is the tool's.
    // A failed probe is asked once more whether the format white list
    // refused the file (a playlist).
    FfmpegEngine::SetUseNativeBinding(false);
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo(good, false));
    // Both the probe and the white-list retry start the failing script, so the count goes from 3
    // to 5.
    EXPECT_EQ(Starts(starts), 5);
}

TEST_F(NativeMediaProbeTest, ConcurrentProbesGiveTheAnswersOfOneAtATime) {
    std::vector<std::string> files;
    for (const char* name : {"h264-aac.mp4", "image.png", "raw.h264"}) {
        files.push_back(MakeInput(name));
        ASSERT_FALSE(files.back().empty()) << name;
    }
    // The expected answers are taken one at a time before any concurrency, so they serve as the
    // reference.
    std::vector<std::optional<MediaInfo>> expected;
    for (const auto& file : files)
        expected.push_back(NativeMediaProbe::TryGetMediaInfo(file));
    // Job i probes file i % 3, so each of the three files is probed 16 times; each job writes only
    // its own answers slot.
    std::vector<std::size_t> jobs(48);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        jobs[i] = i;
    std::vector<std::optional<MediaInfo>> answers(jobs.size());
    ParallelForEach(jobs, 8, {}, [&](std::size_t i) {
        answers[i] = NativeMediaProbe::TryGetMediaInfo(files[i % files.size()]);
    });
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(answers[i]) << files[i % files.size()];
        EXPECT_EQ(*answers[i], *expected[i % files.size()]) << files[i % files.size()];
    }
}

TEST_F(NativeMediaProbeTest, OpensOnlyRegularLocalFiles) {
    const std::string good = MakeInput("h264-aac.mp4");
    ASSERT_FALSE(good.empty());
    // A FIFO would block a read that the interrupt callback cannot end.
    const std::string fifo = Dir / "clip.mp4";
    // mkfifo makes a named pipe with an .mp4 name, so only the file's type and not its name can
    // lead to refusing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(NativeMediaProbe::TryBuildReport(fifo));
    EXPECT_FALSE(NativeMediaProbe::TryGetCreationTime(fifo));
    // A directory and a missing path must also give no report, rather than an error from inside
    // the libraries.
    EXPECT_FALSE(NativeMediaProbe::TryBuildReport(Dir.Path()));
    EXPECT_FALSE(NativeMediaProbe::TryBuildReport(Dir / "missing.mp4"));
    // "%d" in an image's name is part of the name, not a sequence pattern.
    const std::string image = MakeInput("image.png");
    ASSERT_FALSE(image.empty());
    fs::copy_file(image, Dir / "a%d.png");
    // The copied image must still be read as one PNG file, its report containing the compact JSON
    // member "codec_name":"png".
    const auto report = NativeMediaProbe::TryBuildReport(Dir / "a%d.png");
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("\"codec_name\":\"png\""), std::string::npos) << *report;
}

}  // namespace
}  // namespace qen
