// The steps of one entry's analysis; the drive loops that run them are in
// ScanEngineAnalysis.cpp, the image's frame in ImageEntryAnalysis.cpp and
// the audio fingerprint in EntryAudioFingerprint.cpp.

#include "core/engine/analysis/EntryAnalysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/Settings.h"
#include "core/common/OperationCanceled.h"
#include "core/engine/analysis/EntryAudioFingerprint.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/engine/analysis/ImageEntryAnalysis.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/engine/filelist/ExclusionRules.h"
#include "core/engine/filelist/OsHashUtils.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/model/ScanIssueRecorder.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

constexpr std::string_view kRetryDisabledReason =
    "previous thumbnail sampling failed and retry is disabled";

// A cached frame counts when it is null or exactly one gray frame long.
bool HasUsableCachedFrame(const FileEntry& entry, double key) {
    const auto* frame = entry.grayBytes.Find(key);
    return frame && (!*frame || (*frame)->size() == FfmpegEngine::kGrayFrameBytes);
}

// The keys of the frames an entry must hold: 0.0 for an image, one per
// sample position for a video; none for a video without media information.
std::vector<double> FrameKeys(const FileEntry& entry, const std::vector<float>& positions,
                              double maxSamplingDuration) {
    if (entry.IsImage())
        return {0.0};
    std::vector<double> keys;
    if (!entry.mediaInfo)
        return keys;
    keys.reserve(positions.size());
    for (const float position : positions)
        keys.push_back(entry.GetGrayBytesIndex(position, maxSamplingDuration));
    return keys;
}

// Frames of a length other than a gray frame's come from an old catalogue:
// they are dropped (with their hashes) so that they are sampled again. The
// common case (nothing to drop) stores nothing.
void HealLegacyFrames(FileEntry& entry) {
    bool legacy = false;
    for (const auto& [key, frame] : entry.grayBytes)
        legacy = legacy || (frame && frame->size() != FfmpegEngine::kGrayFrameBytes);
    if (!legacy)
        return;
    FileEntry healed;
    healed._Path = entry._Path;
    healed.grayBytes = entry.grayBytes;
    healed.PHashes = entry.PHashes;
    CompareSnapshots::HealLegacyGrayBytes(healed);  // logs what it dropped
    FileEntryLock lock(entry);
    entry.grayBytes = std::move(healed.grayBytes);
    entry.PHashes = std::move(healed.PHashes);
}

// The stream a grab samples, as the tool picks it: the largest picture
// that is not cover art, else the largest cover; null when no stream has a
// size.
const MediaInfo::StreamInfo* SampledStream(const MediaInfo& info) {
    if (!info.Streams)
        return nullptr;
    const MediaInfo::StreamInfo* best = nullptr;
    const auto area = [](const MediaInfo::StreamInfo& s) {
        return std::int64_t{s.Width} * s.Height;
    };
    for (const MediaInfo::StreamInfo& stream : *info.Streams) {
        if (stream.Width <= 0 || stream.Height <= 0)
            continue;
        if (best == nullptr || (best->IsAttachedPicture && !stream.IsAttachedPicture) ||
            (best->IsAttachedPicture == stream.IsAttachedPicture && area(stream) > area(*best)))
            best = &stream;
    }
    return best;
}

// Why the sampled stream's picture is refused by the size rule, none when
// it is not.
std::optional<std::string> OversizedStreamReason(const std::string& path, const MediaInfo& info) {
    const MediaInfo::StreamInfo* stream = SampledStream(info);
    if (stream == nullptr)
        return std::nullopt;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return PictureSizeRule::Judge(path, stream->Width, stream->Height, false,
                                  ec ? std::nullopt : std::optional<std::uint64_t>(bytes))
        .Refusal;
}

