#pragma once
// Small pieces shared by the files of the per-file analysis (EntryAnalysis,
// ImageEntryAnalysis, EntryAudioFingerprint), and its audio rules, which
// the partial-clip pass also applies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/EntryFlags.h"
#include "core/catalogue/FileEntry.h"
#include "core/media/frames/IEmbeddingFrameSink.h"

namespace qen::detail {

enum class FileKind { Missing, Regular, Other };

// What the path names, links followed: a FIFO, socket or device file is
// Other and is never opened by the analysis.
FileKind KindOfFile(const std::string& path);

// Sets the entry's invalid member and adds flags, under the entry's lock.
void StoreInvalid(FileEntry& entry, bool invalid, EntryFlags addFlags = EntryFlags::None);

// The error when opening the file for reading is refused (permission
// denied); nothing when it opens or fails for any other reason.
std::optional<std::error_code> ReadDenied(const std::string& path);

// A video whose fingerprint is still to be made (an empty one counts as
// made); failed ones again only with retryFailed.
bool NeedsAudioFingerprint(const FileEntry& entry, bool partialDetectionOn, bool retryFailed);

// True for a non-empty fingerprint of zeros only.
bool IsSilentFingerprint(std::span<const std::uint32_t> values);

// Grabs and submits the image's AI frame when the sink (may be null) wants it.
bool TryQueueImageEmbeddingFrame(const FileEntryPtr& entry, IEmbeddingFrameSink* sink,
                                 bool extendedLogging);

}  // namespace qen::detail
