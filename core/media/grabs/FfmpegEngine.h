#pragma once
// Frames of videos and images through FFmpeg.
//
// Every operation is a static member; none throws to its caller except a
// cancellation (OperationCanceled): the dense stream's token, or the
// thread's CancellationScope for the others, which kills a tool run at once
// and ends a library decode. Failures give an empty result and one warning
// in the log; the grabs and the dense stream also return their outcome, so
// that the caller can tell the file's fault from a run without a verdict. The process path (the
// `ffmpeg` tool run as a child process, FfmpegEngineCli.cpp) works on its own; the in-process
// library path is added in front of it where the binding can be used.
//
// Frame formats:
//   gray frame  1,024 bytes: 32 rows of 32 luma bytes, top row first;
//   AI frame    150,528 bytes: 224 rows of 224 RGB triplets, no row padding;
//   thumbnail   one JPEG picture as ffmpeg's mjpeg muxer writes it.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/DateTime.h"
#include "core/media/frames/FfmpegSettings.h"
#include "core/media/frames/FrameOrientation.h"
#include "core/media/frames/FramePool.h"
#include "core/media/frames/FrameSamplingRules.h"
#include "core/media/frames/IEmbeddingFrameSink.h"
#include "core/media/grabs/FfmpegErrorClassifier.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/tools/ToolOutcome.h"

struct AVFrame;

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
    static ToolResult<std::vector<std::uint8_t>> GetThumbnail(const FfmpegSettings& request,
                                                              bool extendedLogging);
    // The process grab alone (with its HEIF tile-grid retry).
    static ToolResult<std::vector<std::uint8_t>> GetThumbnailCli(const FfmpegSettings& request,
                                                                 bool extendedLogging);

    // A gray frame and an AI frame of the same moment from one decode. The AI
    // frame is a FramePool buffer that now belongs to the caller. Callers use
    // it only when CustomFFArguments is blank. The outcome is Done exactly
    // when the gray frame was made.
    struct GrayAndAiFrames {
        std::optional<GrayFrame> Gray;
        std::optional<AiFrameBuffer> Ai;
        ToolOutcome Outcome;
    };
    static GrayAndAiFrames GetGrayAndRgb224Cli(const std::string& file, TimeSpan position,
                                               bool noHardwareAcceleration, bool extendedLogging);

    // AI frames of the key frames, one per `intervalSeconds`, at most
    // `maxFrames`. Each frame is a FramePool buffer whose ownership passes to
    // the callback. Returns the number of frames delivered, or none with the
    // outcome of the failure (frames already delivered stay with the
    // callback). A cancellation throws OperationCanceledException after the
    // child has been killed.
    using DenseFrameCallback = std::function<void(AiFrameBuffer frame)>;
    static ToolResult<std::int32_t> StreamDenseAiFrames(
        const std::string& file, double intervalSeconds, std::int32_t maxFrames,
        bool extendedLogging, const DenseFrameCallback& onFrame, std::stop_token token);

    // Splits custom arguments at blanks; double quotes group (and are dropped).
    static std::vector<std::string> TokenizeArgs(std::string_view text);
    // Drops the harmless image-demuxer complaints from an error text.
    static std::string FilterBenignImageDemuxerNoise(std::string_view text);

    // ---- the library path (FfmpegEngineNative.cpp, FfmpegEngineFrames.cpp) ----

    // Set at the preparation of every scan; also starts the scan's failure
    // account (five library-path failures in a row switch the rest of the
    // scan to the tool).
    static void SetUseNativeBinding(bool value);
    static bool UseNativeBinding();
    // The switch is on, the scan has not given the library path up, and the
    // FFmpeg libraries load.
    static bool ShouldUseNativeBinding();
    // FFmpeg's AVHWDeviceType for a hardware-acceleration mode name; none
    // (0) for "none", "auto", "vulkan" and unknown names.
    static std::int32_t HardwareDeviceForMode(std::string_view modeName);
    // The device of the configured mode; warns once per scan for "vulkan".
    static std::int32_t GetConfiguredHardwareDeviceType();

    // Receives the 1-based number of the positions done.
    using ProgressCallback = std::function<void(std::int32_t)>;

    // Fills the entry's missing gray frames and hashes and offers AI frames
    // to the sink (may be null). Not done when a frame could not be made
    // (the outcome says whether the file is at fault; the caller flags the
    // entry), or done but false with TooDark when every new frame is dark
    // (the frames are stored all the same). Requires the entry's media
    // information.
    static ToolResult<bool> GetGrayBytesFromVideo(const std::shared_ptr<FileEntry>& entry,
                                                  const std::vector<float>& positions,
                                                  double maxSamplingDuration, bool extendedLogging,
                                                  const ProgressCallback& progress,
                                                  IEmbeddingFrameSink* sink);
    static std::int32_t CountMissingGrayBytePositions(const FileEntry& entry,
                                                      const std::vector<float>& positions,
                                                      double maxSamplingDuration);
    // The library half of GetGrayBytesFromVideo: one decoder for all
    // positions. False (with the failure recorded and its category) on any
    // error; frames stored before the error stay.
    static bool TryGetGrayBytesFromVideoNativeBatch(
        const std::shared_ptr<FileEntry>& entry, const std::vector<float>& positions,
        double maxSamplingDuration, std::int32_t& darkCount, const ProgressCallback& progress,
        FfmpegErrorCategory& category, IEmbeddingFrameSink* sink);
    // One gray frame per position in seconds; none where neither path could
    // make one.
    static std::vector<std::optional<GrayFrame>> GetGrayFrames(const std::string& file,
                                                               std::span<const double> positions,
                                                               bool extendedLogging);
    // The library half of GetThumbnail: none when the binding is not in use
    // or failed (then logged); the caller goes on with GetThumbnailCli.
    static std::optional<std::vector<std::uint8_t>> TryGetThumbnailNative(
        const FfmpegSettings& request, bool extendedLogging);
    // An image's gray frame and its decoded size through the libraries; false
    // with empty outputs when the binding is not in use or fails. Throws
    // RefusedMediaException for a file that no path should read.
    static bool TryGetImageInfoAndGrayBytes(const std::string& file,
                                            std::optional<GrayFrame>& grayBytes,
                                            std::int32_t& width, std::int32_t& height,
                                            bool extendedLogging);

    static void RecordNativeFailure(const std::string& path, const std::exception& error);
    // " FFmpeg log: <recent lines>." and " Hint: <hint>" where there are any.
    static std::string BuildNativeFailureDetail(const std::exception& error);

    // Size rules of the JPEG thumbnail.
    static FrameSize ApplySampleAspectRatio(FrameSize size, std::int32_t num, std::int32_t den);
    static FrameSize ScaleToMaxWidth(FrameSize size, std::int32_t limit);

    // Copies of converted frames: 32x32 GRAY8 into a new gray frame, 224x224
    // RGB24 into a FramePool buffer. Throw on any other layout.
    static GrayFrame ExtractGray32FromFrame(const AVFrame& frame);
    static AiFrameBuffer ExtractRgb224FromFrame(const AVFrame& frame);
    // A turned copy of a YUV 4:2:0 frame.
    static OwnedAvFrame TurnYuv420Frame(const AVFrame& frame, FrameOrientation orientation);
};

}  // namespace qen