std::int32_t PercentOf(double fraction) {
    const double percent = std::trunc(fraction * 100.0);
    if (!(percent > static_cast<double>(std::numeric_limits<std::int32_t>::min())))
        return std::isnan(percent) ? 0 : std::numeric_limits<std::int32_t>::min();
    if (percent >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(percent);
}

// What the frames step may change of an entry, put back when a stop ends
// the step: a stopped file keeps nothing half-made, no failure flag from a
// killed grab, and the next scan samples it whole.
class FramesStepState {
public:
    explicit FramesStepState(const FileEntry& entry)
        : GrayBytes(entry.grayBytes),
          PHashes(entry.PHashes),
          MediaInformation(entry.mediaInfo),
          Flags(entry.Flags),
          DateCreated(entry.DateCreated) {}

    // The entry then takes no part in this run: it was not analysed.
    void RestoreTo(FileEntry& entry) {
        FileEntryLock lock(entry);
        entry.invalid = true;
        entry.grayBytes = std::move(GrayBytes);
        entry.PHashes = std::move(PHashes);
        entry.mediaInfo = std::move(MediaInformation);
        entry.Flags = Flags;
        entry.DateCreated = DateCreated;
    }

private:
    PositionMap<std::optional<GrayFrame>> GrayBytes;
    PositionMap<std::optional<std::uint64_t>> PHashes;
    std::optional<MediaInfo> MediaInformation;
    EntryFlags Flags;
    DateTime DateCreated;
};

}  // namespace

FileKind KindOfFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Other;
    return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
}

std::optional<std::error_code> ReadDenied(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (errno == EACCES || errno == EPERM)
        return std::error_code(errno, std::generic_category());
    return std::nullopt;
}

void StoreInvalid(FileEntry& entry, bool invalid, EntryFlags addFlags) {
    FileEntryLock lock(entry);
    entry.invalid = invalid;
    entry.Flags |= addFlags;
}

struct EntryAnalysis::Work {
    Work(const FileEntryPtr& pointer, std::stop_token token)
        : Pointer(pointer), Entry(*pointer), Path(pointer->Path()), Token(std::move(token)) {}

    const FileEntryPtr& Pointer;
    FileEntry& Entry;
    const std::string& Path;  // never changes while the analysis runs
    std::stop_token Token;
    IEmbeddingFrameSink* Sink = nullptr;
    bool ExtendedLogging = false;
    double MaxSamplingDuration = 0.0;
    // Completed at the end; an excluded entry that does not count is not.
    bool Counted = true;
    // Each entry counts once among the scan's failures, whichever of its
    // steps failed.
    bool FailureNoted = false;
    std::optional<FileKind> Kind;

    FileKind KindOfFile() {
        if (!Kind)
            Kind = detail::KindOfFile(Path);
        return *Kind;
    }
};

EntryAnalysis::EntryAnalysis(const Settings& settings, const std::vector<float>& positions,
                             ExclusionRules& rules, Logger& log, IEmbeddingFrameSink* sink,
                             ScanIssueRecorder& issues, EntryStageTexts texts,
                             EntryAnalysisCalls calls, const ScanCrashJournal& journal)
    : Config(settings),
      Positions(positions),
      Rules(rules),
      Log(log),
      Sink(sink),
      Issues(issues),
      Texts(std::move(texts)),
      Calls(std::move(calls)),
      Journal(journal) {}

void EntryAnalysis::Process(const FileEntryPtr& entryPointer,
                            DriveProgressTracker::Counter& counter, std::stop_token token) const {
    if (token.stop_requested())
        return;
    Work work(entryPointer, token);
    work.Sink = Sink;
    work.ExtendedLogging = Config.ExtendedFFToolsLogging;
    work.MaxSamplingDuration = Config.MaxSamplingDurationSeconds;
    using StepFunction = Step (EntryAnalysis::*)(Work&) const;
    static constexpr StepFunction kSteps[] = {
        &EntryAnalysis::PassExcluded,       &EntryAnalysis::HashContent,
        &EntryAnalysis::UseCachedFrames,    &EntryAnalysis::PassOverNonRegular,
        &EntryAnalysis::PassOverUnreadable, &EntryAnalysis::Probe,
        &EntryAnalysis::RefuseOversized,    &EntryAnalysis::SampleFrames,
        &EntryAnalysis::FingerprintAudio,
    };
    try {
        for (const StepFunction step : kSteps)
            if ((this->*step)(work) == Step::Done)
                break;
    } catch (const OperationCanceled&) {
        throw;
    } catch (const std::exception& error) {
        if (token.stop_requested())
            throw OperationCanceled();
        Log.Error("Unhandled error processing '" + work.Path + "': " + FullErrorText(error));
        StoreInvalid(work.Entry, true, EntryFlags::ThumbnailError);
        NoteFailure(work);
        work.Counted = true;
    }
    // The entry is done: its drive's counters (when it counts toward them)
    // and the stage's progress, which may trigger a checkpoint.
    if (!work.Counted)
        return;
    if (Rules.CountsTowardDriveProgress(work.Entry))
        counter.AddDone(work.Entry.FileSize);
    Calls.FileDone(work.Path);
}

