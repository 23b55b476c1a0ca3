// The crash quarantine of the scan engine: the leftovers of the crash
// journal applied to the catalogue. A marker the crash handler stamped
// names the file whose phase crashed the process: it is flagged at once.
// A marker without a stamp only says that the process died (a kill, a
// power cut, the OOM killer) while every worker's file was in progress:
// those files are suspects, which the next scan tries again one at a time
// after every other file, so that a file that does crash the process then
// is the only phase in progress and gets the stamp, and one that ends the
// process without a crash report costs no other file its analysis. A
// suspect whose own try ends the process, unstamped and alone, in
// kUncleanEndsToQuarantine scans in a row is flagged too. A culprit that names no
// catalogue entry yet stays on the list until the file list has walked the
// folders: a file that crashed the process on its first scan was never
// saved, and would crash every first scan again if its marker were dropped.

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/CancellationScope.h"
#include "core/common/CaseFolding.h"
#include "core/common/OperationCanceled.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/analysis/EntryAnalysis.h"
#include "core/engine/journal/CrashStamp.h"
#include "core/engine/journal/ScanEngineQuarantineDetail.h"
#include "core/engine/progress/DriveProgressTracker.h"
#include "core/engine/progress/DriveScanPlanner.h"
#include "core/engine/run/ScanEngine.h"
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

// The log line of a file flagged after ending scans without a crash report.
std::string UncleanEndsQuarantineLine(const std::string& path) {
    return "'" + path + "' was the only file in progress when " +
           std::to_string(ScanEngine::kUncleanEndsToQuarantine) +
           " scans in a row ended without a crash report (killed, perhaps for lack of memory). "
           "The file has been flagged and will be skipped from now on; enable 'Always retry "
           "failed sampling' in the settings to re-attempt it.";
}

bool EndedTooManyScans(const ScanCrashJournal::Suspect& suspect) {
    return suspect.UncleanEnds >= ScanEngine::kUncleanEndsToQuarantine;
}

std::string QuotedPaths(const std::vector<ScanCrashJournal::Suspect>& suspects) {
    std::string text;
    for (const auto& suspect : suspects) {
        if (!text.empty())
            text += ", ";
        text += "'" + suspect.Path + "'";
    }
    return text;
}

// What the leftover markers and the kept list say, sorted: the culprits
// (stamped by the crash handler, or ended too many scans) and the
// suspects, the fresh ones among them, and whether the list changes.
struct SortedSuspects {
    std::vector<ScanCrashJournal::Suspect> Culprits;
    std::vector<ScanCrashJournal::Suspect> Suspects;
    std::vector<ScanCrashJournal::Suspect> Fresh;
    bool ListChanged = false;
};

SortedSuspects SortSuspects(const std::vector<ScanCrashJournal::Suspect>& leftovers,
                            std::vector<ScanCrashJournal::Suspect> known) {
    SortedSuspects sorted;
    std::unordered_set<std::string> culpritKeys;
    const auto addCulprit = [&](ScanCrashJournal::Suspect culprit) {
        culprit.Crash = CrashStamp::Kind::Here;
        if (culpritKeys.insert(PathKey(culprit.Path)).second)
            sorted.Culprits.push_back(std::move(culprit));
    };
    // A suspect whose own try was under way, with its marker the only one
    // left and unstamped, ended one more scan in a row without a crash
    // report. Any other end of the last run (a stop, a finished scan, an
    // error, a kill in another file's try or before the tries, a crash
    // report, another file in progress beside it) breaks the row: its count
    // starts again from nothing. A resumed scan does little but these tries,
    // so random kills land in them often; only a file that ends every scan
    // it is tried in gets to the quarantine.
    const bool oneUnstamped =
        leftovers.size() == 1 && leftovers.front().Crash == CrashStamp::Kind::None;
    sorted.ListChanged = !leftovers.empty();
    for (auto& entry : known) {
        const bool endedItsTry = entry.Trying && entry.Crash == CrashStamp::Kind::None &&
                                 oneUnstamped &&
                                 PathKey(leftovers.front().Path) == PathKey(entry.Path);
        const int uncleanEnds = endedItsTry ? entry.UncleanEnds + 1 : 0;
        sorted.ListChanged = sorted.ListChanged || entry.Trying || uncleanEnds != entry.UncleanEnds;
        entry.UncleanEnds = uncleanEnds;
        entry.Trying = false;
    }
    for (auto& entry : known)
        if (entry.Crash != CrashStamp::Kind::None || EndedTooManyScans(entry))
            addCulprit(entry);
    for (const auto& leftover : leftovers)
        if (leftover.IsCulprit())
            addCulprit(leftover);

    std::unordered_set<std::string> suspectKeys;
    const auto addSuspect = [&](ScanCrashJournal::Suspect suspect, bool isNew) {
        const std::string key = PathKey(suspect.Path);
        if (culpritKeys.contains(key) || !suspectKeys.insert(key).second)
            return;
        suspect.Crash = CrashStamp::Kind::None;
        if (isNew)
            sorted.Fresh.push_back(suspect);
        sorted.Suspects.push_back(std::move(suspect));
    };
    for (auto& entry : known)
        if (entry.Crash == CrashStamp::Kind::None)
            addSuspect(entry, false);
    for (const auto& leftover : leftovers)
        if (!leftover.IsCulprit())
            addSuspect(leftover, true);
    return sorted;
}

}  // namespace

