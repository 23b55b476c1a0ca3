#include "cli/commands/MarkCommand.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/actions/DeletionRequest.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/Console.h"
#include "core/platform/RegularFileText.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInput = "--input";
constexpr const char* kStrategy = "--strategy";
// A results file of a large library runs to a few hundred megabytes.
constexpr std::uint64_t kMaxResultsFileBytes = std::uint64_t{4} << 30;

struct ResultsFile {
    std::optional<std::vector<DuplicateItemList>> Items;
    bool WritableByOthers = false;
};

// The items of every group object, group after group; nothing for a null
// document. Groups stay apart even when a hand-made file shares or omits ids.
// A results file that another user could have written may list files the
// user never meant to give up: that is told of the very bytes read.
ResultsFile ReadGroups(const fs::path& path, std::stop_token token) {
    // A JSON document holds no NUL byte: a file of them (a sparse one) is
    // refused before it is read whole.
    const RegularFileContent content = ReadRegularTextFile(path.string(), kMaxResultsFileBytes);
    ResultsFile file;
    file.WritableByOthers = content.WritableByOthers;
    auto groups = CliJsonContext::ReadGroups(content.Text, token);
    if (!groups)
        return file;
    std::vector<DuplicateItemList> items;
    for (DuplicateGroup& group : *groups) {
        if (!group.Items.empty())
            items.push_back(std::move(group.Items));
    }
    file.Items = std::move(items);
    return file;
}

int Run(const ParseResult& values, std::stop_token token) {
    const fs::path input =
        fs::absolute(fs::path(values.GetText(kInput).value_or(""))).lexically_normal();
    std::error_code ec;
    if (!fs::exists(input, ec) || fs::is_directory(input, ec)) {
        Console::Message("Error: input file not found: " + input.string());
        return 1;
    }
    ResultsFile file;
    try {
        file = ReadGroups(input, token);
    } catch (const std::exception& e) {
        Console::Message(std::string("Error: could not read the results file: ") + e.what());
        return 1;
    }
    std::optional<std::vector<DuplicateItemList>>& items = file.Items;
    if (!items || items->empty()) {
        Console::Message("No duplicates found in the results file.");
        return 0;
    }
    if (file.WritableByOthers) {
        Console::Message("Warning: the results file " + input.string() +
                         " can be written by other users; check what it lists before deleting.");
    }
    const OptionValue* strategy = values.Find(kStrategy);
    const DeletionRequest request =
        DeletionRequest::FromFlags(values, strategy ? *strategy : OptionValue());
    return DeletionActions::SelectAndExecute(*items, request, token) >= 1 ? 1 : 0;
}

}  // namespace

std::unique_ptr<Command> MarkCommand::Build() {
    auto command = std::make_unique<Command>(
        "mark",
        "Read a JSON results file and mark files for deletion based on a strategy.\n\nWARNING: "
        "Automatic deletion is not recommended. Without --delete or --delete-permanent, mark only "
        "lists what would be deleted (a dry run): review that list first.");
    OptionSpec input;
    input.Name = kInput;
    input.Aliases = {"-i"};
    input.Kind = OptionKind::FilePath;
    input.Description = "Path to a JSON results file produced by scan-and-compare --format json.";
    input.Required = true;
    command->AddOption(input);
    OptionSpec strategy;
    strategy.Name = kStrategy;
    strategy.Kind = OptionKind::Text;
    strategy.Description = "Selection strategy: " + DeletionActions::StrategyNamesText() + ".";
    strategy.Required = true;
    strategy.Parser = DeletionActions::ParseStrategy;
    command->AddOption(strategy);
    command->AddOption(
        FlagOption(DeletionRequest::kDryRunFlag,
                   "Print which files would be deleted without deleting anything (default)."));
    command->AddOption(
        FlagOption(DeletionRequest::kDeleteFlag, "Move files to the system recycle bin / trash."));
    command->AddOption(FlagOption(DeletionRequest::kDeletePermanentFlag,
                                  "Permanently delete files. WARNING: irreversible."));
    command->AddConflictingFlags(DeletionRequest::kDeleteFlag,
                                 DeletionRequest::kDeletePermanentFlag);
    command->SetAction(Run);
    return command;
}

}  // namespace qen
