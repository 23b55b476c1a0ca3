// What the terminal and standard output show of a library, as a user meets
// it: names that hold control characters never reach the terminal raw, a
// report on standard output holds nothing else, and the same library gives
// the same report from every run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

class TerminalOutputTest : public MediaSandboxTest {};

// A copy of the clip whose name clears the screen and then forges a line
// of its own: in the progress line, the dry-run list and the deletion's
// lines it shows as escapes, on one line, and the JSON report on standard
// output still reads as JSON.
TEST_F(TerminalOutputTest, NamesWithControlCharactersAreEscapedInEveryLine) {
    const std::string crafted = Media.Videos + "/x\x1b[2J\nDeleted: ok.mp4";
    const std::string shown = Media.Videos + "/x\\x1b[2J\\nDeleted: ok.mp4";
    fs::copy_file(Media.Clip, crafted);

    const CliResult terminal =
        Sandbox.RunInTerminal({"scan", "--native-ffmpeg", "-i", Media.Videos});
    ASSERT_EQ(terminal.ExitCode, 0) << terminal.Out;
    EXPECT_EQ(terminal.Out.find('\x1b'), std::string::npos) << terminal.Out;

    CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", Media.Videos,
                               "--action", "smallest-file", "-f", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto groups = CliJsonContext::ReadGroups(r.Out);
    ASSERT_TRUE(groups.has_value()) << r.Out;
    ASSERT_EQ(groups->size(), 1u) << r.Out;
    EXPECT_EQ(groups->front().Items.size(), 3u) << r.Out;
    EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("[dry-run] would delete: " + shown + "\n"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("\nDeleted: ok.mp4"), std::string::npos) << r.Err;

    const fs::path results = Sandbox.Folder() / "results.json";
    std::ofstream(results, std::ios::binary) << r.Out;
    r = Sandbox.Run(
        {"mark", "-i", results.string(), "--strategy", "smallest-file", "--delete-permanent"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("\nDeleted: " + shown + "\n"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("This action cannot be undone."), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(crafted));
}

// Two runs over the same catalogue, with one worker and with several, give
// the same report byte for byte: the same groups, identifiers and order.
TEST_F(TerminalOutputTest, SameLibraryGivesTheSameReport) {
    // A third group, so that an order left to chance shows.
    fs::copy_file(Media.OtherVideo, Media.Videos + "/other-copy.mp4");
    const std::string library = (Sandbox.Folder() / "media").string();
    CliResult scan = Sandbox.Run({"scan", "--native-ffmpeg", "-i", library});
    ASSERT_EQ(scan.ExitCode, 0) << scan.Err;
    for (const char* format : {"json", "text", "csv"}) {
        std::vector<std::string> reports;
        for (const char* workers : {"1", "4", "1", "4"}) {
            const CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library,
                                             "--matching-parallelism", workers, "-f", format});
            ASSERT_EQ(r.ExitCode, 0) << r.Err;
            reports.push_back(r.Out);
        }
        SCOPED_TRACE(format);
        EXPECT_NE(reports[0].find(Media.OtherVideo), std::string::npos) << reports[0];
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_EQ(reports[i], reports[0]);
    }
}

}  // namespace
}  // namespace qen::test
