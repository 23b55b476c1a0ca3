// Giving up duplicates for real: `scan-and-compare --action` on generated
// media (a dry run, then a move to a trash under a private XDG_DATA_HOME),
// a file system that offers no trash, and Ctrl+C between two files.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/OwnTrashTest.h"
#include "support/ChildRun.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A results document of one group: the first path is the largest file, of
// 1000 bytes, the others are given the size of one byte; the files must
// have these sizes.
std::string OneGroupDocument(const std::vector<std::string>& paths) {
    std::string json = "[{\"GroupId\": \"0f000000-0000-0000-0000-000000000001\", \"Items\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        json += i ? "," : "";
        json += "{\"Path\": \"" + paths[i] +
                "\", \"SizeLong\": " + std::to_string(i == 0 ? 1000 : 1) + ", \"Similarity\": 100}";
    }
    return json + "]}]";
}

class DeletionEndToEndTest : public OwnTrashTest {
protected:
    std::string WriteResults(const std::string& json) const {
        const fs::path path = Sandbox.Folder() / "results.json";
        std::ofstream(path) << json;
        return path.string();
    }
};

TEST_F(DeletionEndToEndTest, ScanAndCompareActionDryRunThenTrash) {
    if (!HaveGeneratedMedia())
        GTEST_SKIP() << "ffmpeg cannot make the test media here";
    const GeneratedMedia media = CopyGeneratedMedia(Sandbox.Folder() / "media");
    const std::string library = (Sandbox.Folder() / "media").string();
    // smallest-file keeps the larger file of each pair.
    const auto smaller = [](const std::string& a, const std::string& b) {
        return fs::file_size(a) < fs::file_size(b) ? a : b;
    };
    const std::set<std::string> victims{smaller(media.Clip, media.ClipCopy),
                                        smaller(media.Photo, media.PhotoCopy)};

    CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library, "--action",
                               "smallest-file", "-f", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The report holds standard output alone, so that it stays readable;
    // the dry-run lines go to standard error.
    ASSERT_TRUE(CliJsonContext::ReadGroups(r.Out).has_value()) << r.Out;
    EXPECT_EQ(r.Out.rfind("[", 0), 0u) << r.Out;
    std::set<std::string> listed;
    for (const std::string& line : Lines(r.Err)) {
        if (line.rfind("[dry-run] would delete: ", 0) == 0)
            listed.insert(line.substr(std::string("[dry-run] would delete: ").size()));
    }
    EXPECT_EQ(listed, victims) << r.Err;
    EXPECT_NE(r.Err.find("[dry-run] 2 file(s) would be deleted. Use --delete or "
                         "--delete-permanent to proceed."),
              std::string::npos)
        << r.Err;
    for (const std::string& path : {media.Clip, media.ClipCopy, media.Photo, media.PhotoCopy})
        EXPECT_TRUE(fs::exists(path)) << path;

    // --dry-run beside --delete keeps it a dry run.
    r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library, "--action",
                     "smallest-file", "--delete", "--dry-run"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("[dry-run] would delete: "), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("[dry-run]"), std::string::npos) << r.Out;
    for (const std::string& path : victims)
        EXPECT_TRUE(fs::exists(path)) << path;

    r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library, "--action",
                     "smallest-file", "--delete", "-f", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("2 file(s) will be moved to trash.\n         They can be restored from "
                         "the trash. Proceeding in 3 seconds..."),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("Done. 2 deleted, 0 failed."), std::string::npos) << r.Err;
    for (const std::string& path : victims) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_NE(r.Err.find("Deleted: " + path), std::string::npos) << r.Err;
        const std::string name = fs::path(path).filename().string();
        EXPECT_TRUE(fs::exists(TrashFiles() / name)) << name;
        EXPECT_TRUE(fs::exists(DataHome / "Trash" / "info" / (name + ".trashinfo"))) << name;
    }
    // The report still lists the files it gave up.
    const auto groups = CliJsonContext::ReadGroups(r.Out);
    ASSERT_TRUE(groups.has_value()) << r.Out;
    std::set<std::string> reported;
    for (const DuplicateGroup& group : *groups)
        for (const auto& item : group.Items)
            reported.insert(item->Path());
    EXPECT_EQ(reported,
              (std::set<std::string>{media.Clip, media.ClipCopy, media.Photo, media.PhotoCopy}));
}

