// Deleting runs as users meet them on a busy machine: the kept copy of a
// group changed by someone during the 3-second pause, and two deleting runs
// at once on the same results, each with a strategy that keeps the copy the
// other gives up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "e2e/OwnTrashTest.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// 2024-05-01T12:30:00Z, the time the results give every file.
constexpr std::time_t kScanned = 1714566600;
constexpr const char* kScannedText = "2024-05-01T12:30:00Z";

class DeletionRunsCliTest : public OwnTrashTest {
protected:
    // A file of the content with the time of the results.
    static std::string Make(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        SetScanned(path);
        return path.string();
    }
    static void SetScanned(const fs::path& path) {
        const timespec times[2] = {{0, UTIME_OMIT}, {kScanned, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // One group object per list of paths, each item with its file's size and
    // the results' time; `extra` adds members to every item of a group.
    std::string Results(const std::vector<std::vector<std::string>>& groups,
                        const std::vector<std::string>& extra = {}) const {
        std::string json = "[";
        for (std::size_t g = 0; g < groups.size(); ++g) {
            json += g ? "," : "";
            json += "{\"GroupId\": \"00000000-0000-0000-0000-00000000000" + std::to_string(g + 1) +
                    "\", \"Items\": [";
            for (std::size_t i = 0; i < groups[g].size(); ++i) {
                const std::string& path = groups[g][i];
                json += i ? "," : "";
                json += "{\"Path\": \"" + path +
                        "\", \"SizeLong\": " + std::to_string(fs::file_size(path)) +
                        ", \"Similarity\": 100, \"DateModified\": \"" + kScannedText + "\"" +
                        (i < extra.size() ? extra[i] : std::string()) + "}";
            }
            json += "]}";
        }
        const fs::path file = Sandbox.Folder() / "results.json";
        std::ofstream(file) << json << "]";
        return file.string();
    }

    fs::path LockFile() const { return Sandbox.Folder() / "state" / "QEN" / "deletion.lock"; }
};

// During the pause the kept copy of the first group is removed, emptied,
// grown, replaced by another file of its size and time, or its folder is
// renamed. Right before each removal the kept copy is looked at again as
// before the pause: no file of that group goes, each says why, and the
// second group, whose kept copy stands, is still given up.
TEST_F(DeletionRunsCliTest, KeptCopyChangedDuringThePauseCostsNothingOfItsGroup) {
    const struct {
        const char* Name;
        const char* Mode;
        std::function<void(const fs::path& keep)> Change;
        const char* Reason;
    } cases[] = {
        {"removed", "--delete-permanent", [](const fs::path& keep) { fs::remove(keep); },
         "the kept copy of its group no longer exists"},
        {"removed, trash", "--delete", [](const fs::path& keep) { fs::remove(keep); },
         "the kept copy of its group no longer exists"},
        {"emptied", "--delete-permanent",
         [](const fs::path& keep) { std::ofstream(keep, std::ios::trunc).flush(); },
         "the kept copy of its group has changed since the results were written"},
        {"grown, time kept", "--delete-permanent",
         [](const fs::path& keep) {
             std::ofstream(keep, std::ios::app) << "more";
             SetScanned(keep);
         },
         "the kept copy of its group has changed since the results were written"},
        {"replaced by a file of its size and time", "--delete-permanent",
         [](const fs::path& keep) {
             const fs::path other = keep.parent_path() / "other.tmp";
             Make(other, test::ReadWholeFile(keep));
             fs::rename(other, keep);
         },
         "the kept copy of its group was replaced after it was checked"},
        {"its folder renamed", "--delete-permanent",
         [](const fs::path& keep) {
             fs::rename(keep.parent_path(), keep.parent_path().string() + "-moved");
         },
         "the kept copy of its group no longer exists"},
        {"its folder renamed, trash", "--delete",
         [](const fs::path& keep) {
             fs::rename(keep.parent_path(), keep.parent_path().string() + "-moved");
         },
         "the kept copy of its group no longer exists"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path root = Sandbox.Folder() / ("round" + std::to_string(++round));
        const fs::path keep = root / "keep" / "clip.mp4";
        Make(keep, "the kept copy");
        const std::string v1 = Make(root / "other" / "clip-1.mp4", "v1");
        const std::string v2 = Make(root / "other" / "clip-2.mp4", "v2");
        const std::string keep2 = Make(root / "kept-photos" / "photo.jpg", "kept photo");
        const std::string v3 = Make(root / "other" / "photo.jpg", "v3");
        const std::string results = Results({{keep.string(), v1, v2}, {keep2, v3}});
        const CliResult r =
            Sandbox.RunAndActWhen({"mark", "-i", results, "--strategy", "smallest-file", c.Mode},
                                  "Proceeding in 3 seconds", [&] { c.Change(keep); });
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        for (const std::string& victim : {v1, v2}) {
            EXPECT_NE(r.Err.find("Failed to delete '" + victim + "': " + c.Reason),
                      std::string::npos)
                << r.Err;
            EXPECT_TRUE(fs::exists(victim)) << victim;
        }
        EXPECT_NE(r.Err.find("Deleted: " + v3), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("Done. 1 deleted, 2 failed."), std::string::npos) << r.Err;
        EXPECT_FALSE(fs::exists(v3));
    }
}

// Two deleting runs started together on the same results: the first keeps
// a/ and gives up b/, the second would keep b/ and give up a/. The second is
// refused while the first holds the lock, naming its process; a dry run
// meanwhile is not held up. Once the first has finished the second may run,
// and finds its kept copy gone.
TEST_F(DeletionRunsCliTest, SecondDeletingRunIsRefusedWhileTheFirstHoldsTheLock) {
    const std::string a = Make(Sandbox.Folder() / "lib" / "a" / "clip.mp4", "larger copy");
    const std::string b = Make(Sandbox.Folder() / "lib" / "b" / "clip.mp4", "sharper");
    const std::string results =
        Results({{a, b}}, {", \"FrameSizeInt\": 560", ", \"FrameSizeInt\": 3000"});
    const std::vector<std::string> second{
        "mark", "-i", results, "--strategy", "worst-resolution", "--delete-permanent"};
    CliResult refused, dryRun;
    std::string holder;
    const CliResult first = Sandbox.RunAndActWhen(
        {"mark", "-i", results, "--strategy", "smallest-file", "--delete-permanent"},
        "Proceeding in 3 seconds", [&] {
            holder = test::ReadWholeFile(LockFile());
            refused = Sandbox.Run(second);
            dryRun = Sandbox.Run({"mark", "-i", results, "--strategy", "worst-resolution"});
        });
    ASSERT_FALSE(holder.empty()) << "the first run wrote no process id: " << first.Err;
    EXPECT_EQ(refused.ExitCode, 1) << refused.Err;
    EXPECT_NE(refused.Err.find("Error: Files are being deleted by another qen-cli process "
                               "(process " +
                               holder + "); this run deletes nothing."),
              std::string::npos)
        << refused.Err;
    EXPECT_EQ(refused.Err.find("Proceeding"), std::string::npos) << refused.Err;
    EXPECT_EQ(dryRun.ExitCode, 0) << dryRun.Err;
    EXPECT_EQ(dryRun.Out, "[dry-run] would delete: " + a + "\n");

    EXPECT_EQ(first.ExitCode, 0) << first.Err;
    EXPECT_NE(first.Err.find("Deleted: " + b), std::string::npos) << first.Err;
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(test::ReadWholeFile(LockFile()), "");  // the finished run leaves no process id

    const CliResult after = Sandbox.Run(second);
    EXPECT_EQ(after.ExitCode, 1) << after.Err;
    EXPECT_NE(
        after.Err.find("Failed to delete '" + a + "': the kept copy of its group no longer exists"),
        std::string::npos)
        << after.Err;
    EXPECT_TRUE(fs::exists(a));
}

// A lock file left by a run that was killed (its process id still in it)
// holds nothing up: the system released its lock. A name that is not the
// user's own file is never opened through and refuses the run before
// anything is removed.
TEST_F(DeletionRunsCliTest, LeftOverAndUnusableLockFiles) {
    const struct {
        const char* Name;
        std::function<void(const fs::path& lock)> Prepare;
        const char* Refusal;  // nothing: the run deletes
    } cases[] = {
        {"left by a killed run", [](const fs::path& lock) { std::ofstream(lock) << ::getpid(); },
         nullptr},
        {"a symbolic link",
         [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
         "cannot be taken: it is a symbolic link"},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); },
         "cannot be taken: it is a folder"},
        {"a second name of a file",
         [](const fs::path& lock) {
             std::ofstream(lock.parent_path() / "other") << "";
             fs::create_hard_link(lock.parent_path() / "other", lock);
         },
         "cannot be taken: it is a file with more than one name"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path folder = Sandbox.Folder() / ("lib" + std::to_string(++round));
        const std::string keep = Make(folder / "keep.mp4", "kept copy");
        const std::string victim = Make(folder / "victim.mp4", "v");
        fs::remove_all(LockFile().parent_path());
        fs::create_directories(LockFile().parent_path());
        c.Prepare(LockFile());
        const CliResult r = Sandbox.Run({"mark", "-i", Results({{keep, victim}}), "--strategy",
                                         "smallest-file", "--delete-permanent"});
        if (c.Refusal == nullptr) {
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_FALSE(fs::exists(victim));
        } else {
            EXPECT_EQ(r.ExitCode, 1) << r.Err;
            EXPECT_NE(
                r.Err.find("Error: The deletion lock '" + LockFile().string() + "' " + c.Refusal),
                std::string::npos)
                << r.Err;
            EXPECT_EQ(r.Err.find("Proceeding"), std::string::npos) << r.Err;
            EXPECT_TRUE(fs::exists(victim));
        }
        EXPECT_TRUE(fs::exists(keep));
    }
}

}  // namespace
}  // namespace qen::test
