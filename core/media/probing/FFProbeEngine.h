#pragma once
// Media probing: ffprobe run on one file, its JSON report read into a
// MediaInfo by FFProbeJsonReader, and the file's creation_time tag.

#include <optional>
#include <string>

#include "core/catalogue/MediaInfo.h"
#include "core/common/DateTime.h"
#include "core/media/tools/ToolOutcome.h"

namespace qen {

class FFProbeEngine {
public:
    // The ffprobe executable ("" when missing), kept and searched again when
    // the kept file disappears.
    static std::string FFprobePath();

    // None when there is no media information (missing tool, start failure,
    // time-out, non-zero exit, unreadable report); the reason is logged as one
    // warning, and the outcome tells whether the file is at fault: a probe
    // out of time also under limits on its own progress has no verdict, and
    // one ended by a stop is Stopped. Never throws. While a scan uses the FFmpeg libraries, the
    // same information is read in the process (NativeMediaProbe); ffprobe
    // then runs only for a file the libraries cannot read, and when extended
    // logging asks for the tool's own lines; never for a file the libraries
    // refuse (a playlist), which has no media information.
    static ToolResult<MediaInfo> GetMediaInfo(const std::string& file, bool extendedLogging);

    // Why the file is not read when it is a playlist (FormatWhitelistUtils'
    // refusal), found the way GetMediaInfo finds it: in the process while a
    // scan uses the FFmpeg libraries, else by one short ffprobe run. None
    // for any other file. No value (and no verdict) when the short run ran
    // out of time. Logs nothing.
    static ToolResult<std::optional<std::string>> PlaylistRefusal(const std::string& file);

    // The creation_time tag as UTC; none when absent or unreadable. Throws
    // only OperationCanceled, when the thread's CancellationScope stops the
    // run. Read in the process like GetMediaInfo's information.
    static std::optional<DateTime> GetCreationTime(const std::string& file);
};

}  // namespace qen
