#pragma once
// The table of options that several commands share. Each command builds its
// own option object from the table entry, so every command that offers an
// option describes and converts it the same way.

#include "cli/commands/CommandLine.h"

namespace qen {

class SharedOptions {
public:
    // Slot 7: the folder that holds the catalogue.
    static const OptionSpec& Db();
};

}  // namespace qen
