// The file list: the catalogue loaded and brought in line with the files on
// disk (the walk itself is detail::FileListWalk, FileListWalk.h, and the
// rules of which entries take part in a run are detail::ExclusionRules,
// ExclusionRules.h), and the run's include and black lists normalized.

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntry.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/filelist/ExclusionRules.h"
#include "core/engine/filelist/FileListWalk.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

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

void ScanEngine::BuildFileList(const detail::ExclusionRules& rules, std::stop_token token) {
    LoadCatalogueForFileList();
    const auto beforeFolder = [this](const std::string& folder) {
        if (WalkHook)
            WalkHook(folder);
    };
    detail::FileListWalk walk(Settings, Database().Entries, rules, Log(), Issues, std::move(token),
                              beforeFolder);
    const bool complete = walk.Run();
    // A file that crashed the process while it was new is in the catalogue
    // only now.
    ApplyPendingCrashSuspects(complete);
    if (complete)
        walk.LogSummary();
}

// ---- what the comparison takes part in ----

bool ScanEngine::InvalidEntryForDuplicateCheck(const FileEntry& entry) const {
    if (entry.invalid || !entry.mediaInfo.has_value() || entry.HasThubmanilError())
        return true;
    if (entry.IsImage())
        return false;
    return static_cast<std::int64_t>(entry.grayBytes.size()) < Settings.ThumbnailCount;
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

}  // namespace qen
