#include "cli/commands/SharedOptions.h"

namespace qen {

const OptionSpec& SharedOptions::Db() {
    static const OptionSpec spec = [] {
        OptionSpec s;
        s.Name = "--db";
        s.Kind = OptionKind::Text;
        s.Description = "Custom folder to store the scan database.";
        return s;
    }();
    return spec;
}

}  // namespace qen
