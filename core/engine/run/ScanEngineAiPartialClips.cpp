// Partial clips by AI keyframes: every eligible video is sampled at its key
// frames through the ffmpeg tool, the usable frames are embedded with the
// image model (the embeddings kept in the dense cache for later runs), and
// the key frames of each shorter video are matched against those of each
// longer one.
//
// Sampling runs like the analysis, one loop per storage device. Each video
// belongs to one worker, which alone touches its slots, batch and filter
// and alone writes its element of the run's record array; the records are
// read only after every worker has finished. The embedder is shared under
// one lock, a batch at a time.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ai/AiComponents.h"
#include "core/ai/DenseEmbeddingStore.h"
#include "core/ai/DenseFrameFilter.h"
#include "core/ai/OnnxEmbedder.h"
#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/PeriodicCheckpoint.h"
#include "core/common/Errors.h"
#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/engine/partialclips/ScanEngineAiPartialClipsDetail.h"
#include "core/engine/partialclips/ScanEnginePartialClipsDetail.h"
#include "core/engine/progress/DriveScanPlanner.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/frames/FramePool.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace detail {

// The working state of one AI keyframe pass.
struct AiPartialRun {
    std::vector<FileEntryPtr> Eligible;  // longest first; fixed during the pass
    std::shared_ptr<DenseEmbeddingStore> Cache;
    // One per eligible index, written only by the worker of that video.
    std::vector<std::optional<DenseRecord>> Records;
    std::atomic<std::int32_t> Cached{0};
    std::atomic<std::int32_t> Computed{0};
    std::atomic<std::int32_t> Failed{0};
    std::atomic<std::int32_t> Skipped{0};
    std::unique_ptr<OnnxEmbedder> Embedder;
    std::mutex EmbedderLock;  // held around each batch
    std::unique_ptr<PeriodicCheckpoint> Checkpoint;
};

// One video being sampled, owned by its worker.
struct DenseVideoSampling {
    static constexpr std::size_t kBatchSize = 16;
    static constexpr std::size_t kInitialSlots = 96;

    std::vector<QuantizedEmbedding> Slots;
    std::vector<AiFrameBuffer> Batch;
    std::vector<std::size_t> BatchSlots;  // the slot of each batch frame
    DenseFrameFilter Filter;
    bool Stopped = false;  // the embedder failed

    DenseVideoSampling() {
        Slots.reserve(kInitialSlots);
        Batch.reserve(kBatchSize);
        BatchSlots.reserve(kBatchSize);
    }
    ~DenseVideoSampling() { ReturnBatch(); }
    DenseVideoSampling(const DenseVideoSampling&) = delete;
    DenseVideoSampling& operator=(const DenseVideoSampling&) = delete;

    void ReturnBatch() {
        for (AiFrameBuffer& frame : Batch)
            FramePool::Shared().Return(std::move(frame));
        Batch.clear();
        BatchSlots.clear();
    }
};

}  // namespace detail

namespace {

constexpr std::int32_t kMaxDenseFrames = 400;
constexpr double kMinEligibleSeconds = 3.0;

std::string FileNameOf(const std::string& path) {
    return std::string(PartialClipFileName(path));
}

double DurationSeconds(const FileEntry& entry) {
    return detail::PartialClipDurationSeconds(entry);
}

// "95.3%": a fraction as a percentage with one decimal, in the user's locale.
std::string PercentOneDecimal(double fraction) {
    return NumberFormat::Current()->FormatGrouped(fraction * 100.0, 1) + "%";
}

}  // namespace

