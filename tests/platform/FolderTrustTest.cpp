// The one rule every trust decision is made from: who besides this user
// could change a folder's names or a file's bytes.

#include "core/platform/FolderTrust.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/platform/FileDescriptor.h"
#include "core/platform/TrustedFile.h"
#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// The primary group of the user "nobody", which other system users share
// (and so never private), when the system has one.
std::optional<gid_t> SharedGroup() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || FolderTrust::IsTrustedOwner(nobody->pw_uid))
        return std::nullopt;
    return nobody->pw_gid;
}

// Root's group 0 holds nobody but root on a usual system.
bool RootGroupIsRootsAlone() {
    const group* entry = ::getgrgid(0);
    return ::geteuid() == 0 && entry != nullptr && entry->gr_mem[0] == nullptr;
}

TEST(FolderTrustTest, OwnerGroupAndStickyBitGiveTheAnswer) {
    const std::optional<gid_t> shared = SharedGroup();
    if (!shared || !RootGroupIsRootsAlone())
        GTEST_SKIP() << "needs root, a root group of root alone and a shared group of nobody's";
    constexpr uid_t kOther = test::kOtherUser;
    const struct {
        const char* Name;
        uid_t Owner;
        gid_t Group;
        mode_t Mode;
        bool OthersCanWrite;
        bool OthersCanReplace;
        const char* Why;
    } cases[] = {
        {"private folder", 0, 0, 0700, false, false, ""},
        {"readable by all", 0, 0, 0755, false, false, ""},
        {"group-writable, a group of the user alone", 0, 0, 0775, false, false, ""},
        {"group-writable, a group others share", 0, *shared, 0775, true, true,
         "can be written by other users"},
        {"world-writable", 0, 0, 0777, true, true, "can be written by other users"},
        {"the user's own sticky folder", 0, 0, 01777, true, false, "can be written by other users"},
        {"sticky, a group others share", 0, *shared, 01775, true, false,
         "can be written by other users"},
        {"another user's folder", kOther, kOther, 0755, true, true, "belongs to another user"},
        {"another user's sticky folder", kOther, kOther, 01777, true, true,
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        struct stat info {};
        info.st_uid = c.Owner;
        info.st_gid = c.Group;
        info.st_mode = S_IFDIR | c.Mode;
        const FolderTrust trust = FolderTrust::Of(info);
        EXPECT_EQ(trust.OthersCanWrite(), c.OthersCanWrite);
        EXPECT_EQ(trust.OthersCanReplace(), c.OthersCanReplace);
        EXPECT_EQ(trust.WhyOthersCanWrite(), c.Why);
    }
}

// What the rule calls private, another user really cannot write; what it
// calls open to others, he can.
TEST(FolderTrustTest, GroupRuleMatchesWhatAnotherUserCanDo) {
    const std::optional<gid_t> shared = SharedGroup();
    if (!shared || !RootGroupIsRootsAlone() || *shared != test::kOtherUser)
        GTEST_SKIP() << "needs root, a root group of root alone and nobody's group";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    for (const gid_t group : {gid_t{0}, *shared}) {
        SCOPED_TRACE(group);
        const std::string folder = scratch / ("group-" + std::to_string(group));
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        const bool open = FolderTrust::Of(info).OthersCanWrite();
        EXPECT_EQ(open, group != 0);
        const std::string failure = test::RunInChild(
            [&]() -> std::string {
                const std::string planted = folder + "/planted";
                const bool wrote = ::mkdir(planted.c_str(), 0700) == 0;
                return wrote == open ? ""
                       : wrote       ? "wrote into a private folder"
                                     : "could not write";
            },
            test::kOtherUser);
        EXPECT_EQ(failure, "");
    }
}

// However the path ends, the folder reached is the one judged: a path, or a
// link's target, that ends in "/." or "/.." names the folder all the same.
TEST(FolderTrustTest, FolderProblemJudgesTheFolderReachedHoweverThePathEnds) {
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string mine = scratch / "mine";
    const std::string team = scratch / "mine/team";
    fs::create_directories(team + "/sub");
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((team + "/sub").c_str(), 0755), 0);
    fs::create_symlink(team + "/.", mine + "/dot-link");
    fs::create_symlink("team/sub/..", mine + "/dotdot-link");
    const std::string why = "can be written by other users";
    const struct {
        const char* Name;
        std::string Path;
        std::string Problem;
    } cases[] = {
        {"private folder", mine, ""},
        {"private folder, /.", mine + "/.", ""},
        {"shared folder", team, "'" + team + "' " + why},
        {"shared folder, /.", team + "/.", "'" + team + "' " + why},
        {"shared folder, /./.", team + "/./.", "'" + team + "' " + why},
        {"below it, /..", team + "/sub/..", "'" + team + "' " + why},
        {"link whose target ends in /.", mine + "/dot-link", "'" + team + "' " + why},
        {"link whose target ends in /..", mine + "/dotdot-link", "'" + team + "' " + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TrustedFile::FolderProblem(c.Path), c.Problem);
    }
}

TEST(FolderTrustTest, OpenFileIsJudgedWithTheFolderThatHoldsIt) {
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string mine = scratch / "mine";
    const std::string team = scratch / "team";
    fs::create_directory(mine);
    fs::create_directory(team);
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    const auto why = [](const std::string& path, mode_t mode) {
        std::ofstream(path) << "{}";
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return FolderTrust::WhyFileChangeable(fd.Get());
    };
    EXPECT_EQ(why(mine + "/a.json", 0600), "");
    EXPECT_EQ(why(mine + "/b.json", 0602), "the file can be written by other users");
    EXPECT_EQ(why(team + "/c.json", 0600),
              "its folder '" + team + "' can be written by other users");
}

}  // namespace
}  // namespace qen
