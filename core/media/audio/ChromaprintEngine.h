#pragma once
// The audio fingerprint of a media file: its main audio stream decoded,
// resampled to mono signed 16-bit samples at 11,025 Hz and fed to
// ChromaContext, one 32-bit value per second of audio.
//
// Two paths give the same samples: FFmpeg's libraries in the process
// (native, AudioStreamDecoder) and an ffmpeg child writing raw PCM to its
// standard output (process). The native path runs only when the native
// binding is selected and the libraries loaded; any failure of it falls back
// to the process path for the same file.
//
// The answer has three forms:
//   none         the fingerprint could not be made (failure, time-out,
//                cancellation, or fewer than 4,096 samples of audio);
//   empty list   no audio stream (native path only; the process path answers
//                none), or fewer than 9,556 samples: too short for one value;
//   values       in time order; all zeros mean silence.
//
// Extractions of different files may run on different threads at once; each
// owns its decoder, process and context.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/media/tools/ToolOutcome.h"

namespace qen {

class ChildProcess;

using AudioFingerprint = std::vector<std::uint32_t>;

class ChromaprintEngine {
public:
    // Receives fractions 0 .. 0.99, on the native path only, on the
    // extracting thread.
    using ProgressCallback = std::function<void(double fraction)>;

    // The fingerprint (empty for a file without an audio track), or none
    // with the outcome that says why: a stop, a tool out of time also at
    // normal priority (no verdict), or the file's fault.
    static ToolResult<AudioFingerprint> ExtractFingerprint(const std::string& file,
                                                           bool extendedLogging,
                                                           std::stop_token token,
                                                           const ProgressCallback& progress = {});

    // Throws on failure (the caller falls back to the process path).
    static std::optional<AudioFingerprint> ExtractFingerprintNative(
        const std::string& file, bool extendedLogging, std::stop_token token,
        const ProgressCallback& progress = {});

    // Never throws: failures are logged and answer none, with their outcome.
    static ToolResult<AudioFingerprint> ExtractFingerprintProcess(const std::string& file,
                                                                  bool extendedLogging,
                                                                  std::stop_token token);

    // Kills the child if it has not exited; failures are ignored.
    static void KillProcess(ChildProcess& process) noexcept;
};

namespace detail {

// The process path with its tool and limits given, for tests: `readTimeout`
// bounds every single read of the tool's output, `exitTimeout` the wait for
// its exit after the output ended.
struct FingerprintToolRun {
    std::string Executable;
    std::chrono::milliseconds ReadTimeout{120000};
    std::chrono::milliseconds ExitTimeout{30000};
};

ToolResult<AudioFingerprint> ExtractFingerprintWithTool(const FingerprintToolRun& tool,
                                                        const std::string& file,
                                                        bool extendedLogging,
                                                        std::stop_token token);

}  // namespace detail

}  // namespace qen
