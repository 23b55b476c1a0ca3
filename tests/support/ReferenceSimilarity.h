#pragma once
// The pair tests of the comparison written out plainly, one pair at a time
// on the entries' snapshots (their frames, hashes and embeddings): the oracle that the program's
// pair kernel, masked test and AI fallback are checked against, and the baseline of the
// comparison's benchmarks. The difference d runs from 0 (identical) to 1;
// every out difference starts at 1.
//
// The settings are read at every call (tests change them between calls);
// their limits come from CompareLimits, as the program's do.
// Header-only so that benchmarks can include it too.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/catalogue/Settings.h"
#include "core/engine/model/CompareLimits.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/model/DuplicateFlags.h"
#include "core/media/frames/PerceptualHash.h"

namespace qen::test {

// The number of matching perceptual-hash samples a video pair needs, fixed
// for the full count of sample positions, as a run computes it once.
// One side of a pair as the oracle reads it: the entry's kind and its snapshot.
struct SnapshotEntry {
    bool IsImage = false;
    CompareSnapshot Snapshot;
};

struct RequiredPHashMatchesCache {
    bool Valid = false;
    std::int32_t Value = 0;
};

class ReferenceSimilarity {
public:
    // Keeps references: settings and positions must outlive the object.
    ReferenceSimilarity(const Settings& settings, std::span<const float> thumbnailPositions)
        : Config(settings),
          ThumbnailPositions(thumbnailPositions),
          Snapshots(settings, thumbnailPositions) {}

    // The run's cached count of matching hash samples, used for a pair with
    // one hash per sample position; invalid: computed from the settings.
    RequiredPHashMatchesCache RequiredPHashMatches;

    // The classic tests, then (only for a direct test, without mirrored
    // frames) the AI fallback. flippedGray / flippedHashes: entry1's mirrored
    // frames and hashes, or null for the direct test. aiUsed tells the caller
    // to add AiMatched.
    bool CheckIfDuplicate(const SnapshotEntry& entry1, const std::vector<GrayFrame>* flippedGray,
                          const std::vector<std::uint64_t>* flippedHashes,
                          const SnapshotEntry& entry2, float& difference, bool& aiUsed,
                          DuplicateFlags& flags) const {
        const CompareLimits limits = Limits();
        aiUsed = false;
        if (Classic(limits, entry1, flippedGray, flippedHashes, entry2, difference, flags))
            return true;
        // Embeddings belong to unmirrored frames: the AI test is direct only.
        if (flippedGray || !Config.UseAiMatching)
            return false;
        const float similarity = Snapshots.ComputeAiSimilarity(entry1.Snapshot, entry2.Snapshot);
        // A similarity (or a threshold) that is not a number never matches.
        if (!(similarity >= limits.AiSimilarity))
            return false;
        difference = 1.0f - similarity;
        aiUsed = true;
        return true;
    }

    bool CheckIfDuplicateClassic(const SnapshotEntry& entry1,
                                 const std::vector<GrayFrame>* flippedGray,
                                 const std::vector<std::uint64_t>* flippedHashes,
                                 const SnapshotEntry& entry2, float& difference,
                                 DuplicateFlags& flags) const {
        return Classic(Limits(), entry1, flippedGray, flippedHashes, entry2, difference, flags);
    }

    // Frame by frame against entry2's frames; stops as soon as the running
    // total exceeds what Percent allows.
    bool TryCompareGrayVideos(std::span<const GrayFrame> frames1, const SnapshotEntry& entry2,
                              bool ignoreBlack, bool ignoreWhite, float& difference) const {
        return GrayVideos(Limits(), frames1, entry2, ignoreBlack, ignoreWhite, difference);
    }

    // Null arrays never match. Counts every sample position and decides at
    // the end, so that the kernel's early exit is checked, not copied.
    // Throws std::out_of_range
    // for a Percent outside 0 to 100 (PHashCompare::IsDuplicateByPercent).
    bool TryComparePHashes(const std::vector<std::uint64_t>* hashes1,
                           const std::vector<std::uint64_t>* hashes2, float& difference) const {
        return PHashes(Limits(), hashes1, hashes2, difference);
    }

private:
    CompareLimits Limits() const {
        CompareLimits limits = CompareLimits::FromSettings(Config, ThumbnailPositions.size());
        if (RequiredPHashMatches.Valid)
            limits.RequiredHashes = RequiredPHashMatches.Value;
        return limits;
    }

