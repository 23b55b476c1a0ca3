// The per-file analysis of a scan: the loops over the storage devices and
// the steps of one entry (exclusion, content hash, cache, probe, frames,
// audio fingerprint). The image steps are in ScanEngineImageAnalysis.cpp.
//
// Each entry is analysed by one worker, which reads its entry freely but
// writes it only under the entry's FileEntryLock, held just for the store:
// a checkpoint encodes the entry under the same lock while workers run.
// Nothing slow (a tool, a sink that may block, the log) runs under it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/DriveScanPlanner.h"
#include "core/engine/OsHashUtils.h"
#include "core/engine/ScanCrashJournal.h"
#include "core/engine/ScanEngine.h"
#include "core/engine/ScanEngineAnalysisDetail.h"
#include "core/media/ChromaprintEngine.h"
#include "core/media/FFProbeEngine.h"
#include "core/media/FfmpegEngine.h"
#include "core/media/NativeFailureAccount.h"
#include "core/media/PictureSizeRule.h"
#include "core/media/ToolTimeoutWatch.h"
#include "core/media/VideoStreamDecoder.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

constexpr std::string_view kRetryDisabledReason =
    "previous thumbnail sampling failed and retry is disabled";

// The line that opens a drive's loop in a scan of all drives at once.
std::string DriveLoopLine(const DriveScanGroup& group) {
    return "Drive '" + group.Key +
           "': " + detail::GroupDigits(static_cast<std::int64_t>(group.Entries.size())) +
           " file(s), concurrency " + std::to_string(group.MaxDegreeOfParallelism) + " (" +
           (group.SpeedClass == DriveSpeedClass::Ssd ? "fast" : "slow") + ", " + group.Reason + ")";
}

// The drive loops' errors in drive order: a stop is no failure, the first
// other error reaches the caller.
void RethrowFirstFailure(const std::vector<std::exception_ptr>& errors) {
    for (const auto& error : errors) {
        if (!error)
            continue;
        try {
            std::rethrow_exception(error);
        } catch (const OperationCanceled&) {
        }
    }
}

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

