/*
 * Maps hardware decoding modes to their names, fills the drive-type overrides, and works out the
 * duration tolerance with IEEE 754 maximum and minimum, so a NaN carries through and the sign of a
 * zero comes out the same way every time.
 */
#include "core/catalogue/Settings.h"

#include <array>
#include <cmath>
#include <limits>

namespace qen {

std::string FFHardwareAccelerationModeName(FFHardwareAccelerationMode mode) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "none", "auto",         "vdpau",   "dxva2", "vaapi",      "qsv",
        "cuda", "videotoolbox", "d3d11va", "drm",   "mediacodec", "vulkan"};
    const auto value = static_cast<std::int32_t>(mode);
    // A value outside 0 to 11 comes back as its decimal number, e.g. 12 gives "12".
    if (value >= 0 && value < static_cast<std::int32_t>(kNames.size())) {
        return std::string(kNames[static_cast<std::size_t>(value)]);
    }
    return std::to_string(value);
}

void Settings::SetDriveTypeOverrides(const TextPairs& pairs) {
    CaseInsensitiveTextMap map;
    for (const auto& [key, value] : pairs)
        map.Add(key, value);
    // Assigned only after every pair was added, so a failing Add leaves the previous overrides.
    StoredDriveTypeOverrides = std::move(map);
}

void Settings::SetDriveTypeOverrides(const CaseInsensitiveTextMap& map) {
    StoredDriveTypeOverrides = map;
}

namespace detail {

double Ieee754Maximum(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    // Equal values include 0.0 and -0.0; signbit then picks +0.
    if (a == b)
        return std::signbit(a) ? b : a;  // +0 over -0
    return a > b ? a : b;
}

double Ieee754Minimum(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    if (a == b)
        return std::signbit(a) ? a : b;  // -0 under +0
    return a < b ? a : b;
}

}  // namespace detail

double Settings::GetDurationToleranceSeconds(double durationSeconds) const {
    const double p = PercentDurationDifference;
    const double lo = DurationDifferenceMinSeconds;
    const double hi = DurationDifferenceMaxSeconds;
    if (p > 0) {
        // Product first, then the division, so results match to the last bit.
        double t = durationSeconds * p / 100.0;
        // E.g. 50 seconds at 20 percent gives 10, lo 15 raises it to 15, and hi 12 lowers it to
        // 12.
        if (lo > 0)
            t = detail::Ieee754Maximum(t, lo);
        if (hi > 0)
            t = detail::Ieee754Minimum(t, hi);
        return detail::Ieee754Maximum(0.0, t);
    }
    // E.g. lo 3 and hi 8 give 8; bounds of 0 and -0 give +0.
    return detail::Ieee754Maximum(0.0, detail::Ieee754Maximum(lo, hi));
}

}  // namespace qen
