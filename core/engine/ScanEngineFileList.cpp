// The file list: the catalogue loaded and brought in line with the files on
// disk (the walk itself is detail::FileListWalk, FileListWalk.h), and the
// exclusion rules that decide which entries take part in a run.
//
// The exclusion rules and the excluded-file log are called by many analysis
// workers at once.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/CaseFolding.h"
#include "core/common/PlatformInfo.h"
#include "core/common/Wildcard.h"
#include "core/engine/FileListWalk.h"
#include "core/engine/ScanEngine.h"
#include "core/engine/ScanEngineAnalysisDetail.h"
#include "core/engine/ScanEngineFileListDetail.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReasonImagesDisabled = "image files are disabled";
constexpr std::string_view kReasonBlackListed = "path is in the excluded directories list";
constexpr std::string_view kReasonNotIncluded = "path is not in the included directories list";
constexpr std::string_view kReasonInTrash = "path is in a trash folder";
constexpr std::string_view kReasonManuallyExcluded = "file has been manually excluded";
constexpr std::string_view kReasonTooDark = "file is marked as too dark";
constexpr std::string_view kReasonMissing = "file does not exist";
using detail::kReasonNotUtf8;
constexpr std::string_view kReasonSize = "file size is outside the configured range";
constexpr std::string_view kReasonNoRequiredPattern =
    "file path does not match the required patterns";
constexpr std::string_view kReasonReparsePoint = "file is a reparse point";
constexpr std::string_view kReasonExcludedPattern = "file path matches an excluded pattern";

constexpr std::int32_t kExcludedLinesPerReason = 5;

bool IsSeparator(char32_t c) {
    if constexpr (PlatformInfo::IsWindows)
        return c == U'\\' || c == U'/';
    return c == U'/';
}

// Whether `folder`, which begins with `base` (`prefixLength` characters of
// the folded folder), lies at or below it: the relative path from base to
// folder must neither climb out ("..", also a sibling that only shares the
// prefix) nor begin with a dot, and must not be rooted (another drive). So a
// dot folder below the base (".cache", ".local/share/Trash") is not inside
// it, while a base whose own name begins with a dot is.
bool IsAtOrBelow(const std::u32string& foldedFolder, std::size_t prefixLength,
                 bool baseEndsWithSeparator) {
    if (foldedFolder.size() == prefixLength)
        return true;
    std::size_t rest = prefixLength;
    if (!baseEndsWithSeparator) {
        if (!IsSeparator(foldedFolder[rest]))
            return false;  // "/Videos" against "/Videos2": the relative path is "../Videos2"
    }
    while (rest < foldedFolder.size() && IsSeparator(foldedFolder[rest]))
        ++rest;
    if (rest == foldedFolder.size())
        return true;  // the folder itself with a trailing separator
    return foldedFolder[rest] != U'.';
}

// The prefix test without regard to case, then the relative-path test.
bool IsFolderAtOrBelowIgnoreCase(std::string_view folder, std::string_view base) {
    const std::u32string foldedFolder = CaseFolding::ToUpper(folder);
    const std::u32string foldedBase = CaseFolding::ToUpper(base);
    if (foldedBase.empty() || foldedFolder.size() < foldedBase.size() ||
        foldedFolder.compare(0, foldedBase.size(), foldedBase) != 0)
        return false;
    return IsAtOrBelow(foldedFolder, foldedBase.size(), IsSeparator(foldedBase.back()));
}

// '*', '?' and '\' escapes, letter case ignored; an empty pattern or text
// never matches.
bool WildcardMatches(std::string_view pattern, std::string_view text) {
    if (pattern.empty() || text.empty())
        return false;
    return WildcardPattern(pattern, /*backslashEscapes=*/true).Matches(text);
}

bool FileExists(const std::string& path) {
    std::error_code error;
    const auto info = FileSystem::GetInformation(path, error);
    return info && !info->IsDirectory;
}

std::string PathOf(const FileEntry& entry) {
    return entry.Path();
}

}  // namespace

// ---- the build ----

