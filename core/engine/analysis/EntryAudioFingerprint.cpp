#include "core/engine/analysis/EntryAudioFingerprint.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/media/audio/ChromaprintEngine.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

// The probe listed the file's streams and none of them is audio.
bool ProbeFoundNoAudioStream(const FileEntry& entry) {
    if (!entry.mediaInfo || !entry.mediaInfo->Streams || entry.mediaInfo->Streams->empty())
        return false;
    for (const MediaInfo::StreamInfo& stream : *entry.mediaInfo->Streams)
        if (stream.CodecType == "audio")
            return false;
    return true;
}

}  // namespace

bool NeedsAudioFingerprint(const FileEntry& entry, bool partialDetectionOn, bool retryFailed) {
    if (!partialDetectionOn || entry.IsImage())
        return false;
    if (HasFlag(entry.Flags, EntryFlags::NoAudioTrack) ||
        HasFlag(entry.Flags, EntryFlags::SilentAudioTrack))
        return false;
    if (HasFlag(entry.Flags, EntryFlags::AudioFingerprintError) && !retryFailed)
        return false;
    return !entry.AudioFingerprint.has_value();
}

bool IsSilentFingerprint(std::span<const std::uint32_t> values) {
    if (values.empty())
        return false;
    for (const std::uint32_t value : values)
        if (value != 0)
            return false;
    return true;
}

void ExtractAudioFingerprint(FileEntry& entry, std::stop_token token,
                             const std::function<void(double)>& progress, Logger& log) {
    // A video whose probe found no audio stream has no track to fingerprint.
    // The ffmpeg tool would only fail on it, and a failure would be retried;
    // the library path answers "no audio track" for such a file itself.
    ToolResult<AudioFingerprint> fingerprint;
    if (!ProbeFoundNoAudioStream(entry))
        fingerprint = ChromaprintEngine::ExtractFingerprint(entry.Path(), false, token, progress);
    else
        fingerprint.Value.emplace();
    EntryFlags flag = EntryFlags::None;
    if (!fingerprint) {
        if (token.stop_requested())
            return;
        // Without a verdict the fingerprint stays absent and unflagged, so
        // that the next scan makes it.
        flag = FailureFlags(fingerprint.Outcome, ToolStep::AudioFingerprint, entry.Path(), log);
        if (flag == EntryFlags::None)
            return;
    } else if (fingerprint->empty()) {
        flag = EntryFlags::NoAudioTrack;
    } else if (IsSilentFingerprint(*fingerprint)) {
        flag = EntryFlags::SilentAudioTrack;
    }
    FileEntryLock lock(entry);
    if (flag == EntryFlags::None) {
        entry.AudioFingerprint = std::move(*fingerprint);
    } else {
        entry.Flags |= flag;
        entry.AudioFingerprint.emplace();
    }
}

}  // namespace qen::detail
