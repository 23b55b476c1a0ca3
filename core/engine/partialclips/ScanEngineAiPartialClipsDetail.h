#pragma once
// The record-only steps of the AI keyframe pass under the names the pass
// uses for them; the work is DenseKeyframeMatch's.

#include <cstdint>

#include "core/engine/partialclips/DenseKeyframeMatch.h"

namespace qen::detail {

// One key frame every 5 to 15 seconds, never more than about 400 per video.
double GetAiPartialIntervalSeconds(double durationSeconds);

DenseSignatures ComputeDenseSignatures(const DenseRecord& record);

// Whether the clip lies in the source, with the mean cosine of the agreeing
// hits and the clip's start in the source (whole seconds, at least 0).
bool TryMatchDenseFrames(const DenseRecord& source, const DenseRecord& clip,
                         const DenseSignatures& sourceSignatures,
                         const DenseSignatures& clipSignatures, float hitThreshold,
                         std::int32_t hammingBound, float& similarity, std::int32_t& offset);

}  // namespace qen::detail
