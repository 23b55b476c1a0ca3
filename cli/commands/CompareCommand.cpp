#include "cli/commands/CompareCommand.h"

#include <optional>
#include <string>
#include <utility>

#include "cli/commands/ScanAndCompareCommand.h"
#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/CatalogueMessages.h"
#include "cli/output/Console.h"
#include "cli/output/ResultFormatter.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/ScanEngine.h"

namespace qen {
namespace {

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    if (!ScanAndCompareCommand::CheckReportOutput(values) ||
        !ScanAndCompareCommand::SetUpRun(engine, values))
        return 1;
    // No include folders (compare has no --include): the whole catalogue.
    if (engine.Settings.IncludeList().empty())
        engine.Settings.ScanAgainstEntireDatabase = true;
    // A comparison saves the catalogue too (crash quarantine, its end).
    std::optional<CatalogueFolderLock> folderLock;
    if (!ScanAndCompareCommand::LockCatalogueFolder(folderLock))
        return 1;
    const std::optional<std::string> output = values.GetText(SharedOptions::kOutput);
    OutputFile report;
    if (!ScanAndCompareCommand::TryOpenReport(output, report))
        return 1;
    // A catalogue on read-only media can still be compared; only the save
    // (crash quarantine, checkpoints, the end) is left out.
    const std::string folder = DatabaseUtils::DatabaseFolder();
    if (const auto problem = CatalogueMessages::FolderWriteProblem(folder)) {
        Console::Message("Warning: the catalogue folder '" + folder + "' cannot be written (" +
                         *problem + "); comparing without saving anything.");
        engine.CatalogueReadOnly = true;
    }
    ScanRunner::WireProgress(engine);
    // AI matching in a comparison uses only the embeddings earlier scans
    // cached; only the AI partial pass needs the components themselves.
    if (engine.Settings.EnableAiPartialDetection)
        ScanRunner::EnsureAiComponentsAsync(engine.Settings, token);
    const DuplicateItemList results = ScanRunner::RunCompareAsync(engine, token);
    const OutputFormat format =
        ResultFormatter::ParseFormat(values.GetText(SharedOptions::kFormat).value_or("text"));
    ScanAndCompareCommand::WriteReport(results, format, output, std::move(report));
    return 0;
}

}  // namespace

std::unique_ptr<Command> CompareCommand::Build() {
    auto command = std::make_unique<Command>(
        "compare",
        "Compare previously scanned hashes and output duplicate groups. Requires a prior 'scan' "
        "run.");
    SharedOptions::AddCompareOptions(*command);
    command->SetAction(Run);
    return command;
}

}  // namespace qen
