#pragma once
// The probed description of a media file. Member order is the order of the
// catalogue encoding; texts may be absent as well as empty. A catalogue
// holds a few streams for each of its many entries, so a stream's texts
// are PooledText (one pointer each, repeated texts shared), which reads
// like std::optional<std::string>.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/PooledText.h"
#include "core/common/DateTime.h"

namespace qen {

struct MediaInfo {
    struct StreamInfo {
        PooledText Index;
        PooledText CodecName;
        PooledText CodecLongName;
        PooledText CodecType;
        PooledText PixelFormat;
        std::int32_t Width = 0;
        std::int32_t Height = 0;
        std::int32_t SampleRate = 0;
        PooledText ChannelLayout;
        std::int64_t BitRate = 0;
        float FrameRate = 0.0f;
        std::int32_t Channels = 0;
        PooledText HdrFormat;
        bool IsAttachedPicture = false;

        friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
    };

    std::optional<std::vector<StreamInfo>> Streams;
    TimeSpan Duration;

    friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

}  // namespace qen
