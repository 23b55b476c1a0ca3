// Files and tools that do not behave: FIFOs under media names, tools that
// write without end, and the private AI frame file of the combined grab.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/pictures/ExifReader.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/ToolErrorText.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/RegularFileStream.h"
#include "media/FfmpegStub.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

TEST(ToolErrorTextTest, KeepsTheFirstLinesAndCountsTheRest) {
    std::string text = "head";
    ToolErrorText bounded(text, 14);
    EXPECT_TRUE(bounded.AppendLine("\r\n", "one"));             // 9 bytes
    EXPECT_FALSE(bounded.AppendLine("\r\n", "two-long-line"));  // cut at the limit
    EXPECT_EQ(text, "head\r\none\r\ntwo-lon");
    EXPECT_FALSE(bounded.AppendLine("\r\n", "three"));
    EXPECT_FALSE(bounded.AppendLine("\r\n", "four"));
    bounded.Finish("\r\n");
    EXPECT_EQ(text, "head\r\none\r\ntwo-lon\r\n(2 more lines dropped)");
    bounded.Finish("\r\n");  // told once
    EXPECT_EQ(bounded.DroppedLines(), 2u);

    // A cut never splits a UTF-8 character.
    std::string utf8;
    ToolErrorText small(utf8, 3);
    small.AppendLine("", "ab\xC3\xA9z");
    EXPECT_EQ(utf8, "ab");
}

TEST(UntrustedFileTest, ReadersNeverBlockOnAFifo) {
    test::ScratchFolder dir;
    const std::string fifo = dir / "photo.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto run = std::async(std::launch::async, [&] {
        std::int32_t w = 0, h = 0;
        DateTime date;
        const bool any = ImageHeader::TryGetDimensions(fifo, w, h) ||
                         ExifReader::TryGetDateTaken(fifo, date) ||
                         RegularFileStream(fifo).IsOpen();
        return any;
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a reader blocked on a FIFO";
    EXPECT_FALSE(run.get());
    // Holding the writer open releases a reader that did block.
    [[maybe_unused]] const FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
}

TEST(UntrustedFileTest, RegularFileStreamReadsAndSeeksLikeAFile) {
    test::ScratchFolder dir;
    std::string content;
    for (int i = 0; i < 40000; ++i)
        content += static_cast<char>('a' + i % 26);
    test::WriteFile(dir / "f.bin", content);
    RegularFileStream in(dir / "f.bin");
    ASSERT_TRUE(in);
    char buffer[5] = {};
    in.seekg(30000);
    in.read(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), content.substr(30000, 4));
    in.seekg(-3, std::ios::end);
    in.read(buffer, 5);
    EXPECT_EQ(in.gcount(), 3);
    EXPECT_EQ(std::string(buffer, 3), content.substr(content.size() - 3));
    in.clear();
    in.seekg(1);
    EXPECT_EQ(in.get(), 'b');
    EXPECT_FALSE(RegularFileStream(dir / "missing"));
    EXPECT_FALSE(RegularFileStream(dir.Path()));  // a folder
}

class ChattyToolTest : public ::testing::Test {
protected:
    void TearDown() override {
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        FfmpegEngine::SetFFmpegPath("");
    }
    test::ScratchFolder Dir;
    test::LogCapture Log;
};

TEST_F(ChattyToolTest, ProbeReportAndErrorTextAreBounded) {
    // 5 MiB of report: more than any media file's, so the probe fails.
    detail::SetToolPathOverride(
        FFToolsUtils::FFTool::FFprobe,
        test::WriteScript(Dir / "ffprobe", "head -c 5242880 /dev/zero | tr '\\0' ' '"));
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo(Dir / "a.mp4", false));
    EXPECT_NE(Log.All().find("wrote more than"), std::string::npos);

    // 100,000 error lines: about 64 KiB of them reach the log.
    detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe,
                                test::WriteScript(Dir / "ffprobe2", "seq 1 100000 >&2; exit 1"));
    EXPECT_FALSE(FFProbeEngine::GetMediaInfo(Dir / "a.mp4", true));
    const auto lines = Log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back().size(), ToolErrorText::kMaxBytes + 4096);
    EXPECT_NE(lines.back().find("more lines dropped)"), std::string::npos);
}

TEST_F(ChattyToolTest, GrabErrorTextIsBounded) {
    FfmpegEngine::SetFFmpegPath(test::WriteScript(Dir / "ffmpeg", "seq 1 100000 >&2; exit 1"));
    FfmpegSettings request;
    request.File = Dir / "a.mp4";
    request.GrayScale = true;
    EXPECT_FALSE(FfmpegEngine::GetThumbnailCli(request, false));
    const auto lines = Log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back().size(), ToolErrorText::kMaxBytes + 4096);
    EXPECT_NE(lines.back().find("more lines dropped)"), std::string::npos);
}

TEST_F(ChattyToolTest, AiFrameFileIsPrivateAndRemoved) {
    // The stub notes the name and mode of the file it is to write, then fills
    // it. The pair is written at once, so a run cut short leaves all of it or
    // nothing.
    const std::string modes = Dir / "modes.txt";
    FfmpegEngine::SetFFmpegPath(
        test::WriteScript(Dir / "ffmpeg",
                          "for last in \"$@\"; do :; done\n"
                          "mode=$(stat -c %a \"$last\")\n"
                          "printf '%s\\n%s\\n' \"$last\" \"$mode\" >> '" +
                              modes +
                              "'\n"
                              "head -c 150528 /dev/zero > \"$last\"\nhead -c 1024 /dev/zero"));
    auto [gray, ai, outcome] =
        FfmpegEngine::GetGrayAndRgb224Cli(Dir / "a.jpg", TimeSpan(), true, false);
    ASSERT_TRUE(gray);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->size(), FramePool::kFrameBytes);
    FramePool::Shared().Return(std::move(*ai));
    std::vector<std::string> noted;
    std::istringstream in(test::ReadFile(modes));
    for (std::string line; std::getline(in, line);)
        noted.push_back(line);
    // On a busy machine the run at idle priority may be given up after it
    // noted its file, and the same arguments run once more: one or two pairs.
    ASSERT_TRUE(noted.size() == 2 || noted.size() == 4) << test::ReadFile(modes);
    const std::string file = noted[0];
    EXPECT_NE(file.find("QEN.AiFrame."), std::string::npos);
    for (std::size_t i = 0; i < noted.size(); i += 2) {
        EXPECT_EQ(noted[i], file) << "run " << i / 2;
        EXPECT_EQ(noted[i + 1], "600") << "run " << i / 2;
    }
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace qen