void ScanEngine::QuarantineCrashSuspects() {
    const auto leftovers = Journal.ReadLeftovers();
    SortedSuspects sorted = SortSuspects(leftovers, Journal.LoadSuspects());
    std::vector<ScanCrashJournal::Suspect>& culprits = sorted.Culprits;
    std::vector<ScanCrashJournal::Suspect>& suspects = sorted.Suspects;
    const std::vector<ScanCrashJournal::Suspect>& fresh = sorted.Fresh;
    const bool listChanged = sorted.ListChanged;
    if (!fresh.empty())
        Log().Info(std::to_string(fresh.size()) +
                   " file(s) were in progress when an earlier session ended without a clean "
                   "exit (killed, or crashed outside their own phase); a scan tries them again "
                   "after the other files, one at a time: " +
                   QuotedPaths(fresh));

    // What the markers said is kept before they go: first in the list, then,
    // for the culprits, in the catalogue.
    const auto listed = [&] {
        std::vector<ScanCrashJournal::Suspect> list = suspects;
        list.insert(list.end(), culprits.begin(), culprits.end());
        return list;
    };
    bool kept = !listChanged || Journal.SaveSuspects(listed());

    auto& entries = Database().Entries;
    QuarantinedPaths quarantined;
    const std::int32_t flagged =
        detail::ApplyCrashQuarantine(entries, culprits, NoteQuarantined(culprits, quarantined));
    PendingCrashSuspects.clear();
    for (const auto& culprit : culprits)
        if (!entries.Contains(culprit.Path))
            PendingCrashSuspects.push_back(culprit);
    if (flagged > 0 && !CatalogueReadOnly) {
        // A failed save throws before the markers are touched.
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase(*RunCatalogue);
        culprits = PendingCrashSuspects;
        kept = Journal.SaveSuspects(listed()) && kept;
    }
    // A list that could not be written keeps the markers for the next run.
    if (kept)
        Journal.RemoveReadLeftovers();
    CrashSuspects = std::move(suspects);
    RaiseQuarantined(quarantined);
}

std::function<void(FileEntry&)> ScanEngine::NoteQuarantined(
    const std::vector<ScanCrashJournal::Suspect>& culprits, QuarantinedPaths& quarantined) {
    std::unordered_set<std::string> afterUncleanEnds;
    for (const auto& culprit : culprits)
        if (EndedTooManyScans(culprit))
            afterUncleanEnds.insert(PathKey(culprit.Path));
    return [this, afterUncleanEnds = std::move(afterUncleanEnds), &quarantined](FileEntry& entry) {
        if (afterUncleanEnds.contains(PathKey(entry.Path()))) {
            Log().Warn(UncleanEndsQuarantineLine(entry.Path()));
            quarantined.AfterUncleanEnds.push_back(entry.Path());
        } else {
            Log().Warn(T("Log.CrashQuarantine", {entry.Path()}));
            quarantined.AfterCrashes.push_back(entry.Path());
        }
    };
}

void ScanEngine::RaiseQuarantined(const QuarantinedPaths& quarantined) {
    if (!quarantined.AfterCrashes.empty())
        RaiseWith<const std::vector<std::string>&>(FilesQuarantined, quarantined.AfterCrashes);
    if (!quarantined.AfterUncleanEnds.empty())
        RaiseWith<const std::vector<std::string>&>(FilesQuarantinedAfterUncleanEnds,
                                                   quarantined.AfterUncleanEnds);
}

