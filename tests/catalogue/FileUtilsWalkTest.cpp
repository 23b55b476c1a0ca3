/*
 * Runs FileUtils::GetFilesRecursive over a scratch tree holding media and non-media files, hidden
 * entries, a read-only file and folder, a file link and two folder links that loop back to the
 * root. Each case compares the listed files, as sorted paths relative to the root, and reads the
 * process log to check the line that reports skipped subfolders. Further tests check what each
 * returned record carries, and that a missing root or an already stopped token yields an empty
 * list.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/catalogue/CoreUtils.h"
#include "core/catalogue/FileUtils.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// The media tree every case walks:
//   a.JPG b.MP4 c.mp4.part d. README .e.mkv ro.mp4 (read-only) link.mp4 -> b.MP4
//   sub/g.avi  sub/up -> ..          (a link back to the root: a loop)
//   .hidden/h.mp4                    (hidden only: entered)
//   ro/i.mp4                         (read-only folder)
//   Skip/j.mp4  Skip2/k.mp4  x/Temp/l.mp4  tmpfoo/m.mp4
//   loop -> .                        (another loop, at the root)
void MakeTree(const test::ScratchFolder& root) {
    // Writing a nested name also creates its folders; the links and permission changes come after,
    // since making ro read-only first would block writing ro/i.mp4.
    for (const char* file : {"a.JPG", "b.MP4", "c.mp4.part", "d.", "README", ".e.mkv", "ro.mp4",
                             "sub/g.avi", ".hidden/h.mp4", "ro/i.mp4", "Skip/j.mp4", "Skip2/k.mp4",
                             "x/Temp/l.mp4", "tmpfoo/m.mp4"}) {
        root.Write(file);
    }
    fs::create_symlink("b.MP4", root / "link.mp4");
    // sub/up and loop point back at the root, so a walk that followed folder links would never end
    // or would list files twice.
    fs::create_directory_symlink("..", root / "sub/up");
    fs::create_directory_symlink(".", root / "loop");
    ASSERT_EQ(::chmod((root / "ro.mp4").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((root / "ro").c_str(), 0555), 0);
}

std::vector<std::string> Relative(const std::vector<FileInformation>& files,
                                  const std::string& root) {
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.FullPath.substr(root.size() + 1));
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadLog() {
    // Reads the whole log file as it stands, including lines from earlier cases in the same
    // process.
    std::ifstream in(detail::ProcessStateChoice().LogFilePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t CountLinesMentioning(const std::string& log, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(FileUtilsWalkTest, ListsMediaFilesByOptions) {
    const std::string readOnlyPart = "1 read-only ('Ignore read-only folders' is enabled)";
    const std::string linksPart = "2 reparse points/links ('Exclude reparse points' is enabled)";
    // Non-media names (c.mp4.part, d., README) never appear, the hidden .e.mkv and .hidden/h.mp4
    // do, and the loops add no duplicates.
    const std::vector<std::string> everything = {
        ".e.mkv",   ".hidden/h.mp4", "Skip/j.mp4", "Skip2/k.mp4", "a.JPG",        "b.MP4",
        "link.mp4", "ro.mp4",        "ro/i.mp4",   "sub/g.avi",   "tmpfoo/m.mp4", "x/Temp/l.mp4"};
    const struct {
        const char* Name;
        bool ReadOnly, Reparse, Subfolders, Images;
        std::vector<std::string> Exclusions;  // "@" stands for the root's full path
        std::vector<std::string> Expected;
        // In the read-only and links case, the three skipped folders are ro (read-only) plus
        // sub/up and loop (links), matching the 1 and 2 in the expected line; with subfolders off,
        // no skip line is expected at all.
        std::string SkipLineEnd;  // "" when no skip line is expected
    } cases[] = {
        {"all", false, false, true, true, {}, everything, ""},
        {"no images",
         false,
         false,
         true,
         false,
         {},
         {".e.mkv", ".hidden/h.mp4", "Skip/j.mp4", "Skip2/k.mp4", "b.MP4", "link.mp4", "ro.mp4",
          "ro/i.mp4", "sub/g.avi", "tmpfoo/m.mp4", "x/Temp/l.mp4"},
         ""},
        {"no subfolders", true, true, false, true, {}, {".e.mkv", "a.JPG", "b.MP4"}, ""},
        {"read-only and links",
         true,
         true,
         true,
         true,
         {},
         {".e.mkv", ".hidden/h.mp4", "Skip/j.mp4", "Skip2/k.mp4", "a.JPG", "b.MP4", "sub/g.avi",
          "tmpfoo/m.mp4", "x/Temp/l.mp4"},
         "including everything inside them: " + readOnlyPart + ", " + linksPart + "."},
        {"exclusions",
         false,
         false,
         true,
         true,
         {"@", "@/SKIP", "*/temp", "TMP*", "@/sub/"},
         {".e.mkv", ".hidden/h.mp4", "Skip2/k.mp4", "a.JPG", "b.MP4", "link.mp4", "ro.mp4",
          "ro/i.mp4", "sub/g.avi"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder root;
        MakeTree(root);
        std::vector<std::string> exclusions;
        for (std::string e : c.Exclusions) {
            if (e.starts_with('@'))
                e = root.Path() + e.substr(1);
            exclusions.push_back(e);
        }
        // The root as the caller passes it, trailing separator and all.
        const std::string rootArg = root.Path() + "/";
        // The last argument is an empty stop token, so the walk runs to the end.
        const auto files = FileUtils::GetFilesRecursive(rootArg, c.ReadOnly, c.Reparse,
                                                        c.Subfolders, c.Images, exclusions, {});
        EXPECT_EQ(Relative(files, root.Path()), c.Expected);

        const std::string log = ReadLog();
        const std::string skipLine = "Skipped ";
        // The needle includes this case's root exactly as passed, so lines about other roots do
        // not count.
        const std::string ofRoot = " subfolder(s) of '" + rootArg + "' ";
        if (c.SkipLineEnd.empty()) {
            EXPECT_EQ(CountLinesMentioning(log, ofRoot), 0u);
        } else {
            // Exactly one skip line, with the count 3 and the full reason text through its
            // newline.
            EXPECT_EQ(CountLinesMentioning(log, " => Skipped 3" + ofRoot + c.SkipLineEnd + "\n"),
                      1u);
        }
    }
}

