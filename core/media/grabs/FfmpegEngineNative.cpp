// Frame sampling through FFmpeg's libraries, and the policy between them and
// the ffmpeg tool: when the library path is used, when a file falls back to
// the tool, when the library path is given up for the rest of a scan, and
// when a video counts as too dark.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/catalogue/FileEntryLock.h"
#include "core/common/CancellationScope.h"
#include "core/media/frames/FrameSamplingRules.h"
#include "core/media/frames/PerceptualHash.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/grabs/FfmpegErrorClassifier.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FfmpegLogCapture.h"
#include "core/media/libraries/JpegFrameEncoder.h"
#include "core/media/libraries/NativeBindingSwitch.h"
#include "core/media/libraries/VideoFrameConverter.h"
#include "core/media/libraries/VideoStreamDecoder.h"
#include "core/media/libraries/ffcompat/StreamGroups.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/MediaLog.h"
#include "core/runtime/FileUtils.h"

namespace qen {

namespace {

// The I/O timeout of 15 seconds given to every VideoStreamDecoder in this file.
constexpr std::int32_t kIoTimeoutMilliseconds = 15'000;

// One failure account for the whole process, created on first use and shared by every engine call
// here; SetUseNativeBinding resets it.
NativeFailureAccount& Account() {
    static NativeFailureAccount account;
    return account;
}

// [-][d.]hh:mm:ss[.fffffff], the fraction only when it is not zero.
std::string FormatPosition(TimeSpan span) {
    // Ticks are 100 ns units, 10,000,000 a second. A negative value is negated in unsigned
    // arithmetic, so even the most negative tick count does not overflow.
    const bool negative = span.Ticks < 0;
    const unsigned long long ticks = negative ? 0ull - static_cast<unsigned long long>(span.Ticks)
                                              : static_cast<unsigned long long>(span.Ticks);
    const unsigned long long seconds = ticks / 10'000'000ull;
    const unsigned long long fraction = ticks % 10'000'000ull;
    // Example: 905,000,000 ticks give 90 seconds and fraction 5,000,000, printed as
    // 00:01:30.5000000. 93,600 seconds give 1 day and 26 % 24 = 2 hours, printed as 1.02:00:00.
    const unsigned long long days = seconds / 86'400;
    char text[64];
    int n = std::snprintf(text, sizeof(text), "%s", negative ? "-" : "");
    if (days > 0)
        n += std::snprintf(text + n, sizeof(text) - n, "%llu.", days);
    n += std::snprintf(text + n, sizeof(text) - n, "%02llu:%02llu:%02llu", seconds / 3600 % 24,
                       seconds / 60 % 60, seconds % 60);
    if (fraction != 0)
        std::snprintf(text + n, sizeof(text) - n, ".%07llu", fraction);
    return text;
}

std::string FormatKey(double key) {
    char text[40];
    // %.17g prints enough digits to round-trip any double, so messages show the exact sample key.
    std::snprintf(text, sizeof(text), "%.17g", key);
    return text;
}

// A video frame the decoder reported as damaged: it is not made a sample,
// and the tool would decode the same damage, so the file counts as corrupt.
class DamagedFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void ThrowIfDamaged(const VideoStreamDecoder& decoder, const std::string& where) {
    // A non-empty damage text for the last decoded frame throws DamagedFrameError, which the batch
    // decode classifies as CorruptOrTruncated without consulting the log.
    if (!decoder.LastFrameDamage().empty()) {
        throw DamagedFrameError("Damaged frame " + where + ": the decoder reported " +
                                decoder.LastFrameDamage() + " on the way to it");
    }
}

// The layout of a decoded frame, completed from the decoder where the frame
// leaves a member unset, and checked before any conversion.
struct SourceLayout {
    int Width;
    int Height;
    int Format;
};

SourceLayout LayoutOf(const FFmpegApi& ff, const AVFrame& frame, const VideoStreamDecoder& decoder,
                      const char* dimensionsMessage) {
    // A width or height below 1 or a negative format counts as unset and is taken from the
    // decoder's stream values.
    SourceLayout layout{frame.width >= 1 ? frame.width : decoder.FrameWidth,
                        frame.height >= 1 ? frame.height : decoder.FrameHeight,
                        frame.format >= 0 ? frame.format : decoder.PixelFormat};
    // Any format this FFmpeg describes is accepted; the number of formats
    // differs between FFmpeg versions, so there is no fixed upper bound.
    if (layout.Format < 0 || !ff.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(layout.Format))) {
        throw std::runtime_error("Invalid source pixel format " + std::to_string(layout.Format));
    }
    // dimensionsMessage is the prefix of the error, so each caller chooses its own wording.
    if (layout.Width < 1 || layout.Height < 1) {
        throw std::runtime_error(std::string(dimensionsMessage) + std::to_string(layout.Width) +
                                 "x" + std::to_string(layout.Height));
    }
    return layout;
}

// The frame's own display matrix when it has one, else the stream's.
FrameOrientation OrientationOf(const FFmpegApi& ff, const AVFrame& frame,
                               const VideoStreamDecoder& decoder) {
    const AVFrameSideData* side = ff.av_frame_get_side_data(&frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // A display matrix is nine 32-bit integers. Side data that is missing or shorter than that is
    // ignored, and the stream's orientation is used instead.
    if (side && side->data && side->size >= 9 * sizeof(std::int32_t)) {
        std::int32_t matrix[9];
        std::memcpy(matrix, side->data, sizeof(matrix));
        return FrameOrientation::FromDisplayMatrix(matrix);
    }
    return decoder.StreamOrientation;
}

// The gray and AI converters of one file, kept while the source layout stays
// the same. A new layout replaces the gray converter and drops the AI one.
class FrameConverters {
public:
    VideoFrameConverter& Gray(const SourceLayout& layout) {
        // A stale gray converter also drops the AI converter, so the next Ai call builds a new one
        // for the same layout.
        if (!GrayConverter || !GrayConverter->Matches(layout.Width, layout.Height, layout.Format)) {
            AiConverter.reset();
            GrayConverter.reset();
            GrayConverter = std::make_unique<VideoFrameConverter>(
                layout.Width, layout.Height, layout.Format, 32, 32, AV_PIX_FMT_GRAY8,
                VideoFrameConverter::ScaleQuality::Bicubic, false);
        }
        return *GrayConverter;
    }
    VideoFrameConverter& Ai(const SourceLayout& layout, const AVFrame& frame) {
        // A stale gray converter is replaced first, so both converters follow the same layout;
        // when there is no gray converter yet, nothing is built for gray.
        if (GrayConverter && !GrayConverter->Matches(layout.Width, layout.Height, layout.Format))
            Gray(layout);
        if (!AiConverter || !AiConverter->Matches(layout.Width, layout.Height, layout.Format)) {
            AiConverter.reset();
            AiConverter = std::make_unique<VideoFrameConverter>(
                layout.Width, layout.Height, layout.Format, FramePool::kWidth, FramePool::kHeight,
                AV_PIX_FMT_RGB24, VideoFrameConverter::ScaleQuality::Bicubic, false);
            // Colour details come from the frame that caused the build; later frames of the same
            // layout reuse them.
            AiConverter->UseSourceColorDetails(frame);
        }
        return *AiConverter;
    }

private:
    std::unique_ptr<VideoFrameConverter> GrayConverter;
    std::unique_ptr<VideoFrameConverter> AiConverter;
};

GrayFrame GrayOf(FrameConverters& converters, const SourceLayout& layout, const AVFrame& frame,
                 FrameOrientation orientation) {
    // The orientation is applied after scaling to 32x32, so only the small square picture is
    // turned, and even a transposing turn keeps it 32x32.
    GrayFrame gray = FfmpegEngine::ExtractGray32FromFrame(converters.Gray(layout).Convert(frame));
    return orientation.Apply(std::move(gray), 32, 32, 1);
}

AiFrameBuffer AiFrameOf(FrameConverters& converters, const SourceLayout& layout,
                        const AVFrame& frame, FrameOrientation orientation) {
    AiFrameBuffer rgb =
        FfmpegEngine::ExtractRgb224FromFrame(converters.Ai(layout, frame).Convert(frame));
    if (orientation.IsIdentity())
        return rgb;
    // Turned into a second pooled buffer, so the steady state allocates nothing.
    AiFrameBuffer turned = FramePool::Shared().Rent();
    // Both buffers use a stride of kWidth x 3 bytes. After the turn, the unturned buffer goes back
    // to the pool and the caller gets only the turned one.
    orientation.ApplyPlane(rgb.data(), FramePool::kWidth * 3, FramePool::kWidth, FramePool::kHeight,
                           3, turned.data(), FramePool::kWidth * 3);
    FramePool::Shared().Return(std::move(rgb));
    return turned;
}

// The sampling thread is the only writer of its entry, but a catalogue save
// may encode the entry meanwhile: every store takes the entry's lock, just
// for the store.
void StoreGray(FileEntry& entry, double key, GrayFrame gray) {
    // The hash is computed before the lock is taken, so the lock covers just the two stores.
    const std::uint64_t hash = PerceptualHash::ComputePHashFromGray32x32(gray);
    FileEntryLock lock(entry);
    entry.grayBytes.Set(key, std::move(gray));
    entry.PHashes.Set(key, hash);
}

void MarkTooDark(FileEntry& entry) {
    {
        // The inner scope releases the lock before the warning is logged.
        FileEntryLock lock(entry);
        entry.SetIsTooDark(true);
    }
    detail::MediaLogWarn("Graybytes too dark of: " + entry.Path());
}

void StartLogCapture() {
    // The capture is cleared on each decode start, so GetRecent after a failure shows only this
    // decode's FFmpeg messages.
    FfmpegLogCapture::EnsureInstalled();
    FfmpegLogCapture::Clear();
}

// ---- the steps of a video's sampling ----

// Done either way; false, with the entry marked, when every one of the new
// frames is dark.
ToolResult<bool> SampledVerdict(FileEntry& entry, std::int32_t newFrames, std::int32_t darkFrames) {
    // Example: 3 new frames, all dark, mark the entry and return false; 3 new with 2 dark return
    // true. Zero new frames never count as too dark.
    if (newFrames > 0 && darkFrames == newFrames) {
        MarkTooDark(entry);
        return {false, ToolOutcome::Done()};
    }
    return {true, ToolOutcome::Done()};
}

bool WantsAnyAiFrame(IEmbeddingFrameSink* sink, const FileEntry& entry,
                     const std::vector<float>& positions, double maxSamplingDuration) {
    if (!sink)
        return false;
    for (float position : positions) {
        // Stops at the first position whose key the sink wants.
        if (sink->WantsFrame(entry, entry.GetGrayBytesIndex(position, maxSamplingDuration)))
            return true;
    }
    return false;
}

void ReportEveryPosition(const FfmpegEngine::ProgressCallback& progress, std::size_t count) {
    if (!progress)
        return;
    // Reports 1 through count, so progress reaches the end even when nothing had to be decoded.
    for (std::size_t i = 0; i < count; ++i)
        progress(static_cast<std::int32_t>(i + 1));
}

// The libraries' verdict on a video: sampled or too dark; the file's fault
// when they found it truncated or corrupt and the tool would decode the
// same damage in software, only slower; none when the tool is to try.
std::optional<ToolResult<bool>> SampleWithLibraries(const std::shared_ptr<FileEntry>& entry,
                                                    const std::vector<float>& positions,
                                                    double maxSamplingDuration,
                                                    std::int32_t missing,
                                                    const FfmpegEngine::ProgressCallback& progress,
                                                    IEmbeddingFrameSink* sink) {
    std::int32_t darkCount = 0;
    FfmpegErrorCategory category = FfmpegErrorCategory::Unknown;
    if (FfmpegEngine::TryGetGrayBytesFromVideoNativeBatch(entry, positions, maxSamplingDuration,
                                                          darkCount, progress, category, sink)) {
        return SampledVerdict(*entry, missing, darkCount);
    }
    // The tool still gets a try unless the failure is corrupt or truncated and decoding ran in
    // software; a configured hardware device or any other category returns none.
    if (category != FfmpegErrorCategory::CorruptOrTruncated ||
        FfmpegEngine::HardwareDeviceForMode(FfmpegEngine::HardwareAccelerationMode()) !=
            AV_HWDEVICE_TYPE_NONE) {
        return std::nullopt;
    }
    // The batch may have stored gray frames before it failed. If none are missing now, the video
    // counts as sampled and not too dark.
    if (FfmpegEngine::CountMissingGrayBytePositions(*entry, positions, maxSamplingDuration) == 0)
        return SampledVerdict(*entry, 0, 0);
    detail::MediaLogWarn(
        "Skipping process-mode retry for '" + entry->Path() +
        "': the decode failure above indicates a truncated or corrupt file, and the "
        "FFmpeg process would fail the same way, only slower. The file is excluded from "
        "this scan (and future scans, unless 'Always retry failed sampling' is enabled).");
    // No value, with a FileFault outcome, tells the caller the file itself failed.
    return ToolResult<bool>{std::nullopt, ToolOutcome::FileFault("truncated or corrupt file")};
}

// The gray frame of one position through the tool. With an AI sink, one run
// makes the AI frame of the same moment too and hands it to the sink.
ToolResult<GrayFrame> GrabGrayWithTool(const std::shared_ptr<FileEntry>& entry, double key,
                                       bool extendedLogging, IEmbeddingFrameSink* aiSink) {
    const TimeSpan position(detail::SampleKeyToTicks(key));
    if (aiSink) {
        // One tool run returns the gray frame, the AI frame and the run's outcome together.
        auto [gray, aiFrame, outcome] =
            FfmpegEngine::GetGrayAndRgb224Cli(entry->Path(), position, false, extendedLogging);
        if (!gray) {
            // Without a gray frame the sink gets nothing, so the AI frame is handed back to the
            // pool.
            FramePool::Shared().Return(aiFrame);
            return {std::nullopt, std::move(outcome)};
        }
        if (aiFrame)
            aiSink->SubmitFrame(entry, key, std::move(*aiFrame));
        return {std::move(gray), std::move(outcome)};
    }
    // Without a sink, a plain gray thumbnail request suffices.
    FfmpegSettings request;
    request.File = entry->Path();
    request.Position = position;
    request.GrayScale = true;
    return FfmpegEngine::GetThumbnailCli(request, extendedLogging);
}

// The AI frame alone of one position through the tool; a failed grab only
// leaves the sink without it.
void OfferAiFrameFromTool(const std::shared_ptr<FileEntry>& entry, double key, bool extendedLogging,
                          IEmbeddingFrameSink& sink) {
    FfmpegSettings request;
    request.File = entry->Path();
    request.Position = TimeSpan(detail::SampleKeyToTicks(key));
    request.AiFrame = true;
    // A failed grab converts to false and is dropped; the gray sampling continues.
    if (auto frame = FfmpegEngine::GetThumbnailCli(request, extendedLogging))
        sink.SubmitFrame(entry, key, std::move(*frame.Value));
}

// The tool, one run per position that still needs something. The library
// path is not tried again here: it has just failed on this file. The first
// gray frame the tool cannot make ends the video with that run's outcome.
ToolResult<bool> SampleWithTool(const std::shared_ptr<FileEntry>& entry,
                                const std::vector<float>& positions, double maxSamplingDuration,
                                bool extendedLogging,
                                const FfmpegEngine::ProgressCallback& progress,
                                IEmbeddingFrameSink* sink) {
    FileEntry& e = *entry;
    // Counted before the loop: these positions are the new frames the dark verdict is judged on.
    const std::int32_t stillMissing =
        FfmpegEngine::CountMissingGrayBytePositions(e, positions, maxSamplingDuration);
    std::int32_t darkCount = 0;
    // Gray and AI frames share one run only when the custom FFmpeg arguments are empty or only
    // whitespace; otherwise each frame gets its own run.
    const bool combinedRuns =
        FfmpegEngine::CustomFFArguments().find_first_not_of(" \t\r\n") == std::string::npos;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        CancellationScope::ThrowIfStopped();
        // The entry maps the position to the key under which its gray frame is stored.
        const double key = e.GetGrayBytesIndex(positions[i], maxSamplingDuration);
        const bool grayMissing = !e.grayBytes.Contains(key);
        const bool aiWantedHere = sink && sink->WantsFrame(e, key);
        bool aiServed = false;
        if (grayMissing) {
            const bool combined = aiWantedHere && combinedRuns;
            auto grab = GrabGrayWithTool(entry, key, extendedLogging, combined ? sink : nullptr);
            // The second stop check turns a failure caused by a stop into a cancellation, not a
            // file outcome. Gray frames stored for earlier positions stay stored.
            if (!grab) {
                CancellationScope::ThrowIfStopped();
                return {std::nullopt, std::move(grab.Outcome)};
            }
            // Marks the AI frame as already handed over by the combined run, so it is not grabbed
            // a second time below.
            aiServed = combined;
            if (detail::IsDarkGrayFrame(*grab))
                ++darkCount;
            StoreGray(e, key, std::move(*grab));
        }
        // Covers positions whose gray frame already existed, as well as runs that could not be
        // combined.
        if (aiWantedHere && !aiServed)
            OfferAiFrameFromTool(entry, key, extendedLogging, *sink);
        if (progress)
            progress(static_cast<std::int32_t>(i + 1));
    }
    return SampledVerdict(e, stillMissing, darkCount);
}

}  // namespace

