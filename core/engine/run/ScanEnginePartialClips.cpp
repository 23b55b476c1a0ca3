// Partial clips by audio fingerprint: the fingerprint of each shorter video
// is slid over that of each longer one; every clip is assigned to one
// source, optionally confirmed by comparing gray frames at the matching
// times, and the result set gains one group per source.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <utility>

#include "core/catalogue/FileEntry.h"
#include "core/common/NumberFormat.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/partialclips/FingerprintSlider.h"
#include "core/engine/partialclips/ScanEnginePartialClipsDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/frames/PerceptualHash.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

using PairKey = std::pair<std::int32_t, std::int32_t>;

// Formats a fraction as a percentage in the current number format: 0.873 with one decimal becomes
// 87.3 followed by a percent sign.
std::string Percent(double fraction, int decimals) {
    return NumberFormat::Current()->FormatGrouped(fraction * 100.0, decimals) + "%";
}

// Copies the file-name part of the entry's path for log messages.
std::string Name(const FileEntry& entry) {
    return std::string(PartialClipFileName(entry.Path()));
}

// An entry without a fingerprint yields an empty span. Otherwise the span views the entry's own
// fingerprint and is valid only while the entry holds it.
std::span<const std::uint32_t> FingerprintOf(const FileEntry& entry) {
    if (!entry.AudioFingerprint)
        return {};
    return *entry.AudioFingerprint;
}

// Either entry carries ThumbnailError: its frames cannot be decoded.
bool PartialVerifyDecodeBlocked(const FileEntry& source, const FileEntry& clip) {
    return source.HasThubmanilError() || clip.HasThubmanilError();
}

}  // namespace

// Adapts the slider's result to a (similarity, offset) pair. The clip's fingerprint is passed
// first and the source's second.
std::pair<float, std::int32_t> detail::SlidingWindowCompare(std::span<const std::uint32_t> clip,
                                                            std::span<const std::uint32_t> source,
                                                            float threshold) {
    const SlideResult result = FingerprintSlider::Compare(clip, source, threshold);
    return {result.Similarity, result.Offset};
}

