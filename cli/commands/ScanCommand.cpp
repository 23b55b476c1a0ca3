#include "cli/commands/ScanCommand.h"

#include "cli/commands/RunSetUp.h"
#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/Console.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    RunSetUp setUp(engine, values, RunSetUp::Kind::Scan);
    if (!setUp.Prepare(token))
        return 1;
    ScanRunner::RunSearchAsync(engine, std::make_shared<Catalogue>(setUp.Folder()), token);
    // --format and --output are accepted for symmetry with the other run
    // commands; a scan has no report.
    Console::Message("Scan complete. Run 'compare' to find duplicates.");
    return 0;
}

}  // namespace

std::unique_ptr<Command> ScanCommand::Build() {
    auto command = std::make_unique<Command>(
        "scan",
        "Enumerate files and build hashes, storing results in the database. Run 'compare' "
        "afterwards to find duplicates.");
    SharedOptions::AddScanOptions(*command);
    command->SetAction(Run);
    return command;
}

}  // namespace qen
