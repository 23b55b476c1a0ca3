#pragma once
// `db`: catalogue maintenance without scanning. Each subcommand loads the
// catalogue (from the folder named by --db when given), reports on standard
// error and returns its exit code.

#include <memory>

#include "cli/commands/CommandLine.h"

namespace qen {

class DatabaseCommand {
public:
    static std::unique_ptr<Command> Build();
    static std::unique_ptr<Command> BuildClean();
    static std::unique_ptr<Command> BuildClear();
    static std::unique_ptr<Command> BuildExport();
    static std::unique_ptr<Command> BuildExportGrayBytes();
};

}  // namespace qen
