/*
 * Lists each included folder's files into the catalogue's entry set, one file at a time: Run walks
 * the folders in settings order, WalkIncludeFolder gathers each folder's files, and ListFile sends
 * each in-scope file to one of three outcomes. A file whose path is already an entry is refreshed
 * or replaced by RefreshExistingEntry; otherwise TryRelinkMovedFile looks for a hashed entry of
 * the same size whose file is gone and moves it to the new path; failing both, the file is added.
 * BySize and Noted are taken at construction, so only entries present before the walk can be
 * relinked, and the summary counts added files against Noted.
 */
#include "core/engine/filelist/FileListWalk.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/Settings.h"
#include "core/engine/filelist/ExclusionRules.h"
#include "core/engine/filelist/OsHashUtils.h"
#include "core/engine/model/ScanIssueRecorder.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

namespace fs = std::filesystem;

// A path counts as present only when its information can be read and it is not a directory; any
// error counts as absent, which makes an entry a relink candidate in TryRelinkMovedFile.
bool FileExists(const std::string& path) {
    std::error_code error;
    const auto info = FileSystem::GetInformation(path, error);
    return info && !info->IsDirectory;
}

// A folder that exists and whose entries can be read.
bool CanListFolder(const std::string& folder) {
    if (!FileSystem::IsDirectory(folder))
        return false;
    std::error_code error;
    // Opening the iterator is enough to learn whether the folder can be read; no entry of it is
    // visited.
    const fs::directory_iterator listing(folder, error);
    return !error;
}

}  // namespace

FileListWalk::FileListWalk(const Settings& settings, FileEntrySet& entries,
                           const ExclusionRules& rules, Logger& log, ScanIssueRecorder& issues,
                           std::stop_token token,
                           std::function<void(const std::string& folder)> beforeFolder)
    : Config(settings),
      Entries(entries),
      Rules(rules),
      Log(log),
      Issues(issues),
      Token(std::move(token)),
      BeforeFolder(std::move(beforeFolder)) {
    // Only entries that already have an OsHash are indexed by size, since a relink needs a stored
    // hash to match.
    Noted = entries.size();
    for (const FileEntryPtr& entry : entries)
        if (entry->OsHash)
            BySize[entry->FileSize].push_back(entry);
    BlackList.assign(Config.BlackList().begin(), Config.BlackList().end());
}

bool FileListWalk::Run() {
    // The first cancelled folder ends the walk with false; a folder skipped as unreadable does
    // not.
    for (const std::string& folder : Config.IncludeList())
        if (!WalkIncludeFolder(folder))
            return false;
    return true;
}

void FileListWalk::LogSummary() const {
    const auto count = static_cast<std::int64_t>(Entries.size());
    // Example: 1,200 entries before the walk and 1,250 after gives 50 files added; entries removed
    // during the walk lower that figure.
    Log.Info("Files in database: " + GroupDigits(count) + " (" +
             GroupDigits(count - static_cast<std::int64_t>(Noted)) + " files added)");
    if (Moved > 0)
        Log.Info("Detected " + GroupDigits(Moved) +
                 " moved/renamed file(s) \xE2\x80\x94 reused existing analysis (no re-decode)");
}

bool FileListWalk::IsListedAlready(const std::string& path) {
    std::error_code error;
    // The canonical path resolves links and relative parts, so two included paths reaching one
    // file share one key; a path that cannot be resolved is never treated as listed already.
    const fs::path real = fs::canonical(path, error);
    if (error)
        return false;
    const auto [first, inserted] = ListedRealPaths.emplace(real.string(), path);
    if (inserted)
        return false;
    // The same path reached again (an include inside another walks the file twice) is skipped
    // silently; only a different path is logged and its old entry removed.
    if (first->second != path) {
        Log.Info("Skipped '" + path + "': it is the same file as '" + first->second +
                 "', reached by another included path");
        // An entry of the second path from an earlier run would still
        // be compared with the first.
        Entries.Remove(path);
    }
    return true;
}

