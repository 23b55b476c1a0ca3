#pragma once
// Connects a ScanEngine to the console and to the command actions.
//
// WireProgress writes the engine's events and progress snapshots to
// standard error: short "[scan] ..." messages and one self-overwriting
// progress line. The Run... operations turn the engine's event-driven starts
// into calls that an action's thread waits on: each starts the run, waits
// for its end event, and then waits for the run's own thread to end, so the
// catalogue save of a stopped scan is done before the action returns.
// Cancelling the token calls ScanEngine::Stop; a stopped or aborted run makes
// the operation throw OperationCanceled. The console tells why a run aborted
// and, after a scan, which files it could not analyse (the details are in
// the log).

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/commands/AiInstaller.h"
#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/Settings.h"
#include "core/engine/model/DuplicateGroupUtils.h"
#include "core/engine/progress/ScanProgress.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {

// A settings file that must not be used; what() is the message for the
// user, one line per problem, each starting with "Error: ".
class SettingsFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScanRunner {
public:
    // The settings file's record, or the defaults when no file is named, the
    // file does not exist (with a warning) or holds null. A key that names no
    // setting gets a warning. A file that is there but cannot be used throws
    // SettingsFileRefused: one that cannot be read or parsed, one that
    // another user could have changed, or one that sets a value outside its
    // range that the run reads. `overlay` (the options) is laid over the
    // record before the ranges are judged; a value out of range that the
    // run does not read gets a warning.
    static Settings LoadOrCreateSettings(const std::optional<std::string>& file,
                                         const std::function<void(Settings&)>& overlay = {});

    // Subscribes the console handlers for the engine's life. Call once per
    // engine, before its first start.
    static void WireProgress(ScanEngine& engine);

    // The progress line of a snapshot: a carriage return, then
    // "[ 42%] 420/1000  ETA 3m07s  file  (Stage 3/10)" and four blanks.
    static std::string ProgressLine(const ScanProgressSnapshot& snapshot);

    // The lines that tell what a scan could not do: how many files could
    // not be analysed, the first few of them and where the reasons are; how
    // many were left out for paths that are not valid UTF-8. None when the
    // scan had no such files.
    static std::vector<std::string> IssueSummary(const ScanEngine::ScanIssues& issues,
                                                 const std::string& logPath);
    // A folder the user named (-i, -e), as a warning shows it: its full
    // path, lexically normal and without a trailing '/' (as given when it
    // has none), escaped for the terminal.
    static std::string ShownFolder(const std::string& folder);
    // The warning for an included folder that is not walked: one that does
    // not exist or cannot be read, or a path that names a file. The folder
    // may be given as the user wrote it or as the run normalized it.
    static std::string SkippedIncludeFolderLine(const std::string& folder);
    // The warning after the walk about folders below the included ones that
    // could not be read: how many, and the first few.
    static std::string UnreadableFoldersLine(const ScanEngine::ScanIssues& issues);

    // What the crash quarantine tells the console: the files it flagged
    // (the first few named) and how to have them tried again; the number
    // of files in progress when an earlier scan ended without finishing,
    // which a scan tries again after the others.
    static std::string QuarantineLine(const std::vector<std::string>& paths);
    static std::string CrashRetryLine(std::int64_t count);
    // The same for files quarantined because each was the only one in
    // progress when scans in a row ended without a crash report.
    static std::string UncleanEndsQuarantineLine(const std::vector<std::string>& paths);

    // Downloads the AI components first when the settings need them and the
    // installer says they are not ready, printing progress lines; otherwise
    // prints nothing but the installer's warnings about components it does
    // not use. Failures and cancellation reach the caller.
    static void EnsureAiComponentsAsync(const Settings& settings, std::stop_token token,
                                        AiInstaller& installer = AiInstaller::Default());

    // A scan without the chained comparison, ended by BuildingHashesDone,
    // on the command's catalogue.
    static void RunSearchAsync(ScanEngine& engine, const std::shared_ptr<Catalogue>& catalogue,
                               std::stop_token token);
    // A comparison, ended by ScanDone; yields the engine's result set.
    static DuplicateItemList RunCompareAsync(ScanEngine& engine,
                                             const std::shared_ptr<Catalogue>& catalogue,
                                             std::stop_token token);
    // Both on the same engine and catalogue, one after the other.
    static DuplicateItemList RunScanAndCompareAsync(ScanEngine& engine,
                                                    const std::shared_ptr<Catalogue>& catalogue,
                                                    std::stop_token token);
};

}  // namespace qen