// ---- switches and the failure account ----

void FfmpegEngine::SetUseNativeBinding(bool value) {
    // Changing the switch resets the failure account, so a library path that was given up gets a
    // new chance.
    NativeBindingSwitch::Set(value);
    Account().Reset();
}

bool FfmpegEngine::UseNativeBinding() {
    return NativeBindingSwitch::IsOn();
}

bool FfmpegEngine::ShouldUseNativeBinding() {
    // The library path is used only when it is switched on, the failure account has not disabled
    // it, and the libraries can be loaded.
    return UseNativeBinding() && !Account().IsDisabled() && FFmpegHelper::CanLoadNativeLibraries();
}

std::int32_t FfmpegEngine::HardwareDeviceForMode(std::string_view mode) {
    static constexpr std::array<std::pair<std::string_view, AVHWDeviceType>, 9> kDevices = {{
        {"vdpau", AV_HWDEVICE_TYPE_VDPAU},
        {"dxva2", AV_HWDEVICE_TYPE_DXVA2},
        {"vaapi", AV_HWDEVICE_TYPE_VAAPI},
        {"qsv", AV_HWDEVICE_TYPE_QSV},
        {"cuda", AV_HWDEVICE_TYPE_CUDA},
        {"videotoolbox", AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
        {"d3d11va", AV_HWDEVICE_TYPE_D3D11VA},
        {"drm", AV_HWDEVICE_TYPE_DRM},
        {"mediacodec", AV_HWDEVICE_TYPE_MEDIACODEC},
    }};
    // The match is exact and case-sensitive; only the nine names in the table pick a device.
    for (const auto& [name, device] : kDevices) {
        if (name == mode)
            return device;
    }
    // none, auto, vulkan and anything unknown decode in software.
    return AV_HWDEVICE_TYPE_NONE;
}

std::int32_t FfmpegEngine::GetConfiguredHardwareDeviceType() {
    const std::string mode = HardwareAccelerationMode();
    // Vulkan is not in the table, so it decodes in software. The warning is logged only when the
    // account hands it out through TakeVulkanWarning.
    if (mode == "vulkan" && Account().TakeVulkanWarning()) {
        detail::MediaLogWarn(
            std::string("Vulkan hardware acceleration is not supported with the native FFmpeg "
                        "binding (it crashes the process on some drivers") +
            "); decoding in software instead. Disable 'Use native FFmpeg binding' to run Vulkan "
            "via the CLI, or pick another hardware acceleration mode such as 'cuda'.");
    }
    return HardwareDeviceForMode(mode);
}

std::string FfmpegEngine::BuildNativeFailureDetail(const std::exception& error) {
    const std::string recent = FfmpegLogCapture::GetRecent();
    const std::string message = error.what();
    // The category is taken from the recent FFmpeg log together with the error message, or from
    // the message alone when the log is empty.
    const auto hint = FfmpegErrorClassifier::HintFor(
        FfmpegErrorClassifier::Categorize(recent.empty() ? message : recent + " " + message));
    // Each part starts with a space, so the result can be appended to a message. It is empty when
    // there is no log text and no hint.
    std::string detail;
    if (!recent.empty())
        detail += " FFmpeg log: " + recent + ".";
    if (hint)
        detail += " Hint: " + std::string(*hint);
    return detail;
}

void FfmpegEngine::RecordNativeFailure(const std::string& path, const std::exception& error) {
    // A decode ended by a stop says nothing about the file or the libraries.
    if (Account().IsDisabled() || CancellationScope::StopRequested())
        return;
    // The account returns a line only when this failure should be logged.
    if (auto line = Account().RecordFailure(path, error, BuildNativeFailureDetail(error))) {
        detail::MediaLogWarn(*line);
    }
}

// ---- videos ----

std::int32_t FfmpegEngine::CountMissingGrayBytePositions(const FileEntry& entry,
                                                         const std::vector<float>& positions,
                                                         double maxSamplingDuration) {
    std::int32_t missing = 0;
    for (float position : positions) {
        if (!entry.grayBytes.Contains(entry.GetGrayBytesIndex(position, maxSamplingDuration))) {
            ++missing;
        }
    }
    return missing;
}

bool FfmpegEngine::TryGetGrayBytesFromVideoNativeBatch(
    const std::shared_ptr<FileEntry>& entry, const std::vector<float>& positions,
    double maxSamplingDuration, std::int32_t& darkCount, const ProgressCallback& progress,
    FfmpegErrorCategory& category, IEmbeddingFrameSink* sink) {
    // Reset first, so a successful run leaves Unknown.
    category = FfmpegErrorCategory::Unknown;
    const std::string path = entry->Path();
    try {
        const FFmpegApi& ff = FFmpegBinding::Get();
        StartLogCapture();
        VideoStreamDecoder decoder(path,
                                   static_cast<AVHWDeviceType>(GetConfiguredHardwareDeviceType()),
                                   kIoTimeoutMilliseconds);
        FrameConverters converters;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const double key = entry->GetGrayBytesIndex(positions[i], maxSamplingDuration);
            const bool grayNeeded = !entry->grayBytes.Contains(key);
            const bool aiNeeded = sink && sink->WantsFrame(*entry, key);
            // Positions needing neither a gray nor an AI frame are not decoded but still count
            // toward progress.
            if (grayNeeded || aiNeeded) {
                const AVFrame* frame = nullptr;
                // Any position that fails to decode throws, ending the whole batch, so the caller
                // can fall back to the tool.
                if (!decoder.TryDecodeFrame(frame, TimeSpan(detail::SampleKeyToTicks(key)))) {
                    throw std::runtime_error("TryDecodeFrame failed at pos=" + FormatKey(key) +
                                             " for '" + path + "'");
                }
                ThrowIfDamaged(decoder, "at pos=" + FormatKey(key) + " of '" + path + "'");
                const SourceLayout layout =
                    LayoutOf(ff, *frame, decoder, "Invalid source frame dimensions ");
                const FrameOrientation orientation = OrientationOf(ff, *frame, decoder);
                if (grayNeeded) {
                    GrayFrame gray = GrayOf(converters, layout, *frame, orientation);
                    if (detail::IsDarkGrayFrame(gray))
                        ++darkCount;
                    StoreGray(*entry, key, std::move(gray));
                }
                if (aiNeeded) {
                    sink->SubmitFrame(entry, key,
                                      AiFrameOf(converters, layout, *frame, orientation));
                }
            }
            if (progress)
                progress(static_cast<std::int32_t>(i + 1));
        }
        // Success is recorded only after every position has gone through.
        Account().RecordSuccess();
        return true;
    } catch (const std::exception& error) {
        // A stop is rethrown before classification, so cancelling never becomes a recorded failure
        // or a file verdict.
        CancellationScope::ThrowIfStopped();
        const std::string recent = FfmpegLogCapture::GetRecent();
        // A damaged frame is corrupt by definition; any other error is categorized from the recent
        // FFmpeg log plus its message.
        category =
            dynamic_cast<const DamagedFrameError*>(&error)
                ? FfmpegErrorCategory::CorruptOrTruncated
                : FfmpegErrorClassifier::Categorize(recent.empty() ? std::string(error.what())
                                                                   : recent + " " + error.what());
        RecordNativeFailure(path, error);
        return false;
    }
}

