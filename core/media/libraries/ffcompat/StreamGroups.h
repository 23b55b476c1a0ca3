#pragma once
// Stream groups (a tiled HEIF image's grid, for one) exist from FFmpeg 6.1 on;
// with older headers a file simply has none.

#include "core/media/libraries/FFmpegHeaders.h"

namespace qen::ffcompat {

inline unsigned StreamGroupCount(const AVFormatContext* format) {
#if QEN_FF_HAS_STREAM_GROUPS
    return format == nullptr ? 0u : format->nb_stream_groups;
#else
    (void)format;
    return 0u;
#endif
}

inline constexpr bool kHasStreamGroups = QEN_FF_HAS_STREAM_GROUPS != 0;

}  // namespace qen::ffcompat
