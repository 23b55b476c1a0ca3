// `scan`, `compare` and `scan-and-compare` on real media: the built program
// analyses a generated library, finds the video and its re-encode and the
// image and its resized copy, and reports them in each format, on standard
// output or in a file; settings files, the console progress line and
// interruptions as a user meets them.

#include <gtest/gtest.h>

#include <signal.h>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

using PathGroups = std::set<std::set<std::string>>;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

PathGroups GroupsOf(const std::vector<DuplicateGroup>& groups) {
    PathGroups paths;
    for (const DuplicateGroup& group : groups) {
        std::set<std::string> members;
        for (const auto& item : group.Items)
            members.insert(item->Path());
        paths.insert(members);
    }
    return paths;
}

// The path column of CSV rows grouped by their GroupId column (the media's
// paths hold no comma or quote, so a plain split is exact here).
PathGroups GroupsOfCsv(const std::string& csv) {
    std::map<std::string, std::set<std::string>> byId;
    const std::vector<std::string> lines = Lines(csv);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        std::istringstream row(lines[i]);
        for (std::string field; std::getline(row, field, ',');)
            fields.push_back(field);
        EXPECT_GE(fields.size(), 3u) << lines[i];
        if (fields.size() >= 3)
            byId[fields[0]].insert(fields[2]);
    }
    PathGroups groups;
    for (const auto& [id, paths] : byId)
        groups.insert(paths);
    return groups;
}

// The paths listed under the "Group N" headings of the text report.
PathGroups GroupsOfText(const std::string& text) {
    PathGroups groups;
    std::set<std::string> current;
    static const std::regex kItem(R"(^  [ 0-9]{4}\.\d%  (\S+)( \[best\])?$)");
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        if (line.rfind("Group ", 0) == 0) {
            if (!current.empty())
                groups.insert(current);
            current.clear();
        } else if (std::regex_match(line, m, kItem)) {
            current.insert(m[1]);
        }
    }
    if (!current.empty())
        groups.insert(current);
    return groups;
}

class ScanCommandsTest : public MediaSandboxTest {
protected:
    void SetUp() override {
        MediaSandboxTest::SetUp();
        if (IsSkipped())
            return;
        Library = (Sandbox.Folder() / "media").string();
        Expected = {{Media.Clip, Media.ClipCopy}, {Media.Photo, Media.PhotoCopy}};
    }

    // The runs decode through the FFmpeg libraries: the tools run at idle
    // priority and can time out on a machine busy with other work.
    static std::vector<std::string> Native(std::vector<std::string> args) {
        args.insert(args.begin() + 1, "--native-ffmpeg");
        return args;
    }

    std::string Library;
    PathGroups Expected;
};

