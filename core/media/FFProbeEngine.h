#pragma once
// Media probing: ffprobe run on one file, its JSON report read into a
// MediaInfo (one StreamInfo per stream and the container's duration), and the
// file's creation_time tag.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/catalogue/MediaInfo.h"
#include "core/common/DateTime.h"

namespace qen {

// One forward pass over the report's tokens that keeps only what the program
// uses. Nesting is not tracked: keys of nested objects ("disposition",
// "tags", side-data entries) count as keys of their stream or of the format.
class FFProbeJsonReader {
public:
    // Throws std::runtime_error for a malformed report or a stream key before
    // the first "index". A report that ends early simply ends the pass.
    static MediaInfo Read(std::span<const std::uint8_t> report);

    // "HDR10", "HDR10+", "Dolby Vision", "HLG" or "".
    static std::string ComputeHdrFormat(std::optional<std::string_view> colorTransfer,
                                        std::optional<std::string_view> sideDataTypes);

    // A duration text: decimal seconds ("83.999") or a time span
    // "[-][d.]h:mm:ss[.fffffff]" with any number of hours ("26:00:00.000000");
    // whole seconds, the fraction dropped. None when neither form parses.
    static std::optional<TimeSpan> ParseDuration(std::string_view text);
};

class FFProbeEngine {
public:
    // The ffprobe executable ("" when missing), kept and searched again when
    // the kept file disappears.
    static std::string FFprobePath();

    // None when there is no media information (missing tool, start failure,
    // time-out, non-zero exit, unreadable report); the reason is logged as one
    // warning. Never throws. While a scan uses the FFmpeg libraries, the
    // same information is read in the process (NativeMediaProbe); ffprobe
    // then runs only for a file the libraries cannot read, and when extended
    // logging asks for the tool's own lines; never for a file the libraries
    // refuse (a playlist), which has no media information.
    static std::optional<MediaInfo> GetMediaInfo(const std::string& file, bool extendedLogging);

    // The creation_time tag as UTC; none when absent or unreadable. Never
    // throws. Read in the process like GetMediaInfo's information.
    static std::optional<DateTime> GetCreationTime(const std::string& file);

    // ISO 8601 date and time; a text without zone counts as UTC, one with a
    // zone is converted to UTC.
    static std::optional<DateTime> ParseCreationTime(std::string_view text);
};

}  // namespace qen
