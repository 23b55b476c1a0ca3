/*
 * Connects the commands that give up files with the deletion step. The strategy option is parsed
 * into an OptionValue holding the Strategy's number, and FromFlags combines it with the removal
 * flags into a DeletionRequest. SelectAndExecute turns that number back into a Strategy, lets
 * DeletionStrategy::Plan choose keepers and victims per group, and hands the plan to
 * DeletionExecutor. The list overload first groups the items by GroupId.
 */
#include "cli/actions/DeletionRequest.h"

#include "cli/actions/DeletionExecutor.h"
#include "cli/actions/DeletionStrategy.h"

namespace qen {

std::string DeletionActions::StrategyNamesText() {
    return StrategyParser::NamesText();
}

OptionValue DeletionActions::ParseStrategy(const std::vector<std::string>& tokens,
                                           std::string& error) {
    // A failed parse returns monostate with `error` set; a valid name is stored as its enum
    // number, which SelectAndExecute casts back.
    const std::optional<Strategy> strategy = StrategyParser::ParseNullable(tokens, error);
    if (!strategy)
        return std::monostate{};
    return static_cast<std::int64_t>(*strategy);
}

int DeletionActions::SelectAndExecute(const DuplicateItemList& items,
                                      const DeletionRequest& request, std::stop_token token) {
    return SelectAndExecute(DuplicateGroupUtils::GroupById(items), request, token);
}

int DeletionActions::SelectAndExecute(const std::vector<DuplicateItemList>& groups,
                                      const DeletionRequest& request, std::stop_token token) {
    // A request whose Strategy holds no number, such as monostate, falls back to LowestQuality.
    const auto* number = std::get_if<std::int64_t>(&request.Strategy);
    const Strategy strategy =
        number != nullptr ? static_cast<Strategy>(*number) : Strategy::LowestQuality;
    return DeletionExecutor::Execute(DeletionStrategy::Plan(groups, strategy), request.DryRun,
                                     request.Permanent, token, request.ListOnStandardError);
}

DeletionRequest DeletionRequest::FromFlags(const ParseResult& values, OptionValue strategy) {
    DeletionRequest request;
    request.Strategy = std::move(strategy);
    const bool remove = values.GetFlag(kDeleteFlag) || values.GetFlag(kDeletePermanentFlag);
    // --dry-run only matters next to a removing flag: --delete alone gives false, --delete
    // --dry-run gives true, and no removing flag gives true.
    request.DryRun = !remove || values.GetFlag(kDryRunFlag);
    request.Permanent = values.GetFlag(kDeletePermanentFlag);
    return request;
}

}  // namespace qen
