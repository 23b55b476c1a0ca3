#pragma once
// `scan-and-compare`: scan the included folders, compare, optionally give up
// files by a strategy (`--action`), and write the report.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/actions/DeletionRequest.h"
#include "cli/commands/CommandLine.h"
#include "cli/output/DuplicateGroup.h"
#include "core/catalogue/CatalogueFolderLock.h"
#include "core/catalogue/Settings.h"
#include "core/platform/OutputFile.h"

namespace qen {

class ScanEngine;

class ScanAndCompareCommand {
public:
    static std::unique_ptr<Command> Build();

    // The report of the results in the format, to the file named by
    // --output (its full path, UTF-8, replaced; "Results written to: " +
    // path on standard error), else to standard output. Throws when the
    // file cannot be written.
    // `file` is the one TryOpenReport opened for the output.
    static void WriteReport(const DuplicateItemList& results, OutputFormat format,
                            const std::optional<std::string>& output, OutputFile file);
    // Opens the file named by --output (nothing opened without one), before
    // any work, so that a report that cannot be written costs no run. False,
    // with "Error: Could not write the results to '<path>': <reason>"
    // written, when it cannot be opened.
    static bool TryOpenReport(const std::optional<std::string>& output, OutputFile& file);

    // The common start of the run commands: the settings file named by
    // --settings in place of the engine's settings, the options over it.
    // False, with the message written, when --db names no existing folder:
    // the run would otherwise use the default catalogue without a word. (An
    // empty --db asks for the default folder; a CustomDatabaseFolder of the
    // settings file that does not exist falls back to it too.)
    static bool SetUpRun(ScanEngine& engine, const ParseResult& values);
    // The start of the commands that scan: SetUpRun, at least one include
    // folder that can be read (false, with the message written, when there
    // is none), the run lock of the catalogue folder (false when another
    // process holds it), the console progress and the AI components the
    // settings need.
    static bool SetUpScanRun(ScanEngine& engine, const ParseResult& values, std::stop_token token,
                             std::optional<CatalogueFolderLock>& folderLock);
    // True when at least one included folder exists and can be listed;
    // otherwise writes a warning per folder and the error, and answers false.
    static bool AnyIncludeFolderReadable(const qen::Settings& settings);
    // The run lock of the catalogue folder SetUpRun resolved, taken before
    // the catalogue is loaded and held while `folderLock` lives. False, with
    // the message written, when another process holds the folder.
    static bool LockCatalogueFolder(std::optional<CatalogueFolderLock>& folderLock);
    // False, with the message written, when --output is given empty: the
    // report would have nowhere to go after the whole run.
    static bool CheckReportOutput(const ParseResult& values);

    // Dry run unless --delete or --delete-permanent is set; with one of them,
    // a dry run exactly when --dry-run is set too.
    static DeletionRequest DeletionChoice(const ParseResult& values, OptionValue strategy);
};

}  // namespace qen