void EntryAnalysis::NoteFailure(Work& work) const {
    if (!work.FailureNoted)
        Issues.NoteFailedFile(work.Path);
    work.FailureNoted = true;
}

// The exclusion rules, then the retry rule.
EntryAnalysis::Step EntryAnalysis::PassExcluded(Work& work) const {
    FileEntry& entry = work.Entry;
    std::optional<std::string> reason;
    bool excluded = Rules.IsExcluded(entry, work.Counted, reason);
    StoreInvalid(entry, excluded);
    if (excluded && reason)
        Rules.LogExcluded(entry, *reason);
    if (excluded && reason == kReasonNotUtf8)
        Issues.NoteNotUtf8Path(work.Path);
    if (!excluded && entry.HasThubmanilError() && !Config.AlwaysRetryFailedSampling) {
        excluded = true;
        StoreInvalid(entry, true);
        Rules.LogExcluded(entry, std::string(kRetryDisabledReason));
    }
    if (!excluded) {
        work.Counted = true;  // an entry that takes part always counts
        return Step::GoOn;
    }
    return Step::Done;
}

// The content hash; it opens only a regular file, without blocking.
EntryAnalysis::Step EntryAnalysis::HashContent(Work& work) const {
    if (!work.Entry.OsHash && Rules.IsInIncludeScope(work.Entry)) {
        auto hash = OsHashUtils::TryCompute(work.Path);
        FileEntryLock lock(work.Entry);
        work.Entry.OsHash = std::move(hash);
    }
    return Step::GoOn;
}

// The cache's fast path: everything is in the catalogue, so the file need
// not even exist.
EntryAnalysis::Step EntryAnalysis::UseCachedFrames(Work& work) const {
    FileEntry& entry = work.Entry;
    if (!(Config.IncludeNonExistingFiles || Config.RememberDeletedContent) ||
        entry.grayBytes.empty())
        return Step::GoOn;
    const std::vector<double> keys = FrameKeys(entry, Positions, work.MaxSamplingDuration);
    bool complete = !keys.empty();
    for (const double key : keys)
        complete = complete && HasUsableCachedFrame(entry, key);
    if (complete && work.Sink && work.KindOfFile() != FileKind::Missing) {
        for (const double key : keys)
            complete = complete && !work.Sink->WantsFrame(entry, key);
    }
    if (!complete)
        return Step::GoOn;
    // A tool is never pointed at a FIFO or device under a media name.
    if (work.KindOfFile() != FileKind::Other)
        RunAudioStep(work);
    return Step::Done;
}

// Only a regular file is opened; anything else is passed over like a
// missing file.
EntryAnalysis::Step EntryAnalysis::PassOverNonRegular(Work& work) const {
    if (work.KindOfFile() == FileKind::Regular)
        return Step::GoOn;
    StoreInvalid(work.Entry, true);
    return Step::Done;
}

// A file we may not read says nothing about its content: it is named as
// failed but not flagged, so that the next scan (after a change of its
// permissions) analyses it.
EntryAnalysis::Step EntryAnalysis::PassOverUnreadable(Work& work) const {
    const auto denied = ReadDenied(work.Path);
    if (!denied)
        return Step::GoOn;
    Log.Warn("Cannot read '" + work.Path + "': " + denied->message() +
             ". It is not marked as failed; the next scan tries it again.");
    StoreInvalid(work.Entry, true);
    NoteFailure(work);
    return Step::Done;
}

// A later probe that succeeds lifts an earlier MetadataError (a probe that
// timed out or could not open the file then), which would otherwise have
// `db clean` drop a good entry.
EntryAnalysis::Step EntryAnalysis::Probe(Work& work) const {
    FileEntry& entry = work.Entry;
    if (entry.IsImage() || entry.mediaInfo)
        return Step::GoOn;
    Calls.ReportStage(work.Path, Texts.Probing, 0, 0);
    ToolResult<MediaInfo> info;
    {
        // The probe may run inside the process, in libavformat.
        ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhaseProbe, work.Path);
        info = FFProbeEngine::GetMediaInfo(work.Path, work.ExtendedLogging);
    }
    if (!info) {
        if (work.Token.stop_requested())
            throw OperationCanceled();  // the probe was killed, not refused
        StoreInvalid(entry, true, FailureFlags(info.Outcome, ToolStep::Probe, work.Path, Log));
        NoteFailure(work);
        return Step::Done;
    }
    FileEntryLock lock(entry);
    entry.mediaInfo = std::move(info.Value);
    entry.Flags &= ~EntryFlags::MetadataError;
    return Step::GoOn;
}