// An original, its byte copy in a folder whose path sorts first, and a
// smaller re-encode between them: the copy and the re-encode are compared
// first, so the report lists the original (100 percent) ahead of the copy.
// Every strategy ties the original and the copy and keeps the first of the
// group: `--action` keeps the one the report shows first, as `mark` on that
// very report does, and a real deletion gives up what the dry run listed.
TEST_F(DeletionEndToEndTest, ActionGivesUpWhatMarkListsOnItsReport) {
    if (!HaveGeneratedMedia())
        GTEST_SKIP() << "ffmpeg cannot make the test media here";
    const std::string smaller = MakeMedia(
        "e2e-clip-crf40.mp4",
        {"-i", GeneratedMediaSources()[0], "-c:v", "libx264", "-crf", "40", "-pix_fmt", "yuv420p"});
    if (smaller.empty())
        GTEST_SKIP() << "ffmpeg cannot make the re-encode here";
    const fs::path library = Sandbox.Folder() / "library";
    for (const char* folder : {"a", "b", "c"})
        fs::create_directories(library / folder);
    const std::string copy = (library / "a" / "clip.mp4").string();
    const std::string reencode = (library / "b" / "clip-small.mp4").string();
    const std::string original = (library / "c" / "clip.mp4").string();
    fs::copy_file(GeneratedMediaSources()[0], original);
    fs::copy_file(original, copy);
    fs::copy_file(smaller, reencode);
    const std::string prefix = "[dry-run] would delete: ";
    const auto listed = [&](const std::string& text) {
        std::set<std::string> paths;
        for (const std::string& line : Lines(text))
            if (line.rfind(prefix, 0) == 0)
                paths.insert(line.substr(prefix.size()));
        return paths;
    };

    for (const char* strategy :
         {"smallest-file", "lowest-quality", "shortest-duration", "worst-resolution"}) {
        SCOPED_TRACE(strategy);
        const CliResult action =
            Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library.string(), "--action",
                         strategy, "-f", "json"});
        ASSERT_EQ(action.ExitCode, 0) << action.Err;
        const auto groups = CliJsonContext::ReadGroups(action.Out);
        ASSERT_TRUE(groups.has_value() && groups->size() == 1 && (*groups)[0].Items.size() == 3)
            << action.Out;
        EXPECT_EQ((*groups)[0].Items.front()->Path(), original) << action.Out;
        const std::string report = WriteResults(action.Out);
        const CliResult mark = Sandbox.Run({"mark", "-i", report, "--strategy", strategy});
        ASSERT_EQ(mark.ExitCode, 0) << mark.Err;
        EXPECT_EQ(listed(action.Err), listed(mark.Out)) << action.Err << mark.Out;
        EXPECT_EQ(listed(action.Err).count(original), 0u) << action.Err;
    }

    const CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i", library.string(),
                                     "--action", "smallest-file", "--delete"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(fs::exists(original));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(reencode));
}

