#include "core/engine/analysis/ImageEntryAnalysis.h"

#include <algorithm>
#include <cstdint>

#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/Settings.h"
#include "core/common/CancellationScope.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/media/frames/FramePool.h"
#include "core/media/frames/FrameSamplingRules.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/LocalMediaInput.h"
#include "core/media/pictures/DecodeBudget.h"
#include "core/media/pictures/ExifReader.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/MediaLog.h"
#include "core/platform/NewLine.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The largest picture among the probed streams (the first on a tie); 0 x 0
// when no stream has a size. Returns the probe's outcome.
ToolOutcome LargestProbedSize(const std::string& path, bool extendedLogging, std::int32_t& width,
                              std::int32_t& height) {
    width = 0;
    height = 0;
    const auto info = FFProbeEngine::GetMediaInfo(path, extendedLogging);
    if (!info || !info->Streams)
        return info.Outcome;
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
    return info.Outcome;
}

// A file named like an image that is a playlist.
class PlaylistFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The image's share of the process's decode budget, taken before either
// path decodes it (waiting for room). A header that declares a picture
// beyond the size rule is believed, and so is image data that inflates past
// its rows: decoding it would cost gigabytes or minutes, whichever path
// decodes. Throws RefusedMediaException for those. `checkData`: inflate the
// image data to see (a second decode of an image already sampled needs no
// second look). A look-up for a playlist that failed adds to `lookups`.
DecodeBudget::Lease AdmitImage(const std::string& path, bool checkData, ToolOutcome& lookups) {
    const auto header = ImageHeader::Read(path);
    if (!header) {
        // Named like an image but no picture the header reader knows: a
        // playlist is refused as on every path, as a file with no media
        // information (no tool is run on it).
        if (checkData) {
            const auto refusal = FFProbeEngine::PlaylistRefusal(path);
            lookups.Absorb(refusal.Outcome);
            if (refusal && *refusal)
                throw PlaylistFileException(**refusal);
        }
        return {};
    }
    const PictureVerdict verdict = PictureSizeRule::JudgeImage(path, *header);
    if (verdict.Refusal)
        throw RefusedMediaException(*verdict.Refusal);
    if (auto refusal = checkData ? PictureSizeRule::JudgeImageData(path, *header) : std::nullopt)
        throw RefusedMediaException(*refusal);
    return DecodeBudget::Shared().Acquire(verdict.CostBytes, CancellationScope::Current());
}

// What the grab of an image made: its gray frame (none when no path made
// one), its size, the AI frame when the combined grab made both, and the
// failures of the tools it ran.
struct ImageGrab {
    std::optional<GrayFrame> Gray;
    std::optional<AiFrameBuffer> AiFrame;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    bool Combined = false;
    ToolOutcome Failure;
};

// The gray frame and size of an image: in process first, else by the tool,
// together with the AI frame when the sink wants one and no custom tool
// arguments are set. Throws RefusedMediaException for an oversized picture.
void GrabImage(const FileEntry& entry, IEmbeddingFrameSink* sink, bool plainArguments,
               bool extendedLogging, ImageGrab& grab) {
    const std::string& path = entry.Path();
    const DecodeBudget::Lease lease = AdmitImage(path, true, grab.Failure);
    if (FfmpegEngine::TryGetImageInfoAndGrayBytes(path, grab.Gray, grab.Width, grab.Height,
                                                  extendedLogging))
        return;
    grab.Gray.reset();
    if (!ImageHeader::TryGetDimensions(path, grab.Width, grab.Height))
        grab.Failure.Absorb(LargestProbedSize(path, extendedLogging, grab.Width, grab.Height));
    if (sink && sink->WantsFrame(entry, 0.0) && plainArguments) {
        auto [grayFrame, rgb, outcome] =
            FfmpegEngine::GetGrayAndRgb224Cli(path, TimeSpan(), true, extendedLogging);
        grab.Gray = std::move(grayFrame);
        grab.AiFrame = std::move(rgb);
        grab.Combined = true;
        grab.Failure.Absorb(outcome);
    } else {
        FfmpegSettings request;
        request.File = path;
        request.GrayScale = true;
        request.NoHardwareAcceleration = true;
        auto gray = FfmpegEngine::GetThumbnail(request, extendedLogging);
        grab.Gray = std::move(gray.Value);
        grab.Failure.Absorb(gray.Outcome);
    }
}

// The date the picture was taken, when asked for: EXIF first, then a HEIF
// image's container creation time.
std::optional<DateTime> ReadDateTaken(const std::string& path, bool useExifDate) {
    if (!useExifDate)
        return std::nullopt;
    DateTime exifDate;
    if (ExifReader::TryGetDateTaken(path, exifDate))
        return exifDate;
    if (FileUtils::IsHeifImageFile(path))
        return FFProbeEngine::GetCreationTime(path);
    return std::nullopt;
}