ToolResult<bool> FfmpegEngine::GetGrayBytesFromVideo(const std::shared_ptr<FileEntry>& entry,
                                                     const std::vector<float>& positions,
                                                     double maxSamplingDuration,
                                                     bool extendedLogging,
                                                     const ProgressCallback& progress,
                                                     IEmbeddingFrameSink* sink) {
    // Counted once here; the library path takes it as the number of new frames for its dark
    // verdict.
    const std::int32_t missing =
        CountMissingGrayBytePositions(*entry, positions, maxSamplingDuration);
    // With nothing missing and no AI frame wanted, no decoder opens: progress is reported complete
    // and the video counts as sampled.
    if (missing == 0 && !WantsAnyAiFrame(sink, *entry, positions, maxSamplingDuration)) {
        ReportEveryPosition(progress, positions.size());
        return SampledVerdict(*entry, 0, 0);
    }
    if (ShouldUseNativeBinding()) {
        // None from the library path means the tool is to try.
        if (auto verdict = SampleWithLibraries(entry, positions, maxSamplingDuration, missing,
                                               progress, sink)) {
            return std::move(*verdict);
        }
    }
    return SampleWithTool(entry, positions, maxSamplingDuration, extendedLogging, progress, sink);
}

std::vector<std::optional<GrayFrame>> FfmpegEngine::GetGrayFrames(const std::string& file,
                                                                  std::span<const double> positions,
                                                                  bool extendedLogging) {
    // One slot per position; a slot left empty after the library pass is filled by the tool below.
    std::vector<std::optional<GrayFrame>> frames(positions.size());
    if (ShouldUseNativeBinding()) {
        try {
            const FFmpegApi& ff = FFmpegBinding::Get();
            StartLogCapture();
            // Always decoded in software, regardless of the configured hardware mode.
            VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, kIoTimeoutMilliseconds);
            FrameConverters converters;
            for (std::size_t i = 0; i < positions.size(); ++i) {
                const AVFrame* frame = nullptr;
                // A failed or damaged decode leaves the slot empty instead of throwing, so the
                // other positions still use the library path.
                if (!decoder.TryDecodeFrame(frame,
                                            TimeSpan(detail::SampleKeyToTicks(positions[i]))) ||
                    !decoder.LastFrameDamage().empty()) {
                    continue;
                }
                // The same completion and checks as LayoutOf, but an invalid layout skips the
                // position instead of throwing.
                const int format = frame->format >= 0 ? frame->format : decoder.PixelFormat;
                const int width = frame->width >= 1 ? frame->width : decoder.FrameWidth;
                const int height = frame->height >= 1 ? frame->height : decoder.FrameHeight;
                if (format < 0 || !ff.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format)) ||
                    width < 1 || height < 1) {
                    continue;
                }
                frames[i] = GrayOf(converters, {width, height, format}, *frame,
                                   OrientationOf(ff, *frame, decoder));
            }
            // Recorded as a success even if some positions were skipped.
            Account().RecordSuccess();
        } catch (const std::exception& error) {
            // Frames decoded before the failure are kept; only the empty slots go to the tool.
            RecordNativeFailure(file, error);
        }
    }
    // Each empty slot gets a gray tool run without hardware acceleration. A failed run leaves the
    // slot empty.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (frames[i])
            continue;
        FfmpegSettings request;
        request.File = file;
        request.Position = TimeSpan(detail::SampleKeyToTicks(positions[i]));
        request.GrayScale = true;
        request.NoHardwareAcceleration = true;
        frames[i] = GetThumbnailCli(request, extendedLogging).Value;
    }
    return frames;
}

