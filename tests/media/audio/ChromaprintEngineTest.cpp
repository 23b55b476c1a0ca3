#include "core/media/audio/ChromaprintEngine.h"
#include "core/media/grabs/FfmpegEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/media/audio/ChromaContext.h"
#include "core/media/libraries/AudioStreamDecoder.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/MediaLog.h"
#include "core/platform/ChildProcess.h"
#include "media/MediaTestSupport.h"
#include "support/ScratchFolder.h"
#include "support/TestPaths.h"
#include "support/ThreadWait.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tones that change every half second, so that consecutive values differ.
constexpr const char* kMusic =
    "aevalsrc=0.4*sin(2*PI*(220+55*mod(floor(t*2)\\,7))*t)+0.2*sin(2*PI*330*t)";

fs::path MediaFolder() {
    static const fs::path folder = [] {
        fs::path f = fs::path(test::MediaDir()) / "chromaprint";
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

std::string FFmpegTool() {
    static const std::string path =
        FFToolsUtils::GetPath(FFToolsUtils::FFTool::FFmpeg).value_or("");
    return path;
}

// Makes a file with the ffmpeg tool once; tests of other processes may make
// the same file at the same time, so each writes its own copy and renames it.
fs::path MakeAudioClip(const std::string& name, std::vector<std::string> arguments) {
    const fs::path target = MediaFolder() / name;
    if (fs::exists(target))
        return target;
    const fs::path part = MediaFolder() / (std::to_string(::getpid()) + ".part." + name);
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(part.string());
    ChildProcessStartInfo info;
    info.Executable = FFmpegTool();
    info.Arguments = all;
    info.RedirectStdout = false;
    ChildProcess tool = ChildProcess::Start(info);
    if (!tool.WaitForExit(60s) || tool.ExitCode() != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << name;
        return target;
    }
    fs::rename(part, target);
    return target;
}

// Two MPEG-TS segments at different sample rates, joined byte by byte (a TS
// stream may be spliced at packet boundaries): 8 s at 44,100 Hz, then 4 s at
// 22,050 Hz. The first segment is longer than the stream analysis, so the
// stream's declared rate is that of its first frames.
fs::path MakeRateChangeTs() {
    const fs::path target = MediaFolder() / "rate-change.ts";
    if (fs::exists(target))
        return target;
    const fs::path first =
        MakeAudioClip("rate-44100.ts", {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=8",
                                        "-ac", "2", "-c:a", "mp2", "-b:a", "192k"});
    const fs::path second = MakeAudioClip(
        "rate-22050.ts", {"-f", "lavfi", "-i", std::string(kMusic) + ":s=22050:d=4", "-ac", "2",
                          "-c:a", "mp2", "-b:a", "128k", "-output_ts_offset", "8"});
    const fs::path part = MediaFolder() / (std::to_string(::getpid()) + ".part.rate-change.ts");
    {
        std::ofstream out(part, std::ios::binary);
        for (const fs::path& p : {first, second}) {
            std::ifstream in(p, std::ios::binary);
            out << in.rdbuf();
        }
    }
    fs::rename(part, target);
    return target;
}

// A WAV whose audio has a format tag no decoder knows.
fs::path MakeUndecodableWav() {
    const fs::path target = MediaFolder() / "unknown-codec.wav";
    if (fs::exists(target))
        return target;
    std::string bytes;
    const auto u32 = [&bytes](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&bytes](std::uint16_t v) {
        bytes.push_back(static_cast<char>(v));
        bytes.push_back(static_cast<char>(v >> 8));
    };
    const std::uint32_t dataSize = 44100;
    bytes += "RIFF";
    u32(36 + dataSize);
    bytes += "WAVEfmt ";
    u32(16);
    u16(0x7A7A);  // unregistered format tag
    u16(1);
    u32(22050);
    u32(44100);
    u16(2);
    u16(16);
    bytes += "data";
    u32(dataSize);
    bytes.append(dataSize, '\x11');
    const fs::path part = MediaFolder() / (std::to_string(::getpid()) + ".part.unknown.wav");
    std::ofstream(part, std::ios::binary) << bytes;
    fs::rename(part, target);
    return target;
}

class ChromaprintEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (FFmpegTool().empty())
            GTEST_SKIP() << "the ffmpeg tool is not installed";
        PreviousSink =
            detail::SetMediaLogSink([this](detail::MediaLogLevel level, std::string_view message) {
                std::lock_guard lock(LinesMutex);
                Lines.push_back({level, std::string(message)});
            });
        PreviousNative = FfmpegEngine::UseNativeBinding();
    }
    void TearDown() override {
        detail::SetMediaLogSink(std::move(PreviousSink));
        FfmpegEngine::SetUseNativeBinding(PreviousNative);
    }

    static bool HaveLibraries() { return FFmpegBinding::TryGet() != nullptr; }

    std::vector<std::string> Warnings() {
        std::lock_guard lock(LinesMutex);
        std::vector<std::string> out;
        for (const auto& [level, text] : Lines) {
            if (level == detail::MediaLogLevel::Warning)
                out.push_back(text);
        }
        return out;
    }

    // The warnings less the notes of tool runs starved at idle priority and
    // run again at normal priority: the machine's state, not the file's.
    std::vector<std::string> WarningsButIdleRetries() {
        std::vector<std::string> out = Warnings();
        std::erase_if(out, [](const std::string& w) {
            return w.ends_with(" at idle priority; retrying at normal priority.");
        });
        return out;
    }

    // A stub "ffmpeg": a shell script in a temporary folder.
    fs::path WriteStubTool(const std::string& body) {
        const fs::path script = StubFolder / "ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n" << test::kStubToolPreamble << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

private:
    detail::MediaLogSink PreviousSink;
    bool PreviousNative = false;
    std::mutex LinesMutex;
    std::vector<std::pair<detail::MediaLogLevel, std::string>> Lines;
    test::ScratchFolder StubFolder;
};

// The read limit of the fingerprint tool, shortened while it lives: a run
// starved at idle priority on a busy machine is then retried at normal
// priority after seconds, not minutes. Each run of these tests makes its
// first output within milliseconds of its own processor time.
class ShortIdleReadLimit {
public:
    ShortIdleReadLimit() : Previous(detail::CliTimeouts().FingerprintReadMs.exchange(15'000)) {}
    ~ShortIdleReadLimit() { detail::CliTimeouts().FingerprintReadMs = Previous; }
    ShortIdleReadLimit(const ShortIdleReadLimit&) = delete;
    ShortIdleReadLimit& operator=(const ShortIdleReadLimit&) = delete;

private:
    int Previous;
};

std::string Describe(const std::optional<AudioFingerprint>& answer) {
    if (!answer)
        return "none";
    std::string text = std::to_string(answer->size()) + " values:";
    for (const auto v : *answer)
        text += " " + std::to_string(v);
    return text;
}

TEST_F(ChromaprintEngineTest, NativeAndProcessPathsAgreeOnEveryKindOfFile) {
    if (!HaveLibraries())
        GTEST_SKIP() << "the FFmpeg libraries do not load";
    const ShortIdleReadLimit limit;
    enum class Expect { None, NoAudio, TooShort, Values, Silence };
    const std::string music48k = std::string(kMusic) + ":s=48000:d=4";
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        Expect Native;
        Expect Process;
        std::size_t MinValues;
    } cases[] = {
        {"stereo48k.m4a",
         {"-f", "lavfi", "-i", music48k, "-ac", "2", "-c:a", "aac"},
         Expect::Values,
         Expect::Values,
         4},
        {"music.mp3",
         {"-f", "lavfi", "-i", music48k, "-ac", "2", "-c:a", "libmp3lame"},
         Expect::Values,
         Expect::Values,
         4},
        {"music.ac3",
         {"-f", "lavfi", "-i", music48k, "-ac", "2", "-c:a", "ac3"},
         Expect::Values,
         Expect::Values,
         4},
        // 0.3 s is about 3,300 samples at 11,025 Hz: not even one frame.
        {"short-0.3.wav",
         {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=0.3"},
         Expect::None,
         Expect::None,
         0},
        // 0.5 s: a frame, but not the five that make a value.
        {"short-0.5.wav",
         {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=0.5"},
         Expect::TooShort,
         Expect::TooShort,
         0},
        {"one-second.wav",
         {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=1"},
         Expect::Values,
         Expect::Values,
         1},
        {"silent.m4a",
         {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "3", "-c:a", "aac"},
         Expect::Silence,
         Expect::Silence,
         2},
        {"video-only.mp4",
         {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2", "-c:v", "libx264", "-pix_fmt",
          "yuv420p"},
         Expect::NoAudio,
         Expect::None,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path file = MakeAudioClip(c.Name, c.Arguments);
        const auto native = ChromaprintEngine::ExtractFingerprintNative(file, false, {});
        const auto process = ChromaprintEngine::ExtractFingerprintProcess(file, false, {}).Value;
        const auto check = [&](const std::optional<AudioFingerprint>& answer, Expect expect) {
            switch (expect) {
                case Expect::None:
                    EXPECT_FALSE(answer) << Describe(answer);
                    break;
                case Expect::NoAudio:
                case Expect::TooShort:
                    ASSERT_TRUE(answer);
                    EXPECT_TRUE(answer->empty()) << Describe(answer);
                    break;
                case Expect::Values:
                case Expect::Silence:
                    ASSERT_TRUE(answer);
                    EXPECT_GE(answer->size(), c.MinValues) << Describe(answer);
                    EXPECT_LE(answer->size(), c.MinValues + 1) << Describe(answer);
                    const bool allZero = std::all_of(answer->begin(), answer->end(),
                                                     [](std::uint32_t v) { return v == 0; });
                    EXPECT_EQ(allZero, expect == Expect::Silence) << Describe(answer);
                    break;
            }
        };
        check(native, c.Native);
        check(process, c.Process);
        if (c.Native == c.Process) {
            EXPECT_EQ(Describe(native), Describe(process));
        }
    }
    EXPECT_THAT(WarningsButIdleRetries(), ::testing::IsEmpty());
}

TEST_F(ChromaprintEngineTest, RateChangeMidStreamRebuildsTheResamplerWithoutLoss) {
    if (!HaveLibraries())
        GTEST_SKIP() << "the FFmpeg libraries do not load";
    const fs::path file = MakeRateChangeTs();
    std::vector<std::int16_t> native;
    {
        AudioStreamDecoder decoder(file.string(), 11025, {}, 120000);
        ASSERT_TRUE(decoder.HasAudio());
        const std::int64_t delivered = decoder.DecodeAll(
            [&native](std::span<const std::int16_t> s) {
                native.insert(native.end(), s.begin(), s.end());
            },
            {});
        EXPECT_EQ(delivered, std::ssize(native));
    }
    ChildProcessStartInfo info;
    info.Executable = FFmpegTool();
    info.Arguments = {"-hide_banner", "-loglevel", "quiet", "-nostdin", "-i",
                      file.string(),  "-vn",       "-ac",   "1",        "-ar",
                      "11025",        "-f",        "s16le", "pipe:1"};
    ChildProcess tool = ChildProcess::Start(info);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(tool.ReadStdoutToEnd(bytes, 60s));
    std::vector<std::int16_t> reference(bytes.size() / 2);
    std::memcpy(reference.data(), bytes.data(), reference.size() * 2);

    // Twelve seconds in all.
    EXPECT_NEAR(static_cast<double>(native.size()), 12 * 11025.0, 11025.0 * 0.05);
    // The tool drops what its resampler still held when the rate changed;
    // the decoder delivers that tail before building the new resampler. Up
    // to the change the samples are the same; afterwards they are the same
    // shifted by the tail.
    const std::size_t tail = native.size() - reference.size();
    EXPECT_GT(native.size(), reference.size());
    EXPECT_LE(tail, 64u);
    std::size_t firstDifference = 0;
    while (firstDifference < reference.size() &&
           native[firstDifference] == reference[firstDifference]) {
        ++firstDifference;
    }
    EXPECT_NEAR(static_cast<double>(firstDifference), 8 * 11025.0, 11025.0 * 0.05);
    EXPECT_TRUE(
        std::equal(native.end() - static_cast<std::ptrdiff_t>(reference.size() - firstDifference),
                   native.end(), reference.begin() + static_cast<std::ptrdiff_t>(firstDifference)));

    // So the fingerprints agree up to the change.
    const auto viaNative = ChromaprintEngine::ExtractFingerprintNative(file, false, {});
    const auto viaTool = ChromaprintEngine::ExtractFingerprintProcess(file, false, {});
    ASSERT_TRUE(viaNative && viaTool);
    ASSERT_EQ(viaNative->size(), 12u);
    ASSERT_EQ(viaTool->size(), 12u);
    EXPECT_TRUE(std::equal(viaNative->begin(), viaNative->begin() + 7, viaTool->begin()));
}

TEST_F(ChromaprintEngineTest, NativeProgressRisesToAtMostNinetyNinePercent) {
    if (!HaveLibraries())
        GTEST_SKIP() << "the FFmpeg libraries do not load";
    const fs::path file = MakeAudioClip(
        "progress.m4a", {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=6", "-c:a", "aac"});
    std::vector<double> reports;
    const auto answer = ChromaprintEngine::ExtractFingerprintNative(
        file, false, {}, [&reports](double f) { reports.push_back(f); });
    ASSERT_TRUE(answer);
    ASSERT_GE(reports.size(), 10u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GE(reports.front(), 0.0);
    EXPECT_DOUBLE_EQ(reports.back(), 0.99);
}

TEST_F(ChromaprintEngineTest, ChoiceOfPathAndItsFallback) {
    const ShortIdleReadLimit limit;
    const fs::path videoOnly =
        MakeAudioClip("video-only.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2", "-c:v",
                                         "libx264", "-pix_fmt", "yuv420p"});
    const fs::path undecodable = MakeUndecodableWav();

    // Without the native binding only the tool runs: it answers none for a
    // file without audio.
    FfmpegEngine::SetUseNativeBinding(false);
    EXPECT_FALSE(ChromaprintEngine::ExtractFingerprint(videoOnly, false, {}));
    if (!HaveLibraries())
        GTEST_SKIP() << "the FFmpeg libraries do not load";

    FfmpegEngine::SetUseNativeBinding(true);
    const auto noAudio = ChromaprintEngine::ExtractFingerprint(videoOnly, false, {});
    ASSERT_TRUE(noAudio);
    EXPECT_TRUE(noAudio->empty());
    EXPECT_THAT(WarningsButIdleRetries(), ::testing::IsEmpty());

    // An audio stream that cannot be decoded is a failure, not "no audio":
    // the native path throws, the tool is tried (and fails too).
    EXPECT_THROW(ChromaprintEngine::ExtractFingerprintNative(undecodable, false, {}),
                 FFInvalidExitCodeException);
    EXPECT_FALSE(ChromaprintEngine::ExtractFingerprint(undecodable, false, {}));
    EXPECT_THAT(WarningsButIdleRetries(),
                ::testing::ElementsAre(::testing::StartsWith(
                    "[ChromaprintEngine] Native binding failed on 'unknown-codec.wav', falling "
                    "back to process mode. Exception: ")));
}

TEST_F(ChromaprintEngineTest, ToolGetsTheKeptPathAndAbsoluteNames) {
    // The stub stands in for the kept ffmpeg path and writes the input
    // argument (after "-i") to standard error, which extended logging logs.
    const fs::path stub =
        WriteStubTool("while [ \"$1\" != -i ]; do shift; done; echo \"input=$2\" >&2; exit 0");
    std::vector<std::string> infos;
    auto previous =
        detail::SetMediaLogSink([&infos](detail::MediaLogLevel level, std::string_view message) {
            if (level == detail::MediaLogLevel::Info)
                infos.emplace_back(message);
        });
    const std::string kept = FfmpegEngine::FFmpegPath();
    FfmpegEngine::SetFFmpegPath(stub.string());
    EXPECT_FALSE(ChromaprintEngine::ExtractFingerprintProcess("-version", true, {}));
    FfmpegEngine::SetFFmpegPath(kept);
    detail::SetMediaLogSink(std::move(previous));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_THAT(infos[0],
                ::testing::HasSubstr("input=" + (fs::current_path() / "-version").string()));
}

TEST_F(ChromaprintEngineTest, NativePathOpensOnlyRegularLocalFiles) {
    if (!HaveLibraries())
        GTEST_SKIP() << "the FFmpeg libraries do not load";
    const test::ScratchFolder folder;
    const fs::path fifo = folder / "stuck.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Refused before FFmpeg could block on it: no writer ever comes.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(ChromaprintEngine::ExtractFingerprintNative(fifo, false, {}), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(ChromaprintEngineTest, CancellationAnswersNoneOnBothPaths) {
    const fs::path file = MakeAudioClip(
        "stereo48k.m4a",
        {"-f", "lavfi", "-i", std::string(kMusic) + ":s=48000:d=4", "-ac", "2", "-c:a", "aac"});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(ChromaprintEngine::ExtractFingerprintProcess(file, false, stop.get_token()));
    if (HaveLibraries()) {
        EXPECT_FALSE(ChromaprintEngine::ExtractFingerprintNative(file, false, stop.get_token()));
        FfmpegEngine::SetUseNativeBinding(true);
        EXPECT_FALSE(ChromaprintEngine::ExtractFingerprint(file, false, stop.get_token()));
    }
    EXPECT_THAT(Warnings(), ::testing::IsEmpty());

    // A cancellation while the tool is silent ends the wait at once.
    const fs::path stub = WriteStubTool("sleep 30");
    std::stop_source later;
    std::atomic<std::int64_t> stoppedAt{0};
    // The stop comes once this thread waits for the tool's output.
    std::jthread canceller([&later, &stoppedAt, reader = test::CurrentThreadId()] {
        EXPECT_TRUE(test::WaitUntilPolling(reader));
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        later.request_stop();
    });
    EXPECT_FALSE(
        detail::ExtractFingerprintWithTool({stub.string()}, file, false, later.get_token()));
    // Long before the tool's 30 s sleep, or a stall limit, would end it.
    const std::chrono::steady_clock::time_point stopped{
        std::chrono::steady_clock::duration(stoppedAt.load())};
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    EXPECT_THAT(Warnings(), ::testing::IsEmpty());
}

// A tool that stops producing at idle priority is run once more at normal
// priority; a stall there too is an outcome without a verdict (the file is
// then left unflagged), while a tool that fails is the file's fault.
TEST_F(ChromaprintEngineTest, StallingToolIsRetriedOnceThenTimesOutWithAWarning) {
    const fs::path runs = MediaFolder() / (std::to_string(::getpid()) + ".stall-runs");
    fs::remove(runs);
    // Each run notes its scheduling policy.
    const fs::path stub =
        WriteStubTool(std::string(test::kStubPolicyLines) + "echo \"run $policy\" >> '" +
                      runs.string() + "'\nprintf 'abcd'\nsleep 30");
    const auto begin = std::chrono::steady_clock::now();
    {
        const auto answer = detail::ExtractFingerprintWithTool(
            {stub.string(), std::chrono::milliseconds(1000)}, "/media/clip.mkv", false, {});
        EXPECT_FALSE(answer);
        EXPECT_EQ(answer.Outcome.Verdict, ToolVerdict::NoVerdict);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    std::ifstream in(runs);
    // One run at SCHED_IDLE (5), then one at normal priority (0). On a busy
    // machine the idle run may be given up before it got the processor to
    // note itself; the retry always notes itself, once.
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                ::testing::AnyOf("run 5\nrun 0\n", "run 0\n"));
    fs::remove(runs);
    EXPECT_THAT(Warnings(),
                ::testing::ElementsAre("[ChromaprintEngine] clip.mkv: FFmpeg stopped producing "
                                       "audio for 1s at idle priority; retrying at normal "
                                       "priority.",
                                       "[ChromaprintEngine] clip.mkv: FFmpeg stopped producing "
                                       "audio for 1s of its own time, giving up on this file."));

    // Neither a tool that fails nor one that spends its whole processor
    // time on the file (after its first output) is a time-out: both are
    // the file's verdict.
    for (const char* body : {"exit 1", "printf 'abcd'\nwhile :; do :; done"}) {
        SCOPED_TRACE(body);
        const fs::path tool = WriteStubTool(body);
        const auto answer = detail::ExtractFingerprintWithTool(
            {tool.string(), std::chrono::milliseconds(1000)}, "/media/clip.mkv", false, {});
        EXPECT_FALSE(answer);
        EXPECT_EQ(answer.Outcome.Verdict, ToolVerdict::FileFault);
    }
}

TEST_F(ChromaprintEngineTest, SamplesSplitBetweenReadsAreJoined) {
    // Three seconds of PCM written by a stub tool as 32,767 bytes, a pause,
    // one byte, a pause, then the rest: the reads split a sample twice.
    std::vector<std::int16_t> samples(3 * 11025);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>((i * 7919) % 20011 - 10000);
    }
    const fs::path pcm = MediaFolder() / (std::to_string(::getpid()) + ".split.pcm");
    std::ofstream(pcm, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
    const fs::path stub = WriteStubTool("f='" + pcm.string() +
                                        "'\nhead -c 32767 \"$f\"; sleep 0.3\n"
                                        "tail -c +32768 \"$f\" | head -c 1; sleep 0.3\n"
                                        "tail -c +32769 \"$f\"");
    const auto answer = detail::ExtractFingerprintWithTool({stub.string()}, "x.wav", false, {});
    fs::remove(pcm);
    ChromaContext reference;
    reference.Start();
    reference.Feed(samples);
    reference.Finish();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, reference.Fingerprint());
    EXPECT_EQ(answer->size(), 3u);
}

TEST_F(ChromaprintEngineTest, ExtendedLoggingDescribesBothPaths) {
    const fs::path file = MakeAudioClip(
        "one-second.wav", {"-f", "lavfi", "-i", std::string(kMusic) + ":s=44100:d=1"});
    std::vector<std::string> infos;
    detail::SetMediaLogSink([&infos](detail::MediaLogLevel level, std::string_view message) {
        if (level == detail::MediaLogLevel::Info)
            infos.emplace_back(message);
    });
    ASSERT_TRUE(ChromaprintEngine::ExtractFingerprintProcess(file, true, {}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_THAT(infos[0], ::testing::MatchesRegex(
                              R"(\[ChromaprintEngine\] one-second\.wav: process, total=[0-9]+ms, )"
                              R"(pcm=21KB, blocks=[12])"));
    if (!HaveLibraries())
        return;
    infos.clear();
    ASSERT_TRUE(ChromaprintEngine::ExtractFingerprintNative(file, true, {}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_THAT(infos[0], ::testing::MatchesRegex(
                              R"(\[ChromaprintEngine\] one-second\.wav: native, total=[0-9]+ms, )"
                              R"(samples=11025, blocks=[12], thread=[0-9]+)"));
}

}  // namespace
}  // namespace qen
