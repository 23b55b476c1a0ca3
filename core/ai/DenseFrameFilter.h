#pragma once
// The key-frame filter of the dense AI pass: one per video, owned by the one
// thread that samples it. A frame is usable when fewer than 80 % of its
// pixels are near black and it is not a byte-for-byte repeat of the frame
// before it. Every frame, usable or not, becomes the reference for the next
// repeat test, so a run of identical frames yields at most its first.

#include <cstdint>
#include <span>
#include <vector>

namespace qen {

class DenseFrameFilter {
public:
    bool IsUsable(std::span<const std::uint8_t> frame);

private:
    std::vector<std::uint8_t> Previous;  // a copy of the last frame seen
    bool HasPrevious = false;
};

}  // namespace qen