// Samples every eligible video, grouped by storage device as the analysis
// does. A cancellation ends the sampling quietly; other errors cannot
// reach here (ProcessVideo keeps them per video).
void ScanEngine::SampleByDrive(detail::AiPartialRun& run, std::stop_token token) {
    const qen::Settings& settings = Settings;
    std::vector<DriveScanGroup> groups = DriveScanPlanner::PartitionByDrive(run.Eligible);
    const std::vector<std::vector<std::int32_t>> indexes =
        DriveScanPlanner::MapEntryIndexes(run.Eligible, groups);
    const auto runLoop = [&](std::size_t group, std::int32_t degree) {
        ParallelForEach(indexes[group], degree, token,
                        [&](std::int32_t index) { ProcessVideo(run, index, token); });
    };
    try {
        if (settings.MaxDegreeOfParallelism == 1) {
            for (std::size_t g = 0; g < groups.size() && !token.stop_requested(); ++g)
                runLoop(g, 1);
            return;
        }
        DriveScanPlanner::ClassifyGroups(
            groups, settings.DriveTypeOverrides(), &DriveScanPlanner::IsNetworkRoot,
            [](const DriveScanGroup& group) {
                return DriveScanPlanner::ProbeSeekLatencyMs(group.Entries);
            },
            &DriveScanPlanner::QueryHasSeekPenalty,
            [this](std::string_view line) { Log().Info(line); });
        const unsigned processors = std::thread::hardware_concurrency();
        DriveScanPlanner::AssignParallelism(
            groups, settings.MaxDegreeOfParallelism, settings.HddMaxDegreeOfParallelism,
            static_cast<std::int32_t>(processors == 0 ? 1 : processors));
        std::vector<std::exception_ptr> errors(groups.size());
        {
            std::vector<std::jthread> loops;
            loops.reserve(groups.size());
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const DriveScanGroup& group = groups[g];
                Log().Info(
                    "AI partial detection: drive '" + group.Key +
                    "': " + detail::GroupDigits(static_cast<std::int64_t>(group.Entries.size())) +
                    " video(s), concurrency " + std::to_string(group.MaxDegreeOfParallelism) +
                    " (" + (group.SpeedClass == DriveSpeedClass::Ssd ? "fast" : "slow") + ", " +
                    group.Reason + ")");
                loops.emplace_back([&, g] {
                    try {
                        runLoop(g, groups[g].MaxDegreeOfParallelism);
                    } catch (...) {
                        errors[g] = std::current_exception();
                    }
                });
            }
        }  // waits for every drive
        for (const auto& error : errors)
            if (error)
                std::rethrow_exception(error);
    } catch (const OperationCanceled&) {
        // What was sampled stays sampled; the cache is saved by the caller.
    }
}

// ---- the parts that work on records alone (DenseKeyframeMatch) ----

double detail::GetAiPartialIntervalSeconds(double durationSeconds) {
    return DenseKeyframeMatch::IntervalSeconds(durationSeconds);
}

DenseSignatures detail::ComputeDenseSignatures(const DenseRecord& record) {
    return DenseSignatures(record);
}

bool detail::TryMatchDenseFrames(const DenseRecord& source, const DenseRecord& clip,
                                 const DenseSignatures& sourceSignatures,
                                 const DenseSignatures& clipSignatures, float hitThreshold,
                                 std::int32_t hammingBound, float& similarity,
                                 std::int32_t& offset) {
    return DenseKeyframeMatch::TryMatch(source, clip, sourceSignatures, clipSignatures,
                                        hitThreshold, hammingBound, similarity, offset);
}

ScanEngine::AiPartialCounts ScanEngine::AiPartialCounters() const {
    std::lock_guard lock(AiPartialCountersMutex);
    return LastAiPartialCounts;
}

// ---- sampling ----

void ScanEngine::FlushBatch(detail::AiPartialRun& run, detail::DenseVideoSampling& video) {
    if (video.Batch.empty())
        return;
    try {
        std::vector<QuantizedEmbedding> embeddings;
        {
            std::lock_guard lock(run.EmbedderLock);
            embeddings = run.Embedder->EmbedBatchQuantized(video.Batch);
        }
        for (std::size_t k = 0; k < embeddings.size() && k < video.BatchSlots.size(); ++k)
            video.Slots[video.BatchSlots[k]] = std::move(embeddings[k]);
    } catch (...) {
        video.Stopped = true;
        video.ReturnBatch();
        throw;
    }
    video.ReturnBatch();
}

void ScanEngine::TryCheckpointStore(detail::AiPartialRun& run) {
    if (!run.Checkpoint)
        return;
    try {
        run.Checkpoint->TryRun([&] {
            run.Cache->Save();
            Log().Info("AI partial detection: keyframe cache checkpointed (" +
                       detail::GroupDigits(static_cast<std::int64_t>(run.Cache->Count())) +
                       " record(s)).");
        });
    } catch (...) {
        // Save never fails; the log line may, and costs nothing but the line.
    }
}

