#include "core/engine/model/CompareLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/catalogue/Settings.h"

namespace qen {
namespace {

constexpr std::uint32_t kMaxFrameSum = 1024 * 255;

// The largest frame sum whose measure is within the limit; -1 when none is.
std::int64_t LargestImageSum(float limit) {
    auto within = [limit](std::uint32_t sum) { return FrameMeasure(sum) <= limit; };
    if (!within(0))
        return -1;
    std::uint32_t low = 0, high = kMaxFrameSum;
    if (within(high))
        return high;
    while (high - low > 1) {
        const std::uint32_t mid = low + (high - low) / 2;
        (within(mid) ? low : high) = mid;
    }
    return low;
}

// The bound from which a video pair cannot match any more: above
// limit x 2^18 with room for the rounding of a single-precision running
// total of at most a few thousand terms.
std::uint64_t VideoRejectBound(float limit, std::size_t frames) {
    if (!(limit >= 0.0f))
        return 0;
    const double slack = 1.0 - 1e-6 * static_cast<double>(std::max<std::size_t>(frames, 1));
    if (slack <= 0.5)
        return std::numeric_limits<std::uint64_t>::max();
    const double bound = std::floor(static_cast<double>(limit) * 262144.0 / slack) + 1.0;
    if (bound >= 1.8e19)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bound);
}

}  // namespace

CompareLimits CompareLimits::FromSettings(const Settings& settings, std::size_t frames) {
    CompareLimits limits;
    limits.GrayMeasure = 1.0f - settings.Percent / 100.0f;
    limits.ImageMaxSum = LargestImageSum(limits.GrayMeasure);
    limits.Frames = static_cast<std::uint32_t>(frames);
    limits.VideoLimit = limits.VideoLimitFor(frames);
    limits.VideoBoundReject = VideoRejectBound(limits.VideoLimit, frames);
    limits.HashFraction = settings.Percent / 100.0f;
    limits.AllowedDistance = AllowedBits(limits.HashFraction);
    limits.RequiredHashRatio = settings.PHashRequiredMatchingSampleRatio;
    limits.RequiredHashes = RequiredMatches(limits.RequiredHashRatio, frames);
    limits.AiSimilarity = settings.AiPercent / 100.0f;
    return limits;
}

float CompareLimits::VideoLimitFor(std::size_t frames) const {
    return GrayMeasure * static_cast<float>(frames);
}

std::int32_t CompareLimits::RequiredHashesFor(std::size_t count) const {
    return count == Frames ? RequiredHashes : RequiredMatches(RequiredHashRatio, count);
}

std::int32_t CompareLimits::RequiredMatches(float ratio, std::size_t count) {
    const float r = std::clamp(ratio, 0.01f, 1.0f);
    const float needed = std::ceil(r * static_cast<float>(count));
    std::int32_t result = 0;  // also for a ratio that is not a number
    if (needed >= 2147483648.0f)
        result = std::numeric_limits<std::int32_t>::max();
    else if (needed >= 1.0f)
        result = static_cast<std::int32_t>(needed);
    return std::max(result, 1);
}

}  // namespace qen
