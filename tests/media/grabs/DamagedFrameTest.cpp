// A frame the decoder made up is not a sample: videos whose damage the
// decoder conceals fail their sampling on the library path and on the tool
// path alike, with the reason in the log, while their undamaged sources
// sample as before.

#include <gtest/gtest.h>

#include "core/media/grabs/FfmpegCliArguments.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "media/DamagedMedia.h"
#include "media/EntrySampling.h"
#include "media/FfmpegStub.h"
#include "media/GrabPathsTest.h"

namespace qen {
namespace {

std::shared_ptr<FileEntry> EntryOf(const std::string& path, double seconds = 4.0) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    entry->mediaInfo = MediaInfo{};
    entry->mediaInfo->Duration = TimeSpan::FromSeconds(seconds);
    return entry;
}

class DamagedFrameTest : public test::GrabPathsTest {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not installed";
        GrabPathsTest::SetUp();
    }

    test::ScratchFolder Dir;
};

TEST_F(DamagedFrameTest, ConcealedFramesAreNoSamplesOnEitherPath) {
    const std::vector<std::string> sources = test::DamageSources();
    std::vector<std::string> damaged;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        ASSERT_FALSE(sources[i].empty());
        damaged.push_back(
            test::MakeDamagedCopy(sources[i], Dir / ("damaged" + std::to_string(i) + ".mkv"), 2.0));
        ASSERT_FALSE(damaged.back().empty())
            << "no seed made the decoder conceal damage in " << sources[i];
    }
    const std::vector<float> positions = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    const bool haveLibraries = FFmpegBinding::TryGet() != nullptr;
    const struct {
        const char* Name;
        bool Library;
        const char* Reason;  // in the log of a damaged file
    } paths[] = {
        {"tool", false, "FFmpeg exited with: 1"},
        {"library", true, "Damaged frame at pos="},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.Name);
        if (path.Library && !haveLibraries) {
            ADD_FAILURE() << "FFmpeg libraries not loadable";
            continue;
        }
        for (const auto& file : damaged) {
            SCOPED_TRACE(file);
            FfmpegEngine::SetUseNativeBinding(path.Library);
            auto entry = EntryOf(file);
            EXPECT_FALSE(test::EntrySampling().Sample(entry, positions));
            EXPECT_TRUE(entry->HasThubmanilError());
            EXPECT_LT(entry->grayBytes.size(), positions.size());
            const std::string log = Log.All();
            EXPECT_NE(log.find(path.Reason), std::string::npos) << log;
            EXPECT_NE(log.find(file), std::string::npos) << log;
        }
        for (const auto& file : sources) {
            SCOPED_TRACE(file);
            FfmpegEngine::SetUseNativeBinding(path.Library);
            auto entry = EntryOf(file);
            EXPECT_TRUE(test::EntrySampling().Sample(entry, positions));
            EXPECT_FALSE(entry->HasThubmanilError());
            EXPECT_EQ(entry->grayBytes.size(), positions.size());
        }
    }
}

// A seek lands on the key frame before the position and decodes on from
// there; with key frames 10 s apart most of the way is inter frames, and
// frames a decoder drops because it started mid-group are no damage.
// Healthy files sample at every one of 40 positions on both paths.
TEST_F(DamagedFrameTest, FarApartKeyFramesAreNoDamageOnEitherPath) {
    const std::string source = "testsrc2=s=64x48:r=25:d=30";
    const std::vector<std::string> vp8 = {"-f",     "lavfi", "-i",  source, "-c:v",
                                          "libvpx", "-g",    "250", "-b:v", "100k"};
    const std::vector<std::string> h264 = {"-f",      "lavfi", "-i",  source,     "-c:v",
                                           "libx264", "-g",    "250", "-pix_fmt", "yuv420p"};
    const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const std::string webm = test::MakeMedia("far-keys-vp8.webm", vp8);
    ASSERT_FALSE(webm.empty());
    // Cut 3 s in without re-encoding: the file begins with the rest of a
    // group whose key frame is gone, and its first key frame comes at 7 s.
    const std::string cut = Dir / "cut-mid-group.webm";
    ASSERT_TRUE(
        test::RunFfmpeg({"-i", webm, "-ss", "3", "-t", "20", "-c", "copy", "-copyinkf", cut}));
    const struct {
        const char* Name;
        std::string File;
        double Seconds;
    } files[] = {
        {"VP8 in WebM", webm, 30.0},
        {"VP8 in WebM that begins mid-group", cut, 20.0},
        {"H.264 in MP4", test::MakeMedia("far-keys-h264.mp4", h264), 30.0},
        // Open groups: the frames shown before each key frame refer to the
        // group before.
        {"H.264 in MPEG-TS, open groups",
         test::MakeMedia("far-keys-h264-open.ts",
                         with(h264, {"-x264-params", "open-gop=1:keyint-min=250:scenecut=0"})),
         30.0},
    };
    // The start included: there nothing seeks, and decoding begins with the
    // file's first packet.
    std::vector<float> positions;
    for (int i = 0; i < 40; ++i)
        positions.push_back(static_cast<float>(i / 40.0));
    const bool haveLibraries = FFmpegBinding::TryGet() != nullptr;
    for (const bool library : {false, true}) {
        SCOPED_TRACE(library ? "library" : "tool");
        if (library && !haveLibraries) {
            ADD_FAILURE() << "FFmpeg libraries not loadable";
            continue;
        }
        for (const auto& file : files) {
            SCOPED_TRACE(file.Name);
            ASSERT_FALSE(file.File.empty());
            FfmpegEngine::SetUseNativeBinding(library);
            auto entry = EntryOf(file.File, file.Seconds);
            EXPECT_TRUE(test::EntrySampling().Sample(entry, positions)) << Log.All();
            EXPECT_FALSE(entry->HasThubmanilError());
            EXPECT_EQ(entry->grayBytes.size(), positions.size());
        }
    }
}

}  // namespace
}  // namespace qen
