// Which files a run takes part in, as the included paths name them: dot
// folders below an included folder and trash folders at any depth stay out, a file reached by two
// included paths is listed once, and a report that cannot be written stops the run before it
// starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "e2e/ResultGroups.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

std::string LogText(const fs::path& folder) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "log.txt") {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

class IncludedPathsCliTest : public MediaSandboxTest {
protected:
    void SetUp() override {
        MediaSandboxTest::SetUp();
        if (IsSkipped())
            return;
    }

    CliResult Run(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, "--native-ffmpeg");
        return Sandbox.Run(args);
    }
};

// With a home folder included, the larger copy in its trash must not be
// what smallest-file keeps: files below a dot folder take no part. A dot
// folder included by name does.
TEST_F(IncludedPathsCliTest, DotFoldersBelowAnIncludedFolderStayOut) {
    const fs::path home = Sandbox.Folder() / "home";
    const fs::path videos = home / "Videos";
    const fs::path trash = home / ".local" / "share" / "Trash" / "files";
    fs::create_directories(videos);
    fs::create_directories(trash);
    const std::string movie = (videos / "movie.mp4").string();
    const std::string trashed = (trash / "movie-640.mp4").string();
    fs::copy_file(Media.Clip, movie);
    fs::copy_file(Media.ClipCopy, trashed);

    CliResult r = Run({"scan-and-compare", "-i", home.string(), "--action", "smallest-file",
                       "--delete-permanent", "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err.find("Deleted: "), std::string::npos) << r.Err;
    EXPECT_EQ(GroupsOf(r.Out), PathGroups{}) << r.Out;
    EXPECT_TRUE(fs::exists(movie));

    r = Run({"scan-and-compare", "-i", videos.string(), "-i", trash.string(), "--action",
             "smallest-file"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("[dry-run] would delete: " + movie + "\n"), std::string::npos) << r.Err;
}

// A drive's trash sits at its top, one level below the usual included
// folder: with the drive's parent included, the larger copy in the trash
// must not make the live file the one to give up. Named as a folder of its
// own, the trash takes part like any other.
TEST_F(IncludedPathsCliTest, TrashFoldersAtAnyDepthStayOutUnlessNamed) {
    const fs::path parent = Sandbox.Folder() / "usb-parent";
    const fs::path videos = parent / "usb" / "Videos";
    const fs::path trash = parent / "usb" / ".Trash-0";
    fs::create_directories(videos);
    fs::create_directories(trash / "files");
    const std::string movie = (videos / "movie.jpg").string();
    const std::string trashed = (trash / "files" / "movie.jpg").string();
    const std::string large = MakeMedia("e2e-photo-large.jpg",
                                        {"-i", GeneratedMediaSources()[3], "-vf", "scale=800:600"});
    ASSERT_FALSE(large.empty());
    fs::copy_file(Media.PhotoCopy, movie);
    fs::copy_file(large, trashed);
    ASSERT_GT(fs::file_size(trashed), fs::file_size(movie));

    CliResult r =
        Run({"scan-and-compare", "-i", parent.string(), "--action", "smallest-file", "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GroupsOf(r.Out), PathGroups{}) << r.Out;
    EXPECT_EQ((r.Out + r.Err).find("would delete"), std::string::npos) << r.Out << r.Err;

    r = Run({"scan-and-compare", "-i", parent.string(), "-i", trash.string(), "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GroupsOf(r.Out), (PathGroups{{movie, trashed}})) << r.Out;

    // Compared with the whole catalogue, which now holds the trashed copy,
    // the trash stays out all the same.
    const std::string settings = (Sandbox.Folder() / "entire.json").string();
    std::ofstream(settings) << "{\"ScanAgainstEntireDatabase\": true}";
    const std::vector<std::vector<std::string>> wholeCatalogue = {
        {"scan-and-compare", "-i", parent.string(), "--settings", settings, "--action",
         "smallest-file", "-f", "json"},
        {"compare", "-f", "json"},
    };
    for (const std::vector<std::string>& command : wholeCatalogue) {
        SCOPED_TRACE(command.front());
        r = Run(command);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(GroupsOf(r.Out), PathGroups{}) << r.Out;
        EXPECT_EQ((r.Out + r.Err).find("would delete"), std::string::npos) << r.Out << r.Err;
    }
}

// A folder and a link to it, and a folder inside another, both included:
// each file is listed once, so no file is its own duplicate.
TEST_F(IncludedPathsCliTest, FileReachedByTwoIncludedPathsIsListedOnce) {
    const fs::path link = Sandbox.Folder() / "videos-link";
    fs::create_directory_symlink(Media.Videos, link);
    const PathGroups expected{{Media.Clip, Media.ClipCopy}};

    CliResult r = Run({"scan-and-compare", "-i", Media.Videos, "-i", link.string(), "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const PathGroups viaLink = GroupsOf(r.Out);
    ASSERT_EQ(viaLink.size(), 1u) << r.Out;
    EXPECT_EQ(viaLink.begin()->size(), 2u) << r.Out;
    for (const std::string& path : *viaLink.begin())
        EXPECT_NE(fs::path(path).filename(), "other.mp4") << r.Out;
    std::set<std::string> names;
    for (const std::string& path : *viaLink.begin())
        names.insert(fs::path(path).filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"clip.mp4", "clip-640.mp4"})) << r.Out;
    EXPECT_NE(LogText(Sandbox.Folder()).find("it is the same file as '"), std::string::npos);

    // The same with one included folder inside another.
    r = Run({"scan-and-compare", "-i", (Sandbox.Folder() / "media").string(), "-i", Media.Videos,
             "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(GroupsOf(r.Out),
              (PathGroups{{Media.Clip, Media.ClipCopy}, {Media.Photo, Media.PhotoCopy}}))
        << r.Out;
}

// A report into a folder that does not exist is one error line before any
// work, for compare and scan-and-compare alike, and no run is lost to it.
TEST_F(IncludedPathsCliTest, ReportIntoAMissingFolderFailsBeforeTheRun) {
    const std::string output = (Sandbox.Folder() / "missing-folder" / "out.json").string();
    const std::vector<std::vector<std::string>> commands{
        {"compare", "-o", output},
        {"scan-and-compare", "-i", Media.Videos, "-o", output},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const CliResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Error: Could not write the results to '" + output + "': "),
                  std::string::npos)
            << r.Err;
        EXPECT_EQ(r.Err.find("Unhandled exception"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("Comparison complete"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("Hashing complete"), std::string::npos) << r.Err;
    }
}

}  // namespace
}  // namespace qen::test
