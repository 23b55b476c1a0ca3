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
}

// A lock name that cannot serve is refused, never run without: a folder, a
// link, a file of another user (in a shared folder with and without the
// sticky bit), a file the user cannot write.
TEST(CatalogueFolderLockTest, UnusableLockNameIsRefusedWithWhatIsThere) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    const uid_t victim = test::kOtherUser;
    const struct {
        const char* Name;
        mode_t FolderMode;
        const char* Plant;  // "folder", "link", "root file", "own read-only"
        const char* Expected;
    } cases[] = {
        {"folder at the name", 01777, "folder", "there is a folder that belongs to user 0;"},
        {"link at the name", 0777, "link", "there is a symbolic link that belongs to user 0;"},
        {"planted file, sticky", 01777, "root file", "there is a file that belongs to user 0;"},
        {"planted file, no sticky bit", 0777, "root file",
         "there is a file that belongs to user 0;"},
        {"own read-only file", 0777, "own read-only",
         "there is a file that cannot be opened for writing (Permission denied) that belongs to "
         "user 65534;"},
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
            ASSERT_EQ(::chmod(name.c_str(), plant == "root file" ? 0644 : 0444), 0);
            if (plant == "own read-only") {
                ASSERT_EQ(::chown(name.c_str(), victim, victim), 0);
            }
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

// In a shared folder without the sticky bit another user can remove the
// lock file of a running command; a second command must still be refused.
TEST(CatalogueFolderLockTest, RemovedLockFileInSharedFolderStillExcludes) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string folder = scratch / "team";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string name = folder + "/" + std::string(CatalogueFolderLock::kFileName);

    const CatalogueFolderLock held = CatalogueFolderLock::Acquire(folder, Access::Exclusive);
    ASSERT_TRUE(held.IsHeld());
    const std::string removal = test::RunInChild(
        [&]() -> std::string {
            return ::unlink(name.c_str()) == 0 ? "" : "the other user could not remove the lock";
        },
        test::kOtherUser);
    ASSERT_EQ(removal, "");
    for (const Access wanted : {Access::Exclusive, Access::Shared}) {
        const std::string report = AcquireInChild(folder, wanted);
        EXPECT_EQ(report.rfind("busy: The catalogue folder '" + folder + "' is in use by ", 0), 0u)
            << report;
    }
}

// Another user who can open a folder holds a lock on the folder itself
// until told to let go: a process of its own, started before the test goes
// on, so that the lock is held while the owner tries.
class FolderHeldByOtherUser {
public:
    explicit FolderHeldByOtherUser(const std::string& folder) {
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
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    ~FolderHeldByOtherUser() {
        Release.Reset();  // the child's read ends: it exits, and the lock goes
        if (Child > 0) {
            int status = 0;
            ::waitpid(Child, &status, 0);
        }
    }
    FolderHeldByOtherUser(const FolderHeldByOtherUser&) = delete;
    FolderHeldByOtherUser& operator=(const FolderHeldByOtherUser&) = delete;

    bool IsHeld() const { return Held; }

private:
    pid_t Child = -1;
    FileDescriptor Release;
    bool Held = false;
};

// Anyone who can open a folder can lock it. Where nobody else can remove
// the lock file (a private folder, one writable only by a group of the user
// alone, a sticky folder), the folder itself is not locked, so a user who
// can only read it cannot keep its owner out; where another user could
// remove the lock file, the folder lock is still needed, and he can.
TEST(CatalogueFolderLockTest, UserWhoCanOnlyReadTheFolderCannotLockItsOwnerOut) {
    const group* rootGroup = ::getgrgid(0);
    if (!test::CanBecomeOtherUser() || rootGroup == nullptr || rootGroup->gr_mem[0] != nullptr)
        GTEST_SKIP() << "needs root, to act as two users, and a root group of root alone";
    const struct {
        const char* Name;
        mode_t Mode;
        bool OwnerGetsIn;
    } cases[] = {
        {"private folder", 0755, true},
        {"group-writable by a group of the user alone", 0775, true},
        {"sticky folder everyone can write", 01777, true},
        {"folder everyone can write", 0777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string folder = scratch / "library";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.Mode), 0);
        const FolderHeldByOtherUser attacker(folder);
        ASSERT_TRUE(attacker.IsHeld());
        for (const Access wanted : {Access::Exclusive, Access::Shared}) {
            std::string outcome = "granted";
            try {
                const CatalogueFolderLock lock = CatalogueFolderLock::Acquire(folder, wanted);
                EXPECT_TRUE(lock.IsHeld());
            } catch (const CatalogueFolderBusy& busy) {
                outcome = busy.what();
            }
            EXPECT_EQ(outcome == "granted", c.OwnerGetsIn) << outcome;
        }
    }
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
