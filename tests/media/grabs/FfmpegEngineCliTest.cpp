// Stub behaviours are written with designated initializers naming only what a
// case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/common/Errors.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "media/FfmpegStub.h"
#include "support/ThreadWait.h"

namespace qen {
namespace {

using test::FfmpegStub;
using test::StubBehaviour;
using ::testing::HasSubstr;
using ::testing::Not;

// FfmpegEngine's path, custom arguments, hardware mode, timeouts and idle-starvation note are
// process-wide. TearDown puts each one back so that a case cannot change the next: 15 s per grab,
// 900 s per dense read and 30 s for a dense exit.
class FfmpegEngineStubTest : public ::testing::Test {
protected:
    void TearDown() override {
        FfmpegEngine::SetFFmpegPath("");
        FfmpegEngine::SetCustomFFArguments("");
        FfmpegEngine::SetHardwareAccelerationMode("none");
        detail::CliTimeouts().GrabMs = 15'000;
        detail::CliTimeouts().DenseReadMs = 900'000;
        detail::CliTimeouts().DenseExitMs = 30'000;
        // Clears any starvation noted by a case, so later streams start again at idle priority.
        detail::ForgetIdleRunStarvation();
    }

    // Creates the stub script in the scratch folder and points the engine at it; the caller holds
    // the returned stub to read its recorded runs.
    FfmpegStub Stub(const StubBehaviour& b) {
        FfmpegStub stub(Dir, b);
        FfmpegEngine::SetFFmpegPath(stub.Path());
        return stub;
    }

    // Exactly one of GrayScale and AiFrame is set, which picks the 1,024-byte gray output or the
    // 150,528-byte AI output.
    static FfmpegSettings Request(std::string file, bool ai = false) {
        FfmpegSettings s;
        s.File = std::move(file);
        s.GrayScale = !ai;
        s.AiFrame = ai;
        return s;
    }