void ScanEngine::ProcessVideo(detail::AiPartialRun& run, std::int32_t index,
                              std::stop_token token) {
    if (token.stop_requested())
        return;
    const FileEntry& entry = *run.Eligible[static_cast<std::size_t>(index)];
    const std::string& path = entry.Path();
    std::error_code infoError;
    const std::optional<FileInformation> info = FileSystem::GetInformation(path, infoError);
    // Only a regular file is handed to the tool.
    if (info && detail::KindOfFile(path) == detail::FileKind::Regular) {
        const std::int64_t size = info->Length;
        const std::int64_t ticks = info->LastWriteTimeUtc.Ticks();
        DenseRecord cached;
        const bool current = run.Cache->TryGet(path, size, ticks, cached);
        const bool hasSlots = current && cached.Frames && !cached.Frames->empty();
        if (hasSlots) {
            run.Records[static_cast<std::size_t>(index)] = cached;
            run.Cached.fetch_add(1);
        } else if (current && !Settings.AlwaysRetryFailedSampling) {
            run.Skipped.fetch_add(1);
        } else {
            try {
                const double interval = detail::GetAiPartialIntervalSeconds(DurationSeconds(entry));
                detail::DenseVideoSampling video;
                const ToolResult<std::int32_t> count = FfmpegEngine::StreamDenseAiFrames(
                    path, interval, kMaxDenseFrames, Settings.ExtendedFFToolsLogging,
                    [&](AiFrameBuffer frame) {
                        video.Slots.emplace_back();
                        const std::size_t slot = video.Slots.size() - 1;
                        if (!video.Filter.IsUsable(frame)) {
                            FramePool::Shared().Return(std::move(frame));
                            return;
                        }
                        video.Batch.push_back(std::move(frame));
                        video.BatchSlots.push_back(slot);
                        if (video.Batch.size() >= detail::DenseVideoSampling::kBatchSize)
                            FlushBatch(run, video);
                    },
                    token);
                if (count)
                    FlushBatch(run, video);
                video.ReturnBatch();
                DenseRecord record;
                record.FileSize = size;
                record.MTimeUtcTicks = ticks;
                record.IntervalSeconds = static_cast<float>(interval);
                if (!count) {
                    run.Failed.fetch_add(1);
                    // Unreadable key frames: an empty record, so later runs
                    // skip the file. A failed embedder, or a tool that ran
                    // out of time on a busy machine, is no fault of the file
                    // and leaves nothing.
                    const bool fileFault = detail::IsFileVerdict(
                        count.Outcome, detail::ToolStep::Sampling, path, Log());
                    if (!video.Stopped && fileFault && !token.stop_requested()) {
                        record.Frames = std::make_shared<const std::vector<QuantizedEmbedding>>();
                        run.Cache->Put(path, std::move(record));
                    }
                } else {
                    record.Frames = std::make_shared<const std::vector<QuantizedEmbedding>>(
                        std::move(video.Slots));
                    run.Records[static_cast<std::size_t>(index)] = record;
                    run.Cache->Put(path, std::move(record));
                    run.Computed.fetch_add(1);
                }
            } catch (const OperationCanceled&) {
                throw;
            } catch (const std::exception& e) {
                run.Failed.fetch_add(1);
                Log().Warn("AI partial detection: dense sampling failed for '" + path +
                           "': " + e.what());
            }
        }
    }
    IncrementProgress(FileNameOf(path));
    TryCheckpointStore(run);
}

// ---- the pass ----

// Videos long enough to hold a clip and not already grouped, longest first.
// False when fewer than two remain: there is nothing to match.
bool ScanEngine::CollectAiPartialEligible(detail::AiPartialRun& run) {
    const GroupedPathSet grouped = BuildAlreadyGroupedPathSet();
    PartialEligibleList eligible;
    for (const FileEntryPtr& entry : Database().Entries) {
        if (entry->invalid || entry->IsImage() || !entry->mediaInfo)
            continue;
        if (DurationSeconds(*entry) < kMinEligibleSeconds || grouped.Contains(entry->Path()))
            continue;
        eligible.push_back(entry);
    }
    run.Eligible = detail::OrderLongestFirst(std::move(eligible));
    if (run.Eligible.size() < 2) {
        Log().Info("AI partial detection: fewer than 2 eligible videos, skipping.");
        return false;
    }
    return true;
}

// Loads the keyframe cache, samples what it lacks and saves it again, pruned
// to the files still in the catalogue.
void ScanEngine::SampleAiPartialKeyframes(detail::AiPartialRun& run, std::stop_token token) {
    run.Cache = DenseEmbeddingStore::Load(Catalogue().Folder());
    if (const std::size_t loaded = run.Cache->Count(); loaded > 0) {
        Log().Info("AI partial detection: keyframe cache loaded (" +
                   detail::GroupDigits(static_cast<std::int64_t>(loaded)) + " record(s)).");
    }
    run.Records.resize(run.Eligible.size());

    InitProgress(static_cast<std::int32_t>(run.Eligible.size()), T("Scan.Stage.AiDenseSampling"));
    AiComponents::EnsureResolverInstalled();
    run.Embedder = std::make_unique<OnnxEmbedder>(AiComponents::ModelPath());
    run.Checkpoint = std::make_unique<PeriodicCheckpoint>(
        TimeSpan(std::int64_t{Settings.DatabaseCheckpointIntervalMinutes} *
                 TimeSpan::kTicksPerMinute),
        [this] { return TheClock.UtcNow(); });
    SampleByDrive(run, token);
    run.Embedder.reset();

    InitProgress(1, T("Scan.Stage.AiPersist"));
    {
        const auto live = AllDatabasePaths();
        run.Cache->Save([&live](const std::string& path) { return live.contains(path); });
    }
    IncrementProgress("");
}

