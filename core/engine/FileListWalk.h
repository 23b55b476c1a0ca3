#pragma once
// The walk of a scan's file list: each included folder in turn, each of
// its files listed in the catalogue: added, refreshed when it changed, or
// relinked as a moved file whose analysis is kept. Built by the file list
// once the catalogue is loaded, with what the walk uses of the scan.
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
class Settings;

namespace detail {

// What the walk asks of the scan around it.
struct FileListWalkCalls {
    // Before each included folder is walked.
    std::function<void(const std::string& folder)> BeforeFolder;
    // An included folder that does not exist or cannot be read: not walked.
    std::function<void(const std::string& folder)> NoteSkippedFolder;
    // A folder below an included one that could not be listed: its files
    // (and, when refused, its subfolders) are not in the list.
    std::function<void(const std::string& folder)> NoteUnreadableFolder;
    // Whether an entry takes part in the run: in the included folders'
    // scope, or anywhere but in a trash when the whole catalogue is compared.
    std::function<bool(const FileEntry&)> IsInRunScope;
};

class FileListWalk {
public:
    // Notes what the catalogue's entries hold now: their count and, for the
    // moved files, the hashed entries by size. The entries must outlive the
    // walk.
    FileListWalk(const Settings& settings, FileEntrySet& entries, Logger& log,
                 std::stop_token token, FileListWalkCalls calls);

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
    Logger& Log;
    const std::stop_token Token;
    const FileListWalkCalls Calls;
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
