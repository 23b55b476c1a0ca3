#include "core/platform/OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ChildRun.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Opens, writes the content and commits; the error of the first step that fails.
std::error_code WriteWhole(const std::string& path, const std::string& content) {
    std::error_code error;
    OutputFile file = OutputFile::Open(path, error);
    if (error)
        return error;
    if (::write(file.Descriptor(), content.data(), content.size()) !=
        static_cast<ssize_t>(content.size()))
        return std::error_code(errno, std::generic_category());
    return file.Commit();
}

std::size_t ItemCount(const std::string& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// What another user may have put under the name in a folder that other
// users can write (mode 1777, 0777 or 0775): the user's own file behind a
// link, or a file of another user's. The user's file is never written
// through the link, the other user's file is never written into, and the
// name ends up as a new file of ours with the content.
TEST(OutputFileTest, SharedFolderNeverWritesThroughAPlantedName) {
    test::ScratchFolder scratch;
    const std::string mine = scratch.Write("home/profile", "private");
    const struct {
        const char* Name;
        fs::perms Mode;
        bool Link;  // else a file of another user
    } cases[] = {
        {"sticky world-writable, link", fs::perms(01777), true},
        {"world-writable, link", fs::perms(0777), true},
        // Of a group other users are in (nobody's, given as root).
        {"group-writable, link", fs::perms(0775), true},
        {"world-writable, another user's file", fs::perms(0777), false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = scratch / ("shared" + std::to_string(++round));
        fs::create_directory(folder);
        fs::permissions(folder, c.Mode);
        if (c.Mode == fs::perms(0775) && ::chown(folder.c_str(), -1, 65534) != 0) {
            std::printf("skipped \"%s\": needs root to give a folder to a shared group\n", c.Name);
            continue;
        }
        const std::string name = folder + "/report.txt";
        const std::string theirs = folder + "/kept-by-them";
        if (c.Link) {
            fs::create_symlink(mine, name);
        } else {
            if (::geteuid() != 0) {
                std::printf("skipped \"%s\": needs root to give a file to another user\n", c.Name);
                continue;
            }
            std::ofstream(name) << "theirs";
            ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
            fs::create_hard_link(name, theirs);  // the other user's file by a second name
        }
        ASSERT_FALSE(WriteWhole(name, "report"));
        EXPECT_EQ(test::ReadWholeFile(mine), "private");
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(test::ReadWholeFile(name), "report");
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        if (!c.Link) {
            EXPECT_EQ(test::ReadWholeFile(theirs), "theirs");
        }
        EXPECT_EQ(ItemCount(folder), c.Link ? 1u : 2u) << "no temporary file is left";
    }
}

// Elsewhere a link of the user's is followed (so names like /dev/stdout
// work) and an existing file is replaced whole, keeping its permissions.
TEST(OutputFileTest, PrivateFolderWritesTheNameAsItIs) {
    test::ScratchFolder scratch;
    fs::permissions(scratch.Path(), fs::perms(0755));
    const std::string target = scratch.Write("target.txt", "a much longer old content");
    fs::permissions(target, fs::perms(0600));
    const std::string link = scratch / "link.txt";
    fs::create_symlink(target, link);
    ASSERT_FALSE(WriteWhole(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::ReadWholeFile(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_FALSE(OutputFile::IsSharedFolder("/dev"));
    std::error_code error;
    OutputFile null = OutputFile::Open("/dev/null", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(null.Commit());
}

// A report of the user's own keeps its permissions when it is replaced,
// in a shared folder too (where the new file is made beside it); another
// user's file passes nothing on, and is never written into.
TEST(OutputFileTest, ReplacedFileOfTheUsersOwnKeepsItsMode) {
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const bool root = test::CanBecomeOtherUser();
    const struct {
        const char* Name;
        mode_t Folder;
        mode_t File;
        bool Theirs;
        mode_t Expected;
    } cases[] = {
        {"private report, sticky shared folder", 01777, 0600, false, 0600},
        {"private report, shared folder", 0777, 0600, false, 0600},
        {"readable report, private folder", 0755, 0640, false, 0640},
        {"another user's report, shared folder", 0777, 0600, true, 0666 & ~0022},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Theirs && !root)
            continue;
        const std::string folder = scratch / ("f" + std::to_string(++round));
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.Folder), 0);
        const std::string name = folder + "/report.json";
        // Written by its owner's own process: a file of another user's is
        // made by a child running as him.
        const std::string made = test::RunInChild(
            [&]() -> std::string {
                std::ofstream(name) << "old";
                return ::chmod(name.c_str(), c.File) == 0 ? "" : "chmod failed";
            },
            c.Theirs ? std::optional<uid_t>(test::kOtherUser) : std::nullopt);
        ASSERT_EQ(made, "");
        const mode_t previous = ::umask(0022);
        const std::error_code error = WriteWhole(name, "new");
        ::umask(previous);
        ASSERT_FALSE(error) << error.message();
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.Expected);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(test::ReadWholeFile(name), "new");
    }
}

// A file that is opened but never committed (a failed write, a stop, a
// report opened before a run that then fails) leaves the name as it was
// and no temporary file behind, in a shared folder and in a private one.
TEST(OutputFileTest, UncommittedFileLeavesTheNameAlone) {
    test::ScratchFolder scratch;
    const std::string folder = scratch / "shared";
    for (const int mode : {0755, 01777}) {
        SCOPED_TRACE(mode);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(mode));
        const std::string name = scratch.Write("shared/report.txt", "previous report");
        {
            std::error_code error;
            OutputFile file = OutputFile::Open(name, error);
            ASSERT_FALSE(error);
            ASSERT_EQ(::write(file.Descriptor(), "half", 4), 4);
            EXPECT_EQ(test::ReadWholeFile(name), "previous report");
            EXPECT_EQ(ItemCount(folder), 2u);
        }
        EXPECT_EQ(test::ReadWholeFile(name), "previous report");
        EXPECT_EQ(ItemCount(folder), 1u);
        if (mode == 0755)
            fs::remove_all(folder);
    }

    fs::create_directory(folder + "/a folder");
    std::error_code error;
    OutputFile onFolder = OutputFile::Open(folder + "/a folder", error);
    EXPECT_EQ(error, std::errc::is_a_directory);
    EXPECT_FALSE(onFolder.IsOpen());
}

// A folder of the path lies in a team folder (0777, no sticky bit), where
// another user keeps swapping it for a link to the user's private folder.
// The write goes into the folder that was checked, or fails; the private
// file behind the link is never touched.
TEST(OutputFileTest, FolderSwappedForALinkNeverRedirectsTheWrite) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    test::ScratchFolder scratch;
    fs::permissions(scratch.Path(), fs::perms(0755));
    const std::string home = scratch / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0700));
    const std::string mine = scratch.Write("home/report.json", "private");
    ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
    const std::string team = scratch / "team";
    fs::create_directory(team);
    fs::permissions(team, fs::perms(0777));
    fs::create_directory(team + "/sub");
    fs::permissions(team + "/sub", fs::perms(0755));  // the user's own folder
    // A link of the user's own in the team folder is no safer: another
    // user may have put it there first.
    fs::create_symlink(home, team + "/own-link");
    EXPECT_EQ(WriteWhole(team + "/own-link/report.json", "report"),
              std::errc::too_many_symbolic_link_levels);

    // The other user's process runs beside this one from here on; it ends
    // itself at its deadline should the test not get to stop it.
    test::ForkedChild attacker(
        [&]() -> std::string {
            const std::string sub = team + "/sub", parked = team + "/parked";
            std::ofstream(team + "/started") << "";
            while (!fs::exists(team + "/stop")) {
                ::rename(sub.c_str(), parked.c_str());
                ::symlink(home.c_str(), sub.c_str());
                ::unlink(sub.c_str());
                ::rename(parked.c_str(), sub.c_str());
            }
            return "";
        },
        test::kOtherUser, std::chrono::seconds(300));
    const auto startedBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(team + "/started") && std::chrono::steady_clock::now() < startedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Each write lands in the checked folder or fails; how many get through
    // depends on how the two processes share the machine. A write that
    // reached the private file ends the loop, and the other process is
    // stopped all the same.
    int redirectedAt = -1;
    for (int i = 0; i < 500 && redirectedAt < 0; ++i) {
        (void)WriteWhole(team + "/sub/report.json", "report " + std::to_string(i));
        if (test::ReadWholeFile(mine) != "private")
            redirectedAt = i;
    }
    std::ofstream(team + "/stop") << "";
    EXPECT_EQ(attacker.Wait(), "");
    ASSERT_EQ(redirectedAt, -1) << "the write of round " << redirectedAt
                                << " went through the link: " << test::ReadWholeFile(mine);
    // Once the folder is left alone, the write goes through.
    EXPECT_FALSE(WriteWhole(team + "/sub/report.json", "final"));
    EXPECT_EQ(test::ReadWholeFile(team + "/sub/report.json"), "final");
    for (const auto& item : fs::directory_iterator(home))
        EXPECT_EQ(item.path().string(), mine) << "nothing new in the private folder";
}