void ScanEngine::LoadCatalogueForFileList() {
    if (!DatabaseUtils::LoadDatabase(*RunCatalogue))
        Raise(CatalogueUnreadable);
    QuarantineCrashSuspects();
    if (Database().Version < 2) {
        Settings.UsePHashing = false;
        Settings.CombineGrayscaleAndPHash = false;
    }
}

void ScanEngine::BuildFileList(std::stop_token token) {
    LoadCatalogueForFileList();
    detail::FileListWalkCalls calls;
    calls.BeforeFolder = [this](const std::string& folder) {
        if (WalkHook)
            WalkHook(folder);
    };
    calls.NoteSkippedFolder = [this](const std::string& folder) {
        NoteSkippedIncludeFolder(folder);
    };
    calls.NoteUnreadableFolder = [this](const std::string& folder) {
        NoteUnreadableFolder(folder);
    };
    calls.IsInRunScope = [this](const FileEntry& entry) { return IsInRunScope(entry); };
    detail::FileListWalk walk(Settings, Database().Entries, Log(), std::move(token),
                              std::move(calls));
    const bool complete = walk.Run();
    // A file that crashed the process while it was new is in the catalogue
    // only now.
    ApplyPendingCrashSuspects(complete);
    if (complete)
        walk.LogSummary();
}

// ---- exclusion rules ----

bool ScanEngine::InvalidEntry(FileEntry& entry, bool& counted, std::optional<std::string>& reason) {
    counted = true;
    reason.reset();
    const auto exclude = [&](std::string_view text) {
        reason = std::string(text);
        return true;
    };
    if (!Settings.IncludeImages && entry.IsImage())
        return exclude(kReasonImagesDisabled);
    for (const std::string& blackListed : Settings.BlackList())
        if (detail::IsBlackListed(entry.Folder, blackListed))
            return exclude(kReasonBlackListed);
    if (!IsInRunScope(entry)) {
        counted = false;
        return exclude(Settings.ScanAgainstEntireDatabase ? kReasonInTrash : kReasonNotIncluded);
    }
    const EntryFlags flags = [&] {
        FileEntryLock guard(entry);
        return entry.Flags;
    }();
    if (HasFlag(flags, EntryFlags::ManuallyExcluded))
        return exclude(kReasonManuallyExcluded);
    if (HasFlag(flags, EntryFlags::TooDark))
        return exclude(kReasonTooDark);
    const std::string path = PathOf(entry);
    if (!Settings.IncludeNonExistingFiles && !Settings.RememberDeletedContent && !FileExists(path))
        return exclude(kReasonMissing);
    if (!FileUtils::IsPathFFmpegSafe(path)) {
        FileEntryLock guard(entry);
        entry.Flags |= EntryFlags::MetadataError;
        return exclude(kReasonNotUtf8);
    }
    if (Settings.FilterByFileSize) {
        // Single precision, as stored limits were always compared.
        const float mib = static_cast<float>(entry.FileSize) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
        const std::int64_t whole = mib >= 9.2233715e18f ? std::numeric_limits<std::int64_t>::max()
                                   : mib <= -9.2233715e18f
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : static_cast<std::int64_t>(mib);
        if (Settings.MaximumFileSize < whole || whole < Settings.MinimumFileSize)
            return exclude(kReasonSize);
    }
    if (Settings.FilterByFilePathContains &&
        std::none_of(Settings.FilePathContainsTexts.begin(), Settings.FilePathContainsTexts.end(),
                     [&](const std::string& pattern) { return WildcardMatches(pattern, path); }))
        return exclude(kReasonNoRequiredPattern);
    if (Settings.IgnoreReparsePoints) {
        bool isReparsePoint = false;
        {
            FileEntryLock guard(entry);
            if (!HasFlag(entry.Flags, EntryFlags::ReparsePointChecked)) {
                std::error_code error;
                if (const auto info = FileSystem::GetInformation(path, error)) {
                    entry.SetFlag(EntryFlags::ReparsePoint, info->IsReparsePoint);
                    entry.SetFlag(EntryFlags::ReparsePointChecked, true);
                }
            }
            isReparsePoint = HasFlag(entry.Flags, EntryFlags::ReparsePoint);
        }
        if (isReparsePoint)
            return exclude(kReasonReparsePoint);
    }
    if (Settings.FilterByFilePathNotContains &&
        std::any_of(Settings.FilePathNotContainsTexts.begin(),
                    Settings.FilePathNotContainsTexts.end(),
                    [&](const std::string& pattern) { return WildcardMatches(pattern, path); }))
        return exclude(kReasonExcludedPattern);
    return false;
}

