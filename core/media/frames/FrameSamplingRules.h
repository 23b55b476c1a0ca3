#pragma once
// Small, pure rules of frame sampling: where a sample is taken, when a gray
// frame counts as too dark, and how a preview thumbnail is sized.

#include <cstdint>
#include <span>

namespace qen {

struct FrameSize {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

namespace detail {

// A seek that gives no frame (a position after the last key frame of a
// container that seeks by decoding time) is tried again by decoding forward
// from an earlier point: first this many seconds before the position, then
// the start. Both grab paths do the same, so they land on the same frame.
inline constexpr double kNoFrameRetrySeconds = 10.0;

// A gray frame is dark when at least 80 percent of its bytes are below 33
// (for 1,024 bytes: 820 or more). An empty frame is not dark.
bool IsDarkGrayFrame(std::span<const std::uint8_t> frame);

// The seek position of a sample key in 100 ns ticks (truncated toward zero,
// saturating at the ends of the range).
std::int64_t SampleKeyToTicks(double keySeconds);

// Widens the picture by a sample aspect ratio num/den; the result is kept
// only when the new width lies in 1..65,536.
FrameSize ApplySampleAspectRatio(FrameSize size, std::int32_t num, std::int32_t den);

// Fits the picture into a limit x limit box keeping its shape; a picture
// that already fits (or a limit below 1) is unchanged.
FrameSize ScaleToMaxWidth(FrameSize size, std::int32_t limit);

}  // namespace detail
}  // namespace qen
