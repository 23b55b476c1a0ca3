#pragma once
// The parts of the partial-clip passes that work on entries and numbers
// alone: durations and order of the eligible list, the assignment of clips
// to sources, the fingerprint slide and the times of the visual check.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/engine/model/PartialClipTypes.h"

namespace qen::detail {

// The media duration in seconds; 0 without media information.
double PartialClipDurationSeconds(const FileEntry& entry);

// Orders videos longest first; equal durations keep their order.
PartialEligibleList OrderLongestFirst(PartialEligibleList entries);

// Each clip goes to its lowest source index among its candidates
// (whatever the similarity); one new random group identifier per source.
// Result in (source, clip) order.
std::vector<PartialClipAssignment> AssignPartialClipGroups(
    std::vector<PartialClipCandidate> candidates);

// The best (similarity, offset) of the clip's fingerprint slid over the
// source's: the earliest offset among equals, (0, 0) when none reaches
// the threshold (FingerprintSlider).
std::pair<float, std::int32_t> SlidingWindowCompare(std::span<const std::uint32_t> clip,
                                                    std::span<const std::uint32_t> source,
                                                    float threshold);

// Times in seconds inside the clip at which both files are sampled by the
// visual check of an audio match.
std::vector<double> PartialClipVisualSampleTimes(double sourceDuration, double clipDuration,
                                                 std::int32_t clipFingerprintLength,
                                                 std::int32_t offset);

}  // namespace qen::detail
