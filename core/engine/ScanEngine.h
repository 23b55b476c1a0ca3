#pragma once
// The scan engine: runs scans and comparisons over the catalogue.

#include <cstdint>
#include <functional>
#include <future>
#include <vector>

#include "core/engine/ScanCrashJournal.h"

namespace qen {

class FileEntry;
class FileEntrySet;

class ScanEngine {
public:
    // Loads the catalogue into the process-wide store on a pool thread and
    // yields DatabaseUtils::LoadDatabase's answer; an error of the store
    // reaches whoever waits for the result.
    static std::future<bool> LoadDatabase();

    // Flags the catalogue entries that an earlier process was working on
    // when it died (the crash journal's leftover markers), logs each one and
    // saves the catalogue when any was flagged. Runs before any worker.
    static void QuarantineCrashSuspects();
    // Adds AudioFingerprintError (phase "audio") or ThumbnailError (any
    // other phase) to every entry a suspect names, in catalogue order, and
    // calls onFlagged (when given) for each; returns how many were flagged.
    // Paths compare without regard to case on Windows, exactly elsewhere;
    // for a path named twice the first suspect's phase counts.
    static std::int32_t ApplyCrashQuarantine(const FileEntrySet& entries,
                                             const std::vector<ScanCrashJournal::Suspect>& suspects,
                                             const std::function<void(FileEntry&)>& onFlagged);
};

}  // namespace qen
