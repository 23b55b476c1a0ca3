#pragma once
// The walk of a scan's file list: each included folder in turn, each of
// its files listed in the catalogue: added, refreshed when it changed, or
// relinked as a moved file whose analysis is kept. Built by the file list
// once the catalogue is loaded, with what the walk uses of the run: its
// settings, its exclusion rules and its issue recorder.
//
// The walk runs alone on the run thread before any worker starts, so it
// changes the catalogue's entry set without a lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"

namespace qen {

class FileEntry;
struct FileInformation;
class Logger;
class ScanIssueRecorder;
class Settings;

namespace detail {

class ExclusionRules;

class FileListWalk {
public:
    // Notes what the catalogue's entries hold now: their count and, for
    // the moved files, the hashed entries by size. An included folder
    // that does not exist or cannot be read is noted among the issues and
    // not walked; so is a folder below one that could not be listed (its
    // files, and when refused its subfolders, are not in the list).
    // A file outside the run's scope (rules.IsInRunScope) is not listed.
    // beforeFolder (may be empty) is called before each included folder
    // is walked. The entries and the rules must outlive the walk.
    FileListWalk(const Settings& settings, FileEntrySet& entries, const ExclusionRules& rules,
                 Logger& log, ScanIssueRecorder& issues, std::stop_token token,
                 std::function<void(const std::string& folder)> beforeFolder);

    // Walks every included folder; false when the run was cancelled, which
    // ends the walk at once.
    bool Run();
    // The log lines of a complete walk: the catalogue's count, the files
    // added and the moved files found.
    void LogSummary() const;

private:
    bool WalkIncludeFolder(const std::string& folder);
    void ListFile(const FileInformation& file);
    // Whether another included path listed the same real file first.
    bool IsListedAlready(const std::string& path);
    void RefreshExistingEntry(const FileEntryPtr& fresh, const FileEntryPtr& existing);
    bool TryRelinkMovedFile(const FileEntryPtr& fresh);

    const Settings& Config;
    FileEntrySet& Entries;
    const ExclusionRules& Rules;
    Logger& Log;
    ScanIssueRecorder& Issues;
    const std::stop_token Token;
    const std::function<void(const std::string& folder)> BeforeFolder;
    std::size_t Noted = 0;
    std::unordered_map<std::int64_t, std::vector<FileEntryPtr>> BySize;
    std::vector<std::string> BlackList;
    // Real path -> the path it was first listed by. Two included paths may
    // reach one file (a folder and a link to it, or an include inside
    // another); it is listed once, or it would be its own duplicate. Hard
    // links have real paths of their own and stay as the settings say.
    std::unordered_map<std::string, std::string> ListedRealPaths;
    std::int64_t Moved = 0;
};

}  // namespace detail
}  // namespace qen