// The probe listed the file's streams and none of them is audio.
bool ProbeFoundNoAudioStream(const FileEntry& entry) {
    if (!entry.mediaInfo || !entry.mediaInfo->Streams || entry.mediaInfo->Streams->empty())
        return false;
    for (const MediaInfo::StreamInfo& stream : *entry.mediaInfo->Streams)
        if (stream.CodecType == "audio")
            return false;
    return true;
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

namespace detail {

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

}  // namespace detail

bool ScanEngine::CountsTowardDriveProgress(const FileEntry& entry) const {
    return Settings.ScanAgainstEntireDatabase || IsInIncludeScope(entry);
}

void ScanEngine::CompleteEntry(const FileEntry& entry, DriveProgressTracker::Counter& counter) {
    if (CountsTowardDriveProgress(entry))
        counter.AddDone(entry.FileSize);
    IncrementProgress(entry.Path());
}

bool detail::NeedsAudioFingerprint(const FileEntry& entry, bool partialDetectionOn,
                                   bool retryFailed) {
    if (!partialDetectionOn || entry.IsImage())
        return false;
    if (HasFlag(entry.Flags, EntryFlags::NoAudioTrack) ||
        HasFlag(entry.Flags, EntryFlags::SilentAudioTrack))
        return false;
    if (HasFlag(entry.Flags, EntryFlags::AudioFingerprintError) && !retryFailed)
        return false;
    return !entry.AudioFingerprint.has_value();
}

bool detail::IsSilentFingerprint(std::span<const std::uint32_t> values) {
    if (values.empty())
        return false;
    for (const std::uint32_t value : values)
        if (value != 0)
            return false;
    return true;
}

void ScanEngine::ExtractAudioFingerprint(FileEntry& entry, std::stop_token token,
                                         const std::function<void(double)>& progress) {
    // A video whose probe found no audio stream has no track to fingerprint.
    // The ffmpeg tool would only fail on it, and a failure would be retried;
    // the library path answers "no audio track" for such a file itself.
    std::optional<std::vector<std::uint32_t>> fingerprint;
    const ToolTimeoutWatch watch;
    if (!ProbeFoundNoAudioStream(entry))
        fingerprint = ChromaprintEngine::ExtractFingerprint(entry.Path(), false, token, progress);
    else
        fingerprint.emplace();
    EntryFlags flag = EntryFlags::None;
    if (!fingerprint) {
        if (token.stop_requested())
            return;
        // Out of time also at normal priority: the fingerprint stays absent
        // and unflagged, so that the next scan makes it.
        if (watch.TimedOut()) {
            Log().Warn(ToolTimeoutWatch::UnflaggedFingerprintWarning(entry.Path()));
            return;
        }
        flag = EntryFlags::AudioFingerprintError;
    } else if (fingerprint->empty()) {
        flag = EntryFlags::NoAudioTrack;
    } else if (detail::IsSilentFingerprint(*fingerprint)) {
        flag = EntryFlags::SilentAudioTrack;
    }
    FileEntryLock lock(entry);
    if (flag == EntryFlags::None) {
        entry.AudioFingerprint = std::move(*fingerprint);
    } else {
        entry.Flags |= flag;
        entry.AudioFingerprint.emplace();
    }
}

struct ScanEngine::EntryWork {
    EntryWork(const FileEntryPtr& pointer, std::stop_token token)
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
    std::optional<detail::FileKind> Kind;

    detail::FileKind KindOfFile() {
        if (!Kind)
            Kind = detail::KindOfFile(Path);
        return *Kind;
    }
};

void ScanEngine::ProcessEntry(const FileEntryPtr& entryPointer,
                              DriveProgressTracker::Counter& counter, std::stop_token token) {
    if (token.stop_requested())
        return;
    EntryWork work(entryPointer, token);
    work.Sink = EmbeddingPipeline.get();
    work.ExtendedLogging = Settings.ExtendedFFToolsLogging;
    work.MaxSamplingDuration = Settings.MaxSamplingDurationSeconds;
    using Step = EntryStep (ScanEngine::*)(EntryWork&);
    static constexpr Step kSteps[] = {
        &ScanEngine::PassExcluded,       &ScanEngine::HashContent,
        &ScanEngine::UseCachedFrames,    &ScanEngine::PassOverNonRegular,
        &ScanEngine::PassOverUnreadable, &ScanEngine::Probe,
        &ScanEngine::RefuseOversized,    &ScanEngine::SampleFrames,
        &ScanEngine::FingerprintAudio,
    };
    try {
        for (const Step step : kSteps)
            if ((this->*step)(work) == EntryStep::Done)
                break;
    } catch (const OperationCanceled&) {
        throw;
    } catch (const std::exception& error) {
        if (token.stop_requested())
            throw OperationCanceled();
        Log().Error("Unhandled error processing '" + work.Path + "': " + FullErrorText(error));
        detail::StoreInvalid(work.Entry, true, EntryFlags::ThumbnailError);
        NoteFailure(work);
        work.Counted = true;
    }
    if (work.Counted)
        CompleteEntry(work.Entry, counter);
}

void ScanEngine::NoteFailure(EntryWork& work) {
    if (!work.FailureNoted)
        NoteAnalysisFailure(work.Path);
    work.FailureNoted = true;
}

// The exclusion rules, then the retry rule.
ScanEngine::EntryStep ScanEngine::PassExcluded(EntryWork& work) {
    FileEntry& entry = work.Entry;
    std::optional<std::string> reason;
    bool excluded = InvalidEntry(entry, work.Counted, reason);
    detail::StoreInvalid(entry, excluded);
    if (excluded && reason)
        LogExcludedFile(entry, *reason);
    if (excluded && reason == detail::kReasonNotUtf8)
        NoteNotUtf8Path(work.Path);
    if (!excluded && entry.HasThubmanilError() && !Settings.AlwaysRetryFailedSampling) {
        excluded = true;
        detail::StoreInvalid(entry, true);
        LogExcludedFile(entry, std::string(kRetryDisabledReason));
    }
    if (!excluded) {
        work.Counted = true;  // an entry that takes part always counts
        return EntryStep::GoOn;
    }
    return EntryStep::Done;
}

// The content hash; it opens only a regular file, without blocking.
ScanEngine::EntryStep ScanEngine::HashContent(EntryWork& work) {
    if (!work.Entry.OsHash && IsInIncludeScope(work.Entry)) {
        auto hash = OsHashUtils::TryCompute(work.Path);
        FileEntryLock lock(work.Entry);
        work.Entry.OsHash = std::move(hash);
    }
    return EntryStep::GoOn;
}

// The cache's fast path: everything is in the catalogue, so the file need
// not even exist.
ScanEngine::EntryStep ScanEngine::UseCachedFrames(EntryWork& work) {
    FileEntry& entry = work.Entry;
    if (!(Settings.IncludeNonExistingFiles || Settings.RememberDeletedContent) ||
        entry.grayBytes.empty())
        return EntryStep::GoOn;
    const std::vector<double> keys = FrameKeys(entry, ThumbnailPositions, work.MaxSamplingDuration);
    bool complete = !keys.empty();
    for (const double key : keys)
        complete = complete && HasUsableCachedFrame(entry, key);
    if (complete && work.Sink && work.KindOfFile() != detail::FileKind::Missing) {
        for (const double key : keys)
            complete = complete && !work.Sink->WantsFrame(entry, key);
    }
    if (!complete)
        return EntryStep::GoOn;
    // A tool is never pointed at a FIFO or device under a media name.
    if (work.KindOfFile() != detail::FileKind::Other)
        RunAudioStep(work);
    return EntryStep::Done;
}

// Only a regular file is opened; anything else is passed over like a
// missing file.
ScanEngine::EntryStep ScanEngine::PassOverNonRegular(EntryWork& work) {
    if (work.KindOfFile() == detail::FileKind::Regular)
        return EntryStep::GoOn;
    detail::StoreInvalid(work.Entry, true);
    return EntryStep::Done;
}

// A file we may not read says nothing about its content: it is named as
// failed but not flagged, so that the next scan (after a change of its
// permissions) analyses it.
ScanEngine::EntryStep ScanEngine::PassOverUnreadable(EntryWork& work) {
    const auto denied = detail::ReadDenied(work.Path);
    if (!denied)
        return EntryStep::GoOn;
    Log().Warn("Cannot read '" + work.Path + "': " + denied->message() +
               ". It is not marked as failed; the next scan tries it again.");
    detail::StoreInvalid(work.Entry, true);
    NoteFailure(work);
    return EntryStep::Done;
}

// A later probe that succeeds lifts an earlier MetadataError (a probe that
// timed out or could not open the file then), which would otherwise have
// `db clean` drop a good entry.
ScanEngine::EntryStep ScanEngine::Probe(EntryWork& work) {
    FileEntry& entry = work.Entry;
    if (entry.IsImage() || entry.mediaInfo)
        return EntryStep::GoOn;
    ReportProgress(work.Path, T("Scan.Stage.Probing"), 0, 0, false);
    const ToolTimeoutWatch watch;
    std::optional<MediaInfo> info;
    {
        // The probe may run inside the process, in libavformat.
        ScanCrashJournal::Scope phase(ScanCrashJournal::kPhaseProbe, work.Path);
        info = FFProbeEngine::GetMediaInfo(work.Path, work.ExtendedLogging);
    }
    if (!info) {
        if (work.Token.stop_requested())
            throw OperationCanceled();  // the probe was killed, not refused
        // Out of time also under limits on its own progress: the machine's
        // state, not the file's.
        if (watch.TimedOut()) {
            Log().Warn(ToolTimeoutWatch::UnflaggedProbeWarning(work.Path));
            detail::StoreInvalid(entry, true);
        } else {
            detail::StoreInvalid(entry, true, EntryFlags::MetadataError);
        }
        NoteFailure(work);
        return EntryStep::Done;
    }
    FileEntryLock lock(entry);
    entry.mediaInfo = std::move(info);
    entry.Flags &= ~EntryFlags::MetadataError;
    return EntryStep::GoOn;
}

// A picture too large to sample is refused before any decoding, whichever
// path would decode it; the verdict names the size.
ScanEngine::EntryStep ScanEngine::RefuseOversized(EntryWork& work) {
    if (work.Entry.IsImage() || !work.Entry.mediaInfo)
        return EntryStep::GoOn;
    const auto oversized = OversizedStreamReason(work.Path, *work.Entry.mediaInfo);
    if (!oversized)
        return EntryStep::GoOn;
    Log().Error("Not sampled: " + *oversized);
    detail::StoreInvalid(work.Entry, true, EntryFlags::ThumbnailError);
    NoteFailure(work);
    return EntryStep::Done;
}

// The frames. A complete, successful sampling also lifts an earlier
// ThumbnailError (a failure or a crash quarantine), which would otherwise
// keep the file out of every later scan even though the retry setting
// asked for another attempt.
ScanEngine::EntryStep ScanEngine::SampleFrames(EntryWork& work) {
    FileEntry& entry = work.Entry;
    const std::string& path = work.Path;
    HealLegacyFrames(entry);
    bool sampled = false;
    FramesStepState before(entry);
    try {
        if (entry.IsImage()) {
            ScanCrashJournal::Scope phase(ScanCrashJournal::kPhaseImage, path);
            if (!entry.grayBytes.empty()) {
                detail::TryQueueImageEmbeddingFrame(work.Pointer, work.Sink, work.ExtendedLogging);
                sampled = true;
            } else {
                sampled = GetGrayBytesFromImage(work.Pointer, Settings.UseExifCreationDate,
                                                work.ExtendedLogging, work.Sink);
            }
        } else {
            ScanCrashJournal::Scope phase(ScanCrashJournal::kPhaseSampling, path);
            const std::string stage = T("Scan.Stage.SamplingFrames");
            const auto positionCount = static_cast<std::int32_t>(ThumbnailPositions.size());
            sampled = FfmpegEngine::GetGrayBytesFromVideo(
                work.Pointer, ThumbnailPositions, work.MaxSamplingDuration, work.ExtendedLogging,
                [&](std::int32_t done) { ReportProgress(path, stage, done, positionCount, false); },
                work.Sink);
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
        if (!sampled)
            entry.invalid = true;
        else if (entry.HasThubmanilError())
            entry.SetHasThubmanilError(false);
    }
    // Too dark is a verdict on the file, not a failure.
    if (!sampled && !entry.IsTooDark())
        NoteFailure(work);
    return EntryStep::GoOn;
}

// The audio fingerprint, when partial-clip detection wants one the entry
// lacks.
void ScanEngine::RunAudioStep(EntryWork& work) {
    FileEntry& entry = work.Entry;
    if (!detail::NeedsAudioFingerprint(entry, Settings.EnablePartialClipDetection,
                                       Settings.AlwaysRetryFailedSampling))
        return;
    const std::string stage = T("Scan.Stage.AudioFingerprint");
    ReportProgress(work.Path, stage, 0, 0, false);
    const bool failedBefore = HasFlag(entry.Flags, EntryFlags::AudioFingerprintError);
    {
        ScanCrashJournal::Scope phase(ScanCrashJournal::kPhaseAudio, work.Path);
        ExtractAudioFingerprint(entry, work.Token, [&](double fraction) {
            ReportProgress(work.Path, stage, PercentOf(fraction), 100, false);
        });
    }
    if (!failedBefore && HasFlag(entry.Flags, EntryFlags::AudioFingerprintError))
        NoteFailure(work);
}

// The last step after the frames: a fingerprint cut short by a stop stored
// nothing, so the file is not done.
ScanEngine::EntryStep ScanEngine::FingerprintAudio(EntryWork& work) {
    RunAudioStep(work);
    if (work.Token.stop_requested())
        throw OperationCanceled();
    return EntryStep::Done;
}

// One drive's loop: its entries analysed by `degree` workers.
void ScanEngine::RunDriveLoop(const DriveScanGroup& group, std::int32_t degree,
                              DriveProgressTracker::Counter& counter, std::stop_token token) {
    ParallelForEach(group.Entries, degree, token,
                    [&](const FileEntryPtr& entry) { ProcessEntry(entry, counter, token); });
}

void ScanEngine::AnalyseDrivesInTurn(std::vector<DriveScanGroup>& groups,
                                     const DriveProgressTracker::Filter& counts,
                                     std::stop_token token) {
    VideoStreamDecoder::SetConcurrentDecoders(1);
    auto tracker = std::make_shared<DriveProgressTracker>(groups, counts, false);
    Reporter.SetDriveTracker(tracker);
    const auto suspects = SetAsideCrashSuspects(groups);
    for (std::size_t i = 0; i < groups.size() && !token.stop_requested(); ++i)
        RunDriveLoop(groups[i], 1, tracker->CounterAt(i), token);
    RetryCrashSuspects(suspects, *tracker, token);
}

void ScanEngine::PlanDriveParallelism(std::vector<DriveScanGroup>& groups) {
    DriveScanPlanner::ClassifyGroups(
        groups, Settings.DriveTypeOverrides(), &DriveScanPlanner::IsNetworkRoot,
        [this](const DriveScanGroup& group) {
            DriveScanPlanner::EntryList counted;
            for (const auto& entry : group.Entries)
                if (CountsTowardDriveProgress(*entry))
                    counted.push_back(entry);
            return DriveScanPlanner::ProbeSeekLatencyMs(counted);
        },
        &DriveScanPlanner::QueryHasSeekPenalty,
        [this](std::string_view line) { Log().Info(line); });
    const unsigned processors = std::thread::hardware_concurrency();
    DriveScanPlanner::AssignParallelism(
        groups, Settings.MaxDegreeOfParallelism, Settings.HddMaxDegreeOfParallelism,
        static_cast<std::int32_t>(processors == 0 ? 1 : processors));
    // Workers of all drives decode at once: their decoders share the cores.
    std::int32_t workers = 0;
    for (const auto& group : groups)
        workers += std::max<std::int32_t>(1, group.MaxDegreeOfParallelism);
    VideoStreamDecoder::SetConcurrentDecoders(std::max<std::int32_t>(1, workers));
}

void ScanEngine::AnalyseDrivesAtOnce(std::vector<DriveScanGroup>& groups,
                                     const DriveProgressTracker::Filter& counts,
                                     std::stop_token token) {
    PlanDriveParallelism(groups);
    auto tracker = std::make_shared<DriveProgressTracker>(groups, counts, true);
    Reporter.SetDriveTracker(tracker);
    const auto suspects = SetAsideCrashSuspects(groups);

    std::vector<std::exception_ptr> errors(groups.size());
    {
        std::vector<std::jthread> loops;
        loops.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            Log().Info(DriveLoopLine(groups[i]));
            loops.emplace_back([&, i] {
                try {
                    RunDriveLoop(groups[i], groups[i].MaxDegreeOfParallelism, tracker->CounterAt(i),
                                 token);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    }  // waits for every loop
    RethrowFirstFailure(errors);
    RetryCrashSuspects(suspects, *tracker, token);
}

void ScanEngine::GatherInfos(std::stop_token token) {
    const FileEntrySet& set = DatabaseUtils::Database().Entries;
    const std::vector<FileEntryPtr> entries(set.begin(), set.end());
    InitProgress(static_cast<std::int32_t>(entries.size()), "");
    std::vector<DriveScanGroup> groups = DriveScanPlanner::PartitionByDrive(entries);
    const DriveProgressTracker::Filter counts = [this](const FileEntry& e) {
        return CountsTowardDriveProgress(e);
    };
    const auto finish = [this] {
        Reporter.SetDriveTracker(nullptr);
        LogExcludedSummary();
    };

    try {
        if (Settings.MaxDegreeOfParallelism == 1)
            AnalyseDrivesInTurn(groups, counts, token);
        else
            AnalyseDrivesAtOnce(groups, counts, token);
    } catch (const OperationCanceled&) {
        // A stop ends the loops early; what was done stays done.
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace qen
