/*
 * Frees FFmpeg objects for the owner types, one deleter per kind: each skips a null pointer, asks
 * the binding for its function table without throwing, and passes the object to FFmpeg's matching
 * free call. When no table is available the object is left as it is.
 */
#include "core/media/libraries/FFmpegOwners.h"

#include "core/media/libraries/FFmpegApi.h"

namespace qen {

namespace {

// An owner holds an object only when the binding made it, so the table is
// there whenever one is freed.
const FFmpegApi* Table() noexcept {
    // A null result here makes every deleter below do nothing, which keeps them noexcept.
    return FFmpegBinding::TryGet();
}

}  // namespace

// The free call clears only this by-value copy of the pointer; the unique_ptr has already given up
// the object.
void AvFrameDeleter::operator()(AVFrame* frame) const noexcept {
    if (frame != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->av_frame_free(&frame);
}

void AvPacketDeleter::operator()(AVPacket* packet) const noexcept {
    if (packet != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->av_packet_free(&packet);
}

void AvCodecContextDeleter::operator()(AVCodecContext* context) const noexcept {
    if (context != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->avcodec_free_context(&context);
}

void AvFormatContextDeleter::operator()(AVFormatContext* context) const noexcept {
    if (context != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->avformat_close_input(&context);
}

void AvDictionaryDeleter::operator()(AVDictionary* dictionary) const noexcept {
    if (dictionary != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->av_dict_free(&dictionary);
}

void AvBufferDeleter::operator()(AVBufferRef* buffer) const noexcept {
    if (buffer != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->av_buffer_unref(&buffer);
}

// sws_freeContext takes the pointer itself, not its address like the other free calls here, so
// nothing is nulled.
void SwsContextDeleter::operator()(SwsContext* context) const noexcept {
    if (context != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->sws_freeContext(context);
}

void SwrContextDeleter::operator()(SwrContext* context) const noexcept {
    if (context != nullptr)
        if (const FFmpegApi* ff = Table())
            ff->swr_free(&context);
}

}  // namespace qen