TEST_F(ScanCommandsTest, ScanAndCompareFindsTheDuplicatesInEachFormat) {
    CliResult r = Sandbox.Run(Native({"scan-and-compare", "-i", Library, "--format", "text"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Lines(r.Out).at(0), "Found 2 duplicate group(s), 4 total file(s).") << r.Out;
    EXPECT_EQ(GroupsOfText(r.Out), Expected) << r.Out;
    for (const char* message : {"[scan] File enumeration complete.", "[scan] Hashing complete.",
                                "[scan] Comparison complete."}) {
        EXPECT_NE(r.Err.find(message), std::string::npos) << message << "\n" << r.Err;
    }
    // Each message starts a line of its own: the progress line before it
    // has been ended.
    for (std::size_t at = r.Err.find("[scan] "); at != std::string::npos;
         at = r.Err.find("[scan] ", at + 1)) {
        EXPECT_TRUE(at == 0 || r.Err[at - 1] == '\n') << r.Err.substr(at > 80 ? at - 80 : 0, 120);
    }
    // The re-encode at twice the size is the better copy of the video.
    EXPECT_NE(r.Out.find("  " + Media.ClipCopy + " [best]"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("640x480, h264, 25.00 fps, "), std::string::npos) << r.Out;

    // The second and third runs find the same groups, now from the catalogue.
    r = Sandbox.Run(Native({"scan-and-compare", "-i", Library, "-f", "csv"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Lines(r.Out).at(0),
              "GroupId,Similarity,Path,Size,Duration,FrameSize,Format,Fps,BitRateKbs,AudioFormat,"
              "DateCreated,IsImage,Flags,PartialClipOffset");
    EXPECT_EQ(Lines(r.Out).size(), 5u) << r.Out;
    EXPECT_EQ(GroupsOfCsv(r.Out), Expected) << r.Out;

    r = Sandbox.Run(
        Native({"scan-and-compare", "-i", Media.Videos, "-i", Media.Images, "-f", "JSON"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto groups = CliJsonContext::ReadGroups(r.Out);
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(GroupsOf(*groups), Expected) << r.Out;
    EXPECT_EQ(r.Out.back(), ']');  // no line end after the document
}

// scan stores, compare reports from the catalogue alone; the document in
// --output holds every member of each file and reads back to the same text.
TEST_F(ScanCommandsTest, ScanThenCompareIntoAResultsFile) {
    CliResult r = Sandbox.Run(Native({"scan", "-i", Library, "-f", "json"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("Scan complete. Run 'compare' to find duplicates."), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("[scan] Comparison complete."), std::string::npos);

    const fs::path output = Sandbox.Folder() / "out" / ".." / "dupes.json";
    const fs::path written = Sandbox.Folder() / "dupes.json";
    fs::create_directories(Sandbox.Folder() / "out");
    std::ofstream(written) << "an older file that is replaced";
    r = Sandbox.Run(Native({"compare", "--format", "json", "-o", output.string()}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("Results written to: " + written.string() + "\n"), std::string::npos)
        << r.Err;

    const std::string document = test::ReadWholeFile(written);
    const auto groups = CliJsonContext::ReadGroups(document);
    ASSERT_TRUE(groups.has_value()) << document;
    EXPECT_EQ(GroupsOf(*groups), Expected) << document;
    // Member for member: what was read writes back to the very same text.
    EXPECT_EQ(CliJsonContext::WriteGroups(*groups), document);

    std::map<std::string, const DuplicateItem*> byPath;
    for (const DuplicateGroup& group : *groups) {
        for (const auto& item : group.Items) {
            byPath[item->Path()] = item.get();
            EXPECT_EQ(item->GroupId, group.GroupId);
            EXPECT_EQ(item->SizeLong, static_cast<std::int64_t>(fs::file_size(item->Path())));
            EXPECT_EQ(item->Folder, fs::path(item->Path()).parent_path().string());
            EXPECT_GE(item->Similarity, 96.0f);
            EXPECT_LE(item->Similarity, 100.0f);
        }
    }
    ASSERT_EQ(byPath.size(), 4u);
    const DuplicateItem& clip = *byPath.at(Media.Clip);
    const DuplicateItem& copy = *byPath.at(Media.ClipCopy);
    EXPECT_EQ(clip.FrameSize, "320x240");
    EXPECT_EQ(copy.FrameSize, "640x480");
    EXPECT_EQ(clip.Format, "h264");
    EXPECT_FLOAT_EQ(clip.Fps, 25.0f);
    EXPECT_EQ(clip.Duration.Ticks, 6 * TimeSpan::kTicksPerSecond);
    EXPECT_FALSE(clip.IsImage);
    EXPECT_TRUE(copy.IsBestFrameSize);
    EXPECT_FALSE(clip.IsBestFrameSize);
    const DuplicateItem& photo = *byPath.at(Media.Photo);
    const DuplicateItem& small = *byPath.at(Media.PhotoCopy);
    EXPECT_TRUE(photo.IsImage);
    EXPECT_TRUE(small.IsImage);
    EXPECT_EQ(photo.FrameSize, "400x300");
    EXPECT_EQ(small.FrameSize, "200x150");

    // A report that cannot be written fails the command, in each format.
    for (const char* format : {"json", "csv", "text"}) {
        const CliResult full =
            Sandbox.Run(Native({"compare", "--format", format, "-o", "/dev/full"}));
        EXPECT_EQ(full.ExitCode, 1) << format << ": " << full.Err;
        EXPECT_NE(full.Err.find("Could not write the results to '/dev/full'"), std::string::npos)
            << format << ": " << full.Err;
        EXPECT_EQ(full.Err.find("Results written to"), std::string::npos)
            << format << ": " << full.Err;
    }

    // The same document is what mark reads.
    r = Sandbox.Run({"mark", "-i", written.string(), "--strategy", "worst-resolution"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::set<std::string> listed;
    for (const std::string& line : Lines(r.Out))
        listed.insert(line);
    EXPECT_EQ(listed, (std::set<std::string>{"[dry-run] would delete: " + Media.Clip,
                                             "[dry-run] would delete: " + Media.PhotoCopy}))
        << r.Out;
}

// Only the options given on the command line change the settings file's
// values; folders to include and exclude are added to the file's lists.
TEST_F(ScanCommandsTest, SettingsFileWithOptionsLaidOver) {
    const fs::path settings = Sandbox.Folder() / "settings.json";
    std::ofstream(settings) << "\xEF\xBB\xBF{\"IncludeList\": [\"" << Media.Images
                            << "\"], \"includeimages\": false}";
    // The file's IncludeImages stays off: --include-images is not given.
    CliResult r = Sandbox.Run(
        Native({"scan-and-compare", "-s", settings.string(), "-i", Media.Videos, "-f", "csv"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GroupsOfCsv(r.Out), (PathGroups{{Media.Clip, Media.ClipCopy}})) << r.Out;

    // A third copy of each in a folder that one exclusion list names.
    fs::create_directories(Media.Videos + "/more");
    fs::create_directories(Media.Images + "/rejects");
    fs::copy_file(Media.Clip, Media.Videos + "/more/clip-again.mp4");
    fs::copy_file(Media.PhotoCopy, Media.Images + "/rejects/photo-again.jpg");
    std::ofstream(settings, std::ios::trunc)
        << "{\"IncludeList\": [\"" << Media.Images << "\"], \"BlackList\": [\"" << Media.Images
        << "/rejects\"], \"IncludeImages\": false}";
    r = Sandbox.Run(Native({"scan-and-compare", "-s", settings.string(), "-i", Media.Videos, "-e",
                            Media.Videos + "/more", "--include-images", "-f", "csv"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GroupsOfCsv(r.Out), Expected) << r.Out;

    // A settings file that cannot be read ends the run before any work: its
    // exclusions would otherwise be dropped without a word.
    std::ofstream(settings, std::ios::trunc) << "{";
    r = Sandbox.Run(
        Native({"scan-and-compare", "-s", settings.string(), "-i", Library, "-f", "csv"}));
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(r.Err.rfind("Error: could not load settings file '" + settings.string() + "': ", 0),
              0u)
        << r.Err;
    EXPECT_EQ(r.Out, "");
}

// In a terminal the progress line overwrites itself: each starts with a
// carriage return, its percentage agrees with its counts, and it is filled
// with blanks to the terminal's width less one (80 when the terminal does
// not say); the stage messages and the report follow it.
TEST_F(ScanCommandsTest, ProgressLineInATerminal) {
    const CliResult r = Sandbox.RunInTerminal(Native({"scan-and-compare", "-i", Library}));
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    static const std::regex kLine(
        R"(\r\[([ \d]{2}\d)%\] (\d+)/(\d+)  ETA (\.\.\.|\d+m\d\ds)  ([^\r\n]*?) *(?=\r|$))");
    int lines = 0;
    int lastPosition = -1, lastMax = -1;
    for (auto it = std::sregex_iterator(r.Out.begin(), r.Out.end(), kLine);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const int percent = std::stoi(m[1]);
        const int position = std::stoi(m[2]);
        const int max = std::stoi(m[3]);
        EXPECT_EQ(percent, max < 1 ? 0 : position * 100 / max) << m[0];
        EXPECT_LE(m[5].length(), 60 + 40) << m[0];  // file (60 at most) and stage
        EXPECT_EQ(m[0].length(), 1u + 79u) << m[0];
        lastPosition = position;
        lastMax = max;
        ++lines;
    }
    EXPECT_GE(lines, 1) << r.Out;
    EXPECT_GE(lastMax, 1) << r.Out;
    EXPECT_LE(lastPosition, lastMax);
    // The terminal turns each line end into CR LF.
    EXPECT_NE(r.Out.find("[scan] Comparison complete.\r\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Found 2 duplicate group(s), 4 total file(s).\r\n"), std::string::npos)
        << r.Out;
}

// A path longer than the terminal is wide: every update stays within the
// row (shortened in the middle, the file's name kept), and each covers all
// of the one before, however much shorter it is.
TEST_F(ScanCommandsTest, ProgressLineKeepsWithinANarrowTerminal) {
    const fs::path deep = fs::path(Library) / "a-folder-with-a-rather-long-name" /
                          "and-another-one-below-it-that-is-long-too";
    fs::create_directories(deep);
    const std::string name = "movie-hello.avi.mp4";
    fs::copy_file(Media.Clip, deep / name);
    ASSERT_GT((deep / name).string().size(), 100u);
    for (const unsigned short columns : {80, 50}) {
        SCOPED_TRACE(columns);
        const CliResult r =
            Sandbox.RunInTerminal(Native({"scan", "-i", Library, "--parallelism", "1"}), columns);
        ASSERT_EQ(r.ExitCode, 0) << r.Out;
        int lines = 0;
        bool shortened = false;
        for (std::size_t at = r.Out.find("\r["); at != std::string::npos;
             at = r.Out.find("\r[", at + 1)) {
            const std::size_t end = r.Out.find('\r', at + 1);
            const std::string line = r.Out.substr(at + 1, end - at - 1);
            EXPECT_EQ(line.size(), columns - 1u) << line;
            if (line.find(name) != std::string::npos && line.find("...") != std::string::npos)
                shortened = true;
            ++lines;
        }
        EXPECT_GE(lines, 1) << r.Out;
        if (columns == 80) {
            EXPECT_TRUE(shortened) << r.Out;
        }
    }
}

// Ctrl+C or a termination request during the analysis stops the scan; it
// winds down within the grace time (exit 1) or the process ends with
// 130 / 143. Either way the files analysed before the stop are in the
// catalogue, and a later scan goes on from there.
TEST_F(ScanCommandsTest, InterruptedScanKeepsWhatWasAnalysed) {
    // Enough files that the scan is still at work when the signal lands,
    // however the machine's load spreads the progress lines.
    for (int i = 0; i < 48; ++i)
        fs::copy_file(Media.Clip, Media.Videos + "/copy" + std::to_string(i) + ".mp4");
    const struct {
        int Signal;
        int LateCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Signal);
        CliSandbox sandbox;
        // The signal comes once the progress line counts two files done
        // (the line may skip counts, so any count of two or more).
        const CliResult r = sandbox.RunAndSignalWhen(
            Native({"scan", "-i", Media.Videos, "--parallelism", "1"}),
            [](const std::string& err) {
                const auto count = err.rfind("%] ");
                return count != std::string::npos && std::atoi(err.c_str() + count + 3) >= 2;
            },
            c.Signal);
        if (r.Elapsed.count() < 2000) {
            EXPECT_EQ(r.ExitCode, 1) << r.Err;
        } else {
            EXPECT_TRUE(r.ExitCode == 1 || r.ExitCode == c.LateCode) << r.ExitCode << "\n" << r.Err;
        }
        EXPECT_EQ(r.Err.find("Scan complete."), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("[scan] Aborted."), std::string::npos) << r.Err;
        // A stopped scan did not complete its hashing.
        EXPECT_EQ(r.Err.find("[scan] Hashing complete."), std::string::npos) << r.Err;

        const fs::path exported = sandbox.Folder() / "export.json";
        const CliResult e = sandbox.Run({"db", "export", "-o", exported.string()});
        ASSERT_EQ(e.ExitCode, 0) << e.Err;
        const std::string catalogue = test::ReadWholeFile(exported);
        int analysed = 0;
        // Entries whose gray frames were stored: "grayBytes":{"<position>":...
        const std::string stored = "\"grayBytes\":{\"";
        for (std::size_t at = catalogue.find(stored); at != std::string::npos;
             at = catalogue.find(stored, at + 1)) {
            ++analysed;
        }
        EXPECT_GE(analysed, 2) << catalogue.substr(0, 3000);
    }
}

}  // namespace
}  // namespace qen::test