// ---- single frames and images ----

std::optional<std::vector<std::uint8_t>> FfmpegEngine::TryGetThumbnailNative(
    const FfmpegSettings& request, bool /*extendedLogging*/) {
    if (!ShouldUseNativeBinding())
        return std::nullopt;
    // This FFmpeg cannot open HEIF at all; the tool path says so once.
    if (!ffcompat::kHasStreamGroups && FileUtils::IsHeifImageFile(request.File))
        return std::nullopt;
    try {
        const FFmpegApi& ff = FFmpegBinding::Get();
        StartLogCapture();
        const auto device = request.NoHardwareAcceleration
                                ? AV_HWDEVICE_TYPE_NONE
                                : static_cast<AVHWDeviceType>(GetConfiguredHardwareDeviceType());
        VideoStreamDecoder decoder(request.File, device, kIoTimeoutMilliseconds);
        // A HEIF file that has stream groups is refused here, and the throw sends it to the tool
        // fallback.
        if (decoder.HasStreamGroups && FileUtils::IsHeifImageFile(request.File)) {
            throw std::runtime_error(
                "Tiled HEIF needs FFmpeg's grid assembly; using the process fallback for '" +
                request.File + "'");
        }
        const AVFrame* frame = nullptr;
        if (!decoder.TryDecodeFrame(frame, request.Position)) {
            throw std::runtime_error(
                "TryDecodeFrame failed at pos=" + FormatPosition(request.Position) + " for '" +
                request.File + "'. size=" + std::to_string(decoder.FrameWidth) + "x" +
                std::to_string(decoder.FrameHeight));
        }
        // The damage check applies only to files without an image extension.
        if (!FileUtils::IsImageExtension(FileUtils::GetExtension(request.File))) {
            ThrowIfDamaged(decoder, "at pos=" + FormatPosition(request.Position) + " of '" +
                                        request.File + "'");
        }
        SourceLayout layout = LayoutOf(ff, *frame, decoder, "Invalid source frame dimensions ");
        const FrameOrientation orientation = OrientationOf(ff, *frame, decoder);
        const bool ai = request.AiFrame;
        // When both are requested, the AI frame wins over gray.
        const bool gray = !ai && request.GrayScale;

        if (ai || gray) {
            // Fresh converters each call, since a single frame is converted.
            FrameConverters converters;
            if (ai)
                return AiFrameOf(converters, layout, *frame, orientation);
            return GrayOf(converters, layout, *frame, orientation);
        }

        // A JPEG thumbnail in the displayed shape.
        FrameSize size{layout.Width, layout.Height};
        // The decoder's sample aspect ratio is used when both parts are at least 1; otherwise the
        // frame's.
        const AVRational sar =
            decoder.SampleAspectRatio.num >= 1 && decoder.SampleAspectRatio.den >= 1
                ? decoder.SampleAspectRatio
                : frame->sample_aspect_ratio;
        size = ApplySampleAspectRatio(size, sar.num, sar.den);
        // For a transposing orientation, the size is swapped to the displayed shape before the
        // width limit is applied, then swapped back. The converter scales in source orientation,
        // and the turn comes after it.
        if (orientation.Transpose)
            std::swap(size.Width, size.Height);
        FrameSize target =
            request.Fullsize ? size
                             : ScaleToMaxWidth(size, request.MaxWidth < 1 ? 100 : request.MaxWidth);
        if (orientation.Transpose)
            std::swap(target.Width, target.Height);
        VideoFrameConverter converter(layout.Width, layout.Height, layout.Format, target.Width,
                                      target.Height, AV_PIX_FMT_YUVJ420P,
                                      VideoFrameConverter::ScaleQuality::Bicubic, false);
        const AVFrame& converted = converter.Convert(*frame);
        if (!converted.data[0])
            throw std::runtime_error("Converted frame has no data[0] (null).");
        if (converted.width < 1 || converted.height < 1) {
            throw std::runtime_error("Invalid converted frame dimensions " +
                                     std::to_string(converted.width) + "x" +
                                     std::to_string(converted.height) + ".");
        }
        // A Quality below 1 means 90.
        const int quality = request.Quality < 1 ? 90 : request.Quality;
        // The converter's output is YUVJ420P, so TurnYuv420Frame gets the 4:2:0 planes it turns.
        if (!orientation.IsIdentity()) {
            OwnedAvFrame turned = TurnYuv420Frame(converted, orientation);
            return JpegFrameEncoder::Encode(*turned, quality);
        }
        return JpegFrameEncoder::Encode(converted, quality);
    } catch (const std::exception& error) {
        // Failures here are logged but not recorded in the failure account; returning none lets
        // the caller use the tool.
        detail::MediaLogWarn("Failed using native FFmpeg binding on '" + request.File +
                             "', try switching to process mode. Exception: " +
                             FullErrorText(error) + BuildNativeFailureDetail(error));
        return std::nullopt;
    }
}

