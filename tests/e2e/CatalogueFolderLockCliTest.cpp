// The run lock of a catalogue folder as the commands meet it: a folder that
// another process holds refuses every command that would load and save it
// (and, while a writer holds it, the exports too), before anything is
// loaded, with exit code 1 and the holder named; readers share it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"
#include "core/platform/FileDescriptor.h"
#include "e2e/CliSandbox.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Two entries whose files do not exist: a clean that ran would drop both.
void WriteCatalogue(const fs::path& folder) {
    DatabaseWrapper db;
    db.ImageHashPipeline = 1;
    for (const char* path : {"/nowhere/a.mp4", "/nowhere/b.mp4"}) {
        auto entry = std::make_shared<FileEntry>();
        entry->_Path = path;
        entry->Folder = "/nowhere";
        db.Entries.Add(entry);
    }
    std::ofstream out(folder / "ScannedFiles.db", std::ios::binary | std::ios::trunc);
    DatabaseUtils::SerializeDatabaseStreaming(out, db);
    ASSERT_TRUE(out.good());
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lock as another process holds it: this test process, by flock(2) on
// the folder's lock file, with `holder` written into it.
FileDescriptor HoldLock(const fs::path& db, int operation, const std::string& holder) {
    FileDescriptor fd(
        ::open((db / "ScannedFiles.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.IsValid());
    // As the program makes it: a lock file others could open is replaced.
    EXPECT_EQ(::fchmod(fd.Get(), 0600), 0);
    EXPECT_EQ(::flock(fd.Get(), operation | LOCK_NB), 0);
    EXPECT_EQ(::ftruncate(fd.Get(), 0), 0);
    EXPECT_EQ(::pwrite(fd.Get(), holder.data(), holder.size(), 0),
              static_cast<ssize_t>(holder.size()));
    return fd;
}

TEST(CatalogueFolderLockCliTest, CommandsOnAFolderAnotherProcessHoldsAreRefused) {
    CliSandbox sandbox;
    const fs::path db = sandbox.Folder() / "db", media = sandbox.Folder() / "media";
    fs::create_directories(db);
    fs::create_directories(media);
    WriteCatalogue(db);
    const std::string catalogue = ReadBytes(db / "ScannedFiles.db");
    const std::string exported = (sandbox.Folder() / "export.json").string();
    const std::vector<std::string> dbOption = {"--db", db.string()};

    const std::vector<std::vector<std::string>> writers = {
        {"scan", "-i", media.string()},
        {"compare"},
        {"scan-and-compare", "-i", media.string()},
        {"db", "clean"},
        {"db", "clear", "--yes"},
    };
    const std::vector<std::string> reader = {"db", "export", "-o", exported};
    const std::string taken =
        "is in use by another qen-cli process (process 4242). Run this command again when "
        "it has finished, or give another --db folder.";
    const std::string read = "is in use by another qen-cli process reading it.";

    const struct {
        const char* Name;
        int Operation;
        const std::string* WriterRefusal;
        const std::string* ReaderRefusal;  // null: the export runs
    } cases[] = {
        {"held by a writer", LOCK_EX, &taken, &taken},
        {"held by a reader", LOCK_SH, &read, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const FileDescriptor held = HoldLock(db, c.Operation, "4242");
        auto commands = writers;
        commands.push_back(reader);
        for (auto args : commands) {
            const bool isReader = args == reader;
            SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
            args.insert(args.end(), dbOption.begin(), dbOption.end());
            fs::remove(exported);
            const CliResult r = sandbox.Run(args);
            const std::string* refusal = isReader ? c.ReaderRefusal : c.WriterRefusal;
            if (!refusal) {
                EXPECT_EQ(r.ExitCode, 0) << r.Err;
                EXPECT_TRUE(fs::exists(exported));
            } else {
                EXPECT_EQ(r.ExitCode, 1) << r.Err;
                EXPECT_EQ(r.Err.rfind("Error: The catalogue folder '", 0), 0u) << r.Err;
                EXPECT_NE(r.Err.find(*refusal), std::string::npos) << r.Err;
                EXPECT_EQ(r.Err.find("Database loaded"), std::string::npos) << r.Err;
                EXPECT_FALSE(fs::exists(exported));
            }
            EXPECT_EQ(ReadBytes(db / "ScannedFiles.db"), catalogue);
        }
    }
    // Once the holder is gone the same folder is the commands' again.
    const CliResult clean = sandbox.Run({"db", "clean", "--db", db.string()});
    EXPECT_EQ(clean.ExitCode, 0) << clean.Err;
    EXPECT_NE(ReadBytes(db / "ScannedFiles.db"), catalogue);
}

// A lock name that cannot serve (here a folder) refuses every command,
// reader or writer, before anything is loaded: none runs without the lock.
TEST(CatalogueFolderLockCliTest, UnusableLockNameRefusesEveryCommand) {
    CliSandbox sandbox;
    const fs::path db = sandbox.Folder() / "db", media = sandbox.Folder() / "media";
    fs::create_directories(db / "ScannedFiles.lock");
    fs::create_directories(media);
    WriteCatalogue(db);
    const std::string catalogue = ReadBytes(db / "ScannedFiles.db");
    const std::string refusal = "Error: The catalogue folder '" + db.string() +
                                "' cannot be locked: 'ScannedFiles.lock' there is a folder that "
                                "belongs to user " +
                                std::to_string(::geteuid()) +
                                "; remove it or give another --db folder.\n";
    const std::vector<std::vector<std::string>> commands = {
        {"scan", "-i", media.string(), "--db", db.string()},
        {"db", "clean", "--db", db.string()},
        {"db", "export", "-o", (sandbox.Folder() / "export.json").string(), "--db", db.string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const CliResult r = sandbox.Run(args);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Err, refusal);
        EXPECT_EQ(ReadBytes(db / "ScannedFiles.db"), catalogue);
    }
}

}  // namespace
}  // namespace qen::test