// Publishes the sampling's counters and logs how many videos have embeddings.
void ScanEngine::ReportAiPartialSampling(const detail::AiPartialRun& run) {
    const auto videos = static_cast<std::int32_t>(run.Eligible.size());
    const AiPartialCounts counts{run.Computed.load(), run.Cached.load(), run.Failed.load(),
                                 run.Skipped.load()};
    {
        std::lock_guard lock(AiPartialCountersMutex);
        LastAiPartialCounts = counts;
    }
    Log().Info("AI partial detection: dense embeddings ready for " +
               std::to_string(videos - counts.Failed - counts.Skipped) + " video(s) (" +
               std::to_string(counts.Cached) + " cached, " + std::to_string(counts.Computed) +
               " computed, " + std::to_string(counts.Failed) + " failed, " +
               std::to_string(counts.Skipped) + " skipped after failing on an earlier scan).");
}

// Matches the key frames of every shorter video against those of every
// longer one; pairs without a record on both sides are not tried.
PartialCandidateSet ScanEngine::MatchAiPartialKeyframes(const detail::AiPartialRun& run) {
    const float hitThreshold = Settings.AiPartialHitPercent / 100.0f;
    const std::int32_t bound = EmbeddingMath::SignatureHammingBound(hitThreshold);
    std::vector<DenseSignatures> signatures(run.Records.size());
    for (std::size_t i = 0; i < run.Records.size(); ++i)
        if (run.Records[i])
            signatures[i] = detail::ComputeDenseSignatures(*run.Records[i]);

    InitProgress(static_cast<std::int32_t>(run.Eligible.size()) - 1,
                 T("Scan.Stage.AiPartialCompare"));
    return CollectPartialMatchCandidates(
        run.Eligible,
        [&](std::int32_t i, std::int32_t j) {
            return run.Records[static_cast<std::size_t>(i)].has_value() &&
                   run.Records[static_cast<std::size_t>(j)].has_value();
        },
        [&](std::int32_t i, std::int32_t j) -> std::optional<PartialPairMatch> {
            float similarity = 0.0f;
            std::int32_t offset = 0;
            if (!detail::TryMatchDenseFrames(*run.Records[static_cast<std::size_t>(i)],
                                             *run.Records[static_cast<std::size_t>(j)],
                                             signatures[static_cast<std::size_t>(i)],
                                             signatures[static_cast<std::size_t>(j)], hitThreshold,
                                             bound, similarity, offset))
                return std::nullopt;
            return PartialPairMatch{similarity, offset};
        });
}

// Turns the candidates into clip-source groups of the result and logs each
// assignment and the pass's totals.
void ScanEngine::EmitAiPartialMatches(const detail::AiPartialRun& run,
                                      const PartialCandidateSet& found) {
    const auto assignments = detail::AssignPartialClipGroups(found.Candidates);
    const float hitPercent = Settings.AiPartialHitPercent;
    EmitPartialClipAssignments(
        run.Eligible, assignments, DuplicateFlags::PartialClip | DuplicateFlags::AiMatched,
        [&](const FileEntry& source, const FileEntry& clip, float similarity, std::int32_t offset) {
            Log().Info("[AI-Partial] " + FileNameOf(clip.Path()) + " in " +
                       FileNameOf(source.Path()) + ": sim=" + PercentOneDecimal(similarity) +
                       " @ " + std::to_string(offset) + "s (hit threshold " +
                       NumberFormat::Current()->FormatGrouped(static_cast<double>(hitPercent), 0) +
                       "%)");
        });
    Log().Info("AI partial detection: checked " + std::to_string(found.ComparedPairs) +
               " pair(s), found " + std::to_string(found.Candidates.size()) +
               " candidate match(es), formed " + std::to_string(assignments.size()) +
               " clip-source assignment(s).");
}

void ScanEngine::ScanForPartialDuplicatesVisual() {
    const std::stop_token token = Token();
    InitProgress(1, T("Scan.Stage.AiPrepare"));
    detail::AiPartialRun run;
    if (!CollectAiPartialEligible(run))
        return;
    SampleAiPartialKeyframes(run, token);
    if (token.stop_requested())
        return;
    ReportAiPartialSampling(run);
    const PartialCandidateSet found = MatchAiPartialKeyframes(run);
    if (token.stop_requested())
        return;
    EmitAiPartialMatches(run, found);
}

}  // namespace qen
