// Grabs by the real ffmpeg tool on small generated media.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/pictures/ImageHeader.h"
#include "media/FfmpegStub.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

// Averages every step-th byte from start on, so with step 3 a start of 0 or 2 reads the first or
// third channel of interleaved triples. When no byte is visited, as on an empty buffer or a start
// past the end, it returns 0 instead of dividing by zero.
double Mean(const std::vector<std::uint8_t>& bytes, std::size_t start = 0, std::size_t step = 1) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = start; i < bytes.size(); i += step, ++n)
        sum += bytes[i];
    return n ? sum / static_cast<double>(n) : 0;
}

// Gray and AI output are set as opposites, so one flag picks the kind of frame. Hardware
// acceleration is switched off so the grab decodes in software.
FfmpegSettings Request(const std::string& file, TimeSpan at, bool ai = false) {
    FfmpegSettings s;
    s.File = file;
    s.GrayScale = !ai;
    s.AiFrame = ai;
    s.Position = at;
    s.NoHardwareAcceleration = true;
    return s;
}

TimeSpan Seconds(double s) {
    return TimeSpan::FromSeconds(s);
}

// The grabs run under the usual limits: on a busy machine a grab starved at
// idle priority is run again at normal priority, which only notes it in the
// log (the checks leave those notes out).
class FfmpegEngineMediaTest : public ::testing::Test {
protected:
    // Skips unless the engine has a tool path and the tool is also found by the test support.
    void SetUp() override {
        if (FfmpegEngine::FFmpegPath().empty() || !test::HasTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg not installed";
        }
    }

    // Luma 16 + frame number, 25 frames per second, a key frame every second:
    // a frame's time can be read from its mean (gray is full range, so frame N
    // reads N x 255 / 219).
    static std::string Ramp() {
        // Eight seconds at 25 fps gives 200 frames with luma 16 to 215, so the 219-level range is
        // never exceeded. Up to two B-frames make decode order differ from display order, so
        // landing on the asked frame is not trivial.
        return test::MakeMedia(
            "grab-ramp.mp4",
            {"-f", "lavfi", "-i",
             "nullsrc=s=64x48:r=25:d=8,format=yuv420p,geq=lum='16+N':cb=128:cr=128", "-c:v",
             "libx264", "-g", "25", "-bf", "2"});
    }

    // Collects the log of each test; the checks below expect it empty apart from idle-priority
    // retries, so any warning fails the test.
    test::LogCapture Log;
};

TEST_F(FfmpegEngineMediaTest, VideoGrabsLandOnTheAskedFrame) {
    const std::string ramp = Ramp();
    ASSERT_FALSE(ramp.empty());
    const struct {
        double At;
        double Luma;
    } cases[] = {{0.0, 0}, {2.0, 58.2}, {5.52, 160.7}};
    for (const auto& c : cases) {
        const auto gray = FfmpegEngine::GetThumbnailCli(Request(ramp, Seconds(c.At)), true);
        ASSERT_TRUE(gray) << c.At;
        // A gray grab has 1024 bytes whatever the 64x48 source size.
        ASSERT_EQ(gray->size(), 1024u);
        // One frame is about 1.16 levels (255 / 219), so a tolerance of 3 allows roughly two
        // frames of drift plus compression noise.
        EXPECT_NEAR(Mean(*gray), c.Luma, 3.0) << c.At;
    }
    EXPECT_EQ(Log.AllButIdleRetries(), "");
}

TEST_F(FfmpegEngineMediaTest, CombinedRunMatchesTheSingleGrabs) {
    const std::string ramp = Ramp();
    ASSERT_FALSE(ramp.empty());
    auto [gray, ai, outcome] = FfmpegEngine::GetGrayAndRgb224Cli(ramp, Seconds(3.0), true, true);
    ASSERT_TRUE(gray);
    ASSERT_TRUE(ai);
    const auto single = FfmpegEngine::GetThumbnailCli(Request(ramp, Seconds(3.0)), false);
    ASSERT_TRUE(single);
    // The combined run must give byte-identical gray and AI frames to the two separate grabs at
    // the same time.
    EXPECT_EQ(*gray, *single);
    const auto singleAi = FfmpegEngine::GetThumbnailCli(Request(ramp, Seconds(3.0), true), false);
    ASSERT_TRUE(singleAi);
    EXPECT_EQ(*ai, *singleAi);
    EXPECT_EQ(Log.AllButIdleRetries(), "");
    FramePool::Shared().Return(std::move(*ai));
}