// A report that could not be written would leave a deletion without its
// record: the output is opened first, and when that fails nothing goes.
TEST_F(DeletionEndToEndTest, UnwritableOutputStopsTheActionBeforeAnyDeletion) {
    if (!HaveGeneratedMedia())
        GTEST_SKIP() << "ffmpeg cannot make the test media here";
    const GeneratedMedia media = CopyGeneratedMedia(Sandbox.Folder() / "media");
    const std::string output = (Sandbox.Folder() / "no-such-folder" / "report.json").string();
    const CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "-i",
                                     (Sandbox.Folder() / "media").string(), "--action",
                                     "smallest-file", "--delete-permanent", "-o", output});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find("Could not write the results to '" + output + "'"), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("Deleted: "), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("will be permanently deleted"), std::string::npos) << r.Err;
    for (const std::string& path : {media.Clip, media.ClipCopy, media.Photo, media.PhotoCopy})
        EXPECT_TRUE(fs::exists(path)) << path;
}

// A file on a file system where no trash can be found or made fails with
// its line and stays where it is: it is never deleted in the trash's place.
TEST_F(DeletionEndToEndTest, FileSystemWithoutATrashFailsThatFile) {
    const fs::path mountPoint = Sandbox.Folder() / "notrash";
    fs::create_directories(mountPoint);
    const std::string keep = (mountPoint / "keep.mp4").string();
    const std::string gone = (mountPoint / "gone.mp4").string();
    const std::string results = WriteResults(OneGroupDocument({keep, gone}));

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test::EndChildWithParent(parent, 600);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qen-notrash", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(77);
        }
        // The trash of a file system other than the home's is <top>/.Trash-<uid>;
        // a plain file in its place leaves no trash to move to.
        std::ofstream(mountPoint / (".Trash-" + std::to_string(::geteuid()))) << "not a folder";
        std::ofstream(keep) << std::string(1000, 'k');
        std::ofstream(gone) << "g";
        const CliResult r =
            Sandbox.Run({"mark", "-i", results, "--strategy", "smallest-file", "--delete"});
        int failures = 0;
        const auto check = [&](bool ok, int bit) { failures |= ok ? 0 : bit; };
        check(r.ExitCode == 1, 1);
        check(r.Err.find("Failed to delete '" + gone + "': ") != std::string::npos, 2);
        check(r.Err.find("Done. 0 deleted, 1 failed.") != std::string::npos, 4);
        check(fs::exists(gone) && fs::exists(keep), 8);
        check(!fs::exists(TrashFiles() / "gone.mp4"), 16);
        if (failures != 0)
            std::fprintf(stderr, "%s", r.Err.c_str());
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 exit code, 2 failure line, 4 summary, 8 file gone, 16 file in the home trash";
}

