#pragma once
// Frames of videos and images through FFmpeg.
//
// Every operation is a static member; none throws to its caller except the
// cancellation of the dense stream. Failures give an empty result (or -1) and
// one warning in the log. The process path (the `ffmpeg` tool run as a child
// process, FfmpegEngineCli.cpp) works on its own; the in-process library path
// is added in front of it where the binding can be used.
//
// Frame formats:
//   gray frame  1,024 bytes: 32 rows of 32 luma bytes, top row first;
//   AI frame    150,528 bytes: 224 rows of 224 RGB triplets, no row padding;
//   thumbnail   one JPEG picture as ffmpeg's mjpeg muxer writes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/DateTime.h"
#include "core/media/FfmpegSettings.h"
#include "core/media/FramePool.h"

namespace qen {

class FfmpegEngine {
public:
    static constexpr std::size_t kGrayFrameBytes = 1024;
    static constexpr std::size_t kAiFrameBytes = FramePool::kFrameBytes;

    // ---- process-wide members, set by the engine before a scan and only
    // read while it runs (guarded, so a late change is never a data race) ----

    // The hardware decoding mode by the name ffmpeg's -hwaccel takes ("none",
    // "auto", "cuda", "vulkan", ...). "none" (the default) or empty: no -hwaccel.
    static std::string HardwareAccelerationMode();
    static void SetHardwareAccelerationMode(std::string modeName);
    // The user's extra ffmpeg arguments, handed to ffmpeg as separate argument
    // items exactly as TokenizeArgs splits them; blank means none.
    static std::string CustomFFArguments();
    static void SetCustomFFArguments(std::string arguments);
    // The ffmpeg executable: the path last set or found, searched again when
    // it no longer names a file; "" when the tool is nowhere to be found.
    static std::string FFmpegPath();
    static void SetFFmpegPath(std::string path);

    // ---- grabs ----

    // One frame as the request's mode says: the library path first where it
    // is in use, then the process grab.
    static std::optional<std::vector<std::uint8_t>> GetThumbnail(const FfmpegSettings& request,
                                                                 bool extendedLogging);
    // The process grab alone (with its HEIF tile-grid retry).
    static std::optional<std::vector<std::uint8_t>> GetThumbnailCli(const FfmpegSettings& request,
                                                                    bool extendedLogging);

    // A gray frame and an AI frame of the same moment from one decode. The AI
    // frame is a FramePool buffer that now belongs to the caller. Callers use
    // it only when CustomFFArguments is blank.
    static std::pair<std::optional<GrayFrame>, std::optional<AiFrameBuffer>> GetGrayAndRgb224Cli(
        const std::string& file, TimeSpan position, bool noHardwareAcceleration,
        bool extendedLogging);

    // AI frames of the key frames, one per `intervalSeconds`, at most
    // `maxFrames`. Each frame is a FramePool buffer whose ownership passes to
    // the callback. Returns the number of frames delivered, or -1 on failure
    // (frames already delivered stay with the callback). A cancellation
    // throws OperationCanceledException after the child has been killed.
    using DenseFrameCallback = std::function<void(AiFrameBuffer frame)>;
    static std::int32_t StreamDenseAiFrames(const std::string& file, double intervalSeconds,
                                            std::int32_t maxFrames, bool extendedLogging,
                                            const DenseFrameCallback& onFrame,
                                            std::stop_token token);

    // Splits custom arguments at blanks; double quotes group (and are dropped).
    static std::vector<std::string> TokenizeArgs(std::string_view text);
    // Drops the harmless image-demuxer complaints from an error text.
    static std::string FilterBenignImageDemuxerNoise(std::string_view text);
};

}  // namespace qen
