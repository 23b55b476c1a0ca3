#pragma once
// Media information read inside the process through libavformat, for scans
// that use the FFmpeg libraries: the MediaInfo and the creation_time tag that
// FFProbeEngine gets from ffprobe, without starting a process per file.
//
// The probe opens the file as ffprobe does (stream information included),
// writes those members of ffprobe's JSON report that FFProbeJsonReader reads,
// in ffprobe's order and form (texts, integers, the sexagesimal duration,
// stream and format tags, side-data names), and hands that report to
// FFProbeJsonReader: both paths share one conversion, so they give the same
// MediaInfo member by member.
//
// Every answer of "none" means "ask ffprobe": the libraries are not in use,
// the file is not a regular file, or libavformat could not open it or find
// its stream information in time. The one exception is a file that the
// libraries refuse (a playlist, see LocalMediaInput): ffprobe would follow
// it just the same, so the refusal is handed back and the file has no media
// information.

#include <optional>
#include <string>

#include "core/catalogue/MediaInfo.h"
#include "core/common/DateTime.h"

namespace qen {

class NativeMediaProbe {
public:
    // The scan uses the FFmpeg libraries (FfmpegEngine::UseNativeBinding)
    // and they load.
    static bool IsEnabled();

    // The report described above; none when the file cannot be read here.
    // A refused file also writes the reason to `refusal` (when given).
    // Never throws.
    static std::optional<std::string> TryBuildReport(const std::string& file,
                                                     std::string* refusal = nullptr);

    // FFProbeJsonReader::Read of TryBuildReport. Never throws.
    static std::optional<MediaInfo> TryGetMediaInfo(const std::string& file,
                                                    std::string* refusal = nullptr);

    // Why the libraries refuse the file, found by opening it only; none
    // when they do not (or are not loaded). Never throws.
    static std::optional<std::string> TryGetRefusal(const std::string& file);

    // What ffprobe's "-show_entries format_tags=creation_time" answer gives:
    // the tag's time (UTC), or an inner none when the tag is absent or does
    // not parse; an outer none when the file cannot be read here. Never
    // throws.
    static std::optional<std::optional<DateTime>> TryGetCreationTime(
        const std::string& file, std::string* refusal = nullptr);
};

}  // namespace qen
