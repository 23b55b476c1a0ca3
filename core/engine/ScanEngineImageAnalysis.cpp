// The per-file analysis of an image: its gray frame, its size, its date
// taken, and its AI frame for the embedding stage.

#include <algorithm>
#include <cstdint>

#include "core/catalogue/FileEntryLock.h"
#include "core/common/CancellationScope.h"
#include "core/engine/ScanEngine.h"
#include "core/engine/ScanEngineAnalysisDetail.h"
#include "core/media/ExifReader.h"
#include "core/media/FFProbeEngine.h"
#include "core/media/FfmpegEngine.h"
#include "core/media/FrameSamplingRules.h"
#include "core/media/ImageHeader.h"
#include "core/media/LocalMediaInput.h"
#include "core/media/ToolTimeoutWatch.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The largest picture among the probed streams (the first on a tie); 0 x 0
// when no stream has a size.
void LargestProbedSize(const std::string& path, bool extendedLogging, std::int32_t& width,
                       std::int32_t& height) {
    width = 0;
    height = 0;
    const auto info = FFProbeEngine::GetMediaInfo(path, extendedLogging);
    if (!info || !info->Streams)
        return;
    std::int64_t best = 0;
    for (const auto& stream : *info->Streams) {
        if (stream.Width <= 0 || stream.Height <= 0)
            continue;
        const std::int64_t area = std::int64_t{stream.Width} * stream.Height;
        if (area > best) {
            best = area;
            width = stream.Width;
            height = stream.Height;
        }
    }
}

void GiveBack(std::optional<AiFrameBuffer>& frame) {
    if (frame)
        FramePool::Shared().Return(std::move(*frame));
    frame.reset();
}

}  // namespace

bool detail::TryQueueImageEmbeddingFrame(const FileEntryPtr& entry, IEmbeddingFrameSink* sink,
                                         bool extendedLogging) {
    // WantsFrame answers no once the sink has stopped or holds a current
    // embedding of this image.
    if (!sink || !sink->WantsFrame(*entry, 0.0))
        return false;
    FfmpegSettings request;
    request.File = entry->Path();
    request.NoHardwareAcceleration = true;
    request.AiFrame = true;
    auto frame = FfmpegEngine::GetThumbnail(request, extendedLogging);
    if (!frame)
        return false;
    sink->SubmitFrame(entry, 0.0, std::move(*frame));
    return true;
}

bool ScanEngine::GetGrayBytesFromImage(const FileEntryPtr& entryPointer, bool useExifDate,
                                       bool extendedLogging, IEmbeddingFrameSink* sink) {
    FileEntry& entry = *entryPointer;
    const std::string& path = entry.Path();
    std::optional<AiFrameBuffer> aiFrame;
    try {
        const ToolTimeoutWatch watch;
        std::optional<GrayFrame> gray;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool combined = false;
        // A header that declares a huge picture is believed: decoding it
        // would cost gigabytes, whichever path decodes.
        if (ImageHeader::TryGetDimensions(path, width, height))
            if (auto reason = OversizedPictureReason(path, width, height))
                throw RefusedMediaException(*reason);
        if (!FfmpegEngine::TryGetImageInfoAndGrayBytes(path, gray, width, height,
                                                       extendedLogging)) {
            gray.reset();
            if (!ImageHeader::TryGetDimensions(path, width, height))
                LargestProbedSize(path, extendedLogging, width, height);
            if (sink && sink->WantsFrame(entry, 0.0) && IsBlank(Settings.CustomFFArguments)) {
                auto [grayFrame, rgb] =
                    FfmpegEngine::GetGrayAndRgb224Cli(path, TimeSpan(), true, extendedLogging);
                gray = std::move(grayFrame);
                aiFrame = std::move(rgb);
                combined = true;
            } else {
                FfmpegSettings request;
                request.File = path;
                request.GrayScale = true;
                request.NoHardwareAcceleration = true;
                gray = FfmpegEngine::GetThumbnail(request, extendedLogging);
            }
        }
        if (!gray) {
            GiveBack(aiFrame);
            // A grab ended by a stop is no verdict on the image.
            CancellationScope::ThrowIfStopped();
            // Out of time also at normal priority: the machine's state, not
            // the file's; the next scan tries again.
            if (watch.TimedOut()) {
                Log().Warn(ToolTimeoutWatch::UnflaggedWarning(path));
                return false;
            }
            FileEntryLock lock(entry);
            entry.SetHasThubmanilError(true);
            return false;
        }

        MediaInfo info;
        MediaInfo::StreamInfo stream;
        stream.Width = width;
        stream.Height = height;
        info.Streams.emplace(1, stream);

        std::optional<DateTime> dateTaken;
        if (useExifDate) {
            DateTime exifDate;
            if (ExifReader::TryGetDateTaken(path, exifDate))
                dateTaken = exifDate;
            else if (FileUtils::IsHeifImageFile(path))
                dateTaken = FFProbeEngine::GetCreationTime(path);
        }

        const bool dark = detail::IsDarkGrayFrame(*gray);
        {
            FileEntryLock lock(entry);
            entry.mediaInfo = std::move(info);
            if (dateTaken)
                entry.DateCreated = *dateTaken;
            if (dark)
                entry.SetIsTooDark(true);
            else
                entry.grayBytes.Set(0.0, std::move(*gray));
        }
        if (dark) {
            GiveBack(aiFrame);
            Log().Warn("Graybytes too dark of: " + path);
            return false;
        }
        if (!combined) {
            detail::TryQueueImageEmbeddingFrame(entryPointer, sink, extendedLogging);
        } else if (aiFrame && sink && sink->WantsFrame(entry, 0.0)) {
            sink->SubmitFrame(entryPointer, 0.0, std::move(*aiFrame));
            aiFrame.reset();
        }
        GiveBack(aiFrame);
        return true;
    } catch (const OperationCanceled&) {
        GiveBack(aiFrame);
        throw;
    } catch (const std::exception& error) {
        GiveBack(aiFrame);
        // C++ keeps no call stack with an error; the message names the cause.
        Log().Error("Exception, file: " + path + ", reason: " + error.what() +
                    ", stacktrace (not available)");
        FileEntryLock lock(entry);
        entry.SetHasThubmanilError(true);
        return false;
    }
}

}  // namespace qen
