/*
 * Wraps a libswscale context and one preallocated destination frame so that decoded frames of one
 * fixed source layout can be scaled and converted repeatedly. The constructor builds both from the
 * given sizes, formats and quality. Convert checks each source against that layout, then writes
 * into the same destination frame and returns it. UseSourceColorDetails may be called before
 * converting to take the YUV coefficients and range from a frame.
 */
#include "core/media/libraries/VideoFrameConverter.h"

#include <stdexcept>
#include <string>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {

int VideoFrameConverter::ScaleFlags(ScaleQuality quality) {
    switch (quality) {
        case ScaleQuality::FastBilinear:
            return SWS_FAST_BILINEAR;
        case ScaleQuality::Bilinear:
            return SWS_BILINEAR;
        case ScaleQuality::Bicubic:
            return SWS_BICUBIC;
        case ScaleQuality::Lanczos:
            return SWS_LANCZOS;
        case ScaleQuality::Spline:
            return SWS_SPLINE;
        case ScaleQuality::Area:
            return SWS_AREA;
    }
    // Reached only for a value outside the named enumerators, since every case above returns.
    return SWS_BICUBIC;
}

VideoFrameConverter::VideoFrameConverter(int sourceWidth, int sourceHeight, int sourcePixelFormat,
                                         int destinationWidth, int destinationHeight,
                                         int destinationPixelFormat, ScaleQuality quality,
                                         bool bitExact)
    : SourceWidth(sourceWidth), SourceHeight(sourceHeight), SourceFormat(sourcePixelFormat) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    // SWS_BITEXACT is or-ed onto the quality flag; for example, Lanczos with bitExact gives
    // SWS_LANCZOS | SWS_BITEXACT.
    const int flags = ScaleFlags(quality) | (bitExact ? SWS_BITEXACT : 0);
    Context.reset(ff.sws_getContext(
        sourceWidth, sourceHeight, static_cast<AVPixelFormat>(sourcePixelFormat), destinationWidth,
        destinationHeight, static_cast<AVPixelFormat>(destinationPixelFormat), flags, nullptr,
        nullptr, nullptr));
    if (!Context)
        throw std::runtime_error("Could not initialize the conversion context.");
    Destination.reset(ff.av_frame_alloc());
    if (!Destination)
        throw FFInvalidExitCodeException("Failed to allocate destination AVFrame.");
    // Format, width and height must be set before av_frame_get_buffer, which sizes the planes from
    // them.
    Destination->format = destinationPixelFormat;
    Destination->width = destinationWidth;
    Destination->height = destinationHeight;
    // Alignment 0 lets FFmpeg choose it; the buffer is allocated once here and reused by every
    // Convert.
    FFmpegHelper::ThrowExceptionIfError(ff.av_frame_get_buffer(Destination.get(), 0));
}

VideoFrameConverter::~VideoFrameConverter() = default;

void VideoFrameConverter::ValidateSourceFrame(const AVFrame& frame) const {
    // All three fields must match, so a 1920x1080 frame given to a converter built for 1920x1088
    // is refused, because the scaler was set up for the configured size and format only.
    if (frame.width != SourceWidth || frame.height != SourceHeight ||
        frame.format != SourceFormat) {
        throw std::runtime_error(
            "Source frame layout " + std::to_string(frame.width) + "x" +
            std::to_string(frame.height) + " (format " + std::to_string(frame.format) +
            ") does not match " + "converter configuration " + std::to_string(SourceWidth) + "x" +
            std::to_string(SourceHeight) + " (format " + std::to_string(SourceFormat) + ").");
    }
    if (!frame.data[0])
        throw std::runtime_error("Source frame has no pixel data (data[0] is null).");
}

void VideoFrameConverter::UseSourceColorDetails(const AVFrame& frame) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    int colorspace = frame.colorspace;
    // The colour spaces libswscale has coefficients for; BT.470 BG (BT.601) otherwise.
    if (colorspace < 1 || colorspace > 10 || colorspace == 8)
        colorspace = AVCOL_SPC_BT470BG;
    // Only the JPEG (full) range counts as full; an unspecified or MPEG range is treated as
    // limited.
    const int fullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // Brightness 0, contrast and saturation 1.0 (16.16): the scaler's defaults.
    ff.sws_setColorspaceDetails(Context.get(), ff.sws_getCoefficients(colorspace), fullRange,
                                ff.sws_getCoefficients(SWS_CS_DEFAULT), 0, 0, 1 << 16, 1 << 16);
}

const AVFrame& VideoFrameConverter::Convert(const AVFrame& source) {
    ValidateSourceFrame(source);
    const FFmpegApi& ff = FFmpegBinding::Get();
    // If anything else still shares the destination's buffer, FFmpeg first gives the frame its own
    // copy, so sws_scale never writes into pixels that another reference still reads.
    FFmpegHelper::ThrowExceptionIfError(ff.av_frame_make_writable(Destination.get()));
    // One slice from row 0 through the source's height converts the whole picture; a negative
    // result is thrown as an error.
    FFmpegHelper::ThrowExceptionIfError(ff.sws_scale(Context.get(), source.data, source.linesize, 0,
                                                     source.height, Destination->data,
                                                     Destination->linesize));
    return *Destination;
}

}  // namespace qen
