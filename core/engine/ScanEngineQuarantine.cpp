// The crash quarantine of the scan engine: the leftovers of the crash
// journal applied to the catalogue. One crash leaves the file of every
// worker in progress, so it makes suspects, which the next scan tries again
// one at a time before anything else; only a suspect in progress at a
// second crash is flagged. A file to flag that names no catalogue entry
// yet is kept until the file list has walked the folders: a file that
// crashed the process on its first scan was never saved, and would crash
// every first scan again if its marker were dropped.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/CancellationScope.h"
#include "core/common/CaseFolding.h"
#include "core/common/OperationCanceled.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/DriveProgressTracker.h"
#include "core/engine/DriveScanPlanner.h"
#include "core/engine/ScanEngine.h"
#include "core/engine/ScanEngineQuarantineDetail.h"
#include "core/runtime/Logger.h"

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

std::int32_t detail::ApplyCrashQuarantine(const FileEntrySet& entries,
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
    const auto leftovers = ScanCrashJournal::CollectLeftovers();
    std::vector<ScanCrashJournal::Suspect> suspects = ScanCrashJournal::LoadSuspects();
    std::unordered_set<std::string> earlier;
    for (const auto& suspect : suspects)
        earlier.insert(PathKey(suspect.Path));

    // A suspect in progress again has now crashed the process twice. The
    // visual check of partial clips runs pairs side by side and nothing
    // tries it again on its own, so one crash there is enough.
    std::vector<ScanCrashJournal::Suspect> culprits;
    std::unordered_set<std::string> culpritKeys;
    for (const auto& leftover : leftovers) {
        const std::string key = PathKey(leftover.Path);
        if (earlier.contains(key) || leftover.Phase == ScanCrashJournal::kPhasePartialVerify) {
            if (culpritKeys.insert(key).second)
                culprits.push_back(leftover);
        } else if (earlier.insert(key).second) {
            suspects.push_back(leftover);
        }
    }
    std::erase_if(suspects,
                  [&](const auto& suspect) { return culpritKeys.contains(PathKey(suspect.Path)); });
    if (!leftovers.empty())
        ScanCrashJournal::SaveSuspects(suspects);
    CrashSuspects = std::move(suspects);

    auto& entries = DatabaseUtils::Database().Entries;
    PendingCrashSuspects.clear();
    for (const auto& culprit : culprits)
        if (!entries.Contains(culprit.Path))
            PendingCrashSuspects.push_back(culprit);
    const std::int32_t flagged = detail::ApplyCrashQuarantine(
        entries, culprits,
        [&](FileEntry& entry) { Log().Warn(T("Log.CrashQuarantine", {entry.Path()})); });
    if (flagged > 0 && !CatalogueReadOnly) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
    }
}

void ScanEngine::ApplyPendingCrashSuspects() {
    if (PendingCrashSuspects.empty())
        return;
    const auto suspects = std::move(PendingCrashSuspects);
    PendingCrashSuspects.clear();
    const std::int32_t flagged = detail::ApplyCrashQuarantine(
        DatabaseUtils::Database().Entries, suspects,
        [&](FileEntry& entry) { Log().Warn(T("Log.CrashQuarantine", {entry.Path()})); });
    if (flagged > 0 && !CatalogueReadOnly) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
    }
}

void ScanEngine::RetryCrashSuspects(std::vector<DriveScanGroup>& groups,
                                    DriveProgressTracker& tracker, std::stop_token token) {
    if (CrashSuspects.empty())
        return;
    std::unordered_set<std::string> wanted;
    for (const auto& suspect : CrashSuspects)
        wanted.insert(PathKey(suspect.Path));
    const auto isSuspect = [&](const FileEntryPtr& entry) {
        return wanted.contains(PathKey(entry->Path()));
    };

    // Catalogue order, drive by drive; suspects this scan does not hold are
    // dropped (their file is gone or outside the catalogue).
    std::vector<std::pair<FileEntryPtr, std::size_t>> retries;
    for (std::size_t i = 0; i < groups.size(); ++i)
        for (const auto& entry : groups[i].Entries)
            if (isSuspect(entry))
                retries.emplace_back(entry, i);
    std::unordered_set<std::string> held;
    for (const auto& retry : retries)
        held.insert(PathKey(retry.first->Path()));
    std::erase_if(CrashSuspects,
                  [&](const auto& suspect) { return !held.contains(PathKey(suspect.Path)); });

    const CancellationScope scope(token);
    for (const auto& [entry, group] : retries) {
        if (token.stop_requested())
            break;
        {
            std::lock_guard lock(SaveLock);
            try {
                DatabaseUtils::SaveDatabase();
            } catch (const std::exception& error) {
                Log().Warn(std::string("Database checkpoint failed (the scan continues; the final "
                                       "save still runs): ") +
                           error.what());
            }
        }
        ScanCrashJournal::SaveSuspects(CrashSuspects);
        try {
            ProcessEntry(entry, tracker.CounterAt(group), token);
        } catch (const OperationCanceled&) {
            break;  // still a suspect: it was not tried to the end
        }
        const std::string key = PathKey(entry->Path());
        std::erase_if(CrashSuspects,
                      [&](const auto& suspect) { return PathKey(suspect.Path) == key; });
        const FileEntryPtr& tried = entry;  // clang 14 cannot capture a structured binding
        std::erase_if(groups[group].Entries, [&](const FileEntryPtr& e) { return e == tried; });
    }
    ScanCrashJournal::SaveSuspects(CrashSuspects);
}

}  // namespace qen