// Builds the eligible list and compares pairs through CollectPartialMatchCandidates. It then
// assigns clips to sources, with or without the visual gate, appends the groups to Duplicates and
// logs the counts.
void ScanEngine::ScanForPartialDuplicates() {
    Logger& log = Log();
    log.Info("Partial clip detection: building fingerprint index...");
    const GroupedPathSet grouped = BuildAlreadyGroupedPathSet();

    PartialEligibleList eligible;
    for (const FileEntryPtr& entry : Database().Entries) {
        // Images, invalid entries and entries flagged with a silent audio track have no usable
        // audio to match.
        if (entry->invalid || entry->IsImage() ||
            HasFlag(entry->Flags, EntryFlags::SilentAudioTrack))
            continue;
        const auto fingerprint = FingerprintOf(*entry);
        // An entry is also left out if its fingerprint has fewer than two blocks or is silent, or
        // if the file is already in a group.
        if (fingerprint.size() < 2 || detail::IsSilentFingerprint(fingerprint) ||
            grouped.Contains(entry->Path()))
            continue;
        eligible.push_back(entry);
    }
    // Ordering must come before the search, which relies on durations falling as the index grows.
    eligible = detail::OrderLongestFirst(std::move(eligible));
    if (eligible.size() < 2) {
        log.Info("Partial clip detection: fewer than 2 eligible videos, skipping.");
        return;
    }
    // The shortest and longest fingerprint sizes feed only the log line below.
    std::size_t shortest = FingerprintOf(*eligible.front()).size(), longest = shortest;
    for (const FileEntryPtr& entry : eligible) {
        shortest = std::min(shortest, FingerprintOf(*entry).size());
        longest = std::max(longest, FingerprintOf(*entry).size());
    }
    log.Info("Partial clip detection: comparing " + std::to_string(eligible.size()) +
             " video(s) (fingerprint blocks: min=" + std::to_string(shortest) +
             ", max=" + std::to_string(longest) + ")...");

    const auto threshold = static_cast<float>(Settings.PartialClipSimilarityThreshold);
    // Progress counts one step per source, and the last entry is never a source, hence size - 1.
    InitProgress(static_cast<std::int32_t>(eligible.size() - 1), T("Scan.Stage.PartialCompare"));
    // A clip must last at least a second and have a strictly shorter fingerprint than its source.
    // The candidate search orders pairs by duration only, so this also rejects equal fingerprint
    // lengths.
    const auto filter = [&eligible](std::int32_t source, std::int32_t clip) {
        const FileEntry& c = *eligible[static_cast<std::size_t>(clip)];
        return detail::PartialClipDurationSeconds(c) >= 1.0 &&
               FingerprintOf(c).size() <
                   FingerprintOf(*eligible[static_cast<std::size_t>(source)]).size();
    };
    const auto comparer = [&eligible, threshold](
                              std::int32_t source,
                              std::int32_t clip) -> std::optional<PartialPairMatch> {
        const auto [similarity, offset] = detail::SlidingWindowCompare(
            FingerprintOf(*eligible[static_cast<std::size_t>(clip)]),
            FingerprintOf(*eligible[static_cast<std::size_t>(source)]), threshold);
        // Written as a negation so that a NaN similarity is rejected too.
        if (!(similarity >= threshold))
            return std::nullopt;
        return PartialPairMatch{similarity, offset};
    };
    const PartialCandidateSet found = CollectPartialMatchCandidates(eligible, filter, comparer);

    // With PartialClipRequireVisualMatch set, an assignment that fails the frame comparison falls
    // back to the clip's next candidate source.
    const std::vector<PartialClipAssignment> assignments =
        Settings.PartialClipRequireVisualMatch
            ? AssignAndVerifyPartialClips(eligible, found.Candidates,
                                          [this](const FileEntry& source, const FileEntry& clip,
                                                 std::int32_t offset, float& similarity) {
                                              return VerifyPartialClipVisually(source, clip, offset,
                                                                               similarity);
                                          })
            : detail::AssignPartialClipGroups(found.Candidates);

    const double configured = Settings.PartialClipSimilarityThreshold;
    // The logging callback runs only when ExtendedFFToolsLogging is on.
    EmitPartialClipAssignments(
        eligible, assignments, DuplicateFlags::PartialClip,
        [&log, configured](const FileEntry& source, const FileEntry& clip, float similarity,
                           std::int32_t offset) {
            log.Info("[Partial] " + Name(clip) + " in " + Name(source) + ": sim=" +
                     Percent(similarity, 1) + " @ " + std::to_string(offset) + "s (threshold " +
                     Percent(configured, 0) + ", fp " + std::to_string(FingerprintOf(clip).size()) +
                     "/" + std::to_string(FingerprintOf(source).size()) + " blocks)");
        });
    log.Info("Partial clip detection: checked " + std::to_string(found.ComparedPairs) +
             " pair(s), found " + std::to_string(found.Candidates.size()) +
             " candidate match(es), formed " + std::to_string(assignments.size()) +
             " clip-source assignment(s).");
}

// Repeats assignment and visual checks until no assignment is left unchecked. Each round removes
// rejected pairs, assigns again and checks only pairs not yet accepted; kept pairs join accepted
// and the rest join rejected. For clip 5 with candidates (0,5) and (2,5), round 1 rejects (0,5),
// round 2 accepts (2,5), and round 3 finds nothing pending and returns.
std::vector<PartialClipAssignment> ScanEngine::AssignAndVerifyPartialClips(
    const PartialEligibleList& eligible, const std::vector<PartialClipCandidate>& candidates,
    const PartialClipVerifier& verifier) {
    std::set<PairKey> rejected, accepted;
    const std::stop_token token = Token();
    // Each round adds every pending pair to accepted or rejected, so the loop runs at most one
    // round more than there are candidates.
    for (std::int32_t round = 1;; ++round) {
        std::vector<PartialClipCandidate> open;
        for (const PartialClipCandidate& c : candidates)
            if (rejected.count({c.Source, c.Clip}) == 0)
                open.push_back(c);
        std::vector<PartialClipAssignment> assignments =
            detail::AssignPartialClipGroups(std::move(open));
        std::vector<PartialClipAssignment> pending;
        for (const PartialClipAssignment& a : assignments)
            if (accepted.count({a.Source, a.Clip}) == 0)
                pending.push_back(a);
        if (pending.empty())
            return assignments;
        if (round >= 2)
            Log().Info(
                "Partial clip detection: " + std::to_string(pending.size()) +
                " clip(s) reassigned to their next candidate source, verifying again (round " +
                std::to_string(round) + ")");
        const std::vector<PartialClipAssignment> kept =
            RunPartialClipVisualGate(eligible, pending, verifier);
        std::set<PairKey> keptPairs;
        for (const PartialClipAssignment& a : kept)
            keptPairs.insert({a.Source, a.Clip});
        // On a stop, only the pairs confirmed so far are returned, this round's kept ones
        // included. Unchecked assignments are left out.
        if (token.stop_requested()) {
            accepted.insert(keptPairs.begin(), keptPairs.end());
            std::vector<PartialClipAssignment> result;
            for (const PartialClipAssignment& a : assignments)
                if (accepted.count({a.Source, a.Clip}) != 0)
                    result.push_back(a);
            return result;
        }
        for (const PartialClipAssignment& a : pending)
            (keptPairs.count({a.Source, a.Clip}) != 0 ? accepted : rejected)
                .insert({a.Source, a.Clip});
    }
}

