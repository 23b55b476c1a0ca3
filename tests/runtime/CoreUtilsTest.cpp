/*
 * Tests how the program picks its state folder and log path among the program folder,
 * XDG_STATE_HOME and HOME, with each case setting the environment through ScopedEnv objects that
 * put it back at the end of the scope. Cases that need root, a group of root alone or a read-only
 * mount either skip themselves or run in a forked child. A child sets up a private mount
 * namespace, reports through its exit code, and uses 77 to mean the setup was refused, which the
 * parent turns into a skip. It also checks that created folders and the log are private under
 * umask 0, and it checks the program folder and the format of the memory line.
 */
#include "core/runtime/CoreUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "core/platform/FileSystem.h"
#include "support/ChildRun.h"
#include "support/ScratchFolder.h"
#include "support/TestPaths.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is read before anything changes, so the destructor can put it back. A nullopt
    // value unsets the variable instead of setting it to an empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : Name(name) {
        if (const char* old = std::getenv(name))
            Old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the variable to how it was found: set to the saved text, or unset if it was absent.
    // Objects in one scope are destroyed in reverse order, so nested uses of the same name unwind
    // correctly.
    ~ScopedEnv() {
        if (Old) {
            ::setenv(Name, Old->c_str(), 1);
        } else {
            ::unsetenv(Name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals and the
    // marker constant do.
    const char* Name;
    // Empty when the variable was unset. A variable set to "" is saved as an empty string, so it
    // is restored as set.
    std::optional<std::string> Old;
};

// StateFolderChoice must leave no entry with this prefix in the program folder once it has
// decided.
bool HasWriteTestLeftovers(const std::string& folder) {
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with(".qen_write_test_"))
            return true;
    }
    return false;
}

