#pragma once
// The flagging step of the crash quarantine, on its own so that it can be
// tested on a set of entries without an engine or a journal folder.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/engine/journal/ScanCrashJournal.h"

namespace qen::detail {

// Flags every entry a suspect names (ignoring letter case on Windows):
// AudioFingerprintError for a suspect of the audio phase, ThumbnailError for
// any other. onFlagged (may be empty) is called for each entry flagged.
// Returns how many were.
std::int32_t ApplyCrashQuarantine(const FileEntrySet& entries,
                                  const std::vector<ScanCrashJournal::Suspect>& suspects,
                                  const std::function<void(FileEntry&)>& onFlagged);

}  // namespace qen::detail
