/*
 * Tests FileUtils::GetFilesRecursive. It covers which files each combination of options lists and
 * what each record holds. It also covers the level-by-level order, folders reached through many
 * links, subfolders that cannot be opened, a missing root and a walk stopped before it starts.
 * MakeTree builds one shared tree that has decoys of every kind. Relative turns the results into
 * sorted names relative to the root. ReadLog and CountLinesMentioning search the process log for
 * messages; each message searched for contains the test's own scratch path.
 */
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/FileDescriptor.h"
#include "core/runtime/CoreUtils.h"
#include "core/runtime/FileUtils.h"
#include "support/ChildRun.h"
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
//   f.mp4 (a FIFO)  s.mkv (a socket)  fifolink.mp4 -> f.mp4  null.avi -> /dev/null
//                                    (media names that are no regular files: never listed)
void MakeTree(const test::ScratchFolder& root) {
    // Write makes the folders a name needs, so "x/Temp/l.mp4" creates x and x/Temp.
    for (const char* file : {"a.JPG", "b.MP4", "c.mp4.part", "d.", "README", ".e.mkv", "ro.mp4",
                             "sub/g.avi", ".hidden/h.mp4", "ro/i.mp4", "Skip/j.mp4", "Skip2/k.mp4",
                             "x/Temp/l.mp4", "tmpfoo/m.mp4"}) {
        root.Write(file);
    }
    fs::create_symlink("b.MP4", root / "link.mp4");
    fs::create_directory_symlink("..", root / "sub/up");
    fs::create_directory_symlink(".", root / "loop");
    // A read-only file and a read-only folder, for the option that ignores read-only entries.
    ASSERT_EQ(::chmod((root / "ro.mp4").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((root / "ro").c_str(), 0555), 0);
    // The FIFO, the socket and the links to them or to /dev/null all carry media extensions, but
    // none is a regular file, so no expected list contains them.
    ASSERT_EQ(::mkfifo((root / "f.mp4").c_str(), 0644), 0);
    fs::create_symlink("f.mp4", root / "fifolink.mp4");
    fs::create_symlink("/dev/null", root / "null.avi");
    const FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sock.IsValid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = root / "s.mkv";
    // The socket path, with its terminating null, must fit in sun_path; the memcpy copies size + 1
    // to include that null.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Binding creates the socket file in the tree; it stays on disk after the descriptor closes.
    ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// Each FullPath must start with the root and one separator. Sorting makes the comparison ignore
// the order of the walk.
std::vector<std::string> Relative(const std::vector<FileInformation>& files,
                                  const std::string& root) {
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.FullPath.substr(root.size() + 1));
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadLog() {
    // Reads the whole log at the path the process state choice gives; a missing log reads as
    // empty.
    std::ifstream in(detail::ProcessStateChoice().LogFilePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts occurrences, not lines. The search restarts one character past each match, so overlapping
// matches are counted too.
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
    const std::vector<std::string> everything = {
        ".e.mkv",   ".hidden/h.mp4", "Skip/j.mp4", "Skip2/k.mp4", "a.JPG",        "b.MP4",
        "link.mp4", "ro.mp4",        "ro/i.mp4",   "sub/g.avi",   "tmpfoo/m.mp4", "x/Temp/l.mp4"};
    // In "read-only and links", the skipped subfolders are ro (1 read-only) plus sub/up and loop
    // (2 links), which gives "Skipped 3". The files ro.mp4 and link.mp4 drop out as well.
    const struct {
        const char* Name;
        bool ReadOnly, Reparse, Subfolders, Images;
        std::vector<std::string> Exclusions;  // "@" stands for the root's full path
        std::vector<std::string> Expected;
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
        // The last argument is an empty stop token, which never asks the walk to stop.
        const auto files = FileUtils::GetFilesRecursive(rootArg, c.ReadOnly, c.Reparse,
                                                        c.Subfolders, c.Images, exclusions, {});
        EXPECT_EQ(Relative(files, root.Path()), c.Expected);

        const std::string log = ReadLog();
        const std::string skipLine = "Skipped ";
        // The root appears in the skip line as it was passed, with its trailing separator.
        const std::string ofRoot = " subfolder(s) of '" + rootArg + "' ";
        if (c.SkipLineEnd.empty()) {
            EXPECT_EQ(CountLinesMentioning(log, ofRoot), 0u);
        } else {
            EXPECT_EQ(CountLinesMentioning(log, " => Skipped 3" + ofRoot + c.SkipLineEnd + "\n"),
                      1u);
        }
    }
}

// The link is listed as a reparse point, but its Length of 5 is read from the target it points to.
TEST(FileUtilsWalkTest, FileRecordsCarryWhatTheWalkRead) {
    test::ScratchFolder root;
    root.Write("clip.mkv", "12345");
    fs::create_symlink("clip.mkv", root / "alias.mkv");
    auto files = FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, {});
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.FullPath < b.FullPath; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].FullPath, root / "alias.mkv");
    EXPECT_TRUE(files[0].IsReparsePoint);
    EXPECT_EQ(files[0].Length, 5);  // the link's target
    EXPECT_EQ(files[1].FullPath, root / "clip.mkv");
    EXPECT_FALSE(files[1].IsReparsePoint);
    EXPECT_EQ(files[1].LastWriteTimeUtc.Kind(), DateTimeKind::Utc);
}

