#pragma once
// How a duplicate item was matched. The values are written to results files.

#include <cstdint>

#include "core/common/EnumFlags.h"

namespace qen {

enum class DuplicateFlags : std::int16_t {
    None = 0,         // no method flag; also the source item of a partial-clip group
    Flipped = 1,      // matched only after one side was mirrored horizontally
    PartialClip = 2,  // a clip contained in its group's source
    AiMatched = 4,    // matched by AI embeddings
    GrayscaleMatched = 8,
    PHashMatched = 16,
};

template <>
struct IsFlagEnum<DuplicateFlags> : std::true_type {};

}  // namespace qen
