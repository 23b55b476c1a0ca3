#pragma once
// `scan`: enumerate and analyse the included folders, storing what was
// learnt in the catalogue; `compare` finds the duplicates afterwards.

#include <memory>

#include "cli/commands/CommandLine.h"

namespace qen {

class ScanCommand {
public:
    static std::unique_ptr<Command> Build();
};

}  // namespace qen
