/*
 * Builds the `compare` command, whose action prepares a ScanEngine through RunSetUp in compare
 * mode and then compares stored hashes. When the settings name no include folders, it compares
 * against the whole catalogue. It writes the report of ScanRunner's comparison on the catalogue of
 * the prepared folder.
 */
#include "cli/commands/CompareCommand.h"

#include "cli/commands/RunSetUp.h"
#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    RunSetUp setUp(engine, values, RunSetUp::Kind::Compare);
    // A failed preparation ends with exit code 1 before anything is compared.
    if (!setUp.Prepare(token))
        return 1;
    // No include folders (compare has no --include): the whole catalogue.
    if (engine.Settings.IncludeList().empty())
        engine.Settings.ScanAgainstEntireDatabase = true;
    setUp.WriteReport(
        ScanRunner::RunCompareAsync(engine, std::make_shared<Catalogue>(setUp.Folder()), token));
    return 0;
}

}  // namespace

std::unique_ptr<Command> CompareCommand::Build() {
    auto command = std::make_unique<Command>(
        "compare",
        "Compare previously scanned hashes and output duplicate groups. Requires a prior 'scan' "
        "run.");
    SharedOptions::AddCompareOptions(*command);
    command->SetAction(Run);
    return command;
}

}  // namespace qen