TEST_F(FfmpegEngineMediaTest, ImagesOfEachKind) {
    test::ScratchFolder dir;
    for (const char* ext : {"png", "jpg", "gif", "bmp"}) {
        const std::string file = dir / (std::string("img.") + ext);
        ASSERT_TRUE(
            test::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", file}));
        // A 7-second position on a one-frame image must still yield a frame.
        const auto gray = FfmpegEngine::GetThumbnailCli(Request(file, Seconds(7)), true);
        ASSERT_TRUE(gray) << ext;
        EXPECT_EQ(gray->size(), 1024u) << ext;
        const auto ai = FfmpegEngine::GetThumbnailCli(Request(file, {}, true), true);
        ASSERT_TRUE(ai) << ext;
        // 150528 = 224 x 224 x 3, one RGB frame of 224 by 224.
        EXPECT_EQ(ai->size(), 150528u) << ext;
        auto [g2, a2, outcome2] = FfmpegEngine::GetGrayAndRgb224Cli(file, {}, true, true);
        ASSERT_TRUE(g2 && a2) << ext;
        EXPECT_EQ(*g2, *gray) << ext;
    }
    EXPECT_EQ(Log.AllButIdleRetries(), "");
}

TEST_F(FfmpegEngineMediaTest, ImageNamedLikeASequenceIsReadAsOneFile) {
    for (const char* ext : {".png", ".gif"}) {
        SCOPED_TRACE(ext);
        test::ScratchFolder dir;
        const std::string red = dir / (std::string("shot%d") + ext);
        // If the name were expanded as a pattern, %d would match 1 and this blue image would be
        // read instead of the red one.
        const std::string blue = dir / (std::string("shot1") + ext);  // what a pattern would read
        ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1",
                                     dir / (std::string("red") + ext)}));
        ASSERT_TRUE(
            test::RunFfmpeg({"-f", "lavfi", "-i", "color=blue:s=64x48", "-frames:v", "1", blue}));
        // The red image is written under a plain name and then renamed, since the writing tool
        // would itself expand %d in an output name.
        std::filesystem::rename(dir / (std::string("red") + ext), red);
        const auto ai = FfmpegEngine::GetThumbnailCli(Request(red, {}, true), true);
        ASSERT_TRUE(ai);
        EXPECT_GT(Mean(*ai, 0, 3), 200.0);  // red
        EXPECT_LT(Mean(*ai, 2, 3), 60.0);   // not blue
        auto [gray, ai2, outcome] = FfmpegEngine::GetGrayAndRgb224Cli(red, {}, true, true);
        ASSERT_TRUE(gray && ai2);
        EXPECT_EQ(*ai2, *ai);
        EXPECT_EQ(Log.AllButIdleRetries(), "");
    }
}

TEST_F(FfmpegEngineMediaTest, PositionsPastADay) {
    // One frame per 3600 s over 26 frames makes a clip about 26 hours long, so a grab at 25 h
    // (90,000 s) tests positions past a day.
    const std::string longVideo = test::MakeMedia(
        "grab-long26h.mkv", {"-f", "lavfi", "-i", "color=c=gray:s=16x16:r=1/3600", "-frames:v",
                             "26", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(longVideo.empty());
    EXPECT_TRUE(FfmpegEngine::GetThumbnailCli(Request(longVideo, Seconds(25 * 3600.0)), true));
    EXPECT_EQ(Log.AllButIdleRetries(), "");
}

TEST_F(FfmpegEngineMediaTest, StreamGroupTryFailsCleanlyAndFallsBack) {
    // A PNG under a HEIF name: this ffmpeg has no stream groups, so the
    // tile-grid input fails and the plain video input is used.
    test::ScratchFolder dir;
    const std::string file = dir / "photo.heic";
    ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", "-f",
                                 "image2", "-c:v", "png", file}));
    auto [gray, ai, outcome] = FfmpegEngine::GetGrayAndRgb224Cli(file, {}, true, true);
    ASSERT_TRUE(gray);
    ASSERT_TRUE(ai);
    const auto lines = Log.Lines();
    // Exactly one line is expected: the AI-frame warning, which also records the retry with the
    // plain video input.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("WARNING: Problems while retrieving AI frame from: "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("\r\nRetrying with input [0:v]:"));
    FramePool::Shared().Return(std::move(*ai));
}

TEST_F(FfmpegEngineMediaTest, JpegThumbnailFitsItsBox) {
    test::ScratchFolder dir;
    const std::string video = dir / "wide.mp4";
    ASSERT_TRUE(test::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:d=1", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", video}));
    // With neither gray nor AI set, the grab returns an encoded image that is written out and
    // measured.
    FfmpegSettings s;
    s.File = video;
    s.Position = Seconds(0.5);
    const auto jpeg = FfmpegEngine::GetThumbnailCli(s, true);
    ASSERT_TRUE(jpeg);
    const std::string out = dir / "thumb.jpg";
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()),
               static_cast<std::streamsize>(jpeg->size()));
    std::int32_t w = 0, h = 0;
    ASSERT_TRUE(ImageHeader::TryGetDimensions(out, w, h));
    // 100 x 75 keeps the 4:3 shape of the 320x240 source.
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 75);
}

TEST_F(FfmpegEngineMediaTest, DenseKeyFramesAtAnInterval) {
    const std::string ramp = Ramp();
    ASSERT_FALSE(ramp.empty());
    const struct {
        double Interval;
        int Max;
        int MinCount, MaxCount;
    } cases[] = {{2.0, 100, 3, 5}, {1.0, 3, 3, 3}, {2.0, 1, 1, 1}};
    for (const auto& c : cases) {
        std::vector<double> means;
        // The count comes back in Value; a failed run becomes -1 and so fails the minimum check.
        const int n =
            FfmpegEngine::StreamDenseAiFrames(ramp, c.Interval, c.Max, true,
                                              [&](AiFrameBuffer frame) {
                                                  EXPECT_EQ(frame.size(), 150528u);
                                                  means.push_back(Mean(frame));
                                                  FramePool::Shared().Return(std::move(frame));
                                              },
                                              {})
                .Value.value_or(-1);
        EXPECT_GE(n, c.MinCount) << c.Interval << " " << c.Max;
        EXPECT_LE(n, c.MaxCount) << c.Interval << " " << c.Max;
        EXPECT_EQ(static_cast<int>(means.size()), n);
        // Later key frames are brighter.
        for (std::size_t i = 1; i < means.size(); ++i)
            EXPECT_GT(means[i], means[i - 1] + 5);
    }
    EXPECT_EQ(Log.AllButIdleRetries(), "");
}

}  // namespace
}  // namespace qen