// A private report replaced in a folder others can write is never open to
// them, not even for the moment between the new file's making and its
// mode: another user who opens each new file as soon as it appears (told
// by inotify) never gets one, with the umask taking nothing away.
TEST(OutputFileTest, ReplacedPrivateReportIsNeverOpenToOthers) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string folder = scratch / "drop";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const std::string report = folder + "/report.txt";
    std::ofstream(report) << "secret";
    ASSERT_EQ(::chmod(report.c_str(), 0600), 0);
    const std::string ready = folder + "/ready";
    const std::string stop = folder + "/stop";
    test::ForkedChild attacker(
        [&]() -> std::string {
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0)
                return "inotify failed";
            ::close(::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            int opened = 0;
            alignas(inotify_event) char events[4096];
            for (;;) {
                const ssize_t n = ::read(watch, events, sizeof events);
                if (n <= 0)
                    return "inotify read failed";
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    const std::string name = event->len > 0 ? event->name : "";
                    if (name == "stop")
                        return opened == 0 ? ""
                                           : "opened " + std::to_string(opened) + " new report(s)";
                    const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0 && name != "ready") {
                        ++opened;
                        ::close(fd);
                    } else if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        },
        test::kOtherUser);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(ready));
    const mode_t previous = ::umask(0);
    for (int round = 0; round < 200; ++round) {
        std::error_code error;
        OutputFile file = OutputFile::Open(report, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(::write(file.Descriptor(), "secret", 6) == 6);
        ASSERT_FALSE(file.Commit());
    }
    ::umask(previous);
    std::ofstream(stop) << "";
    EXPECT_EQ(attacker.Wait(), "");
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace qen
