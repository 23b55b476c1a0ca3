// Frame sampling of whole videos and images: the library path against the
// tool path, the fallback between them, the too-dark rule and the switch to
// the tool after repeated library failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/catalogue/Settings.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/VideoStreamDecoder.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "media/EntrySampling.h"
#include "media/FfmpegStub.h"
#include "media/NativeDecodingTestSupport.h"
#include "support/SyntheticCatalogue.h"

namespace qen {
namespace {

using test::EntryOf;
using test::SamplePositions;

// A sink that wants every frame and keeps them by position.
class CollectingSink : public IEmbeddingFrameSink {
public:
    bool WantsFrame(const FileEntry&, double) override { return true; }
    void SubmitFrame(const std::shared_ptr<FileEntry>&, double position,
                     AiFrameBuffer frame) override {
        std::lock_guard lock(Mutex);
        Received[position] = std::move(frame);
    }
    std::map<double, AiFrameBuffer> Frames() {
        std::lock_guard lock(Mutex);
        return Received;
    }

private:
    std::mutex Mutex;
    std::map<double, AiFrameBuffer> Received;  // guarded by Mutex
};

class FrameSamplingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not installed";
        if (FFmpegBinding::TryGet() == nullptr)
            GTEST_SKIP() << "FFmpeg libraries not loadable";
        FfmpegEngine::SetHardwareAccelerationMode("none");
        FfmpegEngine::SetCustomFFArguments("");
        FfmpegEngine::SetFFmpegPath("");
        FfmpegEngine::SetUseNativeBinding(true);
        // The tool runs at idle priority: on a loaded machine (tests run in
        // parallel) it may wait long for the processor.
        PreviousGrabMs = detail::CliTimeouts().GrabMs.exchange(120'000);
    }
    void TearDown() override {
        if (PreviousGrabMs > 0)
            detail::CliTimeouts().GrabMs.store(PreviousGrabMs);
        FfmpegEngine::SetHardwareAccelerationMode("none");
        FfmpegEngine::SetFFmpegPath("");
        FfmpegEngine::SetUseNativeBinding(false);
    }

    bool Sample(const std::shared_ptr<FileEntry>& entry, const std::vector<float>& positions,
                IEmbeddingFrameSink* sink = nullptr, std::vector<int>* progress = nullptr) {
        return Sampling.Sample(
            entry, positions, false,
            [progress](std::int32_t done) {
                if (progress)
                    progress->push_back(done);
            },
            sink);
    }

    test::LogCapture Log;
    test::EntrySampling Sampling;
    int PreviousGrabMs = 0;
};

TEST_F(FrameSamplingTest, LibraryAndToolPathsAgreeFrameForFrame) {
    // Three positions reach the start, the middle and the end of the clip.
    const std::vector<float> positions = SamplePositions(3);
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"mp4", test::RampMp4()},
        {"mkv", test::Ramp("ramp.mkv", {"-c", "copy"})},
        {"flv", test::Ramp("ramp.flv", {"-c:v", "copy"})},
        // Colours in BT.709: AI frames must use its coefficients, as the tool does.
        {"bt709", test::MakeMedia("testsrc709.mp4",
                                  {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=8", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                                   "-color_primaries", "bt709", "-color_trc", "bt709"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        auto native = EntryOf(c.file, 8.0);
        CollectingSink nativeSink;
        std::vector<int> progress;
        FfmpegEngine::SetUseNativeBinding(true);
        ASSERT_TRUE(Sample(native, positions, &nativeSink, &progress));
        EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));

        auto tool = EntryOf(c.file, 8.0);
        CollectingSink toolSink;
        FfmpegEngine::SetUseNativeBinding(false);
        ASSERT_TRUE(Sample(tool, positions, &toolSink));

        EXPECT_EQ(native->grayBytes, tool->grayBytes);
        EXPECT_EQ(native->PHashes, tool->PHashes);
        EXPECT_EQ(native->grayBytes.size(), 3u);
        auto nativeAi = nativeSink.Frames();
        auto toolAi = toolSink.Frames();
        ASSERT_EQ(nativeAi.size(), 3u);
        ASSERT_EQ(toolAi.size(), 3u);
        for (const auto& [key, frame] : nativeAi) {
            ASSERT_EQ(frame.size(), FramePool::kFrameBytes);
            EXPECT_LT(test::MeanAbsDiff(frame, toolAi[key]), 1.0) << key;
        }
        EXPECT_FALSE(native->IsTooDark());
    }
}

