// The crash quarantine of the scan engine: the leftovers of the crash
// journal applied to the catalogue. A marker the crash handler stamped
// names the file whose phase crashed the process: it is flagged at once.
// A marker without a stamp only says that the process died (a kill, a
// power cut, the OOM killer) while every worker's file was in progress:
// those files are suspects, which the next scan tries again one at a time
// before anything else, so that a file that does crash the process then is
// the only phase in progress and gets the stamp. A culprit that names no
// catalogue entry yet stays on the list until the file list has walked the
// folders: a file that crashed the process on its first scan was never
// saved, and would crash every first scan again if its marker were dropped.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/CancellationScope.h"
#include "core/common/CaseFolding.h"
#include "core/common/OperationCanceled.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/CrashStamp.h"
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

namespace {

std::string QuotedPaths(const std::vector<ScanCrashJournal::Suspect>& suspects) {
    std::string text;
    for (const auto& suspect : suspects) {
        if (!text.empty())
            text += ", ";
        text += "'" + suspect.Path + "'";
    }
    return text;
}

}  // namespace

void ScanEngine::QuarantineCrashSuspects() {
    const auto leftovers = ScanCrashJournal::ReadLeftovers();
    std::vector<ScanCrashJournal::Suspect> suspects;
    std::vector<ScanCrashJournal::Suspect> culprits;
    std::unordered_set<std::string> culpritKeys;
    const auto addCulprit = [&](ScanCrashJournal::Suspect culprit) {
        culprit.Crash = CrashStamp::Kind::Here;
        if (culpritKeys.insert(PathKey(culprit.Path)).second)
            culprits.push_back(std::move(culprit));
    };
    std::vector<ScanCrashJournal::Suspect> known = ScanCrashJournal::LoadSuspects();
    for (auto& entry : known)
        if (entry.Crash != CrashStamp::Kind::None)
            addCulprit(entry);
    for (const auto& leftover : leftovers)
        if (leftover.IsCulprit())
            addCulprit(leftover);

    std::unordered_set<std::string> suspectKeys;
    std::vector<ScanCrashJournal::Suspect> fresh;
    const auto addSuspect = [&](ScanCrashJournal::Suspect suspect, bool isNew) {
        const std::string key = PathKey(suspect.Path);
        if (culpritKeys.contains(key) || !suspectKeys.insert(key).second)
            return;
        suspect.Crash = CrashStamp::Kind::None;
        if (isNew)
            fresh.push_back(suspect);
        suspects.push_back(std::move(suspect));
    };
    for (auto& entry : known)
        if (entry.Crash == CrashStamp::Kind::None)
            addSuspect(entry, false);
    for (const auto& leftover : leftovers)
        if (!leftover.IsCulprit())
            addSuspect(leftover, true);
    if (!fresh.empty())
        Log().Info(std::to_string(fresh.size()) +
                   " file(s) were in progress when an earlier session ended without a clean "
                   "exit (killed, or crashed outside their own phase); a scan tries them again "
                   "first, one at a time: " +
                   QuotedPaths(fresh));

    // What the markers said is kept before they go: first in the list, then,
    // for the culprits, in the catalogue.
    const auto listed = [&] {
        std::vector<ScanCrashJournal::Suspect> list = suspects;
        list.insert(list.end(), culprits.begin(), culprits.end());
        return list;
    };
    bool kept = leftovers.empty() || ScanCrashJournal::SaveSuspects(listed());

    auto& entries = DatabaseUtils::Database().Entries;
    std::vector<std::string> flaggedPaths;
    const std::int32_t flagged =
        detail::ApplyCrashQuarantine(entries, culprits, [&](FileEntry& entry) {
            Log().Warn(T("Log.CrashQuarantine", {entry.Path()}));
            flaggedPaths.push_back(entry.Path());
        });
    PendingCrashSuspects.clear();
    for (const auto& culprit : culprits)
        if (!entries.Contains(culprit.Path))
            PendingCrashSuspects.push_back(culprit);
    if (flagged > 0 && !CatalogueReadOnly) {
        // A failed save throws before the markers are touched.
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
        culprits = PendingCrashSuspects;
        kept = ScanCrashJournal::SaveSuspects(listed()) && kept;
    }
    // A list that could not be written keeps the markers for the next run.
    if (kept)
        ScanCrashJournal::RemoveReadLeftovers();
    CrashSuspects = std::move(suspects);
    if (!flaggedPaths.empty())
        RaiseWith<const std::vector<std::string>&>(FilesQuarantined, flaggedPaths);
}

void ScanEngine::ApplyPendingCrashSuspects(bool walkComplete) {
    if (PendingCrashSuspects.empty())
        return;
    const auto suspects = std::move(PendingCrashSuspects);
    PendingCrashSuspects.clear();
    std::vector<std::string> flaggedPaths;
    const std::int32_t flagged = detail::ApplyCrashQuarantine(
        DatabaseUtils::Database().Entries, suspects, [&](FileEntry& entry) {
            Log().Warn(T("Log.CrashQuarantine", {entry.Path()}));
            flaggedPaths.push_back(entry.Path());
        });
    if (flagged > 0 && !CatalogueReadOnly) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase();
    }
    // After a whole walk a culprit it did not find is no longer looked for;
    // a walk cut short leaves it on the list for the next one.
    std::vector<ScanCrashJournal::Suspect> list = CrashSuspects;
    if (!walkComplete)
        for (const auto& culprit : suspects)
            if (!DatabaseUtils::Database().Entries.Contains(culprit.Path))
                list.push_back(culprit);
    ScanCrashJournal::SaveSuspects(list);
    if (!flaggedPaths.empty())
        RaiseWith<const std::vector<std::string>&>(FilesQuarantined, flaggedPaths);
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
    if (!retries.empty())
        RaiseWith<std::int64_t>(CrashSuspectsRetried, static_cast<std::int64_t>(retries.size()));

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
