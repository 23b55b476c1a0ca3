// What another user has put where the program keeps its files is named on
// the terminal, with its owner and what the program did about it: a
// suspects list he keeps in a sticky catalogue folder, a catalogue file of
// his, a state folder he can change. The program runs as one user, the
// files belong to another.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "support/ChildRun.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// An id no user of the machine has, for the one who planted the files.
constexpr uid_t kPlanter = 4242;

class PlantedFilesCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanBecomeOtherUser())
            GTEST_SKIP() << "needs root to act as two users";
        // The program, its folder and an empty library for the user who runs it.
        ASSERT_EQ(::chown(Sandbox.Folder().c_str(), kOtherUser, kOtherUser), 0);
        fs::permissions(Sandbox.Folder() / "qen-cli", fs::perms(0755));
        fs::create_directory(Library);
        ASSERT_EQ(::chown(Library.c_str(), kOtherUser, kOtherUser), 0);
    }

    // The folder, with its owner and mode.
    fs::path Folder(const std::string& name, uid_t owner, mode_t mode) const {
        const fs::path folder = Sandbox.Folder() / name;
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder;
    }

    static void Plant(const fs::path& file) {
        std::ofstream(file) << "planted";
        EXPECT_EQ(::chown(file.c_str(), kPlanter, kPlanter), 0);
        EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
    }

    // Runs the program as the user; its outcome, or why it could not run.
    CliResult RunAsUser(const std::vector<std::string>& args) {
        CliResult result;
        const std::string failure = RunInChild(
            [&]() -> std::string {
                const CliResult r = Sandbox.Run(args);
                return std::to_string(r.ExitCode) + "\n" + r.Err;
            },
            kOtherUser, std::chrono::seconds(120));
        const std::size_t end = failure.find('\n');
        result.ExitCode = end == std::string::npos ? -1 : std::atoi(failure.substr(0, end).c_str());
        result.Err = end == std::string::npos ? failure : failure.substr(end + 1);
        return result;
    }

    CliSandbox Sandbox;
    fs::path Library = Sandbox.Folder() / "library";
};

TEST_F(PlantedFilesCliTest, SuspectsListOfAnotherUserInAStickyFolderIsNamedWithItsOwner) {
    const fs::path db = Folder("db", 0, 01777);
    Plant(db / "scan-suspects.txt");
    const CliResult r = RunAsUser({"scan", "-i", Library.string(), "--db", db.string()});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find("'" + (db / "scan-suspects.txt").string() + "' belongs to user " +
                         std::to_string(kPlanter) + ", and only he can remove it"),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("no scan is started."), std::string::npos) << r.Err;
}

TEST_F(PlantedFilesCliTest, CatalogueOfAnotherUserIsNamedAndReplaced) {
    const fs::path db = Folder("db", kOtherUser, 0777);
    Plant(db / "ScannedFiles.db");
    const CliResult r = RunAsUser({"scan", "-i", Library.string(), "--db", db.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("Warning: the catalogue file '" + (db / "ScannedFiles.db").string() +
                         "' belongs to user " + std::to_string(kPlanter) +
                         ", not to you: it is not read, and this command's save replaces it."),
              std::string::npos)
        << r.Err;
    struct stat info {};
    ASSERT_EQ(::stat((db / "ScannedFiles.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUser);
}

TEST_F(PlantedFilesCliTest, StateFolderInAFolderAnotherUserCanChangeIsNamed) {
    // The sandbox gives the program "<sandbox>/state" as XDG_STATE_HOME; a
    // program folder the user cannot write sends it there.
    const fs::path state = Folder("state", kPlanter, 0777);
    ASSERT_EQ(::chown(Sandbox.Folder().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(Sandbox.Folder().c_str(), 0755), 0);
    const CliResult r = RunAsUser({"scan", "-i", Library.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("Warning: the state folder '" + (state / "QEN").string() +
                         "' can be changed by other users ('" + state.string() +
                         "' belongs to another user; '" + state.string() + "' belongs to user " +
                         std::to_string(kPlanter) + "); it is used all the same"),
              std::string::npos)
        << r.Err;
}

}  // namespace
}  // namespace qen::test
