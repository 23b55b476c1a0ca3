#pragma once
// The audio fingerprint of one video entry, which partial-clip detection
// by audio compares; the rules of when one is wanted are in
// ScanEngineAnalysisDetail.h.

#include <functional>
#include <stop_token>

namespace qen {

class FileEntry;
class Logger;

namespace detail {

// Stores the fingerprint, or the flag that ends fingerprinting for good
// (NoAudioTrack, SilentAudioTrack, AudioFingerprintError) with an empty
// one. A cancelled extraction changes nothing, and neither does one out
// of time (a warning in `log` says so): the next scan makes it.
void ExtractAudioFingerprint(FileEntry& entry, std::stop_token token,
                             const std::function<void(double)>& progress, Logger& log);

}  // namespace detail
}  // namespace qen