// Checks each assignment on worker threads and returns the kept ones ordered by source, then clip.
// Pairs whose files carry a thumbnail error cannot be decoded, so they are kept unchecked. A
// verifier exception is logged and drops the pair.
std::vector<PartialClipAssignment> ScanEngine::RunPartialClipVisualGate(
    const PartialEligibleList& eligible, const std::vector<PartialClipAssignment>& assignments,
    const PartialClipVerifier& verifier) {
    InitProgress(static_cast<std::int32_t>(assignments.size()),
                 T("Scan.Stage.PartialVisualVerify"));
    const std::stop_token token = Token();
    // Per assignment: kept or not, written by the worker that owns it.
    std::vector<std::uint8_t> keep(assignments.size(), 0);
    std::atomic<std::int32_t> dropped{0};
    std::vector<std::size_t> order(assignments.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;

    // Workers write only keep[i] for their own i. A byte vector is used because vector<bool> packs
    // bits, so writes to distinct indices could race. Indices not reached after a stop stay 0, so
    // they are left out of kept without being counted in dropped.
    ParallelForEach(order, ParallelDegree(), token, [&](std::size_t i) {
        if (token.stop_requested())
            return;
        const PartialClipAssignment& a = assignments[i];
        const FileEntry& source = *eligible[static_cast<std::size_t>(a.Source)];
        const FileEntry& clip = *eligible[static_cast<std::size_t>(a.Clip)];
        if (PartialVerifyDecodeBlocked(source, clip)) {
            keep[i] = 1;
        } else {
            float similarity = 0.0f;
            bool passed = false;
            try {
                passed = verifier(source, clip, a.Offset, similarity);
            } catch (const std::exception& error) {
                // One pair's failure ends neither the gate nor the run.
                Log().Warn("[Partial] Visual gate could not verify " + Name(clip) + " in " +
                           Name(source) + ": " + error.what());
            }
            if (passed) {
                keep[i] = 1;
            } else {
                dropped.fetch_add(1);
                if (Settings.ExtendedFFToolsLogging)
                    Log().Info("[Partial] Visual gate dropped " + Name(clip) + " in " +
                               Name(source) + ": visualSim=" + Percent(similarity, 1) +
                               " (threshold " + Percent(Settings.PartialClipVisualThreshold, 0) +
                               ")");
            }
        }
        IncrementProgress(PartialClipFileName(clip.Path()));
    });

    std::vector<PartialClipAssignment> kept;
    for (std::size_t i = 0; i < assignments.size(); ++i)
        if (keep[i])
            kept.push_back(assignments[i]);
    // Ensures source-then-clip order whatever order the assignments arrived in.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const PartialClipAssignment& a, const PartialClipAssignment& b) {
                         return a.Source != b.Source ? a.Source < b.Source : a.Clip < b.Clip;
                     });
    Log().Info("Partial clip detection: visual gate kept " + std::to_string(kept.size()) + "/" +
               std::to_string(assignments.size()) + " assignment(s), dropped " +
               std::to_string(dropped.load()));
    return kept;
}

