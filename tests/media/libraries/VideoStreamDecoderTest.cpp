#include "core/media/libraries/VideoStreamDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/VideoFrameConverter.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "media/NativeDecodingTestSupport.h"
#include "support/BusyLoops.h"

namespace qen {
namespace {

bool DecoderLibrariesUsable() {
    return FFmpegBinding::TryGet() != nullptr;
}

using test::MeanAbsDiff;

// The 32x32 gray frame of the library path at `seconds`, upright.
std::optional<GrayFrame> NativeGray(VideoStreamDecoder& decoder, double seconds) {
    const AVFrame* frame = nullptr;
    if (!decoder.TryDecodeFrame(frame, TimeSpan::FromSeconds(seconds)))
        return std::nullopt;
    VideoFrameConverter converter(frame->width, frame->height, frame->format, 32, 32,
                                  AV_PIX_FMT_GRAY8, VideoFrameConverter::ScaleQuality::Bicubic,
                                  false);
    GrayFrame gray = FfmpegEngine::ExtractGray32FromFrame(converter.Convert(*frame));
    return decoder.StreamOrientation.Apply(std::move(gray), 32, 32, 1);
}

// A picture that keeps the decoder busy past the tool's processor-time
// limit is the file's verdict, as it is on the tool's path: the decode ends
// with the tool's words, and the image is not handed to the tool after it.
TEST(VideoStreamDecoderTest, ADecodeThatSpendsItsProcessorTimeLimitIsTheFilesVerdict) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    // Nine megapixels of noise: far more than a millisecond to decode.
    const std::string file =
        test::MakeMedia("cpu-limit-noise.png", {"-f", "lavfi", "-i", "testsrc2=s=3000x3000", "-vf",
                                                "noise=alls=60:allf=u", "-frames:v", "1"});
    ASSERT_FALSE(file.empty());
    const auto decodeWithin = [&file](std::int32_t cpuLimitMs) {
        VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, 120'000, cpuLimitMs);
        const AVFrame* frame = nullptr;
        return decoder.TryDecodeFrame(frame, TimeSpan(0)) && frame != nullptr;
    };
    EXPECT_TRUE(decodeWithin(0));
    EXPECT_TRUE(decodeWithin(120'000));
    try {
        decodeWithin(1);
        ADD_FAILURE() << "the decode kept going past its limit";
    } catch (const DecodeCpuLimitException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "FFmpeg used its whole processor-time limit of 0 s on file: " + file);
    }

    detail::CliTimeouts().GrabMs = 1;
    struct RestoreTimeout {
        ~RestoreTimeout() { detail::CliTimeouts().GrabMs = 15'000; }
    } restore;
    FfmpegEngine::SetUseNativeBinding(true);
    std::optional<GrayFrame> gray;
    std::int32_t width = 0, height = 0;
    EXPECT_THROW(FfmpegEngine::TryGetImageInfoAndGrayBytes(file, gray, width, height, false),
                 RefusedMediaException);
    FfmpegEngine::SetUseNativeBinding(false);
    EXPECT_FALSE(gray);
}

TEST(VideoStreamDecoderTest, SeeksLandWhereTheToolsSeeksLand) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    // On the ramp one frame is about 1.16 gray levels (limited-range luma
    // 16 + n becomes gray (n x 255 / 219)).
    constexpr double kFrame = 255.0 / 219.0;
    const struct {
        const char* name;
        std::string file;
        double earliestFrames;  // how many frames before the tool's frame we may land
        double latestFrames;    // and after it
    } cases[] = {
        {"mp4", test::RampMp4(), 0, 0},
        {"mkv", test::Ramp("ramp.mkv", {"-c", "copy"}), 0, 0},
        {"flv", test::Ramp("ramp.flv", {"-c:v", "copy"}), 0, 0},
        // The tool re-derives missing MPEG-PS time stamps on its own; after a
        // seek its frame and ours may lie a few frames apart.
        {"mpeg-ps",
         test::Ramp("ramp.mpg", {"-c:v", "mpeg2video", "-g", "50", "-bf", "2", "-q:v", "3"}), 3, 3},
        // The clock starts at 1,001.4 s. Seeks may land a key-frame interval
        // (50 frames) late, on the tool and here alike.
        {"ts at 1,000 s", test::Ramp("ramp_off.ts", {"-c", "copy", "-output_ts_offset", "1000"}),
         50, 50},
    };
    // Out of order on purpose: every position seeks on its own.
    const double positions[] = {3.7, 0.5, 6.1, 2.0, 4.42};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty()) << "ffmpeg could not make the test video";
        VideoStreamDecoder decoder(c.file, AV_HWDEVICE_TYPE_NONE, 15'000);
        for (double seconds : positions) {
            SCOPED_TRACE(seconds);
            const auto tool = test::ToolGray(c.file, seconds);
            ASSERT_TRUE(tool);
            const auto native = NativeGray(decoder, seconds);
            ASSERT_TRUE(native);
            const double toolFrame = test::Mean(*tool) / kFrame;
            const double nativeFrame = test::Mean(*native) / kFrame;
            if (c.earliestFrames == 0 && c.latestFrames == 0) {
                EXPECT_EQ(*native, *tool) << nativeFrame << " vs " << toolFrame;
            } else {
                EXPECT_GE(nativeFrame, toolFrame - c.earliestFrames - 0.6);
                EXPECT_LE(nativeFrame, toolFrame + c.latestFrames + 0.6);
            }
            // Never a frame well before the position (frame 0 for every
            // position was the old fault of offset clocks).
            EXPECT_GE(nativeFrame, seconds * 25.0 - 4.0);
        }
        // Back to the start: the first frame (a key-frame interval late where
        // seeks land late).
        const auto first = NativeGray(decoder, 0.0);
        ASSERT_TRUE(first);
        EXPECT_LT(test::Mean(*first) / kFrame, c.latestFrames + 0.6);
    }
}

TEST(VideoStreamDecoderTest, TransportStreamsLandOnTheToolsFrameAndPastTheLastKeyFrame) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    // The tool runs at idle priority: on a test machine whose cores are all
    // busy it may wait long before it runs at all.
    detail::CliTimeouts().GrabMs = 120'000;
    struct RestoreTimeout {
        ~RestoreTimeout() { detail::CliTimeouts().GrabMs = 15'000; }
    } restore;
    // Key frames at 0.08 s, 2.04 s, ... of the clock (which starts 0.08 s
    // before the first frame): 2.0 s lies just before the key frame's
    // picture and just after its decoding time; reordered frames made the
    // library path land a whole key-frame interval late there.
    const std::string ts = test::Ramp("ramp.ts", {"-c", "copy"});
    ASSERT_FALSE(ts.empty());
    VideoStreamDecoder decoder(ts, AV_HWDEVICE_TYPE_NONE, 15'000);
    for (double seconds : {0.04, 1.92, 2.0, 3.96, 7.84}) {
        SCOPED_TRACE(seconds);
        const auto tool = test::ToolGray(ts, seconds);
        const auto native = NativeGray(decoder, seconds);
        ASSERT_TRUE(tool && native);
        EXPECT_EQ(*native, *tool);
    }
    // One key frame at the start and one at 4.8 s: positions after it gave
    // no frame at all. Decoding on from an earlier key frame gives the frame
    // at the position.
    const std::string longGop = test::Ramp(
        "ramp-longgop.ts",
        {"-c:v", "libx264", "-g", "120", "-keyint_min", "120", "-sc_threshold", "0", "-bf", "2"});
    ASSERT_FALSE(longGop.empty());
    VideoStreamDecoder late(longGop, AV_HWDEVICE_TYPE_NONE, 15'000);
    for (double seconds : {5.2, 7.6}) {
        SCOPED_TRACE(seconds);
        const auto native = NativeGray(late, seconds);
        ASSERT_TRUE(native);
        EXPECT_NEAR(test::Mean(*native) * 219.0 / 255.0, seconds * 25.0, 1.0);
        // The tool path decodes forward the same way and lands on the same frame.
        FfmpegSettings request;
        request.File = longGop;
        request.GrayScale = true;
        request.Position = TimeSpan::FromSeconds(seconds);
        request.NoHardwareAcceleration = true;
        const auto tool = FfmpegEngine::GetThumbnailCli(request, true);
        ASSERT_TRUE(tool);
        EXPECT_EQ(*tool, *native);
        const auto [combinedGray, combinedAi, combinedOutcome] =
            FfmpegEngine::GetGrayAndRgb224Cli(longGop, request.Position, true, true);
        ASSERT_TRUE(combinedGray && combinedAi);
        EXPECT_EQ(*combinedGray, *native);
    }
}

// A file cut without re-encoding begins with the rest of a group whose key
// frame is gone; a decoder fed those packets rejects or conceals them.
// Decoding waits for the first key frame instead, so nothing is damaged on
// the way to a frame, whether the decode starts at the top of the file or
// after a seek.
TEST(VideoStreamDecoderTest, DecodingBeginsAtAKeyFrameAndSeesNoDamageBeforeIt) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    const std::string whole =
        test::MakeMedia("far-keys-vp8.webm", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=30",
                                              "-c:v", "libvpx", "-g", "250", "-b:v", "100k"});
    ASSERT_FALSE(whole.empty());
    test::ScratchFolder dir;
    // Key frames at 7 s and 17 s of the cut.
    const std::string cut = dir / "cut-mid-group.webm";
    ASSERT_TRUE(
        test::RunFfmpeg({"-i", whole, "-ss", "3", "-t", "20", "-c", "copy", "-copyinkf", cut}));
    for (const double seconds : {0.0, 2.0, 7.0, 12.0}) {
        SCOPED_TRACE(seconds);
        VideoStreamDecoder decoder(cut, AV_HWDEVICE_TYPE_NONE, 15'000);
        const AVFrame* frame = nullptr;
        ASSERT_TRUE(decoder.TryDecodeFrame(frame, TimeSpan::FromSeconds(seconds)));
        EXPECT_EQ(decoder.LastFrameDamage(), "");
    }
}

TEST(VideoStreamDecoderTest, DecoderThreadsShareTheCoresAmongWorkers) {
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const struct {
        int Workers, Threads;
    } cases[] = {{1, cores}, {0, cores}, {cores, 1}, {2 * cores, 1}, {2, std::max(1, cores / 2)}};
    for (const auto& c : cases) {
        VideoStreamDecoder::SetConcurrentDecoders(c.Workers);
        EXPECT_EQ(VideoStreamDecoder::DecoderThreadCount(), c.Threads) << c.Workers;
    }
    VideoStreamDecoder::SetConcurrentDecoders(1);
}

TEST(VideoStreamDecoderTest, RotatedVideosMatchTheToolsAutorotation) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    const std::string plain =
        test::MakeMedia("testsrc96x64.mp4", {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=3",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(plain.empty());
    const struct {
        const char* rotate;
        FrameOrientation expected;
    } cases[] = {
        {"90", {true, false, true}}, {"180", {false, true, true}}, {"270", {true, true, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotate);
        const std::string file = test::MakeMedia(
            std::string("rot") + c.rotate + ".mp4",
            {"-i", plain, "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + c.rotate});
        ASSERT_FALSE(file.empty());
        VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, 15'000);
        EXPECT_EQ(decoder.StreamOrientation, c.expected);
        const auto native = NativeGray(decoder, 1.0);
        const auto tool = test::ToolGray(file, 1.0);
        const auto unturned = test::ToolGray(plain, 1.0);
        ASSERT_TRUE(native && tool && unturned);
        // The tool turns before it scales, we after: a rounding apart, and far
        // from the picture as decoded.
        EXPECT_LT(MeanAbsDiff(*native, *tool), 4.0);
        EXPECT_GT(MeanAbsDiff(*native, *unturned), 3 * MeanAbsDiff(*native, *tool) + 10.0);
    }
}

// The I/O time-out bounds a read that makes no progress, never the whole
// decode: here a late position of a 30 s group with a single key frame, and
// a time-out far shorter than the decode of most of it, beside a busy loop
// per core (a scan's decode there may take minutes).
TEST(VideoStreamDecoderTest, ALongDecodeThatKeepsReadingIsNoTimeOutBesideBusyLoops) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    const std::string video =
        test::MakeMedia("stop-slow.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=30",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "1000",
                                          "-keyint_min", "1000", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(video.empty()) << "ffmpeg could not make the test video";
    test::BusyLoops busy;
    VideoStreamDecoder decoder(video, AV_HWDEVICE_TYPE_NONE, 200);
    const AVFrame* frame = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(decoder.TryDecodeFrame(frame, TimeSpan::FromSeconds(28.0)));
    EXPECT_NE(frame, nullptr);
    // Else the time-out had nothing to cut short.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(VideoStreamDecoderTest, TimeBaseAndFailures) {
    if (!DecoderLibrariesUsable())
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    const std::string file = test::RampMp4();
    ASSERT_FALSE(file.empty());
    VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, 15'000);
    EXPECT_EQ(decoder.FrameWidth, 64);
    EXPECT_EQ(decoder.FrameHeight, 48);
    EXPECT_EQ(decoder.PixelFormat, AV_PIX_FMT_YUV420P);
    const AVFrame* frame = nullptr;
    // Past the last frame: decoding ends before the position.
    EXPECT_FALSE(decoder.TryDecodeFrame(frame, TimeSpan::FromSeconds(30)));
    // The decoder is still usable afterwards, and position zero seeks back.
    ASSERT_TRUE(decoder.TryDecodeFrame(frame, TimeSpan(0)));
    EXPECT_EQ(frame->pts, 0);

    test::ScratchFolder folder;
    test::WriteFile(folder / "garbage.mp4", std::string(5000, 'x'));
    EXPECT_THROW(VideoStreamDecoder(folder / "garbage.mp4", AV_HWDEVICE_TYPE_NONE, 15'000),
                 std::exception);
    EXPECT_THROW(VideoStreamDecoder(folder / "missing.mp4", AV_HWDEVICE_TYPE_NONE, 15'000),
                 std::exception);
    // Not a regular file: refused before FFmpeg could block on it.
    EXPECT_THROW(VideoStreamDecoder(folder.Path(), AV_HWDEVICE_TYPE_NONE, 15'000),
                 std::runtime_error);
}

}  // namespace
}  // namespace qen