void FileListWalk::ListFile(const FileInformation& file) {
    FileEntryPtr fresh;
    try {
        // Building the entry may throw for this one file; it is then skipped with a warning and
        // the walk goes on.
        fresh = std::make_shared<FileEntry>(file);
    } catch (const std::exception& error) {
        Log.Warn("Skipped file '" + file.FullPath + "' because of " + FullErrorText(error));
        return;
    }
    // A file the run would leave out of scope (below a dot folder of the
    // included folder, in a trash) is not even added: it would only be
    // hashed and counted in the progress total for nothing.
    if (!Rules.IsInRunScope(*fresh))
        return;
    // The scope test comes first, so an out-of-scope path never claims a real path in
    // ListedRealPaths.
    if (IsListedAlready(file.FullPath))
        return;
    if (const FileEntryPtr existing = Entries.Find(fresh->Path()))
        RefreshExistingEntry(fresh, existing);
    else if (TryRelinkMovedFile(fresh))
        ++Moved;
    else
        Entries.Add(fresh);
}

bool FileListWalk::WalkIncludeFolder(const std::string& folder) {
    if (BeforeFolder)
        BeforeFolder(folder);
    if (Token.stop_requested())
        return false;
    // An unreadable include folder is not a cancel: it is noted and the walk goes on with the next
    // folder.
    if (!CanListFolder(folder)) {
        Issues.NoteSkippedIncludeFolder(folder);
        Log.Warn("Search directory not found or inaccessible, skipping: '" + folder +
                 "'. If this is a network drive, make sure it is connected (or use the "
                 "\\\\server\\share UNC path instead of a drive letter).");
        return true;
    }
    std::vector<std::string> unreadable;
    const std::vector<FileInformation> files = FileUtils::GetFilesRecursive(
        folder, Config.IgnoreReadOnlyFolders, Config.IgnoreReparsePoints,
        Config.IncludeSubDirectories, Config.IncludeImages, BlackList, Token, &unreadable);
    for (const std::string& path : unreadable)
        Issues.NoteUnreadableFolder(path);
    for (const FileInformation& file : files) {
        // Checked between files, so a cancel stops inside a large folder; files listed before it
        // stay in the entry set.
        if (Token.stop_requested())
            return false;
        ListFile(file);
    }
    return true;
}

void FileListWalk::RefreshExistingEntry(const FileEntryPtr& fresh, const FileEntryPtr& existing) {
    // Same size and same created and modified times keep the entry untouched, with no hashing.
    // Same size but other times hash the file: a match with the stored hash keeps the analysis and
    // takes only the new times. Every other case replaces the entry with the fresh one, dropping
    // its analysis.
    if (fresh->FileSize == existing->FileSize) {
        // Date-times compare by their ticks, whatever their kinds.
        if (fresh->DateCreated == existing->DateCreated &&
            fresh->DateModified == existing->DateModified)
            return;
        const std::optional<std::string> hash = OsHashUtils::TryCompute(fresh->Path());
        if (hash && existing->OsHash && *hash == *existing->OsHash) {
            FileEntryLock guard(*existing);
            existing->DateCreated = fresh->DateCreated;
            existing->DateModified = fresh->DateModified;
            return;
        }
    }
    Entries.Remove(existing->Path());
    Entries.Add(fresh);
}

bool FileListWalk::TryRelinkMovedFile(const FileEntryPtr& fresh) {
    const auto bySize = BySize.find(fresh->FileSize);
    if (bySize == BySize.end())
        return false;
    std::vector<FileEntryPtr> gone;
    // Only candidates whose file no longer exists can be the moved one; testing existence first
    // avoids hashing the new file when nothing is gone.
    for (const FileEntryPtr& candidate : bySize->second)
        if (!FileExists(candidate->Path()))
            gone.push_back(candidate);
    if (gone.empty())
        return false;
    const std::optional<std::string> hash = OsHashUtils::TryCompute(fresh->Path());
    if (!hash)
        return false;
    FileEntryPtr match;
    for (const FileEntryPtr& candidate : gone) {
        if (candidate->OsHash && *candidate->OsHash == *hash) {
            if (match)
                return false;  // two copies gone: which one moved is not known
            match = candidate;
        }
    }
    if (!match)
        return false;

    // The entry is removed under its old path before SetPath and added back after, so the set
    // finds it by the new path; its hash and analysis stay with it.
    const std::string oldPath = match->Path();
    Entries.Remove(oldPath);
    {
        FileEntryLock guard(*match);
        match->SetPath(fresh->Path());
        match->DateCreated = fresh->DateCreated;
        match->DateModified = fresh->DateModified;
        match->FileSize = fresh->FileSize;
    }
    Entries.Add(match);
    Log.Info("Moved file relinked (analysis reused): '" + oldPath + "' -> '" + match->Path() + "'");
    return true;
}

}  // namespace qen::detail
