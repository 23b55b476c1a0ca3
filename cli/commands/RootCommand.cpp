/*
 * Builds the command tree: a root named after the program, carrying only the shared description,
 * with the five subcommands attached beneath it in the order help lists them.
 */
#include "cli/commands/RootCommand.h"

#include "cli/commands/CompareCommand.h"
#include "cli/commands/DatabaseCommand.h"
#include "cli/commands/MarkCommand.h"
#include "cli/commands/ScanAndCompareCommand.h"
#include "cli/commands/ScanCommand.h"

namespace qen {

std::unique_ptr<Command> RootCommand::Build(const std::string& programName) {
    // No action is set on the root, so only its subcommands run anything.
    auto root = std::make_unique<Command>(programName, kDescription);
    // In the order help lists them.
    root->AddSubcommand(ScanAndCompareCommand::Build());
    root->AddSubcommand(ScanCommand::Build());
    root->AddSubcommand(CompareCommand::Build());
    root->AddSubcommand(MarkCommand::Build());
    root->AddSubcommand(DatabaseCommand::Build());
    return root;
}

}  // namespace qen