    test::ScratchFolder Dir;
    test::LogCapture Capture;
};

TEST_F(FfmpegEngineStubTest, ArgumentsReachTheToolAsSeparateItems) {
    // 1,024 bytes is one whole 32×32 gray frame, so the grab succeeds.
    const FfmpegStub stub = Stub({.StdoutBytes = 1024});
    FfmpegEngine::SetCustomFFArguments("-vf \"crop=8:8\" -an; $(touch hacked)");
    FfmpegEngine::SetHardwareAccelerationMode("auto");
    const std::string file = "/media/a b'c $(x) \"q\".mp4";
    const auto gray = FfmpegEngine::GetThumbnailCli(Request(file), false);
    ASSERT_TRUE(gray);
    EXPECT_EQ(gray->size(), 1024u);
    // A successful grab with extended logging off writes nothing to the log.
    EXPECT_EQ(Capture.All(), "");
    const auto runs = stub.Tries();
    ASSERT_EQ(runs.size(), 1u);
    // The custom text arrives split only at spaces: "-an;", "$(touch" and "hacked)" are plain
    // items, and the file name with quotes, spaces and $( ) is a single item.
    EXPECT_THAT(runs[0],
                ::testing::ElementsAreArray(std::vector<std::string>{
                    "-hide_banner", "-loglevel", "error", "-nostdin", "-xerror", "-thread_type",
                    "slice", "-hwaccel", "auto", "-ss", "00:00:00",
                    // The stand-in's demuxers less its playlist ones (hls, concat).
                    "-protocol_whitelist", "file", "-format_whitelist",
                    "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mpegts", "-i", file, "-vf",
                    "crop=8:8,scale=32:32:flags=bicubic,format=gray", "-an;", "$(touch", "hacked)",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"}));
    // Had a shell read the arguments, touch would have made this file in the working directory.
    EXPECT_FALSE(std::filesystem::exists(Dir / "hacked"));
}

// Each failure gives one log line naming the file and the cause. Sizes one byte short of 1,024 or
// one byte past 150,528 are rejected. Repeated stderr lines are collapsed with counts, three
// copies becoming "repeated 2 more times", and an exit after invalid data adds a truncation hint.
TEST_F(FfmpegEngineStubTest, FailedGrabsLogWhy) {
    const std::string invalid = "Invalid data found when processing input";
    const struct {
        const char* Name;
        StubBehaviour Behaviour;
        bool Ai;
        std::vector<std::string> LogParts;
    } cases[] = {
        {"short gray frame",
         {.StdoutBytes = 1023},
         false,
         {"ERROR: Failed to retrieve graybytes from: /m/v.mp4\r\ngraybytes length != 1024 (got "
          "1023)"}},
        {"long AI frame",
         {.StdoutBytes = 150529},
         true,
         {"ERROR: Failed to retrieve AI frame from: /m/v.mp4\r\nAI frame length != 150528 (got "
          "150529)"}},
        {"exit code with repeated lines",
         {.StderrLines = {invalid, invalid, invalid, "other", "other"}, .ExitCode = 1},
         false,
         {"graybytes from: /m/v.mp4\r\n" + invalid +
          " (repeated 2 more times)\r\nother (repeated 1 more time)\n"
          "FFmpeg exited with: 1\r\nHint: The file appears to be truncated or corrupt."}},
        {"no output at all", {}, false, {"ERROR: Failed to retrieve graybytes from: /m/v.mp4"}},
        {"stalled tool", {.Stall = true}, false, {"\nFFmpeg timed out on file: /m/v.mp4"}},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        // ffmpeg children run at idle priority and may wait long for a busy
        // processor: only the stalling case gets a short limit.
        detail::CliTimeouts().GrabMs = c.Behaviour.Stall ? 300 : 60'000;
        // The behaviour changes per case, so a fresh stub replaces the engine path for each one.
        Stub(c.Behaviour);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(FfmpegEngine::GetThumbnailCli(Request("/m/v.mp4", c.Ai), false)) << c.Name;
        const auto lines = log.Lines();
        // All details of one failed grab, whatever their number, are joined into a single entry.
        ASSERT_EQ(lines.size(), 1u) << c.Name;
        // Notes about a retry at normal priority after an idle run are stripped, so the match does
        // not depend on how busy the machine is.
        const std::string line = test::WithoutIdleRetryNotes(lines[0]);
        for (const auto& part : c.LogParts)
            EXPECT_THAT(line, HasSubstr(part)) << c.Name;
        if (c.Behaviour.Stall) {
            // The stalled tool is killed at the limit, not waited for.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
                << c.Name;
        } else {
            // The tool's end ends the grab: no run waits for the limit.
            EXPECT_THAT(line, Not(HasSubstr("timed out"))) << c.Name;
        }
    }
}

TEST_F(FfmpegEngineStubTest, ToolThatCannotStartIsAFailure) {
    // The stub is then set to mode 0644, without execute permission, so both the demuxer listing
    // and the grab fail to start it.
    const FfmpegStub stub = Stub({.StdoutBytes = 1024});
    ::chmod(stub.Path().c_str(), 0644);
    EXPECT_FALSE(FfmpegEngine::GetThumbnailCli(Request("/m/v.mp4"), false));
    // First the tool's demuxers could not be listed, then the grab failed.
    const auto lines = Capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Could not list the demuxers of '" + stub.Path()));
    EXPECT_THAT(lines[1],
                ::testing::StartsWith("ERROR: Failed to retrieve graybytes from: /m/v.mp4\n"));
}

TEST_F(FfmpegEngineStubTest, ExtendedLoggingShowsTheCommandAndWarnings) {
    const FfmpegStub stub =
        Stub({.StdoutBytes = 1024, .StderrLines = {"[h264 @ 0x1] minor thing"}});
    // The stub's stderr warning alone is not logged while extended logging is off.
    EXPECT_TRUE(FfmpegEngine::GetThumbnailCli(Request("/m/v.mp4"), false));
    EXPECT_EQ(Capture.All(), "");
    EXPECT_TRUE(FfmpegEngine::GetThumbnailCli(Request("/m/v.mp4"), true));
    // With extended logging on, the warning carries the full command line, the tool path and each
    // item joined by spaces, followed by the tool's stderr.
    EXPECT_EQ(
        Capture.AllButIdleRetries(),
        "WARNING: Problems while retrieving graybytes from: /m/v.mp4:\r\n" + stub.Path() +
            " -hide_banner -loglevel error -nostdin -xerror -thread_type slice -ss 00:00:00 -i "
            "/m/v.mp4 -vf "
            "scale=32:32:flags=bicubic,format=gray -frames:v 1 -f rawvideo -pix_fmt gray "
            "pipe:1\r\n[h264 @ 0x1] minor thing\n");
}

TEST_F(FfmpegEngineStubTest, BenignPngNoiseIsNotLogged) {
    Stub({.StdoutBytes = 1024,
          .StderrLines = {"[png @ 0x1] Invalid PNG signature 0x1.", "[png @ 0x1] chunk too big"}});
    // On an image these png lines count as benign noise and are filtered out completely.
    EXPECT_TRUE(FfmpegEngine::GetThumbnailCli(Request("/m/p.png"), true));
    EXPECT_EQ(Capture.AllButIdleRetries(), "");
    // The same lines on a video are not noise.
    EXPECT_TRUE(FfmpegEngine::GetThumbnailCli(Request("/m/v.mp4"), true));
    EXPECT_THAT(Capture.All(), HasSubstr("Invalid PNG signature"));
}

TEST_F(FfmpegEngineStubTest, HeifIsRetriedWithTheTileGrid) {
    // Every run fails, so the HEIC file gets its second, tile-grid run, and both runs' stderr and
    // the retry note end up in one log entry.
    const FfmpegStub stub = Stub({.StderrLines = {"moov atom not found"}, .ExitCode = 1});
    EXPECT_FALSE(FfmpegEngine::GetThumbnailCli(Request("/m/p.HEIC"), false));
    const auto runs = stub.Tries();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_THAT(runs[0], ::testing::Contains("-vf"));
    EXPECT_THAT(runs[1], ::testing::Contains("[0:g:0]scale=32:32:flags=bicubic,format=gray[qen]"));
    const auto lines = Capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(test::WithoutIdleRetryNotes(lines[0]),
                HasSubstr("\r\nmoov atom not found\nFFmpeg exited with: 1\r\nRetrying with "
                          "HEIF tile-grid assembly ([0:g:0]):\r\nmoov atom not found\n"));
    // Other files get no second try.
    EXPECT_FALSE(FfmpegEngine::GetThumbnailCli(Request("/m/p.png"), false));
    // The png failure adds exactly one run to the two already recorded.
    EXPECT_EQ(stub.Tries().size(), 3u);
}

TEST_F(FfmpegEngineStubTest, CombinedRunUsesAFreshTemporaryFile) {
    // The gray frame comes on standard output, and the AI frame is read from the file named by the
    // last argument, which the stub fills with 150,528 bytes.
    const FfmpegStub stub = Stub({.StdoutBytes = 1024, .LastArgumentFileBytes = 150528});
    for (int i = 0; i < 2; ++i) {
        auto [gray, ai, outcome] =
            FfmpegEngine::GetGrayAndRgb224Cli("/m/v.mp4", TimeSpan(), false, false);
        ASSERT_TRUE(gray);
        ASSERT_TRUE(ai);
        EXPECT_EQ(gray->size(), 1024u);
        EXPECT_EQ(ai->size(), 150528u);
        // The AI buffer goes back to the shared pool, which is where its memory is reused.
        FramePool::Shared().Return(std::move(*ai));
    }
    EXPECT_EQ(Capture.All(), "");
    // A run retried at normal priority writes the same file again.
    const auto runs = stub.Tries();
    ASSERT_EQ(runs.size(), 2u);
    // A name made of 32 hex digits gives each run its own file, and after reading, neither file is
    // left on disk.
    const std::regex name(".*/QEN\\.AiFrame\\.[0-9a-f]{32}\\.rgb");
    EXPECT_TRUE(std::regex_match(runs[0].back(), name)) << runs[0].back();
    EXPECT_NE(runs[0].back(), runs[1].back());
    EXPECT_FALSE(std::filesystem::exists(runs[0].back()));
    EXPECT_FALSE(std::filesystem::exists(runs[1].back()));
}

// A bad or missing AI file drops only the AI frame. A missing gray frame or a nonzero exit drops
// both. A HEIC whose stream-group run fails is retried on [0:v] and then yields both frames with
// nothing logged. A HEIF failing both ways logs both exits around the retry note.
TEST_F(FfmpegEngineStubTest, CombinedRunFailures) {
    const struct {
        const char* Name;
        StubBehaviour Behaviour;
        const char* File;
        bool Gray, Ai;
        std::size_t Runs;
        const char* Log;
    } cases[] = {
        {"AI frame of the wrong size",
         {.StdoutBytes = 1024, .LastArgumentFileBytes = 5},
         "/m/v.mp4",
         true,
         false,
         1,
         "ERROR: Failed to retrieve AI frame from: /m/v.mp4\r\nAI frame length != 150528 (got 5)"},
        {"no AI file",
         {.StdoutBytes = 1024},
         "/m/v.mp4",
         true,
         false,
         1,
         "ERROR: Failed to retrieve AI frame from: /m/v.mp4"},
        {"no gray frame",
         {.LastArgumentFileBytes = 150528},
         "/m/v.mp4",
         false,
         false,
         1,
         "ERROR: Failed to retrieve graybytes+AI frame from: /m/v.mp4\r\ngraybytes length != 1024 "
         "(got 0)"},
        {"exit code drops both",
         {.StdoutBytes = 1024, .ExitCode = 3, .LastArgumentFileBytes = 150528},
         "/m/v.mp4",
         false,
         false,
         1,
         "graybytes+AI frame from: /m/v.mp4\nFFmpeg exited with: 3"},
        {"stream groups unknown: falls back to the video stream",
         {.StdoutBytes = 1024,
          .LastArgumentFileBytes = 150528,
          .FailWhenArgumentContains = "[0:g:0]"},
         "/m/p.heic",
         true,
         true,
         2,
         ""},
        {"heif failing both ways",
         {.ExitCode = 1},
         "/m/p.heif",
         false,
         false,
         2,
         "FFmpeg exited with: 1\r\nRetrying with input [0:v]:\nFFmpeg exited with: 1"},
    };
    // Each case gets its own folder, log and stub, so run counts and log text belong to that case
    // alone.
    for (const auto& c : cases) {
        test::ScratchFolder dir;
        test::LogCapture log;
        FfmpegStub stub(dir, c.Behaviour);
        FfmpegEngine::SetFFmpegPath(stub.Path());
        auto [gray, ai, outcome] =
            FfmpegEngine::GetGrayAndRgb224Cli(c.File, TimeSpan(), true, false);
        EXPECT_EQ(gray.has_value(), c.Gray) << c.Name;
        EXPECT_EQ(ai.has_value(), c.Ai) << c.Name;
        EXPECT_EQ(stub.Tries().size(), c.Runs) << c.Name;
        // An empty expected log means the case must log nothing beyond idle-retry notes.
        if (*c.Log) {
            EXPECT_THAT(log.AllButIdleRetries(), HasSubstr(c.Log)) << c.Name;
        } else {
            EXPECT_EQ(log.AllButIdleRetries(), "") << c.Name;
        }
        if (ai)
            FramePool::Shared().Return(std::move(*ai));
    }
}

TEST_F(FfmpegEngineStubTest, DenseStreamDeliversWholeFramesOnly) {
    // 224·224·3 bytes: one rgb24 AI frame.
    constexpr std::size_t kFrame = 150528;
    const struct {
        const char* Name;
        StubBehaviour Behaviour;
        int Max;
        bool Extended;
        int Result, Delivered;
        // Value counts the frames delivered. Only whole frames are handed over: a trailing half
        // frame is dropped, and a maximum below one reads nothing and fails. An exit code fails
        // the stream even after two frames have reached the caller. A stall is the only case with
        // no verdict.
        const char* Log;
    } cases[] = {
        {"ends inside a frame", {.StdoutBytes = 3 * kFrame + kFrame / 2}, 10, false, 3, 3, ""},
        {"stops at the maximum", {.StdoutBytes = 5 * kFrame}, 2, false, 2, 2, ""},
        {"nothing complete",
         {.StdoutBytes = kFrame / 2},
         10,
         false,
         -1,
         0,
         "ERROR: Failed dense-sampling AI frames from: /m/v.mp4\nFFmpeg produced no frames"},
        {"maximum below one reads nothing",
         {.StdoutBytes = kFrame},
         0,
         false,
         -1,
         0,
         "FFmpeg produced no frames"},
        {"exit code after frames",
         {.StdoutBytes = 2 * kFrame, .StderrLines = {"Invalid NAL unit size"}, .ExitCode = 1},
         10,
         false,
         -1,
         2,
         // (An idle run starved after its error line repeats the line.)
         "Invalid NAL unit size\nFFmpeg exited with: 1\n"
         "Hint: The file appears to be truncated or corrupt."},
        {"warnings with extended logging",
         {.StdoutBytes = kFrame, .StderrLines = {"w", "w"}},
         10,
         true,
         1,
         1,
         "WARNING: Problems while dense-sampling AI frames from: /m/v.mp4\r\nw\r\nw"},
        {"stall", {.Stall = true}, 10, false, -1, 0, "\nFFmpeg timed out on file: /m/v.mp4"},
    };
    for (const auto& c : cases) {
        // Only the stalling case gets a short limit: it stalls at idle
        // priority and again at normal priority, which is no verdict.
        detail::CliTimeouts().DenseReadMs = c.Behaviour.Stall ? 300 : 120'000;
        test::ScratchFolder dir;
        test::LogCapture log;
        FfmpegStub stub(dir, c.Behaviour);
        FfmpegEngine::SetFFmpegPath(stub.Path());
        int delivered = 0;
        const auto result =
            FfmpegEngine::StreamDenseAiFrames("/m/v.mp4", 2.0, c.Max, c.Extended,
                                              [&](AiFrameBuffer frame) {
                                                  EXPECT_EQ(frame.size(), kFrame);
                                                  ++delivered;
                                                  FramePool::Shared().Return(std::move(frame));
                                              },
                                              {});
        // An absent Value reads as -1, which the cases use for failure.
        EXPECT_EQ(result.Value.value_or(-1), c.Result) << c.Name;
        EXPECT_EQ(delivered, c.Delivered) << c.Name;
        EXPECT_EQ(result.Outcome.IsNoVerdict(), c.Behaviour.Stall) << c.Name;
        EXPECT_EQ(result.Outcome.IsDone(), c.Result >= 0) << c.Name;
        if (*c.Log) {
            EXPECT_THAT(log.AllButIdleRetries(), HasSubstr(c.Log)) << c.Name;
        } else {
            EXPECT_EQ(log.AllButIdleRetries(), "") << c.Name;
        }
    }
}

// A stream that stalls (or starves) at idle priority goes on at normal
// priority from the frame it reached: every frame reaches the caller once,
// in order. The stand-in writes two frames and stalls at idle priority, all
// five otherwise.
TEST_F(FfmpegEngineStubTest, DenseStreamThatStallsGoesOnFromTheFrameReached) {
    // Five frames, the k-th filled entirely with byte k, so a delivered frame shows which frame it
    // was and whether it arrived whole.
    constexpr std::size_t kFrame = 150528;
    std::string frames;
    for (char k = 1; k <= 5; ++k)
        frames.append(kFrame, k);
    const std::string source = Dir / "frames.rgb";
    test::WriteFile(source, frames);
    // Every run writes a line first: the run given up must not add its own.
    const std::string tool = test::WriteScript(
        Dir / "ffmpeg", "echo 'Invalid data found when processing input' >&2\n" +
                            std::string(test::kStubPolicyLines) +
                            "[ \"$policy\" = 5 ] || exec cat '" + source + "'\nhead -c " +
                            std::to_string(2 * kFrame) + " '" + source + "'\nexec sleep 30\n");
    // Counts occurrences of part, moving on one character after each match.
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    FfmpegEngine::SetFFmpegPath(tool);
    // Long enough that the run at normal priority, judged by its progress,
    // is not taken for a stalled one on a busy machine.
    detail::CliTimeouts().DenseReadMs = 5'000;
    std::string order;
    // A uniform frame adds its digit and a mixed one adds '?', so "12345" rules out repeated,
    // skipped or torn frames across the restart.
    const FfmpegEngine::DenseFrameCallback collect = [&](AiFrameBuffer frame) {
        const bool uniform =
            std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == frame[0]; });
        order += uniform ? static_cast<char>('0' + frame[0]) : '?';
        FramePool::Shared().Return(std::move(frame));
    };
    const auto result = FfmpegEngine::StreamDenseAiFrames("/m/v.mp4", 2.0, 10, true, collect, {});
    EXPECT_EQ(result.Value, 5);
    EXPECT_EQ(order, "12345");
    EXPECT_TRUE(result.Outcome.IsDone());
    const std::string first = Capture.All();
    EXPECT_THAT(first, HasSubstr(" on file: /m/v.mp4 (at idle priority; retrying at "
                                 "normal priority)"));
    // Both runs wrote the line, but only one copy reaches the log, so the run that was given up
    // adds no stderr.
    EXPECT_EQ(count(first, "Invalid data found"), 1u) << first;

    // While idle runs starve, the stream starts at normal priority: one run.
    FFToolsUtils::NoteIdleRunStarved();
    order.clear();
    EXPECT_EQ(FfmpegEngine::StreamDenseAiFrames("/m/v.mp4", 2.0, 10, true, collect, {}).Value, 5);
    EXPECT_EQ(order, "12345");
    // Only the text logged after the first stream is checked.
    const std::string second = Capture.All().substr(first.size());
    EXPECT_EQ(count(second, "retrying at normal priority"), 0u) << second;
    EXPECT_EQ(count(second, "Invalid data found"), 1u) << second;
}

TEST_F(FfmpegEngineStubTest, DenseStreamCancellationKillsTheTool) {
    // The stub writes one frame, then stalls without exiting.
    Stub({.StdoutBytes = 150528, .Stall = true});
    std::stop_source stop;
    int delivered = 0;
    // Written by the canceller thread and read here afterwards, so it is kept atomic.
    std::atomic<std::int64_t> stoppedAt{0};
    std::jthread canceller;  // joined before `stop` goes
    // The stop comes once the next read waits on the stalled tool.
    EXPECT_THROW(
        FfmpegEngine::StreamDenseAiFrames(
            "/m/v.mp4", 1.0, 10, false,
            [&](AiFrameBuffer frame) {
                ++delivered;
                FramePool::Shared().Return(std::move(frame));
                // The canceller waits until the reader thread is polling the stalled tool, records
                // the time and then requests the stop. This makes the cancellation hit a blocked
                // read, not the callback.
                canceller = std::jthread([&stop, &stoppedAt, reader = test::CurrentThreadId()] {
                    EXPECT_TRUE(test::WaitUntilPolling(reader));
                    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
                    stop.request_stop();
                });
            },
            stop.get_token()),
        OperationCanceledException);
    // From the stop on, the tool is killed at once: long before the 10 s
    // without output that would end the grab as a stall.
    const std::chrono::steady_clock::time_point stopped{
        std::chrono::steady_clock::duration(stoppedAt.load())};
    // The exception has to come well before 10 s of silence would have ended the grab as a stall.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_EQ(delivered, 1);
    // Cancellation throws instead of logging a failure.
    EXPECT_EQ(Capture.All(), "");
}

}  // namespace
}  // namespace qen
