#pragma once
// `mark`: read a JSON results file and give up files in every group by a
// strategy (listed in a dry run, moved to the trash, or deleted).

#include <memory>

#include "cli/commands/CommandLine.h"

namespace qen {

class MarkCommand {
public:
    static std::unique_ptr<Command> Build();
};

}  // namespace qen
