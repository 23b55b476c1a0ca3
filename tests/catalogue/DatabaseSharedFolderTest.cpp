// The catalogue in a folder that another user can write to: names planted
// by him, and the save of another process running beside a load.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/platform/FileDescriptor.h"
#include "core/runtime/Logger.h"
#include "support/ChildRun.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Builds the bytes of a catalogue holding just the given paths, as
// DatabaseUtils::SerializeDatabaseStreaming writes them.
std::string CatalogueBytes(const std::vector<std::string>& paths) {
    DatabaseWrapper database;
    for (const std::string& path : paths) {
        auto entry = std::make_shared<FileEntry>();
        entry->_Path = path;
        entry->Folder = fs::path(path).parent_path().string();
        database.Entries.Add(entry);
    }
    std::ostringstream out;
    DatabaseUtils::SerializeDatabaseStreaming(out, database);
    return out.str();
}

// Lists the loaded paths in set order, for comparison with expected lists.
std::vector<std::string> LoadedPaths(const Catalogue& catalogue) {
    std::vector<std::string> paths;
    for (const auto& entry : catalogue.Database.Entries)
        paths.push_back(entry->Path());
    return paths;
}

// "" when the name holds a regular file of the user with one name.
std::string OwnFileProblem(const std::string& path, uid_t user) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is reported as not regular instead of
    // being followed to its target.
    if (::lstat(path.c_str(), &st) != 0)
        return path + " is missing";
    // A link count above 1 means another name reaches the same file, which is what the
    // HardLinkToPrivate case plants.
    if (!S_ISREG(st.st_mode) || st.st_uid != user || st.st_nlink != 1)
        return path + " is not a regular file of the user with one name";
    return "";
}

class DatabaseSharedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log's place is settled here, not by a child of another user.
        Logger::Instance().Info("Catalogue shared-folder test");
    }
    test::ScratchFolder Scratch;
};

