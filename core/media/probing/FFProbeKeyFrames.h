#pragma once
// The key frame a decoder can start from, found among a video's packets.
//
// A container's index (Matroska cues, ...) may point into the middle of a
// group of pictures. A seek to a position then lands where the decoder
// cannot start: it rejects the packets before the next key frame, and after
// the last key frame there is none at all. The packets themselves say which
// ones are key frames; reading them (demuxing only, no decoding) around the
// position tells the key frame the frame at the position is decoded from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/DateTime.h"
#include "core/media/tools/ToolOutcome.h"

namespace qen {

class FFProbeKeyFrames {
public:
    // The time of the last key frame of the video stream at or before
    // `position`, counted as "-ss" counts (from the start of the media), in
    // whole microseconds and rounded up so that the tool's seek lands on
    // that frame's own time stamp. Looks back 10 s, then 60 s, 600 s, then
    // from the start. None when there is no such key frame or ffprobe fails;
    // a listing that ran out of time is no verdict.
    static ToolResult<TimeSpan> FindAtOrBefore(const std::string& file, TimeSpan position);
};

namespace detail {

// What one ffprobe listing ("-show_entries packet=pts,flags:stream=time_base:
// format=start_time -of csv=p=1") says: the container's start time in
// microseconds, and the latest key frame at or before `maxMicroseconds`
// (an absolute time, start time included), in microseconds rounded up.
struct KeyFrameListing {
    std::int64_t StartMicroseconds = 0;
    std::optional<std::int64_t> LastKeyMicroseconds;
};
KeyFrameListing ParseKeyFrameListing(std::string_view csv, std::int64_t maxMicroseconds);

}  // namespace detail

}  // namespace qen
