// Moving entries to the trash: the info file beside each, unique names, no
// info left behind by a move that failed, and which trash a file system
// other than the home's uses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "core/platform/FileDescriptor.h"
#include "core/platform/HeldFolder.h"
#include "core/platform/Trash.h"
#include "support/AccessAclBytes.h"
#include "support/ChildRun.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> MoveToTrash(const fs::path& file) {
    std::error_code error;
    const HeldFolder folder = HeldFolder::Open(file.parent_path().string(), error);
    if (error)
        return error.message();
    const std::optional<struct stat> entry = folder.Look(file.filename().string(), false);
    if (!entry)
        return std::string("no such entry");
    return Trash::MoveToTrash(folder, file.parent_path().string(), file.filename().string(),
                              FolderItemId::Of(*entry));
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        Media = fs::path(Scratch.Path()) / "my media";
        DataHome = fs::path(Scratch.Path()) / "data";
        fs::create_directories(Media);
        ::setenv("XDG_DATA_HOME", DataHome.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    test::ScratchFolder Scratch;
    fs::path Media;
    fs::path DataHome;
};

TEST_F(TrashTest, SameNameTwiceGetsTwoEntriesEachWithItsInfo) {
    const fs::path trash = DataHome / "Trash";
    for (const char* content : {"first", "second"}) {
        std::ofstream(Media / "clip #1.mp4") << content;
        ASSERT_EQ(MoveToTrash(Media / "clip #1.mp4"), std::nullopt);
        EXPECT_FALSE(fs::exists(Media / "clip #1.mp4"));
    }
    EXPECT_EQ(test::ReadWholeFile(trash / "files" / "clip #1.mp4"), "first");
    EXPECT_EQ(test::ReadWholeFile(trash / "files" / "clip #1.2.mp4"), "second");
    const std::string escaped = Trash::EscapePath((Media / "clip #1.mp4").string());
    EXPECT_NE(escaped.find("/my%20media/clip%20%231.mp4"), std::string::npos) << escaped;
    const std::regex record(
        "\\[Trash Info\\]\nPath=" + std::regex_replace(escaped, std::regex("[.]"), "\\.") +
        "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    for (const char* name : {"clip #1.mp4.trashinfo", "clip #1.2.mp4.trashinfo"}) {
        const std::string text = test::ReadWholeFile(trash / "info" / name);
        EXPECT_TRUE(std::regex_match(text, record)) << name << ":\n" << text;
    }
    struct stat info {};
    ASSERT_EQ(::stat(trash.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, FailedMoveLeavesNoInfoAndExpectedEntryIsChecked) {
    std::ofstream(Media / "a.mp4") << "a";
    std::error_code error;
    const HeldFolder folder = HeldFolder::Open(Media.string(), error);
    ASSERT_FALSE(error);
    // A name that is not there: the rename fails and its info goes again.
    EXPECT_NE(Trash::MoveToTrash(folder, Media.string(), "gone.mp4", FolderItemId{}), std::nullopt);
    EXPECT_FALSE(fs::exists(DataHome / "Trash" / "info" / "gone.mp4.trashinfo"));
    // An entry that is not the one that was checked goes back where it was.
    EXPECT_EQ(Trash::MoveToTrash(folder, Media.string(), "a.mp4", FolderItemId{1, 1}),
              "it was replaced after it was checked");
    EXPECT_EQ(test::ReadWholeFile(Media / "a.mp4"), "a");
    EXPECT_FALSE(fs::exists(DataHome / "Trash" / "files" / "a.mp4"));
    EXPECT_FALSE(fs::exists(DataHome / "Trash" / "info" / "a.mp4.trashinfo"));
}

// The folder the scan keeps out as the home trash is the one files are
// moved to, however the data folder is written; a relative one counts as
// none, as the freedesktop base directories say.
TEST_F(TrashTest, HomeTrashFolderIsWhereFilesGo) {
    const std::string data = DataHome.string();
    for (const std::string& written : {data, data + "/", data + "//./", data + "/x/.."}) {
        SCOPED_TRACE(written);
        fs::create_directories(DataHome / "x");
        ::setenv("XDG_DATA_HOME", written.c_str(), 1);
        EXPECT_EQ(Trash::HomeTrashFolder(), data + "/Trash");
        std::ofstream(Media / "kept.mp4") << written;
        ASSERT_EQ(MoveToTrash(Media / "kept.mp4"), std::nullopt);
        EXPECT_EQ(test::ReadWholeFile(fs::path(Trash::HomeTrashFolder()) / "files" / "kept.mp4"),
                  written);
        fs::remove_all(DataHome);
    }
    const char* home = std::getenv("HOME");
    const std::optional<std::string> savedHome =
        home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    ::setenv("HOME", (Scratch.Path() + "/home/").c_str(), 1);
    EXPECT_EQ(Trash::HomeTrashFolder(), Scratch.Path() + "/home/.local/share/Trash");
    ::setenv("HOME", "relative", 1);
    EXPECT_EQ(Trash::HomeTrashFolder(), "");
    ::unsetenv("HOME");
    EXPECT_EQ(Trash::HomeTrashFolder(), "");
    if (savedHome)
        ::setenv("HOME", savedHome->c_str(), 1);
}

// A file system of its own (a private tmpfs) uses $top/.Trash/$uid only when
// $top/.Trash is a sticky folder of root's and no link, else
// $top/.Trash-$uid; the home trash on another file system is never used.
TEST_F(TrashTest, TopDirectoryTrashOfAnotherFileSystem) {
    const fs::path top = fs::path(Scratch.Path()) / "mnt";
    fs::create_directories(top);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test::EndChildWithParent(parent, 300);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qen-trash", top.c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(77);
        }
        const std::string uid = std::to_string(::geteuid());
        const fs::path elsewhere = top / "elsewhere";
        fs::create_directories(elsewhere);
        const fs::path own = top / (".Trash-" + uid) / "files";
        const bool root = ::geteuid() == 0;
        const struct {
            const char* Name;
            // 0 none, 1 sticky folder, 2 folder without the bit, 3 link,
            // 4 sticky folder of another user
            int SharedTrash;
            fs::path Expected;
        } cases[] = {
            {"no .Trash", 0, own},
            {"sticky .Trash", 1, root ? top / ".Trash" / uid / "files" : own},
            {"not sticky", 2, own},
            {"a link to a sticky folder", 3, own},
            {"sticky .Trash of another user", 4, own},
        };
        int failures = 0;
        for (const auto& c : cases) {
            std::error_code ec;
            fs::remove_all(top / ".Trash", ec);
            fs::remove_all(top / (".Trash-" + uid), ec);
            if (c.SharedTrash == 1 || c.SharedTrash == 2 || c.SharedTrash == 4) {
                fs::create_directory(top / ".Trash");
                ::chmod((top / ".Trash").c_str(), c.SharedTrash == 2 ? 0777 : 01777);
                if (c.SharedTrash == 4 &&
                    (!root || ::chown((top / ".Trash").c_str(), 65534, 65534) != 0))
                    continue;  // only root can give a folder away
            } else if (c.SharedTrash == 3) {
                ::chmod(elsewhere.c_str(), 01777);
                fs::create_directory_symlink(elsewhere, top / ".Trash");
            }
            fs::create_directories(top / "sub");
            std::ofstream(top / "sub" / "clip.mp4") << c.Name;
            const std::optional<std::string> moved = MoveToTrash(top / "sub" / "clip.mp4");
            if (moved || test::ReadWholeFile(c.Expected / "clip.mp4") != c.Name ||
                fs::exists(DataHome / "Trash" / "files" / "clip.mp4")) {
                std::fprintf(stderr, "%s: %s\n", c.Name, moved ? moved->c_str() : "wrong place");
                ++failures;
            }
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that failed, reasons on standard error";
}

// A trash of the user's own that another user could write (made 0777 by
// hand, or by an old umask) is made private before a file goes into it:
// another user can then neither take a trashed file out nor put one in.
TEST_F(TrashTest, OwnTrashOthersCouldWriteIsMadePrivateFirst) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(Scratch.Path().c_str(), 0755), 0);
    const fs::path trash = DataHome / "Trash";
    for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    ASSERT_EQ(::chmod(DataHome.c_str(), 0755), 0);
    std::ofstream(Media / "clip.mp4") << "mine";
    ASSERT_EQ(MoveToTrash(Media / "clip.mp4"), std::nullopt);
    for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    const std::string taken = (fs::path(Scratch.Path()) / "taken.mp4").string();
    ASSERT_EQ(::chmod(Scratch.Path().c_str(), 0777), 0);
    const std::string failure = test::RunInChild(
        [&]() -> std::string {
            const std::string trashed = (trash / "files" / "clip.mp4").string();
            return ::rename(trashed.c_str(), taken.c_str()) == 0 ? "took the trashed file" : "";
        },
        test::kOtherUser);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(test::ReadWholeFile(trash / "files" / "clip.mp4"), "mine");
}

