/*
 * Rejects a mostly near-black frame or an exact repeat of the last frame seen.
 */
#include "core/ai/DenseFrameFilter.h"

#include <algorithm>

#include "core/media/frames/PerceptualHash.h"

namespace qen {

bool DenseFrameFilter::IsUsable(std::span<const std::uint8_t> frame) {
    bool usable = GrayBytesUtils::VerifyRgbFrameValues(frame, 80);
    if (usable && HasPrevious && Previous.size() == frame.size() &&
        std::equal(frame.begin(), frame.end(), Previous.begin()))
        usable = false;
    // Kept even for a rejected frame, so each repeat is judged against its predecessor.
    Previous.assign(frame.begin(), frame.end());
    HasPrevious = true;
    return usable;
}

}  // namespace qen
