// A file's verdict comes from the file: the built program, given a hardware
// acceleration this machine lacks, says so once and still finds the
// duplicates without marking any file; damaged videos whose frames the
// decoder conceals are never grouped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/media/grabs/HardwareAccelerationCheck.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "media/DamagedMedia.h"
#include "support/ChildRun.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class FileVerdictTest : public MediaSandboxTest {
protected:
    void SetUp() override {
        MediaSandboxTest::SetUp();
        if (IsSkipped())
            return;
    }

    // Through the FFmpeg libraries, so that a machine busy with other work
    // only slows the runs (the tool's own runs are tested elsewhere).
    static std::vector<std::string> Native(std::vector<std::string> args) {
        args.insert(args.begin() + 1, "--native-ffmpeg");
        return args;
    }
};

TEST_F(FileVerdictTest, AHardwareDecoderTheMachineLacksFallsBackToSoftware) {
    if (!HardwareAccelerationCheck::FindToolProblem("cuda", "/usr/bin/ffmpeg"))
        GTEST_SKIP() << "this machine can decode on CUDA";
    const std::string found = "Found 1 duplicate group(s), 2 total file(s).";
    CliResult r =
        Sandbox.Run(Native({"scan-and-compare", "-i", Media.Videos, "--hardware-accel", "cuda"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(
        Count(r.Err,
              "[scan] Warning: Hardware acceleration 'cuda' cannot be used on this machine ("),
        1u)
        << r.Err;
    EXPECT_NE(r.Err.find("); decoding in software instead."), std::string::npos) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), found) << r.Out;

    // No file was marked as failed: a run without the option finds the same.
    const std::string catalogue = Sandbox.ExportCatalogue();
    for (const auto& file : {Media.Clip, Media.ClipCopy, Media.OtherVideo})
        EXPECT_EQ(MarkedFailed(catalogue, file), false) << file;
    r = Sandbox.Run(Native({"scan-and-compare", "-i", Media.Videos}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), found) << r.Out;
    EXPECT_EQ(r.Err.find("Hardware acceleration"), std::string::npos) << r.Err;
}

// A file the user may not read says nothing about its content: it is named
// on the terminal, but not marked as failed, and once its permissions allow
// it the next scan analyses it (images and videos alike).
TEST_F(FileVerdictTest, AFileThatMayNotBeReadIsAnalysedOnceItMayBe) {
    if (!CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to run the program as another user";
    // The program, its folder (log, catalogue) and the media for that user;
    // the clip and the photo stay root's, unreadable to anyone else.
    ASSERT_EQ(::chown(Sandbox.Folder().c_str(), kOtherUser, kOtherUser), 0);
    fs::permissions(Sandbox.Folder() / "qen-cli",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    for (const auto& file : {Media.Clip, Media.Photo})
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> scan =
        Native({"scan-and-compare", "-i", Media.Videos, "-i", Media.Images});

    std::string failure = RunInChild(
        [&]() -> std::string {
            const CliResult r = Sandbox.Run(scan);
            if (r.ExitCode != 0)
                return "exit code " + std::to_string(r.ExitCode) + ": " + r.Err;
            for (const auto& file : {Media.Clip, Media.Photo})
                if (r.Err.find("'" + file + "'") == std::string::npos)
                    return "not named: " + file + "\n" + r.Err;
            if (r.Err.find("2 file(s) could not be analysed") == std::string::npos)
                return "no summary of the failures:\n" + r.Err;
            return {};
        },
        kOtherUser, std::chrono::seconds(600));
    ASSERT_EQ(failure, "");

    for (const auto& file : {Media.Clip, Media.Photo})
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    failure = RunInChild(
        [&]() -> std::string {
            const CliResult r = Sandbox.Run(scan);
            if (r.ExitCode != 0)
                return "exit code " + std::to_string(r.ExitCode) + ": " + r.Err;
            if (test::FirstLine(r.Out) != "Found 2 duplicate group(s), 4 total file(s).")
                return "the second scan found: " + r.Out + "\n" + r.Err;
            if (r.Err.find("could not be analysed") != std::string::npos)
                return "still failed:\n" + r.Err;
            const std::string catalogue = Sandbox.ExportCatalogue();
            for (const auto& file : {Media.Clip, Media.Photo})
                if (MarkedFailed(catalogue, file) != false)
                    return "marked as failed: " + file;
            return {};
        },
        kOtherUser, std::chrono::seconds(600));
    EXPECT_EQ(failure, "");
}

TEST_F(FileVerdictTest, DamagedVideosOfUnrelatedContentAreNoDuplicates) {
    const fs::path folder = Sandbox.Folder() / "library";
    fs::create_directories(folder);
    const std::vector<std::string> sources = DamageSources();
    std::vector<std::string> broken;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        ASSERT_FALSE(sources[i].empty());
        broken.push_back(MakeDamagedCopy(
            sources[i], (folder / ("broken" + std::to_string(i) + ".mkv")).string(), 2.0));
        ASSERT_FALSE(broken.back().empty());
    }
    fs::copy_file(Media.Clip, folder / "clip.mp4");
    fs::copy_file(Media.ClipCopy, folder / "clip-640.mp4");

    const CliResult r =
        Sandbox.Run(Native({"scan-and-compare", "-i", folder.string(), "--format", "text"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), "Found 1 duplicate group(s), 2 total file(s).") << r.Out;
    EXPECT_EQ(r.Out.find("broken"), std::string::npos) << r.Out;
    // Marked as failed for a reason in the file, so later scans skip them.
    const std::string catalogue = Sandbox.ExportCatalogue();
    for (const auto& file : broken)
        EXPECT_EQ(MarkedFailed(catalogue, file), true) << file;
    EXPECT_EQ(MarkedFailed(catalogue, (folder / "clip.mp4").string()), false);
}

}  // namespace
}  // namespace qen::test
