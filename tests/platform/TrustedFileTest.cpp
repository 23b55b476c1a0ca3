// A file the program loads or believes: trusted only when neither it nor
// any folder on its way (links followed) can be changed by another user.

#include "core/platform/TrustedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

TEST(TrustedFileTest, EveryFolderOnTheWayAndTheFileItselfAreChecked) {
    test::ScratchFolder scratch;  // below /tmp: a sticky folder of root's passes
    const bool root = test::CanBecomeOtherUser();
    const auto folder = [&](const std::string& name, mode_t mode) {
        const std::string path = scratch / name;
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const auto file = [&](const std::string& at, mode_t mode) {
        std::ofstream(at) << "library";
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        return at;
    };
    const std::string ai = folder("state/ai", 0700);
    const std::string team = folder("team", 0777);
    const std::string teamLib = folder("team/lib", 0755);
    const std::string rootSticky = folder("sticky", 01777);
    const std::string foreign = folder("foreign", 0755);
    file(ai + "/good.so", 0755);
    file(ai + "/group-writable.so", 0775);
    file(teamLib + "/lib.so", 0755);
    folder("sticky/lib", 0755);
    file(rootSticky + "/lib/lib.so", 0755);
    file(foreign + "/lib.so", 0755);
    fs::create_symlink("good.so", ai + "/own-link.so");
    fs::create_symlink(teamLib + "/lib.so", ai + "/into-team.so");
    fs::create_symlink("../../sticky/lib/lib.so", ai + "/into-sticky.so");
    fs::create_symlink("good.so", ai + "/their-link.so");
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), test::kOtherUser, test::kOtherUser), 0);
        ASSERT_EQ(::lchown((ai + "/their-link.so").c_str(), test::kOtherUser, test::kOtherUser), 0);
        file(ai + "/theirs.so", 0755);
        // A group other users are in: its write bit lets them write.
        ASSERT_EQ(::chown((ai + "/group-writable.so").c_str(), -1, test::kOtherUser), 0);
        ASSERT_EQ(::chown((ai + "/theirs.so").c_str(), test::kOtherUser, test::kOtherUser), 0);
    }
    const struct {
        const char* Name;
        std::string Path;
        std::string Problem;  // empty: opened
        bool NeedsRoot;
    } cases[] = {
        {"own file", ai + "/good.so", "", false},
        {"own link to it", ai + "/own-link.so", "", false},
        {"through a sticky folder of root's", ai + "/into-sticky.so", "", false},
        {"group-writable file", ai + "/group-writable.so",
         "'" + ai + "/group-writable.so' can be written by other users", true},
        {"folder on the way others can write", teamLib + "/lib.so",
         "'" + team + "' can be written by other users", false},
        {"own link into such a folder", ai + "/into-team.so",
         "'" + team + "' can be written by other users", false},
        {"missing file", ai + "/missing.so",
         "'" + ai + "/missing.so' cannot be opened: No such file or directory", false},
        {"a folder", ai, "'" + ai + "' is not a regular file", false},
        {"folder of another user", foreign + "/lib.so", "'" + foreign + "' belongs to another user",
         true},
        {"link of another user", ai + "/their-link.so",
         "'" + ai + "/their-link.so' is a link of another user", true},
        {"file of another user", ai + "/theirs.so",
         "'" + ai + "/theirs.so' belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !root)
            continue;
        std::string problem;
        bool missing = false;
        const FileDescriptor fd = TrustedFile::Open(c.Path, problem, &missing);
        EXPECT_EQ(problem, c.Problem);
        EXPECT_EQ(fd.IsValid(), c.Problem.empty());
        EXPECT_EQ(missing, std::string(c.Name) == "missing file");
    }
    // A folder is judged the same way, the folders above it included.
    EXPECT_EQ(TrustedFile::FolderProblem(ai), "");
    // A sticky folder keeps our names ours on the way, but others may add
    // names to it: as the folder itself it is not private.
    EXPECT_EQ(TrustedFile::FolderProblem(rootSticky + "/lib"), "");
    EXPECT_EQ(TrustedFile::FolderProblem(rootSticky),
              "'" + rootSticky + "' can be written by other users");
    EXPECT_EQ(TrustedFile::FolderProblem(teamLib), "'" + team + "' can be written by other users");
    EXPECT_EQ(TrustedFile::FolderProblem(team), "'" + team + "' can be written by other users");
    bool missing = false;
    EXPECT_NE(TrustedFile::FolderProblem(ai + "/none", &missing), "");
    EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace qen