bool ScanEngine::InvalidEntryForDuplicateCheck(const FileEntry& entry) const {
    if (entry.invalid || !entry.mediaInfo.has_value() || entry.HasThubmanilError())
        return true;
    if (entry.IsImage())
        return false;
    return static_cast<std::int64_t>(entry.grayBytes.size()) < Settings.ThumbnailCount;
}

bool detail::IsBlackListed(std::string_view folder, std::string_view blackListEntry) {
    if (!WildcardPattern::HasWildcard(blackListEntry))
        return IsFolderAtOrBelowIgnoreCase(folder, blackListEntry);
    if (blackListEntry.find_first_of("\\/") != std::string_view::npos)
        return WildcardMatches(blackListEntry, folder);
    // A pattern without a separator names one folder anywhere on the path.
    const WildcardPattern pattern(blackListEntry, /*backslashEscapes=*/true);
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find_first_of("\\/", start), folder.size());
        if (end > start && pattern.Matches(folder.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

bool detail::IsInTrashBelow(std::string_view folder, std::string_view included,
                            std::string_view homeTrash) {
    const auto atOrBelow = [](std::string_view path, std::string_view base) {
        return path.starts_with(base) && (path.size() == base.size() ||
                                          IsSeparator(static_cast<char32_t>(path[base.size()])));
    };
    if (!homeTrash.empty() && atOrBelow(folder, homeTrash) && !atOrBelow(included, homeTrash))
        return true;
    std::string_view rest = folder.substr(std::min(included.size(), folder.size()));
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view name = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (name == ".Trash")
            return true;
        if (name.starts_with(".Trash-") && name.size() > 7 &&
            name.find_first_not_of("0123456789", 7) == std::string_view::npos)
            return true;
    }
    return false;
}

std::string detail::HomeTrashFolder() {
    std::string dataHome;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        dataHome = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        dataHome = std::string(home) + "/.local/share";
    else
        return {};
    std::string trash = (fs::path(dataHome) / "Trash").lexically_normal().string();
    while (trash.size() > 1 && trash.back() == '/')
        trash.pop_back();
    return trash;
}

bool ScanEngine::IsInIncludeScope(const FileEntry& entry) const {
    const std::string& folder = entry.Folder;
    if (!Settings.IncludeSubDirectories)
        return Settings.IncludeList().Contains(folder);
    const std::string homeTrash = detail::HomeTrashFolder();
    for (const std::string& included : Settings.IncludeList()) {
        // The prefix is compared exactly, the rest of the path as the
        // black list does: files below a dot folder of an included folder
        // (a trash, a cache, an application's data) are neither analysed
        // nor compared, so that they are never offered as the copy to keep.
        // A trash folder is left out at any depth: a drive's own trash sits
        // at its top, one level below the usual included folder.
        if (included.empty() || !std::string_view(folder).starts_with(included))
            continue;
        if (IsFolderAtOrBelowIgnoreCase(folder, included) &&
            !detail::IsInTrashBelow(folder, included, homeTrash))
            return true;
    }
    return false;
}

bool ScanEngine::IsInTrash(const FileEntry& entry) const {
    const std::string& folder = entry.Folder;
    const std::string homeTrash = detail::HomeTrashFolder();
    const auto atOrBelow = [&](const std::string& included) {
        return !included.empty() && std::string_view(folder).starts_with(included) &&
               (folder.size() == included.size() || included.back() == '/' ||
                IsSeparator(static_cast<char32_t>(folder[included.size()])));
    };
    // A trash below an included folder is judged from that folder, so that
    // a trash the user named is scanned like any folder; a trash that no
    // included folder holds (an entry of an earlier run, compared with the
    // whole catalogue) is judged on its whole path.
    bool belowIncluded = false;
    for (const std::string& included : Settings.IncludeList()) {
        if (!atOrBelow(included))
            continue;
        belowIncluded = true;
        if (!detail::IsInTrashBelow(folder, included, homeTrash))
            return false;
    }
    return belowIncluded || detail::IsInTrashBelow(folder, "", homeTrash);
}

bool ScanEngine::IsInRunScope(const FileEntry& entry) const {
    // Comparing with the whole catalogue widens the scope to every entry,
    // but never to the files in a trash: a copy there must not be the one
    // that is kept while the live file is given up.
    if (IsInIncludeScope(entry))
        return true;
    return Settings.ScanAgainstEntireDatabase && !IsInTrash(entry);
}

void ScanEngine::NormalizeScanPaths() {
    const auto normalize = [](const TextSet& texts) {
        TextSet result;
        for (const std::string& text : texts) {
            std::error_code error;
            fs::path full = fs::absolute(fs::path(text), error);
            if (error || text.empty()) {
                result.Add(text);
                continue;
            }
            std::string normal = full.lexically_normal().string();
            const std::string root = fs::path(normal).root_path().string();
            while (normal.size() > root.size() && normal.size() > 1 &&
                   (normal.back() == '/' || (PlatformInfo::IsWindows && normal.back() == '\\')))
                normal.pop_back();
            result.Add(std::move(normal));
        }
        return result;
    };
    Settings.SetIncludeList(normalize(Settings.IncludeList()));
    Settings.SetBlackList(normalize(Settings.BlackList()));
}

std::unordered_set<std::string> ScanEngine::AllDatabasePaths() const {
    // Linux paths are compared exactly; a case-ignoring system keys them by
    // EntryKey instead.
    std::unordered_set<std::string> paths;
    const auto& entries = Database().Entries;
    paths.reserve(entries.size());
    for (const FileEntryPtr& entry : entries)
        paths.insert(PlatformInfo::IsWindows ? EntryKey(entry->Path()) : entry->Path());
    return paths;
}

// ---- excluded-file log ----

void ScanEngine::LogExcludedFile(const FileEntry& entry, const std::string& reason) {
    if (!Settings.LogExcludedFiles)
        return;
    std::int32_t count = 0;
    {
        std::lock_guard lock(ExcludedMutex);
        count = ++ExcludedCounts[reason];
        std::int32_t& logged = ExcludedLogged[reason];
        if (logged >= kExcludedLinesPerReason)
            return;
        ++logged;
    }
    Log().Warn(T("Log.ExcludedFile", {entry.Path(), reason, count}));
}

void ScanEngine::LogExcludedSummary() {
    if (!Settings.LogExcludedFiles)
        return;
    struct Item {
        std::string Reason;
        std::int32_t Count;
        std::int32_t Logged;
    };
    std::vector<Item> items;
    {
        std::lock_guard lock(ExcludedMutex);
        for (const auto& [reason, count] : ExcludedCounts) {
            const auto logged = ExcludedLogged.find(reason);
            items.push_back({reason, count, logged == ExcludedLogged.end() ? 0 : logged->second});
        }
    }
    if (items.empty())
        return;
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const std::u32string fa = CaseFolding::ToUpper(a.Reason),
                             fb = CaseFolding::ToUpper(b.Reason);
        return fa != fb ? fa < fb : a.Reason < b.Reason;
    });
    Log().Warn(T("Log.ExcludedFilesSummary"));
    for (const Item& item : items) {
        const std::int32_t suppressed = item.Count - item.Logged;
        const std::string suffix =
            suppressed > 0 ? T("Log.ExcludedFilesSuppressed", {suppressed}) : std::string();
        Log().Warn(T("Log.ExcludedFilesSummaryItem", {item.Reason, item.Count, suffix}));
    }
}

}  // namespace qen
