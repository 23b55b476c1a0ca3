// The frame operations of the library path: copying converted frames out of
// FFmpeg's buffers and turning YUV 4:2:0 frames upright.

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {

namespace {

// Copies a packed width x height x bytesPerPixel picture out of a frame's
// first plane, in one block when its rows have no gaps.
void CopyPlane(const AVFrame& frame, int width, int height, int bytesPerPixel,
               std::uint8_t* destination) {
    // The frame must already have the target size, because destination holds exactly width x
    // height x bytesPerPixel bytes; a frame of any other size throws here instead of overrunning
    // or under-filling it.
    if (frame.width != width || frame.height != height) {
        throw std::runtime_error("Unexpected size " + std::to_string(frame.width) + "x" +
                                 std::to_string(frame.height) + ", expected " +
                                 std::to_string(width) + "x" + std::to_string(height) + ".");
    }
    if (!frame.data[0])
        throw std::runtime_error("Converted frame has no data[0] (null).");
    // Row width in bytes; for example, a 224-pixel RGB row is 224 x 3 = 672 bytes. linesize may be
    // larger when FFmpeg pads rows, but never smaller without throwing below.
    const int rowBytes = width * bytesPerPixel;
    if (frame.linesize[0] < rowBytes) {
        throw std::runtime_error("Invalid linesize (" + std::to_string(frame.linesize[0]) +
                                 ") for width " + std::to_string(width) + ".");
    }
    // Equal stride and row width mean the rows are contiguous, so one memcpy copies the whole
    // picture; otherwise each row is copied on its own and the padding at its end is skipped.
    if (frame.linesize[0] == rowBytes) {
        std::memcpy(destination, frame.data[0], static_cast<std::size_t>(rowBytes) * height);
        return;
    }
    for (int row = 0; row < height; ++row) {
        std::memcpy(destination + static_cast<std::size_t>(row) * rowBytes,
                    frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0],
                    static_cast<std::size_t>(rowBytes));
    }
}

}  // namespace

GrayFrame FfmpegEngine::ExtractGray32FromFrame(const AVFrame& frame) {
    // CopyPlane throws unless the converted frame is exactly 32x32 with one byte per pixel.
    GrayFrame gray(kGrayFrameBytes);
    CopyPlane(frame, 32, 32, 1, gray.data());
    return gray;
}

AiFrameBuffer FfmpegEngine::ExtractRgb224FromFrame(const AVFrame& frame) {
    // The buffer is rented from the shared pool. If the copy throws, it goes back to the pool
    // before the rethrow, so the pool loses nothing; on success the caller owns it.
    AiFrameBuffer buffer = FramePool::Shared().Rent();
    try {
        CopyPlane(frame, FramePool::kWidth, FramePool::kHeight, 3, buffer.data());
    } catch (...) {
        FramePool::Shared().Return(std::move(buffer));
        throw;
    }
    return buffer;
}

// Each of the Y, U and V planes is turned on its own through ApplyPlane. A transposing orientation
// swaps the new frame's width and height.
OwnedAvFrame FfmpegEngine::TurnYuv420Frame(const AVFrame& frame, FrameOrientation orientation) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    if (!frame.data[0] || !frame.data[1] || !frame.data[2]) {
        throw std::runtime_error("Source frame has no pixel data (data[0] is null).");
    }
    OwnedAvFrame turned(ff.av_frame_alloc());
    if (!turned)
        throw FFInvalidExitCodeException("Failed to allocate AVFrame.");
    turned->format = frame.format;
    turned->width = orientation.Transpose ? frame.height : frame.width;
    turned->height = orientation.Transpose ? frame.width : frame.height;
    // av_frame_get_buffer allocates planes for the turned size with its own linesizes, which are
    // passed to ApplyPlane rather than assumed.
    FFmpegHelper::ThrowExceptionIfError(ff.av_frame_get_buffer(turned.get(), 0));
    orientation.ApplyPlane(frame.data[0], frame.linesize[0], frame.width, frame.height, 1,
                           turned->data[0], turned->linesize[0]);
    // 4:2:0 chroma planes are half size, rounded up; for example, a 225x101 frame has 113x51
    // chroma planes.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    for (int plane = 1; plane <= 2; ++plane) {
        orientation.ApplyPlane(frame.data[plane], frame.linesize[plane], chromaWidth, chromaHeight,
                               1, turned->data[plane], turned->linesize[plane]);
    }
    return turned;
}

FrameSize FfmpegEngine::ApplySampleAspectRatio(FrameSize size, std::int32_t num, std::int32_t den) {
    return detail::ApplySampleAspectRatio(size, num, den);
}

FrameSize FfmpegEngine::ScaleToMaxWidth(FrameSize size, std::int32_t limit) {
    return detail::ScaleToMaxWidth(size, limit);
}

}  // namespace qen
