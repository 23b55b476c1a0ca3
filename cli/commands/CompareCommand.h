#pragma once
// `compare`: compare what earlier scans stored and report the duplicate
// groups. Without include folders in the settings file the whole catalogue
// is compared.

#include <memory>

#include "cli/commands/CommandLine.h"

namespace qen {

class CompareCommand {
public:
    static std::unique_ptr<Command> Build();
};

}  // namespace qen