// The catalogue keeps entries in the order the walk lists them: files of a
// folder in the order the file system gives them, folder after folder, each
// level of the tree before the next. Any depth-first order differs here.
TEST(FileUtilsWalkTest, ListsLevelAfterLevel) {
    test::ScratchFolder root;
    for (const char* file : {"a.mp4", "p/b.mp4", "p/q/c.mp4", "p/q/r/d.mp4", "p/q2/e.mp4",
                             "s/f.mp4", "s/t/g.mp4", "z.mp4"}) {
        root.Write(file);
    }
    std::vector<std::string> expected;
    // Builds the expected order with a queue over directory_iterator: the files of each folder in
    // the order the file system gives them, with subfolders queued for later. This assumes two
    // reads of a folder return the same order.
    std::deque<fs::path> queue{root.Path()};
    while (!queue.empty()) {
        const fs::path folder = queue.front();
        queue.pop_front();
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.is_directory())
                queue.push_back(item.path());
            else
                expected.push_back(item.path().string());
        }
    }
    std::vector<std::string> listed;
    for (const auto& file :
         FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, {}))
        listed.push_back(file.FullPath);
    // Not sorted: the order itself is what is checked.
    EXPECT_EQ(listed, expected);
}

// Twelve levels of two links each to the next level: every folder is
// entered once, under the first path that reached it.
TEST(FileUtilsWalkTest, EntersEachFolderOnceWhateverLinksLeadToIt) {
    // Every nK is a direct child of the root, so the first path to each is root/nK. Without
    // entering each folder only once, n11 alone could be reached by 1 + 2 + 4 + … + 2048 = 4095
    // paths.
    test::ScratchFolder root;
    constexpr int kLevels = 12;
    std::vector<std::string> expected;
    for (int level = 0; level < kLevels; ++level) {
        const std::string folder = "n" + std::to_string(level);
        expected.push_back(folder + "/f.mp4");
        root.Write(expected.back());
        if (level + 1 < kLevels) {
            for (const char* link : {"a", "b"})
                fs::create_directory_symlink("../n" + std::to_string(level + 1),
                                             root / (folder + "/" + link));
        }
    }
    std::sort(expected.begin(), expected.end());
    const auto files = FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, {});
    EXPECT_EQ(Relative(files, root.Path()), expected);
}

// A subfolder that cannot be opened yields no files; the user is told that
// what lies below it was not listed.
TEST(FileUtilsWalkTest, WarnsOfSubfoldersItCannotOpen) {
    test::ScratchFolder root;
    root.Write("open/x.mp4");
    root.Write("locked/y.mp4");
    root.Write("locked/deeper/z.mp4");
    // Mode 0 refuses every user except root with its capabilities.
    ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
    const auto walk = [&]() -> std::string {
        const auto files =
            FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, {});
        const auto names = Relative(files, root.Path());
        return names == std::vector<std::string>{"open/x.mp4"} ? "" : "listed more than open/x.mp4";
    };
    std::string failure;
    if (::geteuid() != 0) {
        failure = walk();
    } else {
        // Root reads any folder; without its capabilities it is refused like
        // any user, and still writes its own log.
        failure = test::RunInChild([&]() -> std::string {
            // Zeroed data for the calling process clears its effective, permitted and inheritable
            // sets. Version 3 takes two data structs.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2] = {};
            if (::syscall(SYS_capset, &header, none) != 0)
                return "could not drop the capabilities";
            return walk();
        });
    }
    EXPECT_EQ(failure, "");
    const std::string log = ReadLog();
    // Exactly one line about failing to list the subfolders of locked, and none about its files.
    EXPECT_EQ(CountLinesMentioning(log, "Failed to list the subfolders of '" + (root / "locked") +
                                            "': Permission denied\n"),
              1u);
    EXPECT_EQ(CountLinesMentioning(log, "Failed to list the files of '" + (root / "locked")), 0u);
}

TEST(FileUtilsWalkTest, MissingRootAndStoppedWalkYieldNothing) {
    test::ScratchFolder root;
    root.Write("a.mp4");
    const std::string missing = root / "gone";
    // A missing root gives an empty list and writes nothing to the log that names it.
    EXPECT_TRUE(FileUtils::GetFilesRecursive(missing, false, false, true, true, {}, {}).empty());
    EXPECT_EQ(CountLinesMentioning(ReadLog(), missing), 0u);

    // A stop requested before the call starts gives an empty list even though a.mp4 exists.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(
        FileUtils::GetFilesRecursive(root.Path(), false, false, true, true, {}, stop.get_token())
            .empty());
}

}  // namespace
}  // namespace qen
