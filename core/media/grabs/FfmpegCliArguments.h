#pragma once
// The argument vectors of the ffmpeg grabs (FfmpegEngineCli.cpp), kept apart
// so that their exact form can be checked without running anything.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/DateTime.h"
#include "core/media/frames/FfmpegSettings.h"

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

}  // namespace qen::detail
