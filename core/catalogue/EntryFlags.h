#pragma once
// State bits of a catalogue entry. The values are stored in the catalogue.

#include <cstdint>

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

constexpr EntryFlags operator|(EntryFlags a, EntryFlags b) {
    return static_cast<EntryFlags>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr EntryFlags operator&(EntryFlags a, EntryFlags b) {
    return static_cast<EntryFlags>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr EntryFlags operator~(EntryFlags a) {
    return static_cast<EntryFlags>(~static_cast<std::int32_t>(a));
}
constexpr EntryFlags& operator|=(EntryFlags& a, EntryFlags b) {
    return a = a | b;
}
constexpr EntryFlags& operator&=(EntryFlags& a, EntryFlags b) {
    return a = a & b;
}
constexpr bool HasFlag(EntryFlags value, EntryFlags flag) {
    return (static_cast<std::int32_t>(value) & static_cast<std::int32_t>(flag)) != 0;
}

}  // namespace qen
