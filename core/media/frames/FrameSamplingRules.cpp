/*
 * Implements the sampling rules declared in the header as plain arithmetic on their arguments,
 * with no shared state.
 */
#include "core/media/frames/FrameSamplingRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qen::detail {

bool IsDarkGrayFrame(std::span<const std::uint8_t> frame) {
    if (frame.empty())
        return false;
    std::size_t dark = 0;
    // Example with 1,024 bytes: 820 below 33 gives 100 / 1024 × 820 ≈ 80.08, which is dark; 819
    // gives about 79.98, which is not.
    for (std::uint8_t value : frame)
        dark += value < 33 ? 1 : 0;
    // Written in this order on purpose: the threshold must not move by a
    // rounding step for lengths other than 1,024.
    return !(100.0 / static_cast<double>(frame.size()) * static_cast<double>(dark) < 80.0);
}

std::int64_t SampleKeyToTicks(double keySeconds) {
    // Truncation toward zero: 1.23456789 s becomes 12,345,678 ticks.
    const double ticks = std::trunc(keySeconds * 10'000'000.0);
    if (std::isnan(ticks))
        return 0;
    // The bound is 2^63; converting a double at or beyond it to int64 would be undefined
    // behaviour, so the result saturates instead.
    if (ticks >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (ticks <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ticks);
}

FrameSize ApplySampleAspectRatio(FrameSize size, std::int32_t num, std::int32_t den) {
    if (num <= 0 || den <= 0 || num == den)
        return size;
    // Example: 720 wide at 32/27 gives 853.33, which rounds to 853.
    const double width = std::nearbyint(static_cast<double>(size.Width) * static_cast<double>(num) /
                                        static_cast<double>(den));
    if (width >= 1.0 && width <= 65536.0)
        size.Width = static_cast<std::int32_t>(width);
    return size;
}

FrameSize ScaleToMaxWidth(FrameSize size, std::int32_t limit) {
    if (limit < 1 || (limit >= size.Width && limit >= size.Height))
        return size;
    // The larger overshoot decides: 1920×1080 at limit 100 gives f = 19.2, so the result is
    // 100×56.
    const double f =
        std::max(static_cast<double>(size.Width) / limit, static_cast<double>(size.Height) / limit);
    return {std::max(1, static_cast<std::int32_t>(std::nearbyint(size.Width / f))),
            std::max(1, static_cast<std::int32_t>(std::nearbyint(size.Height / f)))};
}

}  // namespace qen::detail
