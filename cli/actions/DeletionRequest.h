#pragma once
// The seam between the commands that give up files (`mark`, and
// `scan-and-compare --action`) and the deletion step: the strategy option's
// parser, and one call that selects the files to give up by the strategy and
// lists, trashes or deletes them.

#include <stop_token>
#include <string>
#include <vector>

#include "cli/commands/CommandLine.h"
#include "core/engine/model/DuplicateGroupUtils.h"

namespace qen {

struct DeletionRequest {
    // The flags of the commands that give up files.
    static constexpr const char* kDryRunFlag = "--dry-run";
    static constexpr const char* kDeleteFlag = "--delete";
    static constexpr const char* kDeletePermanentFlag = "--delete-permanent";

    // The request those flags make: a dry run unless --delete or
    // --delete-permanent is set; with one of them, a dry run exactly when
    // --dry-run is set too.
    static DeletionRequest FromFlags(const ParseResult& values, OptionValue strategy);

    // The value the strategy parser produced (the Strategy's number).
    OptionValue Strategy;
    // Only list what would be deleted.
    bool DryRun = true;
    // Delete instead of moving to the trash.
    bool Permanent = false;
    // The dry run's list goes to standard error: the report takes standard
    // output and must stay readable by the tools that parse it.
    bool ListOnStandardError = false;
};

class DeletionActions {
public:
    // "lowest-quality, smallest-file, shortest-duration, worst-resolution,
    // 100-percent-only": the strategies for help texts.
    static std::string StrategyNamesText();

    // The custom parser of `--strategy` and `--action`: the strategy's number,
    // or the invalid-strategy error.
    static OptionValue ParseStrategy(const std::vector<std::string>& tokens, std::string& error);

    // Selects in every group of `items` (grouped by GroupId) the files to
    // give up and carries the request out. Returns the number of files that
    // could not be deleted or were refused.
    static int SelectAndExecute(const DuplicateItemList& items, const DeletionRequest& request,
                                std::stop_token token);
    // The same over groups as given (the group objects of a results file).
    static int SelectAndExecute(const std::vector<DuplicateItemList>& groups,
                                const DeletionRequest& request, std::stop_token token);
};

}  // namespace qen
