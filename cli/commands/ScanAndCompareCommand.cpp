#include "cli/commands/ScanAndCompareCommand.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/actions/DeletionRequest.h"
#include "cli/commands/RunSetUp.h"
#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/ResultFormatter.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

constexpr const char* kAction = "--action";
constexpr const char* kDryRun = DeletionRequest::kDryRunFlag;
constexpr const char* kDelete = DeletionRequest::kDeleteFlag;
constexpr const char* kDeletePermanent = DeletionRequest::kDeletePermanentFlag;

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    RunSetUp setUp(engine, values, RunSetUp::Kind::ScanAndCompare);
    if (!setUp.Prepare(token))
        return 1;
    const DuplicateItemList results = ScanRunner::RunScanAndCompareAsync(
        engine, std::make_shared<Catalogue>(setUp.Folder()), token);
    int failures = 0;
    if (const OptionValue* strategy = values.Find(kAction)) {
        DeletionRequest request = DeletionRequest::FromFlags(values, *strategy);
        // A report on standard output is read by jq or `mark -i`: nothing
        // else may be mixed into it.
        request.ListOnStandardError = !setUp.Output();
        // The groups as the report shows them, so that `mark` on the report
        // gives up what this run gives up (ties go to the first item).
        std::vector<DuplicateItemList> groups;
        for (DuplicateGroup& group : ResultFormatter::BuildGroups(results))
            groups.push_back(std::move(group.Items));
        failures = DeletionActions::SelectAndExecute(groups, request, token);
    }
    setUp.WriteReport(results);
    return failures > 0 ? 1 : 0;
}

}  // namespace

std::unique_ptr<Command> ScanAndCompareCommand::Build() {
    auto command = std::make_unique<Command>(
        "scan-and-compare", "Enumerate files, build hashes, and find duplicates in one step.");
    SharedOptions::AddScanOptions(*command);
    OptionSpec action;
    action.Name = kAction;
    action.Kind = OptionKind::Text;
    action.Description =
        "Automatically mark files for deletion using a strategy (see 'mark --help'). Implies "
        "--dry-run unless --delete or --delete-permanent is also specified.";
    action.Parser = DeletionActions::ParseStrategy;
    command->AddOption(action);
    command->AddOption(FlagOption(kDryRun,
                                  "Print which files would be deleted without deleting anything. "
                                  "Default when --action is specified."));
    command->AddOption(FlagOption(kDelete, "Move marked files to the system recycle bin / trash."));
    command->AddOption(
        FlagOption(kDeletePermanent, "Permanently delete marked files. WARNING: irreversible."));
    command->AddConflictingFlags(kDelete, kDeletePermanent);
    // Without a strategy nothing is selected: a --delete would be ignored
    // without a word.
    command->AddFlagNeeding(kDelete, kAction);
    command->AddFlagNeeding(kDeletePermanent, kAction);
    command->SetAction(Run);
    return command;
}

}  // namespace qen
