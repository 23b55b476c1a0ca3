#pragma once
// How a duplicate item was matched. The values are written to results files.

#include <cstdint>

namespace qen {

enum class DuplicateFlags : std::int16_t {
    None = 0,         // no method flag; also the source item of a partial-clip group
    Flipped = 1,      // matched only after one side was mirrored horizontally
    PartialClip = 2,  // a clip contained in its group's source
    AiMatched = 4,    // matched by AI embeddings
    GrayscaleMatched = 8,
    PHashMatched = 16,
};

constexpr DuplicateFlags operator|(DuplicateFlags a, DuplicateFlags b) {
    return static_cast<DuplicateFlags>(static_cast<std::int16_t>(a) | static_cast<std::int16_t>(b));
}
constexpr DuplicateFlags operator&(DuplicateFlags a, DuplicateFlags b) {
    return static_cast<DuplicateFlags>(static_cast<std::int16_t>(a) & static_cast<std::int16_t>(b));
}
constexpr DuplicateFlags operator~(DuplicateFlags a) {
    return static_cast<DuplicateFlags>(~static_cast<std::int16_t>(a));
}
constexpr DuplicateFlags& operator|=(DuplicateFlags& a, DuplicateFlags b) {
    return a = a | b;
}
constexpr DuplicateFlags& operator&=(DuplicateFlags& a, DuplicateFlags b) {
    return a = a & b;
}
constexpr bool HasFlag(DuplicateFlags value, DuplicateFlags flag) {
    return (static_cast<std::int16_t>(value) & static_cast<std::int16_t>(flag)) != 0;
}

}  // namespace qen
