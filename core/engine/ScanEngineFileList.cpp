// The file list: the catalogue brought in line with the files on disk, and
// the exclusion rules that decide which entries take part in a run.

#include "core/engine/ScanEngine.h"

#include "core/catalogue/FileEntry.h"

namespace qen {

void ScanEngine::BuildFileList(std::stop_token) {}
void ScanEngine::RefreshExistingEntry(const FileEntryPtr&, const FileEntryPtr&) {}
bool ScanEngine::TryRelinkMovedFile(const FileEntryPtr&, const SizeIndex&) { return false; }
bool ScanEngine::InvalidEntry(FileEntry&, bool& counted, std::optional<std::string>& reason) {
    counted = true;
    reason.reset();
    return false;
}
bool ScanEngine::InvalidEntryForDuplicateCheck(const FileEntry& entry) const {
    if (entry.invalid || !entry.mediaInfo.has_value() || entry.HasThubmanilError())
        return true;
    if (entry.IsImage())
        return false;
    return static_cast<std::int64_t>(entry.grayBytes.size()) < Settings.ThumbnailCount;
}
bool ScanEngine::IsBlackListed(std::string_view, std::string_view) { return false; }
bool ScanEngine::IsInIncludeScope(const FileEntry&) const { return true; }
void ScanEngine::NormalizeScanPaths() {}
std::unordered_set<std::string> ScanEngine::AllDatabasePaths() const { return {}; }
void ScanEngine::LogExcludedFile(const FileEntry&, const std::string&) {}
void ScanEngine::LogExcludedSummary() {}

}  // namespace qen