// A picture too large to sample is refused before any decoding, whichever
// path would decode it; the verdict names the size.
EntryAnalysis::Step EntryAnalysis::RefuseOversized(Work& work) const {
    if (work.Entry.IsImage() || !work.Entry.mediaInfo)
        return Step::GoOn;
    const auto oversized = OversizedStreamReason(work.Path, *work.Entry.mediaInfo);
    if (!oversized)
        return Step::GoOn;
    Log.Error("Not sampled: " + *oversized);
    StoreInvalid(work.Entry, true, EntryFlags::ThumbnailError);
    NoteFailure(work);
    return Step::Done;
}

// The frames. A complete, successful sampling also lifts an earlier
// ThumbnailError (a failure or a crash quarantine), which would otherwise
// keep the file out of every later scan even though the retry setting
// asked for another attempt.
EntryAnalysis::Step EntryAnalysis::SampleFrames(Work& work) const {
    FileEntry& entry = work.Entry;
    const std::string& path = work.Path;
    HealLegacyFrames(entry);
    bool sampled = false;
    EntryFlags failureFlags = EntryFlags::None;
    FramesStepState before(entry);
    try {
        if (entry.IsImage()) {
            ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhaseImage, path);
            if (!entry.grayBytes.empty()) {
                TryQueueImageEmbeddingFrame(work.Pointer, work.Sink, work.ExtendedLogging);
                sampled = true;
            } else {
                sampled = GetGrayBytesFromImage(work.Pointer, Config, work.ExtendedLogging,
                                                work.Sink, Log);
            }
        } else {
            ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhaseSampling, path);
            const std::string& stage = Texts.SamplingFrames;
            const auto positionCount = static_cast<std::int32_t>(Positions.size());
            const ToolResult<bool> sampling = FfmpegEngine::GetGrayBytesFromVideo(
                work.Pointer, Positions, work.MaxSamplingDuration, work.ExtendedLogging,
                [&](std::int32_t done) { Calls.ReportStage(path, stage, done, positionCount); },
                work.Sink);
            sampled = sampling && *sampling;
            if (!sampling && !work.Token.stop_requested())
                failureFlags = FailureFlags(sampling.Outcome, ToolStep::Sampling, path, Log);
        }
        // A step that failed because a stop killed its grab is no verdict.
        if (!sampled && work.Token.stop_requested())
            throw OperationCanceled();
    } catch (const OperationCanceled&) {
        before.RestoreTo(entry);
        throw;
    }
    {
        FileEntryLock lock(entry);
        entry.Flags |= failureFlags;
        if (!sampled)
            entry.invalid = true;
        else if (entry.HasThubmanilError())
            entry.SetHasThubmanilError(false);
    }
    // Too dark is a verdict on the file, not a failure.
    if (!sampled && !entry.IsTooDark())
        NoteFailure(work);
    return Step::GoOn;
}

// The audio fingerprint, when partial-clip detection wants one the entry
// lacks.
void EntryAnalysis::RunAudioStep(Work& work) const {
    FileEntry& entry = work.Entry;
    if (!NeedsAudioFingerprint(entry, Config.EnablePartialClipDetection,
                               Config.AlwaysRetryFailedSampling))
        return;
    const std::string& stage = Texts.AudioFingerprint;
    Calls.ReportStage(work.Path, stage, 0, 0);
    const bool failedBefore = HasFlag(entry.Flags, EntryFlags::AudioFingerprintError);
    {
        ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhaseAudio, work.Path);
        ExtractAudioFingerprint(
            entry, work.Token,
            [&](double fraction) { Calls.ReportStage(work.Path, stage, PercentOf(fraction), 100); },
            Log);
    }
    if (!failedBefore && HasFlag(entry.Flags, EntryFlags::AudioFingerprintError))
        NoteFailure(work);
}

// The last step after the frames: a fingerprint cut short by a stop stored
// nothing, so the file is not done.
EntryAnalysis::Step EntryAnalysis::FingerprintAudio(Work& work) const {
    RunAudioStep(work);
    if (work.Token.stop_requested())
        throw OperationCanceled();
    return Step::Done;
}

}  // namespace qen::detail
