#pragma once
// State bits of a catalogue entry. The values are stored in the catalogue.

#include <cstdint>

#include "core/common/EnumFlags.h"

namespace qen {

enum class EntryFlags : std::int32_t {
    None = 0,
    IsImage = 1,
    ManuallyExcluded = 2,
    ThumbnailError = 4,
    MetadataError = 8,
    TooDark = 16,
    NoAudioTrack = 32,
    AudioFingerprintError = 64,
    SilentAudioTrack = 128,
    ReparsePoint = 256,
    ReparsePointChecked = 512,
    AllErrors = 28,
};

template <>
struct IsFlagEnum<EntryFlags> : std::true_type {};

}  // namespace qen
