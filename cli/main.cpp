// qen-cli: finds duplicate and near-duplicate videos and images.

#include <string>
#include <vector>

#include "cli/commands/CommandLine.h"
#include "cli/commands/ProcessHost.h"
#include "cli/commands/RootCommand.h"
#include "core/engine/journal/ScanCrashJournal.h"

int main(int argc, char** argv) {
    // Before anything can start a thread: signals are then blocked everywhere.
    qen::ProcessHost::Prepare();
    // A forced end after Ctrl+C skips the normal exit handlers; the crash
    // journal's markers must still be emptied then.
    qen::ProcessHost::AddExitHook([] { qen::ScanCrashJournal::ClearOnCleanShutdown(); });

    std::vector<std::string> args(argv, argv + argc);
    std::string programName = "qen-cli";
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        programName = args[0].substr(args[0].find_last_of('/') + 1);
    }

    auto root = qen::RootCommand::Build(programName);
    qen::ParsedCommandLine parsed = qen::CommandLine::Parse(*root, args);
    if (parsed.ExitCode)
        return *parsed.ExitCode;
    return qen::ProcessHost::Run(
        [&](std::stop_token token) { return parsed.Invoked->Action()(parsed.Values, token); });
}
