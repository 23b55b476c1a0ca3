#include "cli/commands/ScanAndCompareCommand.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/Console.h"
#include "cli/output/ResultFormatter.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/ScanEngine.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAction = "--action";
constexpr const char* kDryRun = "--dry-run";
constexpr const char* kDelete = "--delete";
constexpr const char* kDeletePermanent = "--delete-permanent";

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    std::optional<CatalogueFolderLock> folderLock;
    if (!ScanAndCompareCommand::SetUpScanRun(engine, values, token, folderLock))
        return 1;
    const DuplicateItemList results = ScanRunner::RunScanAndCompareAsync(engine, token);

    const OutputFormat format =
        ResultFormatter::ParseFormat(values.GetText(SharedOptions::kFormat).value_or("text"));
    const std::optional<std::string> output = values.GetText(SharedOptions::kOutput);

    int failures = 0;
    if (const OptionValue* strategy = values.Find(kAction)) {
        failures = DeletionActions::SelectAndExecute(
            results, ScanAndCompareCommand::DeletionChoice(values, *strategy), token);
    }
    ScanAndCompareCommand::WriteReport(results, format, output);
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
    command->SetAction(Run);
    return command;
}

void ScanAndCompareCommand::SetUpRun(ScanEngine& engine, const ParseResult& values) {
    engine.Settings = ScanRunner::LoadOrCreateSettings(values.GetText(SharedOptions::kSettings));
    SharedOptions::ApplyToSettings(engine.Settings, values);
}

bool ScanAndCompareCommand::SetUpScanRun(ScanEngine& engine, const ParseResult& values,
                                         std::stop_token token,
                                         std::optional<CatalogueFolderLock>& folderLock) {
    SetUpRun(engine, values);
    if (engine.Settings.IncludeList().empty()) {
        Console::Message("Error: at least one --include path is required.");
        return false;
    }
    if (!LockCatalogueFolder(engine.Settings, folderLock))
        return false;
    ScanRunner::WireProgress(engine);
    ScanRunner::EnsureAiComponentsAsync(engine.Settings, token);
    return true;
}

bool ScanAndCompareCommand::LockCatalogueFolder(const qen::Settings& settings,
                                                std::optional<CatalogueFolderLock>& folderLock) {
    // The folder as the engine will resolve it at the start of its run.
    DatabaseUtils::SetCustomDatabaseFolder(settings.CustomDatabaseFolder.empty()
                                               ? std::nullopt
                                               : std::optional<std::string>(settings.CustomDatabaseFolder));
    try {
        folderLock.emplace(
            CatalogueFolderLock::Acquire(DatabaseUtils::DatabaseFolder(), CatalogueFolderLock::Access::Exclusive));
    } catch (const CatalogueFolderBusy& busy) {
        Console::Message(std::string("Error: ") + busy.what());
        return false;
    }
    return true;
}

DeletionRequest ScanAndCompareCommand::DeletionChoice(const ParseResult& values,
                                                      OptionValue strategy) {
    DeletionRequest request;
    request.Strategy = std::move(strategy);
    const bool remove = values.GetFlag(kDelete) || values.GetFlag(kDeletePermanent);
    request.DryRun = !remove || values.GetFlag(kDryRun);
    request.Permanent = values.GetFlag(kDeletePermanent);
    return request;
}

void ScanAndCompareCommand::WriteReport(const DuplicateItemList& results, OutputFormat format,
                                        const std::optional<std::string>& output) {
    if (!output) {
        Console::Result(ResultFormatter::Format(results, format));
        return;
    }
    const fs::path fullPath = fs::absolute(fs::path(*output)).lexically_normal();
    std::ofstream file(fullPath, std::ios::binary | std::ios::trunc);
    if (file) {
        // The JSON document is streamed to the file in blocks; the other
        // formats are written as one text.
        if (format == OutputFormat::Json) {
            CliJsonContext::WriteGroups(file, ResultFormatter::BuildGroups(results));
        } else {
            const std::string text = ResultFormatter::Format(results, format);
            file.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    if (file)
        file.close();
    if (!file) {
        const int error = errno;
        throw std::runtime_error("Could not write the results to '" + fullPath.string() +
                                 "': " + (error != 0 ? std::strerror(error) : "write failed"));
    }
    Console::Message("Results written to: " + fullPath.string());
}

}  // namespace qen