// Another process that can rename a folder on the victims' path (a shared
// folder without the sticky bit) swaps it, over and over, for a link to the
// folder of the kept copies, which have the victims' names, while `mark`
// gives up many victims. No kept copy may ever move, and every "Deleted:"
// line must name a file that is gone from the victims' folder.
TEST_F(DeletionEndToEndTest, FolderSwappedInALoopNeverCostsAKeptCopy) {
    constexpr int kVictims = 300;
    const fs::path incoming = Sandbox.Folder() / "shared" / "incoming";
    const fs::path aside = Sandbox.Folder() / "shared" / "aside";
    const fs::path keepFolder = Sandbox.Folder() / "keep";
    const fs::path stop = Sandbox.Folder() / "stop-swapping";
    for (const std::string mode : {"--delete", "--delete-permanent"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(incoming);
        fs::remove_all(keepFolder);
        fs::remove(stop);
        fs::create_directories(incoming);
        fs::create_directories(keepFolder);
        std::string json = "[";
        for (int i = 0; i < kVictims; ++i) {
            const std::string name = "clip" + std::to_string(i) + ".mp4";
            std::ofstream(keepFolder / name) << "kept copy";
            std::ofstream(incoming / name) << "v";
            json += std::string(i ? "," : "") + "{\"Items\": [{\"Path\": \"" +
                    (keepFolder / name).string() + "\", \"SizeLong\": 9}, {\"Path\": \"" +
                    (incoming / name).string() + "\", \"SizeLong\": 1}]}";
        }
        const std::string results = WriteResults(json + "]");

        const pid_t parent = ::getpid();
        const pid_t swapper = ::fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0) {
            test::EndChildWithParent(parent, 240);
            // Bounded, and always leaves the real folder in its place.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            while (!fs::exists(stop) && std::chrono::steady_clock::now() < deadline) {
                if (::rename(incoming.c_str(), aside.c_str()) != 0)
                    ::_exit(2);
                if (::symlink(keepFolder.c_str(), incoming.c_str()) != 0)
                    ::_exit(3);
                ::sched_yield();
                if (::unlink(incoming.c_str()) != 0 ||
                    ::rename(aside.c_str(), incoming.c_str()) != 0)
                    ::_exit(4);
                ::sched_yield();
            }
            ::_exit(0);
        }
        const CliResult r =
            Sandbox.Run({"mark", "-i", results, "--strategy", "smallest-file", mode});
        std::ofstream(stop) << "";
        int status = 0;
        ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        int keptCopies = 0;
        for (int i = 0; i < kVictims; ++i) {
            std::ifstream in(keepFolder / ("clip" + std::to_string(i) + ".mp4"));
            std::string content;
            std::getline(in, content);
            keptCopies += content == "kept copy" ? 1 : 0;
        }
        EXPECT_EQ(keptCopies, kVictims);
        int deletedLines = 0;
        for (const std::string& line : Lines(r.Err)) {
            if (line.rfind("Deleted: ", 0) != 0)
                continue;
            ++deletedLines;
            const std::string path = line.substr(std::string("Deleted: ").size());
            EXPECT_FALSE(fs::exists(incoming / fs::path(path).filename())) << line;
        }
        int left = 0;
        for (const auto& entry : fs::directory_iterator(incoming))
            left += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(deletedLines + left, kVictims);
        const std::string done = "Done. " + std::to_string(deletedLines) + " deleted, " +
                                 std::to_string(kVictims - deletedLines) + " failed.";
        EXPECT_NE(r.Err.find(done), std::string::npos) << done;
        if (mode == "--delete") {
            int trashed = 0;
            if (fs::exists(TrashFiles())) {
                for (const auto& entry : fs::directory_iterator(TrashFiles())) {
                    std::ifstream in(entry.path());
                    std::string content;
                    std::getline(in, content);
                    EXPECT_EQ(content, "v") << entry.path();
                    ++trashed;
                }
            }
            EXPECT_EQ(trashed, deletedLines);
            fs::remove_all(DataHome / "Trash");
        }
    }
}

// Ctrl+C while files are being moved ends the run before the next file: what
// was moved has its line, the rest stays, and no summary claims success.
TEST_F(DeletionEndToEndTest, CtrlCBetweenFilesStopsTheDeletion) {
    constexpr int kFiles = 3000;
    const fs::path folder = Sandbox.Folder() / "many";
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back((folder / ("f" + std::to_string(i) + ".mp4")).string());
        std::ofstream(paths.back()) << (i == 0 ? std::string(1000, 'k') : std::to_string(i % 10));
    }
    const CliResult r = Sandbox.RunAndSignal({"mark", "-i", WriteResults(OneGroupDocument(paths)),
                                              "--strategy", "smallest-file", "--delete"},
                                             "Deleted: ", SIGINT);
    EXPECT_EQ(r.ExitCode, 1) << r.Err.substr(0, 2000);
    EXPECT_EQ(r.Err.find("Done. "), std::string::npos);
    int deletedLines = 0;
    for (const std::string& line : Lines(r.Err))
        deletedLines += line.rfind("Deleted: ", 0) == 0 ? 1 : 0;
    int gone = 0;
    for (const std::string& path : paths)
        gone += fs::exists(path) ? 0 : 1;
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_GE(gone, 1);
    EXPECT_LT(gone, kFiles - 1) << "the signal came too late to stop anything";
    EXPECT_EQ(deletedLines, gone);
}

}  // namespace
}  // namespace qen::test
