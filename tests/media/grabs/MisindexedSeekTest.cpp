// Sampling a file whose index points into groups of pictures: a position
// whose seek lands mid-group, or after the last key frame, is decoded from
// the key frame before it, on the library path and on the tool path, and
// the packets the decoder rejects on the way there are no damage.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/media/grabs/FfmpegCliArguments.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/probing/FFProbeKeyFrames.h"
#include "core/platform/ChildProcess.h"
#include "media/EntrySampling.h"
#include "media/FfmpegStub.h"
#include "media/GrabPathsTest.h"
#include "media/MisindexedMedia.h"

namespace qen {
namespace {

constexpr double kDuration = 37.0;

// The gray frame at `seconds` decoded from the start (an output seek only),
// the frame that is there whatever the index says.
std::optional<std::vector<std::uint8_t>> GrayDecodedFromStart(const std::string& file,
                                                              double seconds) {
    char position[32];
    std::snprintf(position, sizeof(position), "%.7f", seconds);
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {
        "-hide_banner", "-loglevel", "error",    "-nostdin",
        "-i",           file,        "-ss",      position,
        "-frames:v",    "1",         "-vf",      "scale=32:32:flags=bicubic,format=gray",
        "-f",           "rawvideo",  "-pix_fmt", "gray",
        "pipe:1"};
    auto child = ChildProcess::Start(info);
    std::vector<std::uint8_t> output;
    if (!child.ReadStdoutToEnd(output, std::chrono::seconds(120)) ||
        !child.WaitForExit(std::chrono::seconds(60)) || child.ExitCode() != 0 ||
        output.size() != 1024)
        return std::nullopt;
    return output;
}

class MisindexedSeekTest : public test::GrabPathsTest {
protected:
    void SetUp() override {
        File = test::MisindexedWebm();
        if (File.empty())
            GTEST_SKIP() << "ffmpeg cannot make the test media here";
        GrabPathsTest::SetUp();
    }

    std::string File;
};

// 34.0 s lands in a group whose key frame (35.27 s) comes after it, 35.3 s
// just before that key frame, 36.09 s after the last one; 10.5 s and 21.7 s
// in the middle of ordinary groups.
TEST_F(MisindexedSeekTest, EveryPositionIsItsOwnFrameOnBothPaths) {
    std::vector<float> positions;
    for (const double seconds : {10.5, 21.7, 34.0, 35.3, 36.09})
        positions.push_back(static_cast<float>(seconds / kDuration));
    for (const bool library : {false, true}) {
        SCOPED_TRACE(library ? "library" : "tool");
        if (library && FFmpegBinding::TryGet() == nullptr) {
            ADD_FAILURE() << "FFmpeg libraries not loadable";
            continue;
        }
        FfmpegEngine::SetUseNativeBinding(library);
        auto entry = std::make_shared<FileEntry>();
        entry->SetPath(File);
        entry->mediaInfo = MediaInfo{};
        entry->mediaInfo->Duration = TimeSpan::FromSeconds(kDuration);
        const std::size_t logBefore = Log.Lines().size();
        EXPECT_TRUE(test::EntrySampling().Sample(entry, positions));
        EXPECT_FALSE(entry->HasThubmanilError());
        ASSERT_EQ(entry->grayBytes.size(), positions.size());
        for (const auto& [key, frame] : entry->grayBytes) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(frame);
            const auto expected = GrayDecodedFromStart(File, key);
            ASSERT_TRUE(expected);
            EXPECT_EQ(*frame, *expected);
        }
        const std::vector<std::string> lines = Log.Lines();
        for (std::size_t i = logBefore; i < lines.size(); ++i)
            ADD_FAILURE() << lines[i];
    }
}

// The key frame before a position comes from the packets, not the index.
TEST_F(MisindexedSeekTest, KeyFrameBeforeAPositionIsFoundAmongThePackets) {
    const struct {
        double Position;
        double Key;
    } cases[] = {{36.09, 35.267}, {35.3, 35.267}, {34.0, 32.0}, {4.0, 4.0}, {0.5, 0.0}};
    for (const auto& c : cases) {
        const auto key = FFProbeKeyFrames::FindAtOrBefore(File, TimeSpan::FromSeconds(c.Position));
        ASSERT_TRUE(key) << c.Position;
        EXPECT_NEAR(key->TotalSeconds(), c.Key, 0.0005) << c.Position;
    }
    // A listing: the start time is taken off, and a key frame's time is
    // rounded up to whole microseconds (1/90000 s ticks).
    const auto listing = detail::ParseKeyFrameListing(
        "packet,90000,K_\r\npacket,99000,__\npacket,270001,K_,side_data,\npacket,N/A,K_\n"
        "stream,1/90000\nformat,1.400000\n",
        3'000'000);
    EXPECT_EQ(listing.StartMicroseconds, 1'400'000);
    EXPECT_EQ(listing.LastKeyMicroseconds, 1'000'000);
    EXPECT_EQ(detail::ParseKeyFrameListing("packet,90001,K_\nstream,1/90000\n", 2'000'000)
                  .LastKeyMicroseconds,
              1'000'012);
    EXPECT_FALSE(detail::ParseKeyFrameListing("packet,90000,K_\n", 2'000'000).LastKeyMicroseconds);
}

}  // namespace
}  // namespace qen