// Another user plants something under a catalogue name in the shared
// folder; the victim loads, saves and loads again. The victim's private
// files must be neither read into the catalogue nor written, nothing may
// block, and afterwards every catalogue name holds the victim's own file.
TEST_F(DatabaseSharedFolderTest, PlantedNamesAreNeitherReadNorWrittenThrough) {
    const bool twoUsers = test::CanBecomeOtherUser();
    // As root the victim is another user and root plays the one who plants;
    // otherwise this user is the victim and only the cases that need no
    // second owner run.
    const uid_t victim = twoUsers ? test::kOtherUser : ::geteuid();
    const uid_t planter = twoUsers ? 0 : ::geteuid();

    enum class Plant {
        LinkToPrivate,
        DanglingLink,
        HardLinkToPrivate,
        Fifo,
        OthersFile,
        OthersReadOnlyFile
    };
    const struct {
        const char* Name;
        Plant Kind;
        bool NeedsTwoUsers;
    } kinds[] = {
        {"a link to a private catalogue", Plant::LinkToPrivate, false},
        {"a link to a missing file", Plant::DanglingLink, false},
        {"a second name of a private catalogue", Plant::HardLinkToPrivate, false},
        {"a FIFO", Plant::Fifo, false},
        {"another user's catalogue, writable by all", Plant::OthersFile, true},
        {"another user's catalogue", Plant::OthersReadOnlyFile, true},
    };
    // Each planted kind is tried under each of the three names: main, temporary and repair marker.
    const std::string names[] = {std::string(DatabaseUtils::kDatabaseFileName),
                                 std::string(DatabaseUtils::kTempDatabaseFileName),
                                 std::string(DatabaseUtils::kHealMarkerFileName)};
    // The two catalogues hold different paths, so any loaded path shows which file was read.
    const std::string privateBytes = CatalogueBytes({"/victim/private.mp4"});
    const std::string othersBytes = CatalogueBytes({"/planter/bait.mp4"});

    // 0755 lets the victim, when another user, pass through the scratch folder to the case
    // folders.
    ASSERT_EQ(::chmod(Scratch.Path().c_str(), 0755), 0);
    // ran numbers each case's folder and counts the cases: 12 with one user, 18 with two.
    int ran = 0;
    for (const auto& kind : kinds) {
        if (kind.NeedsTwoUsers && !twoUsers)
            continue;
        for (const std::string& name : names) {
            SCOPED_TRACE(name + " is " + kind.Name);
            ++ran;
            const std::string caseFolder = Scratch / ("case" + std::to_string(ran));
            const std::string shared = caseFolder + "/shared";
            const std::string home = caseFolder + "/home";
            fs::create_directories(shared);
            fs::create_directories(home);
            // Anyone can write the shared folder, and without the sticky bit the victim can
            // replace names the planter made; home is the victim's alone.
            ASSERT_EQ(::chmod(caseFolder.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // a team share, no sticky bit
            ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
            const std::string mine = home + "/mine.db";
            // The private catalogue is a valid one, so reading it through a planted name would
            // load /victim/private.mp4 and fail the first check.
            std::ofstream(mine, std::ios::binary) << privateBytes;
            ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
            ASSERT_EQ(::chown(home.c_str(), victim, victim), 0);
            ASSERT_EQ(::chown(mine.c_str(), victim, victim), 0);

            const std::string planted = shared + "/" + name;
            switch (kind.Kind) {
                case Plant::LinkToPrivate:
                    fs::create_symlink(mine, planted);
                    break;
                case Plant::DanglingLink:
                    // The link points to a name that does not exist yet; a write through it would
                    // create created.db, which is checked after the run.
                    fs::create_symlink(home + "/created.db", planted);
                    break;
                case Plant::HardLinkToPrivate:
                    fs::create_hard_link(mine, planted);
                    break;
                case Plant::Fifo:
                    ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
                    // The second chmod sets 0666 in full, since mkfifo's mode is reduced by the
                    // umask.
                    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
                    break;
                case Plant::OthersFile:
                case Plant::OthersReadOnlyFile:
                    // The planter owns the file; 0666 lets the victim write into it, 0644 only
                    // lets it read.
                    std::ofstream(planted, std::ios::binary) << othersBytes;
                    ASSERT_EQ(
                        ::chmod(planted.c_str(), kind.Kind == Plant::OthersFile ? 0666 : 0644), 0);
                    ASSERT_EQ(::chown(planted.c_str(), planter, planter), 0);
                    break;
            }

            // The lambda returns "" when every step passes and otherwise names the first failure;
            // the uid argument holds the victim only when two users exist.
            const std::string failure = test::RunInChild(
                [&]() -> std::string {
                    Catalogue catalogue{CatalogueFolder(shared)};
                    // The first load must succeed and yet take nothing from the planted name.
                    if (!DatabaseUtils::LoadDatabase(catalogue))
                        return "the first load failed";
                    if (!LoadedPaths(catalogue).empty())
                        return "the first load read a file that is not the victim's";

                    auto entry = std::make_shared<FileEntry>();
                    entry->_Path = "/victim/saved.mp4";
                    entry->Folder = "/victim";
                    catalogue.Database.Entries.Add(entry);
                    // Setting HealMarkerPending makes this save write the repair marker too; the
                    // save clears the flag once the marker is written.
                    catalogue.HealMarkerPending = true;
                    DatabaseUtils::SaveDatabase(catalogue);
                    if (catalogue.HealMarkerPending)
                        return "the repair marker was not written";

                    // Both files must now be regular files of the victim with one name, so the
                    // planted names were replaced rather than written through.
                    for (const std::string& problem :
                         {OwnFileProblem(
                              shared + "/" + std::string(DatabaseUtils::kDatabaseFileName), victim),
                          OwnFileProblem(
                              shared + "/" + std::string(DatabaseUtils::kHealMarkerFileName),
                              victim)}) {
                        if (!problem.empty())
                            return problem;
                    }
                    if (fs::exists(shared + "/" +
                                   std::string(DatabaseUtils::kTempDatabaseFileName)))
                        return "the temporary file was left behind";

                    // The catalogue is cleared so that the second load's paths can only come from
                    // the saved file.
                    catalogue.Database = DatabaseWrapper();
                    if (!DatabaseUtils::LoadDatabase(catalogue) ||
                        LoadedPaths(catalogue) != std::vector<std::string>{"/victim/saved.mp4"}) {
                        return "the saved catalogue did not load again";
                    }
                    return "";
                },
                twoUsers ? std::optional<uid_t>(victim) : std::nullopt);
            EXPECT_EQ(failure, "");
            // These checks run after the child: the private file, the dangling link's target and
            // an unnumbered damaged copy show whether anything was written or moved aside through
            // a planted name.
            EXPECT_EQ(test::ReadWholeFile(mine), privateBytes)
                << "the private catalogue was changed";
            EXPECT_FALSE(fs::exists(home + "/created.db")) << "a file was created through a link";
            EXPECT_FALSE(
                fs::exists(shared + "/" + std::string(DatabaseUtils::kDamagedDatabaseFileName)));
        }
    }
    // Only the four kinds that need no second owner ran, so the output states how many cases that
    // was.
    if (!twoUsers)
        std::cout << "[ NOTE ] the other user's files need root to be made; " << ran
                  << " cases ran\n";
}

// A save of another process holds the temporary file while it writes it;
// a load that starts meanwhile waits for it and then reads the finished
// catalogue, and the save's rename still succeeds.
TEST_F(DatabaseSharedFolderTest, LoadWaitsForTheSaveOfAnotherProcess) {
    const CatalogueFolder folder(Scratch.Path());
    Catalogue catalogue(folder);
    const std::string mainPath = folder.CataloguePath();
    const std::string tempPath = folder.TempCataloguePath();
    std::ofstream(mainPath, std::ios::binary) << CatalogueBytes({"/v/old.mp4"});
    const std::string finished = CatalogueBytes({"/v/new-1.mp4", "/v/new-2.mp4"});

    // The other save, as the save protocol runs it: lock, write, rename.
    FileDescriptor saving(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(saving.IsValid());
    ASSERT_EQ(::flock(saving.Get(), LOCK_EX), 0);
    // Only half of the final bytes are written while the lock is held, so a load that did not wait
    // would find a cut file.
    const std::size_t half = finished.size() / 2;
    ASSERT_EQ(::write(saving.Get(), finished.data(), half), static_cast<ssize_t>(half));

    auto load = std::async(std::launch::async,
                           [&catalogue] { return DatabaseUtils::LoadDatabase(catalogue); });
    // After 300 ms with the lock still held, the load must still be running.
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the load did not wait for the save";
    EXPECT_TRUE(fs::exists(tempPath)) << "the load removed the file of a save in progress";

    const std::size_t rest = finished.size() - half;
    ASSERT_EQ(::write(saving.Get(), finished.data() + half, rest), static_cast<ssize_t>(rest));
    ASSERT_EQ(::fsync(saving.Get()), 0);
    // fsync puts the finished bytes on disk before rename gives them the main name.
    EXPECT_EQ(::rename(tempPath.c_str(), mainPath.c_str()), 0) << "the save could not finish";
    // Closing the descriptor releases the flock, which lets the waiting load go on.
    saving.Reset();

    // The 20-second bound makes a load that never wakes fail the test instead of hanging it.
    ASSERT_EQ(load.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(load.get());
    // The load holds the two new paths, not /v/old.mp4, so it read the main file after the rename.
    EXPECT_EQ(LoadedPaths(catalogue), (std::vector<std::string>{"/v/new-1.mp4", "/v/new-2.mp4"}));
    // The main file still holds exactly the other process's bytes, so the load did not rewrite it.
    EXPECT_EQ(test::ReadWholeFile(mainPath), finished);
}

}  // namespace
}  // namespace qen
