#include "cli/commands/RootCommand.h"

#include "cli/commands/DatabaseCommand.h"

namespace qen {

std::unique_ptr<Command> RootCommand::Build(const std::string& programName) {
    auto root = std::make_unique<Command>(programName, kDescription);
    // The subcommands in the order help lists them: scan-and-compare, scan,
    // compare and mark join here ahead of db.
    root->AddSubcommand(DatabaseCommand::Build());
    return root;
}

}  // namespace qen