TEST_F(FrameSamplingTest, OffsetClockAndRotationFollowTheTool) {
    // A transport stream whose clock starts at 1,000 s: not frame 0 (black,
    // too dark) for every position, but about where the tool lands.
    const std::string ts = test::Ramp("ramp_off.ts", {"-c", "copy", "-output_ts_offset", "1000"});
    ASSERT_FALSE(ts.empty());
    auto native = EntryOf(ts, 8.0);
    ASSERT_TRUE(Sample(native, SamplePositions(4)));
    EXPECT_FALSE(native->IsTooDark());
    auto tool = EntryOf(ts, 8.0);
    FfmpegEngine::SetUseNativeBinding(false);
    ASSERT_TRUE(Sample(tool, SamplePositions(4)));
    for (const auto& [key, gray] : native->grayBytes) {
        const auto* other = tool->grayBytes.Find(key);
        ASSERT_TRUE(other && *other && gray);
        EXPECT_NEAR(test::Mean(*gray), test::Mean(**other), 60.0) << key;
        EXPECT_GE(test::Mean(*gray) * 219.0 / 255.0, key * 25.0 - 2.0) << key;
    }

    // Rotated videos: the stream's display matrix turns gray and AI frames.
    const std::string plain =
        test::MakeMedia("testsrc96x64.mp4", {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=3",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string rotated =
        test::MakeMedia("rot90.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    ASSERT_FALSE(rotated.empty());
    FfmpegEngine::SetUseNativeBinding(true);
    auto nativeRot = EntryOf(rotated, 3.0);
    CollectingSink nativeSink;
    ASSERT_TRUE(Sample(nativeRot, SamplePositions(2), &nativeSink));
    FfmpegEngine::SetUseNativeBinding(false);
    auto toolRot = EntryOf(rotated, 3.0);
    CollectingSink toolSink;
    ASSERT_TRUE(Sample(toolRot, SamplePositions(2), &toolSink));
    for (const auto& [key, gray] : nativeRot->grayBytes) {
        EXPECT_LT(test::MeanAbsDiff(*gray, **toolRot->grayBytes.Find(key)), 4.0) << key;
        EXPECT_LT(test::MeanAbsDiff(nativeSink.Frames()[key], toolSink.Frames()[key]), 4.0) << key;
    }
}

TEST_F(FrameSamplingTest, BlackVideoIsTooDarkAndItsFramesAreKept) {
    const std::string black =
        test::MakeMedia("black.mp4", {"-f", "lavfi", "-i", "color=black:s=64x48:r=25:d=4", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(black.empty());
    for (bool native : {true, false}) {
        SCOPED_TRACE(native ? "library path" : "tool path");
        FfmpegEngine::SetUseNativeBinding(native);
        auto entry = EntryOf(black, 4.0);
        EXPECT_FALSE(Sample(entry, SamplePositions(5)));
        EXPECT_TRUE(entry->IsTooDark());
        EXPECT_FALSE(entry->HasThubmanilError());
        EXPECT_EQ(entry->grayBytes.size(), 5u);
        EXPECT_EQ(entry->PHashes.size(), 5u);
        EXPECT_NE(Log.All().find("Graybytes too dark of: " + black), std::string::npos);
        // A second pass finds nothing missing and decodes nothing.
        std::vector<int> progress;
        EXPECT_TRUE(Sample(entry, SamplePositions(5), nullptr, &progress));
        EXPECT_EQ(progress.size(), 5u);
    }
}

TEST_F(FrameSamplingTest, BrokenFilesAndTheSwitchToTheTool) {
    test::ScratchFolder dir;
    test::StubBehaviour behaviour;
    behaviour.StdoutBytes = 1024;
    test::FfmpegStub stub(dir, behaviour);
    FfmpegEngine::SetFFmpegPath(stub.Path());

    // Truncated: corrupt, and without a hardware device the tool would fail
    // the same way, so it is not run.
    const std::string source =
        test::MakeMedia("av.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", "-f", "lavfi",
                                   "-i", "sine=r=44100:d=3", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest"});
    ASSERT_FALSE(source.empty());
    std::string bytes = test::ReadFile(source);
    bytes.resize(20000);
    const std::string truncated =
        test::WriteBytes(dir / "trunc.mp4", test::Bytes(bytes.begin(), bytes.end()));
    auto entry = EntryOf(truncated, 3.0);
    EXPECT_FALSE(Sample(entry, SamplePositions(3)));
    EXPECT_TRUE(entry->HasThubmanilError());
    EXPECT_TRUE(stub.Runs().empty());
    EXPECT_NE(Log.All().find("Skipping process-mode retry for '" + truncated + "'"),
              std::string::npos);

    // Five library failures in a row: the fifth gives the library path up.
    FfmpegEngine::SetUseNativeBinding(true);
    for (int i = 1; i <= 5; ++i) {
        const std::string garbage =
            test::WriteBytes(dir / "garbage" + std::to_string(i) + ".mp4", test::Bytes(4096, 0x5A));
        auto broken = EntryOf(garbage, 3.0);
        EXPECT_FALSE(Sample(broken, SamplePositions(3)));
        EXPECT_EQ(FfmpegEngine::ShouldUseNativeBinding(), i < 5) << i;
    }
    EXPECT_NE(Log.All().find("Native FFmpeg binding failed on 5 consecutive files; using "
                             "process mode for the rest of this scan."),
              std::string::npos);
    // The rest of the scan goes to the tool: one run per missing position
    // (counted as tries: on a busy machine a run given up at idle priority
    // is run once more with the same arguments).
    const std::size_t triesBefore = stub.Tries().size();
    auto good = EntryOf(test::RampMp4(), 8.0);
    Sample(good, SamplePositions(3));
    EXPECT_EQ(stub.Tries().size(), triesBefore + 3);
    EXPECT_EQ(good->grayBytes.size(), 3u);
    // A new scan starts a new account.
    FfmpegEngine::SetUseNativeBinding(true);
    EXPECT_TRUE(FfmpegEngine::ShouldUseNativeBinding());
}

TEST_F(FrameSamplingTest, ImagesOfEachKind) {
    const char* kinds[] = {"png", "jpg", "bmp", "gif", "tiff", "webp"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        const std::string image =
            test::MakeMedia(std::string("image96x64.") + kind,
                            {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
        if (image.empty()) {
            ADD_FAILURE() << "ffmpeg could not write " << kind;
            continue;
        }
        std::optional<GrayFrame> gray;
        std::int32_t width = 0, height = 0;
        ASSERT_TRUE(FfmpegEngine::TryGetImageInfoAndGrayBytes(image, gray, width, height, true));
        EXPECT_EQ(width, 96);
        EXPECT_EQ(height, 64);
        const auto tool = test::ToolGray(image, 0.0, false);
        ASSERT_TRUE(gray && tool);
        EXPECT_LT(test::MeanAbsDiff(*gray, *tool), 0.5);
    }
    test::ScratchFolder dir;
    // A name that looks like a sequence pattern, or like a protocol, is still
    // this one file.
    const std::string png = test::MakeMedia(
        "image96x64.png", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
    for (const char* name : {"frame%d.png", "concat:x.png"}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(png, dir / name);
        std::optional<GrayFrame> gray;
        std::int32_t width = 0, height = 0;
        EXPECT_TRUE(
            FfmpegEngine::TryGetImageInfoAndGrayBytes(dir / name, gray, width, height, true));
        EXPECT_EQ(width, 96);
    }
    // FFmpeg 5.1 cannot open HEIF at all: a clean failure with empty outputs.
    const std::string heic = test::WriteBytes(dir / "photo.heic", test::Bytes(2048, 0));
    std::optional<GrayFrame> gray = GrayFrame(1024);
    std::int32_t width = 7, height = 7;
    EXPECT_FALSE(FfmpegEngine::TryGetImageInfoAndGrayBytes(heic, gray, width, height, true));
    EXPECT_FALSE(gray);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // Off: the library path is not tried at all.
    FfmpegEngine::SetUseNativeBinding(false);
    EXPECT_FALSE(
        FfmpegEngine::TryGetImageInfoAndGrayBytes(test::RampMp4(), gray, width, height, true));
}

TEST_F(FrameSamplingTest, ThumbnailsAndGrayFramesOfSingleTimes) {
    const std::string plain =
        test::MakeMedia("testsrc96x64.mp4", {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=3",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string rotated =
        test::MakeMedia("rot90.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    ASSERT_FALSE(rotated.empty());
    test::ScratchFolder dir;
    const struct {
        std::string file;
        int maxWidth;
        bool fullsize;
        int width, height;
    } cases[] = {
        {plain, 48, false, 48, 32},
        {rotated, 48, false, 32, 48},  // upright: 64 wide, 96 high
        {rotated, 0, true, 64, 96},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.maxWidth));
        FfmpegSettings request;
        request.File = c.file;
        request.MaxWidth = c.maxWidth;
        request.Fullsize = c.fullsize;
        request.Position = TimeSpan::FromSeconds(1.0);
        const auto jpeg = FfmpegEngine::TryGetThumbnailNative(request, true);
        ASSERT_TRUE(jpeg);
        ASSERT_GT(jpeg->size(), 2u);
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        const std::string written =
            test::WriteBytes(dir / "thumb" + std::to_string(n++) + ".jpg", *jpeg);
        VideoStreamDecoder decoder(written, AV_HWDEVICE_TYPE_NONE, 15'000);
        EXPECT_EQ(decoder.FrameWidth, c.width);
        EXPECT_EQ(decoder.FrameHeight, c.height);
    }

    // Gray frames at given seconds, in any order; a time past the end gets
    // none from either path.
    const std::string ramp = test::RampMp4();
    const double seconds[] = {6.0, 1.0, 100.0};
    const auto frames = FfmpegEngine::GetGrayFrames(ramp, seconds, false);
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_TRUE(frames[0] && frames[1]);
    EXPECT_EQ(*frames[0], *test::ToolGray(ramp, 6.0));
    EXPECT_EQ(*frames[1], *test::ToolGray(ramp, 1.0));
    EXPECT_FALSE(frames[2]);
}

TEST(FrameSamplingRulesOfTheEngineTest, HardwareDevicesOfTheModes) {
    const FFmpegApi* ff = FFmpegBinding::TryGet();
    if (ff == nullptr)
        GTEST_SKIP() << "the FFmpeg libraries cannot be loaded here";
    // Every mode of the settings opens the device FFmpeg itself knows by that
    // name; the keywords, Vulkan (never used in the process) and anything
    // unknown decode in software.
    int named = 0;
    for (std::int32_t value = 0;; ++value) {
        const std::string mode =
            FFHardwareAccelerationModeName(static_cast<FFHardwareAccelerationMode>(value));
        if (mode == std::to_string(value))
            break;
        const bool software = mode == "none" || mode == "auto" || mode == "vulkan";
        const AVHWDeviceType expected =
            software ? AV_HWDEVICE_TYPE_NONE : ff->av_hwdevice_find_type_by_name(mode.c_str());
        if (!software) {
            EXPECT_NE(expected, AV_HWDEVICE_TYPE_NONE) << mode << " is no device of FFmpeg";
            ++named;
        }
        EXPECT_EQ(FfmpegEngine::HardwareDeviceForMode(mode), expected) << mode;
    }
    EXPECT_GT(named, 0);
    for (const char* other : {"", "Cuda", "opencl", "cuda "})
        EXPECT_EQ(FfmpegEngine::HardwareDeviceForMode(other), AV_HWDEVICE_TYPE_NONE) << other;
    test::LogCapture log;
    FfmpegEngine::SetHardwareAccelerationMode("vulkan");
    FfmpegEngine::SetUseNativeBinding(true);
    EXPECT_EQ(FfmpegEngine::GetConfiguredHardwareDeviceType(), AV_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(FfmpegEngine::GetConfiguredHardwareDeviceType(), AV_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(log.Lines().size(), 1u);
    FfmpegEngine::SetHardwareAccelerationMode("none");
    FfmpegEngine::SetUseNativeBinding(false);
}

}  // namespace
}  // namespace qen
