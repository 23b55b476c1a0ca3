// The actions of the catalogue maintenance commands, run in this process
// where a process test cannot time its input: a cancellation that arrives
// while the catalogue loads.

#include "cli/commands/DatabaseCommand.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

#include "cli/commands/CommandLine.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/common/OperationCanceled.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

class DatabaseCommandActionTest : public ::testing::Test {
protected:
    void TearDown() override { DatabaseUtils::Database() = DatabaseWrapper(); }
    test::ScratchFolder Scratch;
};

TEST_F(DatabaseCommandActionTest, ClearStoppedDuringTheLoadLeavesTheCatalogue) {
    DatabaseWrapper db;
    db.ImageHashPipeline = 1;
    for (int i = 0; i < 3; ++i) {
        auto entry = std::make_shared<FileEntry>();
        entry->_Path = "/v/" + std::to_string(i) + ".mp4";
        entry->Folder = "/v";
        db.Entries.Add(entry);
    }
    const std::string path = Scratch / "ScannedFiles.db";
    {
        std::ofstream out(path, std::ios::binary);
        DatabaseUtils::SerializeDatabaseStreaming(out, db);
    }
    std::ifstream before(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(before)), {});

    auto root = std::make_unique<Command>("qen-cli", "root");
    root->AddSubcommand(DatabaseCommand::Build());
    ParsedCommandLine parsed =
        CommandLine::Parse(*root, {"qen-cli", "db", "clear", "--db", Scratch.Path(), "--yes"});
    ASSERT_FALSE(parsed.ExitCode);
    ASSERT_NE(parsed.Invoked, nullptr);

    std::stop_source stop;
    stop.request_stop();  // Ctrl+C while the catalogue was loading
    EXPECT_THROW(parsed.Invoked->Action()(parsed.Values, stop.get_token()), OperationCanceled);

    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), bytes);
}

}  // namespace
}  // namespace qen
