#include "core/platform/RegularFileText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

TEST(RegularFileTextTest, ReadsOnlyRegularFilesWithinTheBound) {
    test::ScratchFolder folder;
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "{\"a\": 1}\n";
    const std::string file = folder.Write("file.json", text);
    const std::string large = folder.Write("large.json", std::string(3 << 20, ' '));
    const struct {
        std::string Path;
        std::uint64_t Bound;
        std::string Error;  // empty: reads `text`
    } cases[] = {
        {file, 1 << 20, ""},
        {file, text.size(), ""},
        {large, 2 << 20, "The file is larger than 2 MiB."},
        {fifo, 1 << 20, "The file is not a regular file."},
        {"/dev/zero", 1 << 20, "The file is not a regular file."},
        {folder.Path(), 1 << 20, "The file is not a regular file."},
        {folder / "missing", 1 << 20, "The file could not be opened."},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(ReadRegularFileText(c.Path, c.Bound), text) << c.Path;
            EXPECT_EQ(c.Error, "") << c.Path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.Error) << c.Path;
        }
    }
}

// The bytes this process has read so far (by read(2) and its kin).
std::uint64_t BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// A document that must be text is refused at its first NUL byte: a sparse
// file of a gigabyte before a byte of it is read, a dense one at its first
// block, not after reading the whole file.
TEST(RegularFileTextTest, TextFileWithNulBytesIsRefusedBeforeItIsReadWhole) {
    test::ScratchFolder folder;
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const std::string sparse = folder / "sparse.json";
    {
        std::ofstream(sparse) << "[";
        ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(kGiB)), 0);
    }
    std::string dense(8 << 20, ' ');
    dense[0] = '[';
    dense[3] = '\0';
    const std::string denseFile = folder.Write("dense.json", dense);
    const std::string text = folder.Write("text.json", "[{\"a\": 1}]");
    const struct {
        const char* Name;
        std::string Path;
        bool Refused;
        std::uint64_t MaxRead;
    } cases[] = {
        {"sparse gigabyte", sparse, true, 2 << 20},
        {"NUL in the first block", denseFile, true, 2 << 20},
        {"text", text, false, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::uint64_t before = BytesReadSoFar();
        try {
            EXPECT_EQ(ReadRegularTextFile(c.Path, 4 * kGiB).Text, "[{\"a\": 1}]");
            EXPECT_FALSE(c.Refused);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.Refused) << e.what();
            EXPECT_STREQ(e.what(), "The file is not a text file: it holds NUL bytes.");
        }
        EXPECT_LT(BytesReadSoFar() - before, c.MaxRead);
    }
    // A reader that takes any bytes still reads them all.
    EXPECT_EQ(ReadRegularFile(denseFile, 16 << 20).Text, dense);
}

// Whether another user could have written what was read: the file's owner
// and mode, and the folder that really holds it (a link is judged by the
// folder of its target).
TEST(RegularFileTextTest, TellsWhetherAnotherUserCouldHaveWrittenIt) {
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const auto folder = [&](const std::string& name, mode_t mode) {
        const std::string path = scratch / name;
        std::filesystem::create_directory(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const std::string mine = folder("mine", 0700);
    const std::string team = folder("team", 0777);
    const std::string sticky = folder("sticky", 01777);
    const std::string foreign = folder("foreign", 0755);
    const bool root = test::CanBecomeOtherUser();
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), test::kOtherUser, test::kOtherUser), 0);
    }
    // `otherGroup`: a group other users are in (nobody's).
    const auto file = [&](const std::string& at, mode_t mode, bool otherOwner = false,
                          bool otherGroup = false) {
        std::ofstream(at) << "{}";
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        if (otherOwner) {
            EXPECT_EQ(::chown(at.c_str(), test::kOtherUser, test::kOtherUser), 0);
        }
        if (otherGroup) {
            EXPECT_EQ(::chown(at.c_str(), -1, test::kOtherUser), 0);
        }
        return at;
    };
    const std::string linked = mine + "/link.json";
    std::filesystem::create_symlink(file(team + "/target.json", 0600), linked);
    const struct {
        const char* Name;
        std::string Path;
        bool Writable;
        bool NeedsRoot;
    } cases[] = {
        {"own file, private folder", file(mine + "/a.json", 0600), false, false},
        {"group-writable file", root ? file(mine + "/b.json", 0620, false, true) : "", true, true},
        {"world-writable file", file(mine + "/c.json", 0602), true, false},
        {"own file, team folder", file(team + "/d.json", 0600), true, false},
        {"own file, sticky folder", file(sticky + "/e.json", 0600), false, false},
        {"link into a team folder", linked, true, false},
        {"another user's file", root ? file(mine + "/f.json", 0644, true) : "", true, true},
        {"folder of another user", root ? file(foreign + "/g.json", 0600) : "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !root)
            continue;
        EXPECT_EQ(ReadRegularFile(c.Path, 1 << 20).WritableByOthers, c.Writable);
    }
}

// Another user swaps the name between a copy of the user's own file and a
// file of his: whatever was read, the answer is about what was read.
TEST(RegularFileTextTest, SwappedFileIsJudgedByWhatWasRead) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string team = scratch / "team";
    std::filesystem::create_directory(team);
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    const std::string name = team + "/results.json";
    std::ofstream(name) << "victim";
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    // The other user's process runs beside this one from here on.
    test::ForkedChild attacker(
        [&]() -> std::string {
            const std::string own = team + "/own.json";
            const std::string parked = team + "/parked.json";
            std::ofstream(own) << "attacker";
            std::ofstream(team + "/started") << "";
            // The victim's file is parked and put back, the attacker's
            // put in its place, again and again, for as long as asked.
            while (!std::filesystem::exists(team + "/stop")) {
                ::rename(name.c_str(), parked.c_str());
                ::link(own.c_str(), name.c_str());
                ::unlink(name.c_str());
                ::rename(parked.c_str(), name.c_str());
            }
            return "";
        },
        test::kOtherUser, std::chrono::seconds(120));
    const auto startedBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(team + "/started") &&
           std::chrono::steady_clock::now() < startedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int attackerReads = 0;
    int reads = 0;
    for (; reads < 200000 && attackerReads < 50; ++reads) {
        try {
            const RegularFileContent content = ReadRegularFile(name, 1 << 20);
            if (content.Text == "attacker")
                ++attackerReads;
            EXPECT_TRUE(content.WritableByOthers) << content.Text;
        } catch (const std::runtime_error&) {
            // the name was missing for a moment
        }
    }
    std::ofstream(team + "/stop") << "";
    EXPECT_EQ(attacker.Wait(), "");
    EXPECT_GT(attackerReads, 0) << "the swap never won in " << reads << " reads";
}

}  // namespace
}  // namespace qen
