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
#include "support/AccessAclBytes.h"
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
        const FolderTrust trust = FolderTrust::Of(info, AccessAcl());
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
        const bool open = FolderTrust::OfPath(folder)->OthersCanWrite();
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

// The sticky rule says what the system does: another user can move a name
// out of a sticky folder only when the name or the folder is his; root
// always can.
TEST(FolderTrustTest, StickyRuleMatchesWhatAnotherUserCanDo) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kOther = test::kOtherUser;
    const struct {
        const char* Name;
        uid_t FolderOwner;
        mode_t Mode;
        uid_t EntryOwner;
        bool Kept;  // from the other user
    } cases[] = {
        {"root's sticky folder, root's name", 0, 01777, 0, true},
        {"root's sticky folder, his name", 0, 01777, kOther, false},
        {"his sticky folder, root's name", kOther, 01777, 0, false},
        {"root's folder without the bit, root's name", 0, 0777, 0, false},
    };
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = scratch / "shared";
        const std::string entry = folder + "/entry";
        fs::create_directory(folder);
        std::ofstream(entry) << "x";
        ASSERT_EQ(::chown(entry.c_str(), c.EntryOwner, c.EntryOwner), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.FolderOwner, c.FolderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.Mode), 0);
        struct stat folderInfo {};
        struct stat entryInfo {};
        ASSERT_EQ(::stat(folder.c_str(), &folderInfo), 0);
        ASSERT_EQ(::stat(entry.c_str(), &entryInfo), 0);
        EXPECT_FALSE(FolderTrust::StickyKeepsName(folderInfo, entryInfo));
        const std::string failure = test::RunInChild(
            [&]() -> std::string {
                const bool kept = FolderTrust::StickyKeepsName(folderInfo, entryInfo);
                const bool moved = ::rename(entry.c_str(), (entry + ".moved").c_str()) == 0;
                if (kept != c.Kept)
                    return kept ? "kept by the rule" : "not kept by the rule";
                return moved == !kept ? "" : moved ? "moved a kept name" : "could not move";
            },
            kOther);
        EXPECT_EQ(failure, "");
        fs::remove_all(folder);
    }
}

// Only the group of a trusted owner's own name and id, with no other
// member and no password, is private; a group nobody lists as anyone's
// (a directory service's "domain users") is shared.
TEST(FolderTrustTest, OnlyAUserPrivateGroupIsPrivate) {
    const uid_t me = ::geteuid();
    const std::string myName = ::getpwuid(me) != nullptr ? ::getpwuid(me)->pw_name : "";
    if (myName.empty())
        GTEST_SKIP() << "this user has no name";
    using Facts = FolderTrust::GroupFacts;
    const auto facts = [&](gid_t id, std::string name, std::vector<std::string> members,
                           std::string password, std::optional<std::string> shadow,
                           std::optional<std::string> user) {
        return Facts{id,
                     std::move(name),
                     std::move(members),
                     std::move(password),
                     std::move(shadow),
                     std::move(user)};
    };
    const struct {
        const char* Name;
        Facts Group;
        bool Private;
    } cases[] = {
        {"own group, shadow unreadable", facts(me, myName, {}, "x", std::nullopt, myName), true},
        {"own group, locked in the shadow list", facts(me, myName, {}, "x", "!", myName), true},
        {"own group, empty password", facts(me, myName, {}, "", "", myName), true},
        {"own group listing only this user", facts(me, myName, {myName}, "x", "*", myName), true},
        {"own group with a password", facts(me, myName, {}, "x", "$6$salt$hash", myName), false},
        {"own group with a password in the group list",
         facts(me, myName, {}, "$6$salt$hash", std::nullopt, myName), false},
        {"own group with another member", facts(me, myName, {"mallory"}, "x", "!", myName), false},
        {"a group named otherwise than the user of its id",
         facts(me, "domain users", {}, "x", std::nullopt, myName), false},
        {"no user has the group's id", facts(me, myName, {}, "x", std::nullopt, std::nullopt),
         false},
        {"the group of another user", facts(test::kOtherUser, "nobody", {}, "x", "!", "nobody"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FolderTrust::IsPrivateGroup(c.Group), c.Private);
    }
}

// A group that lists no member and is no one's primary group in the user
// list may still hold users a directory service does not list: such a
// user really can write the group's folders, and the rule says so.
TEST(FolderTrustTest, UnlistedMemberOfASharedGroupCanWriteAndCounts) {
    const group* users = ::getgrnam("users");
    if (!test::CanBecomeOtherUser() || users == nullptr || users->gr_mem[0] != nullptr)
        GTEST_SKIP() << "needs root and a group \"users\" that lists no member";
    const gid_t shared = users->gr_gid;
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string folder = scratch / "team";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, shared), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_TRUE(FolderTrust::OfPath(folder)->OthersCanWrite());
    const std::string failure = test::RunInChild([&]() -> std::string {
        // A member the group list does not name, as a directory service
        // gives it at login.
        const uid_t other = test::kOtherUser;
        if (::setgroups(1, &shared) != 0 || ::setresgid(other, other, other) != 0 ||
            ::setresuid(other, other, other) != 0)
            return "could not become the other user";
        return ::mkdir((folder + "/planted").c_str(), 0700) == 0 ? "" : "could not write";
    });
    EXPECT_EQ(failure, "");
}

