// A frame the decoder made up is not a sample: videos whose damage the
// decoder conceals fail their sampling on the library path and on the tool
// path alike, with the reason in the log, while their undamaged sources
// sample as before.

#include <gtest/gtest.h>

#include "core/media/FFmpegApi.h"
#include "core/media/FfmpegCliArguments.h"
#include "core/media/FfmpegEngine.h"
#include "media/DamagedMedia.h"
#include "media/FfmpegStub.h"

namespace qen {
namespace {

// The 4 s duration matches the length of the files that DamageSources makes.
std::shared_ptr<FileEntry> EntryOf(const std::string& path) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    entry->mediaInfo = MediaInfo{};
    entry->mediaInfo->Duration = TimeSpan::FromSeconds(4.0);
    return entry;
}

class DamagedFrameTest : public ::testing::Test {
protected:
    // Each path runs the plain tool with no acceleration or extra arguments. The exchange keeps
    // the previous grab limit for TearDown.
    void SetUp() override {
        if (!test::HasTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not installed";
        FfmpegEngine::SetHardwareAccelerationMode("none");
        FfmpegEngine::SetCustomFFArguments("");
        FfmpegEngine::SetFFmpegPath("");
        // The tool runs at idle priority; a busy machine only slows it.
        PreviousGrabMs = detail::CliTimeouts().GrabMs.exchange(120'000);
    }
    void TearDown() override {
        // A skip in SetUp returns before the exchange, so PreviousGrabMs stays 0 and nothing is
        // stored.
        if (PreviousGrabMs > 0)
            detail::CliTimeouts().GrabMs.store(PreviousGrabMs);
        // The test switches the binding per file, so it is put back on the tool path for later
        // tests.
        FfmpegEngine::SetUseNativeBinding(false);
    }

    test::ScratchFolder Dir;
    // The capture lives as long as the fixture, so the log gathers the lines of every grab in the
    // test.
    test::LogCapture Log;
    int PreviousGrabMs = 0;
};

TEST_F(DamagedFrameTest, ConcealedFramesAreNoSamplesOnEitherPath) {
    const std::vector<std::string> sources = test::DamageSources();
    std::vector<std::string> damaged;
    // MakeMedia gives "" when ffmpeg fails. Each copy is checked at 2.0 s, inside the 4 s of the
    // source.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        ASSERT_FALSE(sources[i].empty());
        damaged.push_back(
            test::MakeDamagedCopy(sources[i], Dir / ("damaged" + std::to_string(i) + ".mkv"), 2.0));
        // An empty result means none of seeds 1 to 20 made the decoder conceal damage while a
        // plain grab still gave a frame.
        ASSERT_FALSE(damaged.back().empty())
            << "no seed made the decoder conceal damage in " << sources[i];
    }
    // Five positions, so a full sample holds five gray frames.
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
        // Without loadable libraries the library row counts as a failure instead of being skipped.
        if (path.Library && !haveLibraries) {
            ADD_FAILURE() << "FFmpeg libraries not loadable";
            continue;
        }
        for (const auto& file : damaged) {
            SCOPED_TRACE(file);
            FfmpegEngine::SetUseNativeBinding(path.Library);
            auto entry = EntryOf(file);
            // A damaged file must fail, carry the error flag and hold fewer gray frames than
            // positions. Its log must name both the path's reason and the file.
            EXPECT_FALSE(
                FfmpegEngine::GetGrayBytesFromVideo(entry, positions, 0.0, false, {}, nullptr));
            EXPECT_TRUE(entry->HasThubmanilError());
            EXPECT_LT(entry->grayBytes.size(), positions.size());
            // Log.All() returns everything captured since the fixture began, not only this file's
            // lines.
            const std::string log = Log.All();
            EXPECT_NE(log.find(path.Reason), std::string::npos) << log;
            EXPECT_NE(log.find(file), std::string::npos) << log;
        }
        // The undamaged sources, sampled at the same positions, must give one gray frame per
        // position and no error.
        for (const auto& file : sources) {
            SCOPED_TRACE(file);
            FfmpegEngine::SetUseNativeBinding(path.Library);
            auto entry = EntryOf(file);
            EXPECT_TRUE(
                FfmpegEngine::GetGrayBytesFromVideo(entry, positions, 0.0, false, {}, nullptr));
            EXPECT_FALSE(entry->HasThubmanilError());
            EXPECT_EQ(entry->grayBytes.size(), positions.size());
        }
    }
}

}  // namespace
}  // namespace qen