// Stores the size as media information, the date taken and either the gray
// frame or, for a dark one, the TooDark flag, all under one lock.
void StoreImageAnalysis(FileEntry& entry, ImageGrab& grab, const std::optional<DateTime>& dateTaken,
                        bool dark) {
    MediaInfo info;
    MediaInfo::StreamInfo stream;
    stream.Width = grab.Width;
    stream.Height = grab.Height;
    info.Streams.emplace(1, stream);

    FileEntryLock lock(entry);
    entry.mediaInfo = std::move(info);
    if (dateTaken)
        entry.DateCreated = *dateTaken;
    if (dark)
        entry.SetIsTooDark(true);
    else
        entry.grayBytes.Set(0.0, std::move(*grab.Gray));
}

// The AI frame to the sink: the combined grab's own when the sink still
// wants it, else one grabbed for it now. A frame not handed over goes back
// to the pool.
void HandOverAiFrame(const FileEntryPtr& entry, IEmbeddingFrameSink* sink, ImageGrab& grab,
                     bool extendedLogging) {
    if (!grab.Combined) {
        TryQueueImageEmbeddingFrame(entry, sink, extendedLogging);
    } else if (grab.AiFrame && sink && sink->WantsFrame(*entry, 0.0)) {
        sink->SubmitFrame(entry, 0.0, std::move(*grab.AiFrame));
        grab.AiFrame.reset();
    }
    FramePool::Shared().Return(grab.AiFrame);
}

}  // namespace

bool TryQueueImageEmbeddingFrame(const FileEntryPtr& entry, IEmbeddingFrameSink* sink,
                                 bool extendedLogging) {
    // WantsFrame answers no once the sink has stopped or holds a current
    // embedding of this image.
    if (!sink || !sink->WantsFrame(*entry, 0.0))
        return false;
    FfmpegSettings request;
    request.File = entry->Path();
    request.NoHardwareAcceleration = true;
    request.AiFrame = true;
    DecodeBudget::Lease lease;
    ToolOutcome lookups;
    try {
        lease = AdmitImage(request.File, false, lookups);
    } catch (const RefusedMediaException& error) {
        detail::MediaLogWarn(error.what());
        return false;
    }
    auto frame = FfmpegEngine::GetThumbnail(request, extendedLogging);
    if (!frame)
        return false;
    sink->SubmitFrame(entry, 0.0, std::move(*frame.Value));
    return true;
}

bool GetGrayBytesFromImage(const FileEntryPtr& entryPointer, const Settings& settings,
                           bool extendedLogging, IEmbeddingFrameSink* sink, Logger& log) {
    FileEntry& entry = *entryPointer;
    const std::string& path = entry.Path();
    ImageGrab grab;
    try {
        GrabImage(entry, sink, IsBlank(settings.CustomFFArguments), extendedLogging, grab);
        if (!grab.Gray) {
            FramePool::Shared().Return(grab.AiFrame);
            // A grab ended by a stop is no verdict on the image.
            CancellationScope::ThrowIfStopped();
            // Any run that ran out of time also at normal priority leaves
            // the image unflagged: the next scan tries again.
            const EntryFlags flags = FailureFlags(grab.Failure, ToolStep::Sampling, path, log);
            FileEntryLock lock(entry);
            entry.Flags |= flags;
            return false;
        }

        const std::optional<DateTime> dateTaken = ReadDateTaken(path, settings.UseExifCreationDate);
        const bool dark = IsDarkGrayFrame(*grab.Gray);
        StoreImageAnalysis(entry, grab, dateTaken, dark);
        if (dark) {
            FramePool::Shared().Return(grab.AiFrame);
            log.Warn("Graybytes too dark of: " + path);
            return false;
        }
        HandOverAiFrame(entryPointer, sink, grab, extendedLogging);
        return true;
    } catch (const OperationCanceled&) {
        FramePool::Shared().Return(grab.AiFrame);
        throw;
    } catch (const PlaylistFileException& error) {
        FramePool::Shared().Return(grab.AiFrame);
        // The line a playlist named like a video gets from its probe.
        log.Warn("Failed to retrieve media info from: " + path + std::string(kNewLine) +
                 error.what());
        FileEntryLock lock(entry);
        entry.SetHasMetadataError(true);
        return false;
    } catch (const std::exception& error) {
        FramePool::Shared().Return(grab.AiFrame);
        // C++ keeps no call stack with an error; the message names the cause.
        log.Error("Exception, file: " + path + ", reason: " + error.what() +
                  ", stacktrace (not available)");
        FileEntryLock lock(entry);
        entry.SetHasThubmanilError(true);
        return false;
    }
}

}  // namespace qen::detail