std::vector<double> detail::PartialClipVisualSampleTimes(double sourceDuration, double clipDuration,
                                                         std::int32_t clipFingerprintLength,
                                                         std::int32_t offset) {
    const double a = sourceDuration, b = clipDuration, o = offset;
    double length = std::min(b, a - o);
    if (clipFingerprintLength >= 1)
        length = std::min(length, static_cast<double>(clipFingerprintLength));
    std::vector<double> times;
    // An offset at or past the source's end, or a NaN length, gives no times.
    if (!(length > 0.0))
        return times;
    static constexpr double kThree[] = {0.25, 0.5, 0.75}, kTwo[] = {0.33, 0.66}, kOne[] = {0.5};
    const std::span<const double> fractions = length >= 9.0   ? std::span<const double>(kThree)
                                              : length >= 3.0 ? std::span<const double>(kTwo)
                                                              : std::span<const double>(kOne);
    for (const double p : fractions) {
        const double t = length * p;
        if (t < b - 0.1 && o + t < a - 0.1)
            times.push_back(t);
    }
    return times;
}

bool ScanEngine::VerifyPartialClipVisually(const FileEntry& source, const FileEntry& clip,
                                           std::int32_t offset, float& similarity) {
    // Set to 0 first, so every early return reports 0 to the caller's log.
    similarity = 0.0f;
    // Nothing compared is nothing confirmed: such a pair is dropped, with
    // the reason, rather than kept unseen.
    const auto unverified = [&](std::string_view reason) {
        Log().Warn("[Partial] Visual gate could not verify " + Name(clip) + " in " + Name(source) +
                   ": " + std::string(reason) + "; the clip is not confirmed.");
        return false;
    };
    const double a = detail::PartialClipDurationSeconds(source),
                 b = detail::PartialClipDurationSeconds(clip);
    if (!(a > 0.0) || !(b > 0.0))
        return unverified("a duration is unknown");
    // The fingerprint size is clamped to INT32_MAX before it is narrowed to int32.
    const std::vector<double> clipTimes = detail::PartialClipVisualSampleTimes(
        a, b,
        static_cast<std::int32_t>(std::min<std::size_t>(FingerprintOf(clip).size(), INT32_MAX)),
        offset);
    if (clipTimes.empty())
        return unverified("no sample time lies inside both files");
    // Source times are the clip times shifted by the matching offset.
    std::vector<double> sourceTimes(clipTimes);
    for (double& t : sourceTimes)
        t += offset;

    const bool extended = Settings.ExtendedFFToolsLogging;
    std::vector<std::optional<GrayFrame>> sourceFrames, clipFrames;
    {
        // Each decode runs inside a crash-journal scope that names the file being decoded.
        ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhasePartialVerify,
                                      source.Path());
        sourceFrames = FfmpegEngine::GetGrayFrames(source.Path(), sourceTimes, extended);
    }
    {
        ScanCrashJournal::Scope phase(Journal, ScanCrashJournal::kPhasePartialVerify, clip.Path());
        clipFrames = FfmpegEngine::GetGrayFrames(clip.Path(), clipTimes, extended);
    }

    const double threshold = Settings.PartialClipVisualThreshold;
    float total = 0.0f;
    std::int32_t counted = 0;
    // Bounded by all three sizes in case fewer frames come back than times were asked for. A time
    // with a missing frame in either file is skipped.
    for (std::size_t i = 0;
         i < clipTimes.size() && i < sourceFrames.size() && i < clipFrames.size(); ++i) {
        if (!sourceFrames[i] || !clipFrames[i])
            continue;
        const GrayFrame& x = *sourceFrames[i];
        const GrayFrame& y = *clipFrames[i];
        float value = 0.0f;
        // Each frame pair is scored by perceptual hash when UsePHashing is on, and otherwise as 1
        // minus the gray difference. Loading turns UsePHashing off for catalogues below version 2.
        if (Settings.UsePHashing) {
            PHashCompare::IsDuplicateByPercent(PerceptualHash::ComputePHashFromGray32x32(x),
                                               PerceptualHash::ComputePHashFromGray32x32(y), value,
                                               threshold);
        } else {
            value = 1.0f - CompareSnapshots::GrayDifference(x, y, false, false);
        }
        total += value;
        ++counted;
    }
    if (counted == 0)
        return unverified("no frame could be decoded at the sample times in both files");
    // The score is the mean over the compared frames: 0.9 and 0.8 with one frame missing give
    // 0.85, which passes a threshold of 0.8.
    similarity = total / static_cast<float>(counted);
    return similarity >= threshold;
}

}  // namespace qen
