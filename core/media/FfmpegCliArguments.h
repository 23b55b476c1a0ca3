#pragma once
// The argument vectors of the ffmpeg grabs (FfmpegEngineCli.cpp), kept apart
// so that their exact form can be checked without running anything.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/DateTime.h"
#include "core/media/FfmpegSettings.h"

namespace qen::detail {

enum class GrabMode { Thumbnail, Gray, AiFrame };

GrabMode ModeOf(const FfmpegSettings& request);

// "-ss" text: [-]hh:mm:ss[.fffffff] with the whole hours counted past 23
// ("25:00:00"), since ffmpeg refuses a days part; the seven fraction digits
// only when there is a fraction.
std::string FormatSeekPosition(TimeSpan position);

// At most three decimals, trailing zeros dropped, "." as separator.
std::string FormatDenseInterval(double seconds);

// The custom arguments with their video filter taken out: the last "-vf" or
// "-filter:v" that has a following token gives the filter; both leave the list.
struct CustomArguments {
    std::optional<std::string> Filter;
    std::vector<std::string> Rest;
};
CustomArguments SplitCustomArguments(std::string_view custom);

bool IsBlank(std::string_view text);

// "-i" and the input path, preceded for an image whose name holds "%" by the
// options that make ffmpeg read it as one file, not a numbered sequence.
// A relative path is made absolute, so no name can pass for an option or an
// ffmpeg protocol ("concat:", "pipe:").
void AppendInput(std::vector<std::string>& arguments, const std::string& file);

struct GrabCommand {
    std::vector<std::string> Arguments;
    bool HasFilter = false;
    std::optional<std::size_t> ExpectedSize;  // none for a JPEG thumbnail
};

// Where the grabs of a video position that gave no frame decode from on
// their next tries, in order (none for a position at the start).
std::vector<TimeSpan> NoFrameRetryStarts(TimeSpan position);

// One process grab; the tile-grid try reads the first stream group. With
// `decodeFrom` the input is opened there (not at the position) and frames
// are decoded and dropped up to the position; `fromKeyFrame` tells that
// `decodeFrom` is a key frame's time, which the demuxer then starts at
// exactly.
GrabCommand BuildGrabCommand(const FfmpegSettings& request, bool tileGridTry,
                             std::string_view hardwareAccelerationMode,
                             std::string_view customArguments,
                             std::optional<TimeSpan> decodeFrom = std::nullopt,
                             bool fromKeyFrame = false);

// The combined gray + AI run: gray frame to standard output, AI frame to
// `aiFrameFile`.
std::vector<std::string> BuildCombinedArguments(const std::string& file, TimeSpan position,
                                                bool noHardwareAcceleration,
                                                std::string_view hardwareAccelerationMode,
                                                std::string_view inputLabel,
                                                const std::string& aiFrameFile,
                                                std::optional<TimeSpan> decodeFrom = std::nullopt,
                                                bool fromKeyFrame = false);

std::vector<std::string> BuildDenseArguments(const std::string& file, double intervalSeconds,
                                             std::int32_t maxFrames);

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