bool FfmpegEngine::TryGetImageInfoAndGrayBytes(const std::string& file,
                                               std::optional<GrayFrame>& grayBytes,
                                               std::int32_t& width, std::int32_t& height,
                                               bool extendedLogging) {
    // Outputs are cleared first, so every false return leaves them empty and zero.
    grayBytes.reset();
    width = 0;
    height = 0;
    if (!ShouldUseNativeBinding())
        return false;
    if (!ffcompat::kHasStreamGroups && FileUtils::IsHeifImageFile(file))
        return false;
    try {
        const FFmpegApi& ff = FFmpegBinding::Get();
        StartLogCapture();
        // The tool's time bound: a picture that keeps the decoder busy past
        // it gets the tool's verdict, without the tool's run after it.
        VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, kIoTimeoutMilliseconds,
                                   detail::CliTimeouts().GrabMs.load());
        if (decoder.HasStreamGroups && FileUtils::IsHeifImageFile(file)) {
            throw std::runtime_error(
                "Tiled HEIF needs FFmpeg's grid assembly; using the process fallback for '" + file +
                "'");
        }
        const AVFrame* frame = nullptr;
        // A picture is decoded at position 0.
        if (!decoder.TryDecodeFrame(frame, TimeSpan(0))) {
            throw std::runtime_error("TryDecodeFrame failed for image '" + file + "'");
        }
        const SourceLayout layout = LayoutOf(ff, *frame, decoder, "Invalid source dimensions ");
        FrameConverters converters;
        GrayFrame gray = GrayOf(converters, layout, *frame, OrientationOf(ff, *frame, decoder));
        grayBytes = std::move(gray);
        // A reduced decode has smaller frames than the picture.
        width = decoder.Reduction > 0 ? decoder.DeclaredWidth : layout.Width;
        height = decoder.Reduction > 0 ? decoder.DeclaredHeight : layout.Height;
        return true;
    } catch (const RefusedMediaException&) {
        // The tool would read the playlist or the picture all the same.
        throw;
    } catch (const std::exception& error) {
        // The fallback is logged only with extended logging on; the outputs are cleared again
        // because a failure may follow partial assignment.
        if (extendedLogging) {
            detail::MediaLogWarn(
                "Native image decode failed on '" + file +
                "', falling back to process mode. Exception: " + FullErrorText(error));
        }
        grayBytes.reset();
        width = 0;
        height = 0;
        return false;
    }
}

}  // namespace qen
