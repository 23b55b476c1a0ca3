#pragma once
// The set-up the run commands (scan, compare, scan-and-compare) share, in
// one order, and their report:
//   1. with a report: an empty --output is refused;
//   2. a --db that names no folder is refused; the settings file named by
//      --settings replaces the engine's settings and the options are laid
//      over it;
//   3. a scan needs at least one include folder that can be read;
//   4. the catalogue folder is resolved once, from --db and the settings
//      file's CustomDatabaseFolder (one that is no folder falls back to the
//      default, as an empty --db asks for), and its run lock taken, held
//      while the set-up lives (refused when another process holds it);
//   5. a scan refuses a catalogue folder that cannot be written, and one
//      where the crash journal's list of suspects cannot be written; a
//      comparison opens its report first (before any work, so that a report
//      that cannot be written costs no run) and then compares a catalogue it
//      cannot write without saving anything;
//   6. the console progress and the AI components the run needs (a
//      comparison needs them only for the AI partial pass);
//   7. scan-and-compare opens its report last.
// Each step that refuses writes its message.

#include <optional>
#include <stop_token>
#include <string>

#include "cli/commands/CommandLine.h"
#include "cli/output/DuplicateGroup.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/CatalogueFolderLock.h"
#include "core/catalogue/Settings.h"
#include "core/platform/OutputFile.h"

namespace qen {

class ScanEngine;

class RunSetUp {
public:
    enum class Kind { Scan, Compare, ScanAndCompare };

    RunSetUp(ScanEngine& engine, const ParseResult& values, Kind kind);

    // The steps above; false when one refused.
    bool Prepare(std::stop_token token);

    // The folder Prepare resolved.
    const CatalogueFolder& Folder() const { return *Catalogue; }
    // The value of --output, when it was given.
    const std::optional<std::string>& Output() const { return OutputPath; }

    // The report of the results in the --format, to the file named by
    // --output (its full path, UTF-8, replaced; "Results written to: " +
    // path on standard error), else to standard output. Throws when the
    // file cannot be written.
    void WriteReport(const DuplicateItemList& results);

    // The run lock of the folder, taken before the catalogue is loaded and
    // held while `folderLock` lives. False, with the message written, when
    // another process holds the folder or its lock cannot be had. `db` takes
    // it too.
    static bool LockFolder(const CatalogueFolder& folder, CatalogueFolderLock::Access access,
                           std::optional<CatalogueFolderLock>& folderLock);
    // False, with the message written, when nothing can be written into the
    // folder and the command must save there.
    static bool RequireWritable(const CatalogueFolder& folder);

private:
    bool Reports() const { return TheKind != Kind::Scan; }
    bool Scans() const { return TheKind != Kind::Compare; }
    bool CheckReportOutput() const;
    bool SetUpSettings();
    bool AnyIncludeFolderReadable() const;
    void WarnAboutExcludedFolders() const;
    bool CheckSuspectsList() const;
    bool OpenReport();

    ScanEngine& Engine;
    const ParseResult& Values;
    const Kind TheKind;
    std::string SettingsFolder;  // the settings file's CustomDatabaseFolder
    std::optional<CatalogueFolder> Catalogue;
    std::optional<CatalogueFolderLock> FolderLock;
    std::optional<std::string> OutputPath;
    OutputFile Report;  // opened by OpenReport when --output was given
};

}  // namespace qen
