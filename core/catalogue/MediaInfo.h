#pragma once
// The probed description of a media file. Member order is the order of the
// catalogue encoding; texts may be absent as well as empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/DateTime.h"

namespace qen {

struct MediaInfo {
    struct StreamInfo {
        std::optional<std::string> Index;
        std::optional<std::string> CodecName;
        std::optional<std::string> CodecLongName;
        std::optional<std::string> CodecType;
        std::optional<std::string> PixelFormat;
        std::int32_t Width = 0;
        std::int32_t Height = 0;
        std::int32_t SampleRate = 0;
        std::optional<std::string> ChannelLayout;
        std::int64_t BitRate = 0;
        float FrameRate = 0.0f;
        std::int32_t Channels = 0;
        std::optional<std::string> HdrFormat;
        bool IsAttachedPicture = false;

        friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
    };

    std::optional<std::vector<StreamInfo>> Streams;
    TimeSpan Duration;

    friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

}  // namespace qen