// With an access ACL the group bits are its mask, which covers named users
// and groups too: what the rule calls private there, another user really
// cannot write, and what it calls open, he can, for a folder's names and
// for a file's bytes alike.
TEST(FolderTrustTest, AccessAclEntriesCountAsTheUsersTheyName) {
    if (!RootGroupIsRootsAlone() || SharedGroup() != gid_t{test::kOtherUser})
        GTEST_SKIP() << "needs root, a root group of root alone and nobody's group";
    using Tag = AccessAcl::Tag;
    constexpr std::uint32_t kOther = test::kOtherUser;
    const struct {
        const char* Name;
        std::vector<test::AclEntry> Acl;
        bool Open;
    } cases[] = {
        {"another user named with write",
         {{Tag::UserObj, 7},
          {Tag::User, 7, kOther},
          {Tag::GroupObj, 5},
          {Tag::Mask, 7},
          {Tag::Other, 5}},
         true},
        {"another user named, the mask takes write away",
         {{Tag::UserObj, 7},
          {Tag::User, 7, kOther},
          {Tag::GroupObj, 5},
          {Tag::Mask, 5},
          {Tag::Other, 5}},
         false},
        {"another user named, read only",
         {{Tag::UserObj, 7},
          {Tag::User, 5, kOther},
          {Tag::GroupObj, 7},
          {Tag::Mask, 7},
          {Tag::Other, 5}},
         false},
        {"a shared group named with write",
         {{Tag::UserObj, 7},
          {Tag::GroupObj, 5},
          {Tag::Group, 7, kOther},
          {Tag::Mask, 7},
          {Tag::Other, 5}},
         true},
        {"root named, root's own group named",
         {{Tag::UserObj, 7},
          {Tag::User, 7, 0},
          {Tag::GroupObj, 7},
          {Tag::Group, 7, 0},
          {Tag::Mask, 7},
          {Tag::Other, 5}},
         false},
    };
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = scratch / ("folder-" + std::to_string(++index));
        const std::string file = folder + ".txt";
        fs::create_directory(folder);
        std::ofstream(file) << "mine";
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        if (const int error = test::SetAcl(folder, c.Acl); error == ENOTSUP)
            GTEST_SKIP() << "the file system keeps no ACLs";
        else
            ASSERT_EQ(error, 0);
        ASSERT_EQ(test::SetAcl(file, c.Acl), 0);
        // The group bits are the mask: with write in it the mode alone
        // looks like a group-writable folder of a private group.
        const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(FolderTrust::OfPath(folder)->OthersCanWrite(), c.Open);
        EXPECT_EQ(FolderTrust::WhyFileChangeable(fd.Get()),
                  c.Open ? "the file can be written by other users" : "");
        // As a runtime library or a model is opened.
        std::string problem;
        EXPECT_EQ(TrustedFile::Open(file, problem).IsValid(), !c.Open) << problem;
        const std::string failure = test::RunInChild(
            [&]() -> std::string {
                const bool added = ::mkdir((folder + "/planted").c_str(), 0700) == 0;
                const FileDescriptor written(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
                if (added != c.Open)
                    return added ? "added a name to a private folder" : "could not add a name";
                if (written.IsValid() != c.Open)
                    return written.IsValid() ? "wrote a private file" : "could not write the file";
                return "";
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
