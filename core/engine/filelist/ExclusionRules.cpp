// The exclusion and scope rules of a run, and its excluded-file log.

#include "core/engine/filelist/ExclusionRules.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/CaseFolding.h"
#include "core/common/CompositeFormat.h"
#include "core/common/PlatformInfo.h"
#include "core/common/Wildcard.h"
#include "core/engine/filelist/ScanEngineFileListDetail.h"
#include "core/platform/FileSystem.h"
#include "core/platform/Trash.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/LanguageService.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

constexpr std::string_view kReasonImagesDisabled = "image files are disabled";
constexpr std::string_view kReasonBlackListed = "path is in the excluded directories list";
constexpr std::string_view kReasonNotIncluded = "path is not in the included directories list";
constexpr std::string_view kReasonInTrash = "path is in a trash folder";
constexpr std::string_view kReasonManuallyExcluded = "file has been manually excluded";
constexpr std::string_view kReasonTooDark = "file is marked as too dark";
constexpr std::string_view kReasonMissing = "file does not exist";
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

// The localized text of the key in the run's language.
std::string Text(const Settings& settings, std::string_view key,
                 std::initializer_list<FormatArg> args = {}) {
    return LanguageService::Instance().Get(settings.LanguageCode, key, args);
}

// Whether `path` is `base` or lies below it, compared exactly (no case
// folding); never for an empty base.
bool IsPathAtOrBelow(std::string_view path, std::string_view base) {
    return !base.empty() && path.starts_with(base) &&
           (path.size() == base.size() || base.back() == '/' ||
            IsSeparator(static_cast<char32_t>(path[base.size()])));
}

}  // namespace

bool IsBlackListed(std::string_view folder, std::string_view blackListEntry) {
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

bool IsInTrashBelow(std::string_view folder, std::string_view included,
                    std::string_view homeTrash) {
    if (IsPathAtOrBelow(folder, homeTrash) && !IsPathAtOrBelow(included, homeTrash))
        return true;
    std::string_view rest = folder.substr(std::min(included.size(), folder.size()));
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view name = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (Trash::IsTopTrashName(name))
            return true;
    }
    return false;
}

ExclusionRules::ExclusionRules(const Settings& settings, Logger& log)
    : Config(settings), Log(log), HomeTrash(Trash::HomeTrashFolder()) {}

bool ExclusionRules::IsExcluded(FileEntry& entry, bool& counted,
                                std::optional<std::string>& reason) const {
    counted = true;
    reason.reset();
    const auto exclude = [&](std::string_view text) {
        reason = std::string(text);
        return true;
    };
    if (!Config.IncludeImages && entry.IsImage())
        return exclude(kReasonImagesDisabled);
    for (const std::string& blackListed : Config.BlackList())
        if (IsBlackListed(entry.Folder, blackListed))
            return exclude(kReasonBlackListed);
    if (!IsInRunScope(entry)) {
        counted = false;
        return exclude(Config.ScanAgainstEntireDatabase ? kReasonInTrash : kReasonNotIncluded);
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
    if (!Config.IncludeNonExistingFiles && !Config.RememberDeletedContent && !FileExists(path))
        return exclude(kReasonMissing);
    if (!FileUtils::IsPathFFmpegSafe(path)) {
        FileEntryLock guard(entry);
        entry.Flags |= EntryFlags::MetadataError;
        return exclude(kReasonNotUtf8);
    }
    if (Config.FilterByFileSize) {
        // Single precision, as stored limits were always compared.
        const float mib = static_cast<float>(entry.FileSize) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
        const std::int64_t whole = mib >= 9.2233715e18f ? std::numeric_limits<std::int64_t>::max()
                                   : mib <= -9.2233715e18f
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : static_cast<std::int64_t>(mib);
        if (Config.MaximumFileSize < whole || whole < Config.MinimumFileSize)
            return exclude(kReasonSize);
    }
    if (Config.FilterByFilePathContains &&
        std::none_of(Config.FilePathContainsTexts.begin(), Config.FilePathContainsTexts.end(),
                     [&](const std::string& pattern) { return WildcardMatches(pattern, path); }))
        return exclude(kReasonNoRequiredPattern);
    if (Config.IgnoreReparsePoints) {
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
    if (Config.FilterByFilePathNotContains &&
        std::any_of(Config.FilePathNotContainsTexts.begin(), Config.FilePathNotContainsTexts.end(),
                    [&](const std::string& pattern) { return WildcardMatches(pattern, path); }))
        return exclude(kReasonExcludedPattern);
    return false;
}

bool ExclusionRules::IsInIncludeScope(const FileEntry& entry) const {
    const std::string& folder = entry.Folder;
    if (!Config.IncludeSubDirectories)
        return Config.IncludeList().Contains(folder);
    for (const std::string& included : Config.IncludeList()) {
        // The prefix is compared exactly, the rest of the path as the
        // black list does: files below a dot folder of an included folder
        // (a trash, a cache, an application's data) are neither analysed
        // nor compared, so that they are never offered as the copy to keep.
        // A trash folder is left out at any depth: a drive's own trash sits
        // at its top, one level below the usual included folder.
        if (included.empty() || !std::string_view(folder).starts_with(included))
            continue;
        if (IsFolderAtOrBelowIgnoreCase(folder, included) &&
            !IsInTrashBelow(folder, included, HomeTrash))
            return true;
    }
    return false;
}

bool ExclusionRules::IsInTrash(const FileEntry& entry) const {
    const std::string& folder = entry.Folder;
    // A trash below an included folder is judged from that folder, so that
    // a trash the user named is scanned like any folder; a trash that no
    // included folder holds (an entry of an earlier run, compared with the
    // whole catalogue) is judged on its whole path.
    bool belowIncluded = false;
    for (const std::string& included : Config.IncludeList()) {
        if (!IsPathAtOrBelow(folder, included))
            continue;
        belowIncluded = true;
        if (!IsInTrashBelow(folder, included, HomeTrash))
            return false;
    }
    return belowIncluded || IsInTrashBelow(folder, "", HomeTrash);
}

bool ExclusionRules::IsInRunScope(const FileEntry& entry) const {
    // Comparing with the whole catalogue widens the scope to every entry,
    // but never to the files in a trash: a copy there must not be the one
    // that is kept while the live file is given up.
    if (IsInIncludeScope(entry))
        return true;
    return Config.ScanAgainstEntireDatabase && !IsInTrash(entry);
}

void ExclusionRules::LogExcluded(const FileEntry& entry, const std::string& reason) {
    if (!Config.LogExcludedFiles)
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
    Log.Warn(Text(Config, "Log.ExcludedFile", {entry.Path(), reason, count}));
}

void ExclusionRules::LogSummary() {
    if (!Config.LogExcludedFiles)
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
    Log.Warn(Text(Config, "Log.ExcludedFilesSummary"));
    for (const Item& item : items) {
        const std::int32_t suppressed = item.Count - item.Logged;
        const std::string suffix = suppressed > 0
                                       ? Text(Config, "Log.ExcludedFilesSuppressed", {suppressed})
                                       : std::string();
        Log.Warn(Text(Config, "Log.ExcludedFilesSummaryItem", {item.Reason, item.Count, suffix}));
    }
}

}  // namespace qen::detail
