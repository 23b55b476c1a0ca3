// The run lock of a catalogue folder: which holders exclude which, what the
// refused one is told, and that the lock goes with its holder.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/catalogue/CatalogueFolderLock.h"
#include "core/platform/FileDescriptor.h"
#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

using Access = CatalogueFolderLock::Access;

std::string ReadLockFile(const test::ScratchFolder& folder) {
    std::ifstream in(folder / std::string(CatalogueFolderLock::kFileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CatalogueFolderLockTest, WritersExcludeEveryoneAndReadersShare) {
    const std::string self = "process " + std::to_string(::getpid());
    const struct {
        const char* Name;
        Access Held;
        Access Wanted;
        const char* Refusal;  // null: granted
    } cases[] = {
        {"writer after writer", Access::Exclusive, Access::Exclusive,
         "in use by another qen-cli process (process "},
        {"reader after writer", Access::Exclusive, Access::Shared,
         "in use by another qen-cli process (process "},
        {"writer after reader", Access::Shared, Access::Exclusive,
         "in use by another qen-cli process reading it."},
        {"reader after reader", Access::Shared, Access::Shared, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder folder;
        const CatalogueFolderLock held = CatalogueFolderLock::Acquire(folder.Path(), c.Held);
        ASSERT_TRUE(held.IsHeld());
        std::optional<std::string> refusal;
        try {
            const CatalogueFolderLock second =
                CatalogueFolderLock::Acquire(folder.Path(), c.Wanted);
            EXPECT_TRUE(second.IsHeld());
        } catch (const CatalogueFolderBusy& busy) {
            refusal = busy.what();
        }
        if (!c.Refusal) {
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->find("The catalogue folder '" + folder.Path() + "' is in use by "), 0u)
            << *refusal;
        EXPECT_NE(refusal->find(c.Refusal), std::string::npos) << *refusal;
        if (c.Held == Access::Exclusive) {
            EXPECT_NE(refusal->find(self + ")."), std::string::npos) << *refusal;
        }
        EXPECT_NE(refusal->find(
                      "Run this command again when it has finished, or give another --db folder."),
                  std::string::npos);
    }
}

TEST(CatalogueFolderLockTest, ReleasedLockIsFreeAndForgetsItsHolder) {
    test::ScratchFolder folder;
    {
        const CatalogueFolderLock writer =
            CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive);
        EXPECT_EQ(ReadLockFile(folder), std::to_string(::getpid()));
    }
    EXPECT_EQ(ReadLockFile(folder), "");
    std::optional<CatalogueFolderLock> moved;
    moved.emplace(CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive));
    const CatalogueFolderLock kept = std::move(*moved);
    moved.reset();  // the moved-from lock releases nothing
    EXPECT_THROW(CatalogueFolderLock::Acquire(folder.Path(), Access::Shared), CatalogueFolderBusy);
}

TEST(CatalogueFolderLockTest, FolderThatCannotHoldTheFileIsNotLocked) {
    test::ScratchFolder folder;
    const CatalogueFolderLock lock =
        CatalogueFolderLock::Acquire(folder / "missing", Access::Exclusive);
    EXPECT_FALSE(lock.IsHeld());
}

// What Acquire does in a child process (as `user` when given): "granted",
// "busy: ...", "refused: ..." or "threw: ...".
std::string AcquireInChild(const std::string& folder, Access access,
                           std::optional<uid_t> user = std::nullopt) {
    const std::string report = test::RunInChild(
        [&]() -> std::string {
            try {
                const CatalogueFolderLock lock = CatalogueFolderLock::Acquire(folder, access);
                return lock.IsHeld() ? "granted" : "not locked";
            } catch (const CatalogueFolderBusy& busy) {
                return std::string("busy: ") + busy.what();
            } catch (const CatalogueFolderRefused& refused) {
                return std::string("refused: ") + refused.what();
            }
        },
        user);
    return report;
}

TEST(CatalogueFolderLockTest, LockFileIsPrivateWhateverTheUmask) {
    test::ScratchFolder folder;
    const std::string lockPath = folder / std::string(CatalogueFolderLock::kFileName);
    const mode_t previous = ::umask(0);
    {
        const CatalogueFolderLock lock =
            CatalogueFolderLock::Acquire(folder.Path(), Access::Shared);
        ASSERT_TRUE(lock.IsHeld());
    }
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(lockPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A lock file left readable by an earlier version is made private.
    ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0);
    {
        const CatalogueFolderLock lock =
            CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive);
    }
    ASSERT_EQ(::stat(lockPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // So is one with a second name, through which another could open it;
    // that name keeps the old file.
    const std::string second = folder / "second-name";
    ASSERT_EQ(::link(lockPath.c_str(), second.c_str()), 0);
    {
        const CatalogueFolderLock lock =
            CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive);
        ASSERT_TRUE(lock.IsHeld());
    }
    struct stat fresh {};
    struct stat old {};
    ASSERT_EQ(::stat(lockPath.c_str(), &fresh), 0);
    ASSERT_EQ(::stat(second.c_str(), &old), 0);
    EXPECT_EQ(fresh.st_nlink, 1u);
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
    EXPECT_EQ(old.st_ino, info.st_ino);
    EXPECT_NE(fresh.st_ino, info.st_ino);
}

// A lock name that cannot serve is refused, never run without: a folder, a
// link, a file of another user that a sticky folder keeps for him, root's
// private file (a run of root's may hold it).
TEST(CatalogueFolderLockTest, UnusableLockNameIsRefusedWithWhatIsThere) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    const uid_t victim = test::kOtherUser;
    const struct {
        const char* Name;
        mode_t FolderMode;
        const char* Plant;  // "folder", "link", "root file", "root private"
        const char* Expected;
    } cases[] = {
        {"folder at the name", 01777, "folder", "there is a folder that belongs to user 0;"},
        {"link at the name", 0777, "link", "there is a symbolic link that belongs to user 0;"},
        {"planted file, sticky", 01777, "root file", "there is a file that belongs to user 0;"},
        {"root's private file", 0777, "root private", "there is a file that belongs to user 0;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string folder = scratch / "team";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
        const std::string name = folder + "/" + std::string(CatalogueFolderLock::kFileName);
        const std::string plant = c.Plant;
        if (plant == "folder") {
            std::filesystem::create_directory(name);
        } else if (plant == "link") {
            std::filesystem::create_symlink(scratch / "elsewhere", name);
        } else {
            std::ofstream(name) << "1";
            ASSERT_EQ(::chmod(name.c_str(), plant == "root file" ? 0644 : 0600), 0);
        }
        const std::string report = AcquireInChild(folder, Access::Exclusive, victim);
        EXPECT_EQ(report.rfind("refused: The catalogue folder '" + folder +
                                   "' cannot be locked: 'ScannedFiles.lock' ",
                               0),
                  0u)
            << report;
        EXPECT_NE(report.find(c.Expected), std::string::npos) << report;
        EXPECT_NE(report.find("; remove it or give another --db folder."), std::string::npos)
            << report;
    }
}

// Another user who can open a folder (or a file) holds a lock on it until
// told to let go: a process of its own, started before the test goes on, so
// that the lock is held while the owner tries.
class HeldByOtherUser {
public:
    explicit HeldByOtherUser(const std::string& path, int flags = O_RDONLY | O_DIRECTORY) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        FileDescriptor readyRead(ready[0]), readyWrite(ready[1]);
        FileDescriptor releaseRead(release[0]);
        Release = FileDescriptor(release[1]);
        Child = ::fork();
        if (Child == 0) {
            readyRead.Reset();
            Release.Reset();
            char answer = 'n';
            if (::setgroups(0, nullptr) == 0 &&
                ::setresgid(test::kOtherUser, test::kOtherUser, test::kOtherUser) == 0 &&
                ::setresuid(test::kOtherUser, test::kOtherUser, test::kOtherUser) == 0) {
                const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    answer = 'y';
            }
            [[maybe_unused]] const ssize_t told = ::write(readyWrite.Get(), &answer, 1);
            char byte = 0;
            [[maybe_unused]] const ssize_t waited = ::read(releaseRead.Get(), &byte, 1);
            ::_exit(0);
        }
        readyWrite.Reset();
        char answer = 'n';
        Held = Child > 0 && ::read(readyRead.Get(), &answer, 1) == 1 && answer == 'y';
    }
    ~HeldByOtherUser() {
        Release.Reset();  // the child's read ends: it exits, and the lock goes
        if (Child > 0) {
            int status = 0;
            ::waitpid(Child, &status, 0);
        }
    }
    HeldByOtherUser(const HeldByOtherUser&) = delete;
    HeldByOtherUser& operator=(const HeldByOtherUser&) = delete;

    bool IsHeld() const { return Held; }

private:
    pid_t Child = -1;
    FileDescriptor Release;
    bool Held = false;
};

