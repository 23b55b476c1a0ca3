#pragma once
// The root of qen-cli's command tree.

#include <memory>
#include <string>

#include "cli/commands/CommandLine.h"

namespace qen {

class RootCommand {
public:
    static constexpr const char* kDescription = "qen-cli \u2014 Twinsift command-line interface";

    // The root carries help and version and no action of its own; its name
    // is the program file's name.
    static std::unique_ptr<Command> Build(const std::string& programName);
};

}  // namespace qen