TEST(FileUtilsWalkTest, FileRecordsCarryWhatTheWalkRead) {
    test::ScratchFolder root;
    root.Write("clip.mkv", "12345");
    fs::create_symlink("clip.mkv", root / "alias.mkv");
    auto files = FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, {});
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.FullPath < b.FullPath; });
    ASSERT_EQ(files.size(), 2u);
    // The link is listed under its own path, flagged, with the size of the file it points at.
    EXPECT_EQ(files[0].FullPath, root / "alias.mkv");
    EXPECT_TRUE(files[0].IsReparsePoint);
    EXPECT_EQ(files[0].Length, 5);  // the link's target
    EXPECT_EQ(files[1].FullPath, root / "clip.mkv");
    EXPECT_FALSE(files[1].IsReparsePoint);
    EXPECT_EQ(files[1].LastWriteTimeUtc.Kind(), DateTimeKind::Utc);
}

TEST(FileUtilsWalkTest, MissingRootAndStoppedWalkYieldNothing) {
    test::ScratchFolder root;
    root.Write("a.mp4");
    const std::string missing = root / "gone";
    // A missing root returns nothing and logs nothing naming it.
    EXPECT_TRUE(FileUtils::GetFilesRecursive(missing, false, false, true, true, {}, {}).empty());
    EXPECT_EQ(CountLinesMentioning(ReadLog(), missing), 0u);

    std::stop_source stop;
    // Stop is requested before the call, so the walk gives up without listing a.mp4.
    stop.request_stop();
    EXPECT_TRUE(
        FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, stop.get_token())
            .empty());
}

}  // namespace
}  // namespace qen