// Anyone who can open a folder can lock it, so the folder is never locked:
// a user who can only read it (one outside a shared group too) cannot keep
// its owner out, whatever its mode.
TEST(CatalogueFolderLockTest, UserWhoCanOnlyReadTheFolderCannotLockItsOwnerOut) {
    const group* rootGroup = ::getgrgid(0);
    const group* users = ::getgrnam("users");
    if (!test::CanBecomeOtherUser() || rootGroup == nullptr || rootGroup->gr_mem[0] != nullptr ||
        users == nullptr)
        GTEST_SKIP() << "needs root, to act as two users, a root group of root alone and a "
                        "group \"users\"";
    const struct {
        const char* Name;
        mode_t Mode;
        gid_t Group;
    } cases[] = {
        {"private folder", 0755, 0},
        {"group-writable by a group of the user alone", 0775, 0},
        {"group-writable by a group the reader is not in", 0775, users->gr_gid},
        {"sticky folder everyone can write", 01777, 0},
        {"folder everyone can write", 0777, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string folder = scratch / "library";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, c.Group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.Mode), 0);
        const HeldByOtherUser attacker(folder);
        ASSERT_TRUE(attacker.IsHeld());
        for (const Access wanted : {Access::Exclusive, Access::Shared}) {
            std::string outcome = "granted";
            try {
                const CatalogueFolderLock lock = CatalogueFolderLock::Acquire(folder, wanted);
                EXPECT_TRUE(lock.IsHeld());
            } catch (const CatalogueFolderBusy& busy) {
                outcome = busy.what();
            }
            EXPECT_EQ(outcome, "granted");
        }
    }
}

