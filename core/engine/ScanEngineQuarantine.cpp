// The crash quarantine of the scan engine: the leftovers of the crash
// journal applied to the catalogue. A leftover that names no catalogue
// entry yet is kept until the file list has walked the folders: a file
// that crashed the process on its first scan was never saved, and would
// crash every first scan again if its marker were dropped.

#include <string>
#include <unordered_map>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/Logger.h"
#include "core/common/CaseFolding.h"
#include "core/engine/ScanEngine.h"
#include "core/common/PlatformInfo.h"

namespace qen {
namespace {

// The key under which paths are compared: on Windows the upper-cased
// characters (as their 32-bit code units), elsewhere the bytes themselves.
std::string PathKey(const std::string& path) {
    if constexpr (PlatformInfo::IsWindows) {
        const std::u32string upper = CaseFolding::ToUpper(path);
        return std::string(reinterpret_cast<const char*>(upper.data()),
                           upper.size() * sizeof(char32_t));
    } else {
        return path;
    }
}

}  // namespace

std::int32_t ScanEngine::ApplyCrashQuarantine(const FileEntrySet& entries,
                                              const std::vector<ScanCrashJournal::Suspect>& suspects,
                                              const std::function<void(FileEntry&)>& onFlagged) {
    if (suspects.empty())
        return 0;
    std::unordered_map<std::string, const std::string*> phaseByPath;
    for (const auto& suspect : suspects)
        phaseByPath.try_emplace(PathKey(suspect.Path), &suspect.Phase);

    std::int32_t flagged = 0;
    for (const auto& entry : entries) {
        const auto found = phaseByPath.find(PathKey(entry->Path()));
        if (found == phaseByPath.end())
            continue;
        const EntryFlags flag = *found->second == ScanCrashJournal::kPhaseAudio
                                    ? EntryFlags::AudioFingerprintError
                                    : EntryFlags::ThumbnailError;
        {
            FileEntryLock guard(*entry);
            entry->Flags |= flag;
        }
        ++flagged;
        if (onFlagged)
            onFlagged(*entry);
    }
    return flagged;
}

void ScanEngine::QuarantineCrashSuspects() {
    const auto suspects = ScanCrashJournal::CollectLeftovers();
    auto& entries = DatabaseUtils::Database().Entries;
    PendingCrashSuspects.clear();
    for (const auto& suspect : suspects)
        if (!entries.Contains(suspect.Path))
            PendingCrashSuspects.push_back(suspect);
    const std::int32_t flagged = ApplyCrashQuarantine(
        entries, suspects, [&](FileEntry& entry) { Log().Warn(T("Log.CrashQuarantine", {entry.Path()})); });
    if (flagged > 0) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
    }
}

void ScanEngine::ApplyPendingCrashSuspects() {
    if (PendingCrashSuspects.empty())
        return;
    const auto suspects = std::move(PendingCrashSuspects);
    PendingCrashSuspects.clear();
    const std::int32_t flagged =
        ApplyCrashQuarantine(DatabaseUtils::Database().Entries, suspects,
                             [&](FileEntry& entry) { Log().Warn(T("Log.CrashQuarantine", {entry.Path()})); });
    if (flagged > 0) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
    }
}

}  // namespace qen