// A trash whose mode is private but whose ACLs let another user in (read
// and search, and a default ACL that every new file would take on) loses
// them before a file goes in: he cannot read a trashed file.
TEST_F(TrashTest, OwnTrashLosesItsAclsBeforeUse) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    using Tag = AccessAcl::Tag;
    const std::vector<test::AclEntry> letIn = {{Tag::UserObj, 7},
                                               {Tag::User, 5, test::kOtherUser},
                                               {Tag::GroupObj, 0},
                                               {Tag::Mask, 5},
                                               {Tag::Other, 0}};
    ASSERT_EQ(::chmod(Scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Media.c_str(), 0755), 0);
    const fs::path trash = DataHome / "Trash";
    for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        if (const int error = test::SetAcl(folder.string(), letIn); error == ENOTSUP)
            GTEST_SKIP() << "the file system keeps no ACLs";
        else
            ASSERT_EQ(error, 0);
        ASSERT_EQ(test::SetAcl(folder.string(), letIn, true), 0);
    }
    ASSERT_EQ(::chmod(DataHome.c_str(), 0755), 0);
    std::ofstream(Media / "clip.mp4") << "mine";
    ASSERT_EQ(::chmod((Media / "clip.mp4").c_str(), 0644), 0);
    ASSERT_EQ(MoveToTrash(Media / "clip.mp4"), std::nullopt);
    for (const fs::path& folder : {trash, trash / "files", trash / "info"}) {
        EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0), 0) << folder;
        EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0), 0) << folder;
    }
    const std::string failure = test::RunInChild(
        [&]() -> std::string {
            const std::string trashed = (trash / "files" / "clip.mp4").string();
            const FileDescriptor read(::open(trashed.c_str(), O_RDONLY | O_CLOEXEC));
            return read.IsValid() ? "read the trashed file" : "";
        },
        test::kOtherUser);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(test::ReadWholeFile(trash / "files" / "clip.mp4"), "mine");
}

}  // namespace
}  // namespace qen
