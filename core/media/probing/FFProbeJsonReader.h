#pragma once
// The reader of ffprobe's JSON report, shared by the two probes: the
// ffprobe child (FFProbeEngine) and the in-process probe
// (NativeMediaProbe), which writes the same report. It turns the report
// into a MediaInfo (one StreamInfo per stream and the container's
// duration) and reads the creation_time tag's text.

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

    // ISO 8601 date and time; a text without zone counts as UTC, one with a
    // zone is converted to UTC.
    static std::optional<DateTime> ParseCreationTime(std::string_view text);
};

}  // namespace qen
