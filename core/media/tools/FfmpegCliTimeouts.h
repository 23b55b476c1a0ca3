#pragma once
// The time limits of every run of the ffmpeg tools (grabs, probes, the audio
// fingerprint and the dense stream), one value for the process that the
// runs read when they start. Tests shorten them.

#include <atomic>

namespace qen::detail {

// Time limits of the runs, in milliseconds. Tests shorten them.
struct FfmpegCliTimeouts {
    std::atomic<int> GrabMs{15'000};  // whole output; as much again for the exit
    // The normal-priority retry of a grab that timed out: at most GrabMs of
    // the child's processor time, GrabMs without progress, and this many
    // times GrabMs in all.
    std::atomic<int> RetryCeilingFactor{20};
    // An ffprobe run: its whole report; a time-out is retried like a grab's,
    // under limits on its own progress derived from this one.
    std::atomic<int> ProbeMs{15'000};
    // Each read of the audio fingerprint's sample stream.
    std::atomic<int> FingerprintReadMs{120'000};
    std::atomic<int> DenseReadMs{900'000};  // each read of the dense stream
    // After an idle run got no processor time, the ffmpeg runs started
    // within this time skip idle priority (FFToolsUtils::IdleRunsStarve).
    std::atomic<int> StarvedHoldMs{30'000};
    std::atomic<int> DenseExitMs{30'000};
};
FfmpegCliTimeouts& CliTimeouts();

}  // namespace qen::detail
