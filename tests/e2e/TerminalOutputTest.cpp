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

// The characters that steer a terminal without being C0 controls (U+009B,
// the one-character form of ESC '[', and a right-to-left override), a BEL,
// a tab and a DEL, and a backslash that would make a real name look like
// an escaped one: the progress line, the dry-run list, the text report and
// CSV escape them all, and error lines that name a path given on the
// command line never carry an ESC raw.
TEST_F(TerminalOutputTest, SteeringCharactersAreEscapedInReportsListsAndErrors) {
    const std::string crafted = Media.Videos +
                                "/y\xc2\x9b"
                                "2J\xe2\x80\xae"
                                "4pm.\\x1b\a\t\x7f.mp4";
    const std::string shown = Media.Videos + "/y\\u009b2J\\u202e4pm.\\\\x1b\\x07\\t\\x7f.mp4";
    fs::copy_file(Media.Clip, crafted);
    const auto raw = [](const std::string& text) {
        for (const char* steering : {"\x1b", "\a", "\x7f", "\xc2\x9b", "\xe2\x80\xae"}) {
            if (text.find(steering) != std::string::npos)
                return true;
        }
        return false;
    };

    const CliResult terminal =
        Sandbox.RunInTerminal({"scan", "--native-ffmpeg", "-i", Media.Videos});
    ASSERT_EQ(terminal.ExitCode, 0) << terminal.Out;
    EXPECT_FALSE(raw(terminal.Out)) << terminal.Out;

    CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", Media.Videos,
                               "--action", "smallest-file", "-f", "text"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(raw(r.Out)) << r.Out;
    EXPECT_FALSE(raw(r.Err)) << r.Err;
    EXPECT_NE(r.Out.find("%  " + shown), std::string::npos) << r.Out;

    r = Sandbox.Run({"compare", "-f", "csv"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(raw(r.Out)) << r.Out;
    EXPECT_NE(r.Out.find(",\"" + Media.Videos + "/y\\u009b2J\\u202e4pm.\\x1b\\x07\t\\x7f.mp4\","),
              std::string::npos)
        << r.Out;

    const std::string bad = (Sandbox.Folder() / "no\x1b[2Jwhere").string();
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
    } named[] = {
        {{"compare", "-o", bad + "/report.txt"}, 1},
        {{"mark", "-i", bad + ".json", "--strategy", "smallest-file"}, 1},
        {{"compare", "--db", bad}, 1},
        {{"compare", "-s", bad + ".json"}, 0},  // a warning, then the defaults
    };
    for (const auto& [args, exitCode] : named) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        r = Sandbox.Run(args);
        EXPECT_EQ(r.ExitCode, exitCode) << r.Err;
        EXPECT_FALSE(raw(r.Err)) << r.Err;
        EXPECT_NE(r.Err.find("no\\x1b[2Jwhere"), std::string::npos) << r.Err;
    }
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
