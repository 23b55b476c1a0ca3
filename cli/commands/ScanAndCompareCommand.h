#pragma once
// `scan-and-compare`: scan the included folders, compare, optionally give up
// files by a strategy (`--action`), and write the report.

#include <memory>

#include "cli/commands/CommandLine.h"

namespace qen {

class ScanAndCompareCommand {
public:
    static std::unique_ptr<Command> Build();
};

}  // namespace qen