void ScanEngine::ApplyPendingCrashSuspects(bool walkComplete) {
    if (PendingCrashSuspects.empty())
        return;
    const auto suspects = std::move(PendingCrashSuspects);
    PendingCrashSuspects.clear();
    QuarantinedPaths quarantined;
    const std::int32_t flagged = detail::ApplyCrashQuarantine(
        Database().Entries, suspects, NoteQuarantined(suspects, quarantined));
    if (flagged > 0 && !CatalogueReadOnly) {
        std::lock_guard lock(SaveLock);
        DatabaseUtils::SaveDatabase(*RunCatalogue);
    }
    // After a whole walk a culprit it did not find is no longer looked for;
    // a walk cut short leaves it on the list for the next one.
    std::vector<ScanCrashJournal::Suspect> list = CrashSuspects;
    if (!walkComplete)
        for (const auto& culprit : suspects)
            if (!Database().Entries.Contains(culprit.Path))
                list.push_back(culprit);
    Journal.SaveSuspects(list);
    RaiseQuarantined(quarantined);
}

std::vector<ScanEngine::SetAsideSuspect> ScanEngine::SetAsideCrashSuspects(
    std::vector<DriveScanGroup>& groups) {
    std::vector<SetAsideSuspect> retries;
    if (CrashSuspects.empty())
        return retries;
    std::unordered_set<std::string> wanted;
    for (const auto& suspect : CrashSuspects)
        wanted.insert(PathKey(suspect.Path));

    // Catalogue order, drive by drive; suspects this scan does not hold are
    // dropped (their file is gone or outside the catalogue).
    std::unordered_set<std::string> held;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::erase_if(groups[i].Entries, [&](const FileEntryPtr& entry) {
            const std::string key = PathKey(entry->Path());
            if (!wanted.contains(key))
                return false;
            held.insert(key);
            retries.push_back({entry, i});
            return true;
        });
    }
    std::erase_if(CrashSuspects,
                  [&](const auto& suspect) { return !held.contains(PathKey(suspect.Path)); });
    // A suspect that has ended scans already goes after the fresh ones, so
    // that it cannot keep them from being tried.
    std::unordered_map<std::string, int> uncleanEnds;
    for (const auto& suspect : CrashSuspects)
        uncleanEnds.try_emplace(PathKey(suspect.Path), suspect.UncleanEnds);
    std::stable_sort(retries.begin(), retries.end(), [&](const auto& a, const auto& b) {
        return uncleanEnds[PathKey(a.Entry->Path())] < uncleanEnds[PathKey(b.Entry->Path())];
    });
    if (!retries.empty())
        RaiseWith<std::int64_t>(CrashSuspectsRetried, static_cast<std::int64_t>(retries.size()));
    return retries;
}

void ScanEngine::RetryCrashSuspects(const std::vector<SetAsideSuspect>& retries,
                                    DriveProgressTracker& tracker,
                                    const detail::EntryAnalysis& analysis, std::stop_token token) {
    const CancellationScope scope(token);
    for (const auto& [entry, group] : retries) {
        if (token.stop_requested())
            break;
        {
            std::lock_guard lock(SaveLock);
            try {
                DatabaseUtils::SaveDatabase(*RunCatalogue);
            } catch (const std::exception& error) {
                Log().Warn(std::string("Database checkpoint failed (the scan continues; the final "
                                       "save still runs): ") +
                           error.what());
            }
        }
        const std::string key = PathKey(entry->Path());
        const auto isThis = [&](const ScanCrashJournal::Suspect& suspect) {
            return PathKey(suspect.Path) == key;
        };
        for (auto& suspect : CrashSuspects)
            suspect.Trying = isThis(suspect);
        Journal.SaveSuspects(CrashSuspects);
        try {
            analysis.Process(entry, tracker.CounterAt(group), token);
        } catch (const OperationCanceled&) {
            break;  // still a suspect: it was not tried to the end
        }
        std::erase_if(CrashSuspects, isThis);
    }
    for (auto& suspect : CrashSuspects)
        suspect.Trying = false;
    Journal.SaveSuspects(CrashSuspects);
}

}  // namespace qen