// A lock file another user could open, or did open while he could, is
// never the one locked: it is replaced by a fresh private file, so his lock
// on it (held by a process of his) keeps nobody out. Another user's file in
// a folder the user can write is replaced as well.
TEST(CatalogueFolderLockTest, LockFileOthersCouldOpenIsReplacedByAFreshPrivateOne) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    const uid_t victim = test::kOtherUser;
    const struct {
        const char* Name;
        mode_t FolderMode;
        mode_t FileMode;
        uid_t FileOwner;
        bool HeldByOther;             // another user opens and locks it first
        bool TightenedAfter;          // then it is made 0600
        std::optional<uid_t> Runner;  // the user who runs the command (root when none)
    } cases[] = {
        {"readable, locked by another user", 0755, 0644, 0, true, false, std::nullopt},
        {"made private after he opened it", 0755, 0644, 0, true, true, std::nullopt},
        {"another user's file, no sticky bit", 0777, 0644, 0, false, false, victim},
        {"the user's own read-only file", 0777, 0444, victim, false, false, victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string folder = scratch / "library";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
        const std::string name = folder + "/" + std::string(CatalogueFolderLock::kFileName);
        std::ofstream(name) << "1";
        ASSERT_EQ(::chown(name.c_str(), c.FileOwner, c.FileOwner), 0);
        ASSERT_EQ(::chmod(name.c_str(), c.FileMode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(name.c_str(), &before), 0);
        std::optional<HeldByOtherUser> attacker;
        if (c.HeldByOther) {
            attacker.emplace(name, O_RDONLY);
            ASSERT_TRUE(attacker->IsHeld());
        }
        if (c.TightenedAfter) {
            ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
        }
        for (const Access wanted : {Access::Exclusive, Access::Shared}) {
            EXPECT_EQ(AcquireInChild(folder, wanted, c.Runner), "granted");
        }
        struct stat after {};
        ASSERT_EQ(::stat(name.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, c.Runner.value_or(0));
        // Nothing of the swap is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// A lock held by a process of another trusted user (root, on a folder of
// the user's) keeps the user out, and the refusal says whose it is.
TEST(CatalogueFolderLockTest, BusyFolderNamesTheUserOfAnotherUsersHolder) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string folder = scratch / "library";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), test::kOtherUser, test::kOtherUser), 0);
    const std::string name = folder + "/" + std::string(CatalogueFolderLock::kFileName);
    ASSERT_EQ(AcquireInChild(folder, Access::Exclusive, test::kOtherUser), "granted");
    const FileDescriptor held(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    const std::string report = AcquireInChild(folder, Access::Exclusive, test::kOtherUser);
    EXPECT_EQ(report, "busy: The catalogue folder '" + folder +
                          "' is in use by a process of user root (uid 0) (process " +
                          std::to_string(::getpid()) +
                          "). Run this command again when it has finished, or give another "
                          "--db folder.");
}

// A catalogue file of another user in a sticky folder: every save would
// fail at its end, so the run is refused before it starts.
TEST(CatalogueFolderLockTest, ForeignCatalogueInStickyFolderIsRefusedBeforeWork) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    for (const char* planted : {"ScannedFiles.db", "ScannedFiles_new.db"}) {
        SCOPED_TRACE(planted);
        test::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string folder = scratch / "team";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        std::ofstream(folder + "/" + planted) << "QENDB002";
        EXPECT_EQ(AcquireInChild(folder, Access::Exclusive, test::kOtherUser),
                  std::string("refused: '") + folder + "/" + planted +
                      "' belongs to another user (uid 0); the catalogue cannot be saved here.");
        // Readers save nothing: an export is still possible.
        EXPECT_EQ(AcquireInChild(folder, Access::Shared, test::kOtherUser), "granted");
    }
}

}  // namespace
}  // namespace qen
