#include "cli/actions/DeletionRequest.h"

#include "cli/output/Console.h"

namespace qen {

std::string DeletionActions::StrategyNamesText() {
    return "lowest-quality, smallest-file, shortest-duration, worst-resolution, 100-percent-only";
}

OptionValue DeletionActions::ParseStrategy(const std::vector<std::string>& tokens, std::string&) {
    return tokens.empty() ? std::string() : tokens.front();
}

// Selecting and deleting files is not part of this build yet: nothing is
// touched, and the refusal counts as one failure so that the command does
// not end as a success.
int DeletionActions::SelectAndExecute(const DuplicateItemList&, const DeletionRequest&,
                                      std::stop_token) {
    Console::Message("Error: selecting and deleting files is not available in this build yet.");
    return 1;
}

}  // namespace qen
