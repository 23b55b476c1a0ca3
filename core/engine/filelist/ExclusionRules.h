#pragma once
// The rules that decide which catalogue entries take part in a run: the
// exclusion rules with the reason each gives, the included folders' scope
// and the trash folders kept out of it, and the excluded-file log with its
// counters. A run builds one from its settings once its paths are
// normalized, and hands it to the steps that apply it: the file list's
// walk, the analysis of every entry, a comparison that loads the catalogue
// itself. The rules never change after construction; the log's counters
// have a mutex of their own, so every analysis worker may use it at once.
// The black-list and trash rules it applies are in
// ScanEngineFileListDetail.h.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/catalogue/Settings.h"

namespace qen {

class FileEntry;
class Logger;

namespace detail {

// The exclusion reason of a path that is not valid UTF-8.
inline constexpr std::string_view kReasonNotUtf8 =
    "path contains characters not encodable to UTF-8 (e.g. lone surrogate from a mangled emoji) "
    "\xE2\x80\x94 FFmpeg cannot open it";

class ExclusionRules {
public:
    // Keeps its own copy of the settings; the log must outlive the rules.
    ExclusionRules(const Settings& settings, Logger& log);

    // Whether the entry is excluded from the run, with the reason to log
    // (none when it takes part) and whether an excluded entry still counts
    // as done in the progress (one outside the run's scope does not). A
    // path that is not valid UTF-8 is flagged MetadataError, and the
    // reparse-point check is stored in the entry's flags, under its lock.
    bool IsExcluded(FileEntry& entry, bool& counted, std::optional<std::string>& reason) const;
    // Whether the entry lies in the included folders' scope: an included
    // folder itself or, with subfolders, below one but not below a dot
    // folder or in a trash folder of it.
    bool IsInIncludeScope(const FileEntry& entry) const;
    // Whether the entry takes part in the run: in the include scope, or,
    // when the whole catalogue is compared, anywhere but in a trash.
    bool IsInRunScope(const FileEntry& entry) const;
    // An entry counts toward its drive's progress when it takes part.
    bool CountsTowardDriveProgress(const FileEntry& entry) const { return IsInRunScope(entry); }

    // With LogExcludedFiles, counts the exclusion under its reason and logs
    // the first few of each reason; the summary gives every reason's count.
    void LogExcluded(const FileEntry& entry, const std::string& reason);
    void LogSummary();

private:
    // Whether the entry lies in a trash folder that the user did not name
    // as an included folder (IsInTrashBelow of ScanEngineFileListDetail.h).
    bool IsInTrash(const FileEntry& entry) const;

    const qen::Settings Config;
    Logger& Log;
    // The home trash (Trash::HomeTrashFolder), read once for the run.
    const std::string HomeTrash;

    std::mutex ExcludedMutex;  // guards ExcludedCounts and ExcludedLogged
    // Reason text -> exclusions counted, and lines logged.
    std::unordered_map<std::string, std::int32_t> ExcludedCounts;
    std::unordered_map<std::string, std::int32_t> ExcludedLogged;
};

}  // namespace detail
}  // namespace qen
