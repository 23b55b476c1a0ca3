#pragma once
// `scan-and-compare`: scan the included folders, compare, optionally give up
// files by a strategy (`--action`), and write the report.

#include <memory>

#include "cli/actions/DeletionRequest.h"
#include "cli/commands/CommandLine.h"

namespace qen {

class ScanAndCompareCommand {
public:
    static std::unique_ptr<Command> Build();

    // Dry run unless --delete or --delete-permanent is set; with one of them,
    // a dry run exactly when --dry-run is set too.
    static DeletionRequest DeletionChoice(const ParseResult& values, OptionValue strategy);
};

}  // namespace qen