    bool Classic(const CompareLimits& limits, const SnapshotEntry& entry1,
                 const std::vector<GrayFrame>* flippedGray,
                 const std::vector<std::uint64_t>* flippedHashes, const SnapshotEntry& entry2,
                 float& difference, DuplicateFlags& flags) const {
        difference = 1.0f;
        flags = DuplicateFlags::None;
        const std::vector<GrayFrame>& frames1 = flippedGray ? *flippedGray : entry1.Snapshot.Gray;
        const std::vector<GrayFrame>& frames2 = entry2.Snapshot.Gray;

        if (entry1.IsImage) {
            // An image snapshot is one frame; a pair without one is no match.
            if (frames1.empty() || frames2.empty())
                return false;
            difference = CompareSnapshots::GrayDifference(frames1.front(), frames2.front(),
                                                          Config.IgnoreBlackPixels,
                                                          Config.IgnoreWhitePixels);
            if (!(difference <= limits.GrayMeasure))
                return false;
            if (Config.CombineGrayscaleAndPHash)
                flags = DuplicateFlags::GrayscaleMatched;
            return true;
        }

        const std::vector<std::uint64_t>* hashes1 =
            flippedGray ? flippedHashes : &entry1.Snapshot.PHashes;
        if (!Config.CombineGrayscaleAndPHash) {
            if (!Config.UsePHashing)
                return GrayVideos(limits, frames1, entry2, Config.IgnoreBlackPixels,
                                  Config.IgnoreWhitePixels, difference);
            return PHashes(limits, hashes1, &entry2.Snapshot.PHashes, difference);
        }

        float grayDifference = 1.0f, hashDifference = 1.0f;
        const bool grayMatch = GrayVideos(limits, frames1, entry2, Config.IgnoreBlackPixels,
                                          Config.IgnoreWhitePixels, grayDifference);
        const bool hashMatch = PHashes(limits, hashes1, &entry2.Snapshot.PHashes, hashDifference);
        if (grayMatch)
            flags |= DuplicateFlags::GrayscaleMatched;
        if (hashMatch)
            flags |= DuplicateFlags::PHashMatched;
        if (grayMatch && hashMatch)
            difference = std::min(grayDifference, hashDifference);
        else if (grayMatch)
            difference = grayDifference;
        else if (hashMatch)
            difference = hashDifference;
        return grayMatch || hashMatch;
    }

    static bool GrayVideos(const CompareLimits& limits, std::span<const GrayFrame> frames1,
                           const SnapshotEntry& entry2, bool ignoreBlack, bool ignoreWhite,
                           float& difference) {
        const std::vector<GrayFrame>& frames2 = entry2.Snapshot.Gray;
        difference = 1.0f;
        const std::size_t frameCount = frames1.size();
        // Snapshots of one run have one frame per sample position; a partner
        // with fewer frames cannot be measured frame by frame.
        if (frames2.size() < frameCount)
            return false;
        const float limit = limits.VideoLimitFor(frameCount);
        float total = 0.0f;
        for (std::size_t i = 0; i < frameCount; ++i) {
            total +=
                CompareSnapshots::GrayDifference(frames1[i], frames2[i], ignoreBlack, ignoreWhite);
            if (total > limit)
                return false;
        }
        const float mean = total / static_cast<float>(frameCount);
        // A limit that is not a number admits nothing.
        if (std::isnan(mean) || !(total <= limit))
            return false;
        difference = mean;
        return true;
    }

    static bool PHashes(const CompareLimits& limits, const std::vector<std::uint64_t>* hashes1,
                        const std::vector<std::uint64_t>* hashes2, float& difference) {
        difference = 1.0f;
        if (!hashes1 || !hashes2)
            return false;
        const std::size_t n = std::min(hashes1->size(), hashes2->size());
        if (n == 0)
            return false;
        const std::int64_t required = limits.RequiredHashesFor(n);
        float total = 0.0f;
        std::int64_t count = 0;
        for (std::size_t j = 0; j < n; ++j) {
            float similarity = 0.0f;
            const bool match = PHashCompare::IsDuplicateByPercent((*hashes1)[j], (*hashes2)[j],
                                                                  similarity, limits.HashFraction);
            total += 1.0f - similarity;
            if (match)
                ++count;
        }
        if (count < required)
            return false;
        const float mean = total / static_cast<float>(n);
        if (std::isnan(mean))
            return false;
        difference = mean;
        return true;
    }

    const Settings& Config;
    std::span<const float> ThumbnailPositions;
    CompareSnapshots Snapshots;  // the AI similarity of two snapshots
};

}  // namespace qen::test
