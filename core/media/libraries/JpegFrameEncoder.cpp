/*
 * Encodes one decoded frame as a single JPEG picture with FFmpeg's MJPEG encoder. A fresh context
 * takes the frame's size and pixel format, plus a fixed quantiser derived from the quality. A
 * clone of the frame is sent, the encoder is drained, and the one packet it yields is copied out
 * as bytes. Every FFmpeg object is held by an owner, so a throw at any step frees what was made.
 */
#include "core/media/libraries/JpegFrameEncoder.h"

#include <algorithm>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {

int JpegFrameEncoder::QuantiserForQuality(int quality) {
    // Integer division works in steps of ten: quality 100 gives 2, 75 gives 4, and 1 gives 11.
    // Out-of-range input is clamped, so -500 gives 62, which becomes 31.
    return std::clamp(2 + (100 - quality) / 10, 2, 31);
}

std::vector<std::uint8_t> JpegFrameEncoder::Encode(const AVFrame& frame, int quality) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    const AVCodec* codec = ff.avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        throw FFInvalidExitCodeException("MJPEG encoder not available.");
    OwnedAvCodecContext context(ff.avcodec_alloc_context3(codec));
    if (!context)
        throw FFInvalidExitCodeException("Failed to allocate MJPEG encoder context.");
    context->width = frame.width;
    context->height = frame.height;
    context->pix_fmt = static_cast<AVPixelFormat>(frame.format);
    context->time_base = AVRational{1, 25};
    // QSCALE makes the encoder use a fixed quantiser, given in lambda units through FF_QP2LAMBDA.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    const int q = QuantiserForQuality(quality);
    context->global_quality = q * FF_QP2LAMBDA;
    FFmpegHelper::ThrowExceptionIfError(ff.avcodec_open2(context.get(), codec, nullptr));

    OwnedAvPacket packet(ff.av_packet_alloc());
    if (!packet)
        throw FFInvalidExitCodeException("Failed to allocate AVPacket.");
    // A new reference to the same pixels, so the caller's frame is untouched.
    OwnedAvFrame copy(ff.av_frame_clone(&frame));
    if (!copy)
        throw FFInvalidExitCodeException("Failed to allocate AVFrame.");
    copy->quality = context->global_quality;
    copy->pts = 0;
    FFmpegHelper::ThrowExceptionIfError(ff.avcodec_send_frame(context.get(), copy.get()));
    // Sending null starts draining, so the receive that follows yields the packet for the single
    // frame sent.
    ff.avcodec_send_frame(context.get(), nullptr);
    FFmpegHelper::ThrowExceptionIfError(ff.avcodec_receive_packet(context.get(), packet.get()));
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace qen
