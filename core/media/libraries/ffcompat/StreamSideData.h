#pragma once
// A stream's container side data (the display matrix above all), read through
// the API of the FFmpeg version this build's headers belong to.

#include <cstddef>
#include <cstdint>

#include "core/media/libraries/FFmpegApi.h"

namespace qen::ffcompat {

// The side data of `type` attached to the stream, or null; `size` receives
// its length in bytes (0 when absent).
inline const std::uint8_t* GetStreamSideData(const FFmpegApi& ff, const AVStream* stream,
                                             AVPacketSideDataType type, std::size_t& size) {
    size = 0;
    if (stream == nullptr)
        return nullptr;
#if QEN_FF_HAS_CODED_SIDE_DATA
    const AVCodecParameters* par = stream->codecpar;
    if (par == nullptr)
        return nullptr;
    const AVPacketSideData* sd =
        ff.av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, type);
    if (sd == nullptr)
        return nullptr;
    size = sd->size;
    return sd->data;
#else
    // Deprecated in 6.1 but the only way on 5.1.
    std::size_t length = 0;
    const std::uint8_t* data = ff.av_stream_get_side_data(stream, type, &length);
    if (data == nullptr)
        return nullptr;
    size = static_cast<std::size_t>(length);
    return data;
#endif
}

// The stream's display matrix (nine 32-bit values), or null.
inline const std::int32_t* GetStreamDisplayMatrix(const FFmpegApi& ff, const AVStream* stream) {
    std::size_t size = 0;
    const std::uint8_t* data = GetStreamSideData(ff, stream, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (data == nullptr || size < 9 * sizeof(std::int32_t))
        return nullptr;
    return reinterpret_cast<const std::int32_t*>(data);
}

}  // namespace qen::ffcompat