TEST(CoreUtilsTest, StateFolderChoices) {
    enum Where { Program, Xdg, Home };
    // 0755: only the owner can write.
    constexpr fs::perms kOwn = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
    // Marker and XdgState go straight into the environment: nullopt unsets the variable, "" sets
    // it empty. For example, "container marker in capitals" moves the state to XDG/QEN but keeps
    // the log in the program folder.
    const struct {
        const char* Name;
        bool ProgramExists;
        fs::perms ProgramMode;
        std::optional<std::string> Marker;
        std::optional<std::string> XdgState;  // "@" stands for the scratch XDG folder
        Where State;
        Where Log;
        std::optional<gid_t> Group = std::nullopt;
    } cases[] = {
        {"writable program folder", true, kOwn, std::nullopt, "@", Program, Program},
        {"container marker in capitals", true, kOwn, "TRUE", "@", Xdg, Program},
        {"marker other than true", true, kOwn, "yes", "@", Program, Program},
        {"missing program folder", false, kOwn, std::nullopt, "@", Xdg, Xdg},
        {"empty XDG_STATE_HOME", false, kOwn, std::nullopt, "", Home, Home},
        {"container without XDG_STATE_HOME", true, kOwn, "true", std::nullopt, Home, Program},
        {"program folder writable by everyone", true, fs::perms::all, std::nullopt, "@", Xdg, Xdg},
        // Given to a group other users are in (nobody's), or to root's,
        // which holds root alone; as root.
        {"program folder writable by a group others are in", true, kOwn | fs::perms::group_write,
         std::nullopt, "@", Xdg, Xdg, 65534},
        {"program folder writable by a group of the user alone", true,
         kOwn | fs::perms::group_write, std::nullopt, "@", Program, Program, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder scratch;
        const std::string program = scratch / "program";
        if (c.ProgramExists) {
            fs::create_directory(program);
            fs::permissions(program, c.ProgramMode);
        }
        // Both Group cases need root, a group 0 with no listed members, and a successful chown.
        // Otherwise they are reported and skipped rather than failed.
        const group* rootGroup = ::getgrgid(0);
        if (c.Group && (::geteuid() != 0 || rootGroup == nullptr || rootGroup->gr_mem[0] ||
                        ::chown(program.c_str(), 0, *c.Group) != 0)) {
            std::printf("skipped \"%s\": needs root and a root group of root alone\n", c.Name);
            continue;
        }
        const std::string xdg = scratch / "xdg";
        const std::string home = scratch / "home";
        ScopedEnv marker(CoreUtils::kContainerMarkerVariable, c.Marker);
        // "@" becomes the scratch XDG folder, and any other value passes through as written.
        ScopedEnv xdgEnv("XDG_STATE_HOME", c.XdgState == "@" ? std::optional(xdg) : c.XdgState);
        // HOME always points into the scratch folder, so the Home fallback never touches the real
        // home.
        ScopedEnv homeEnv("HOME", home);
        auto folderOf = [&](Where w) {
            switch (w) {
                case Program:
                    return program;
                case Xdg:
                    return xdg + "/QEN";
                default:
                    return home + "/.local/state/QEN";
            }
        };

        // Constructed from the program folder alone; the rest comes from the environment set
        // above.
        detail::StateFolderChoice choice(program);
        EXPECT_EQ(choice.StateFolder(), folderOf(c.State));
        // The chosen folder must exist once the choice is made.
        EXPECT_TRUE(fs::is_directory(choice.StateFolder()));
        EXPECT_EQ(choice.LogFilePath(), folderOf(c.Log) + "/log.txt");
        if (c.ProgramExists) {
            EXPECT_FALSE(HasWriteTestLeftovers(program));
        }
    }
}

// Running as root, only a read-only mount really denies writes: the child
// process mounts the program folder read-only in a mount namespace of its
// own and reports through its exit code.
TEST(CoreUtilsTest, ReadOnlyProgramFolderFallsBackToThePerUserFolder) {
    test::ScratchFolder scratch;
    const std::string program = scratch / "program";
    fs::create_directory(program);
    const std::string xdg = scratch / "xdg";
    ScopedEnv marker(CoreUtils::kContainerMarkerVariable, std::nullopt);
    ScopedEnv xdgEnv("XDG_STATE_HOME", xdg);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Runs in the child only. Each mount step that fails exits with 77, so a host without mount
    // namespaces skips the test instead of failing it.
    if (pid == 0) {
        test::EndChildWithParent(parent, 120);
        if (::unshare(CLONE_NEWNS) != 0)
            ::_exit(77);
        // Makes every mount private to the new namespace, so the bind and read-only remount below
        // do not spread to the parent.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        // Binding the folder onto itself makes it a mount point of its own, which can then be
        // remounted read-only without touching its file system.
        if (::mount(program.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        if (::mount(nullptr, program.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0) {
            ::_exit(77);
        }
        // The mount must really deny the write, root or not.
        const std::string probe = program + "/probe";
        // Exit 10 if the open succeeded, or if it failed for any reason other than a read-only
        // file system.
        if (::open(probe.c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EROFS)
            ::_exit(10);
        if (CoreUtils::CanWriteToDirectory(program))
            ::_exit(11);
        detail::StateFolderChoice choice(program);
        if (choice.StateFolder() != xdg + "/QEN")
            ::_exit(12);
        if (choice.LogFilePath() != xdg + "/QEN/log.txt")
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot make a private read-only mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 write allowed, 11 write test, 12 state, 13 log";
    // The namespace only isolates mounts, so the folder the child made under the scratch XDG path
    // is visible here.
    EXPECT_TRUE(fs::is_directory(xdg + "/QEN"));  // made by the child on the shared file system
}

// The per-user state folder and the log hold every scanned path: the
// folder the program makes, and each missing folder above it, is 0700 and
// the log 0600, whatever the umask; a folder that is already there keeps
// the mode its user gave it.
TEST(CoreUtilsTest, StateFolderAndLogArePrivateWhateverTheUmask) {
    test::ScratchFolder scratch;
    // Three missing levels below the scratch folder, so the test can check the mode of each folder
    // that gets created.
    const std::string xdg = scratch / "home/.local/state";
    ScopedEnv xdgEnv("XDG_STATE_HOME", xdg);
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        // 01000 marks a failed stat; no mode checked here equals it.
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000u;
    };
    // With umask 0, any private mode seen afterwards was set by the code itself; the umask is
    // restored straight after.
    const mode_t previous = ::umask(0);
    const std::string folder = CoreUtils::GetDefaultStateFolder();
    const std::string log = folder + "/log.txt";
    const bool appended = FileSystem::AppendNoFollow(log, "first line\n");
    ::umask(previous);
    EXPECT_EQ(folder, xdg + "/QEN");
    EXPECT_EQ(modeOf(folder), 0700u);
    for (const std::string parent : {"home", "home/.local", "home/.local/state"})
        EXPECT_EQ(modeOf(scratch / parent), 0700u) << parent;
    ASSERT_TRUE(appended);
    EXPECT_EQ(modeOf(log), 0600u);

    // A log that already exists with mode 0644 is tightened to 0600 on the next append.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);  // a log of an earlier version
    ASSERT_TRUE(FileSystem::AppendNoFollow(log, "second line\n"));
    EXPECT_EQ(modeOf(log), 0600u);

    // A folder that already exists is returned as it is, and its 0750 mode stays.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    EXPECT_EQ(CoreUtils::GetDefaultStateFolder(), folder);
    EXPECT_EQ(modeOf(folder), 0750u);
}

TEST(CoreUtilsTest, ProgramFolderIsTheFolderOfTheRunningProgram) {
    // Both sides are made canonical, so links and trailing separators do not affect the
    // comparison.
    EXPECT_EQ(fs::canonical(CoreUtils::ProgramFolder()), fs::canonical(test::BuildDir()));
    EXPECT_FALSE(CoreUtils::IsWindows);
}

TEST(CoreUtilsTest, MemoryLine) {
    // The working set must be at least 1 MB (no leading zero); the two GC figures may be 0.
    EXPECT_TRUE(std::regex_match(CoreUtils::DescribeProcessMemory(),
                                 std::regex("working set [1-9]\\d* MB, GC heap \\d+ MB, "
                                            "GC committed \\d+ MB")))
        << CoreUtils::DescribeProcessMemory();
}

}  // namespace
}  // namespace qen
