#pragma once
// The content hash of a media file: a quick fingerprint of its bytes from
// its size and its first and last 64 KiB, stored as a catalogue entry's
// OsHash and used to recognise unchanged and moved files.
//
// h = (length + S(first 65,536 bytes) + S(last 65,536 bytes)) mod 2^64,
// where S is the wrapping sum of a block's little-endian 64-bit words; the
// two blocks overlap for files shorter than 128 KiB. Written as 16
// lower-case hexadecimal digits. Files shorter than 64 KiB have no hash.
// It reads at most 128 KiB whatever the file's size, and keeps no shared
// state: any number of threads may hash at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qen {

class OsHashUtils {
public:
    static constexpr std::int64_t kBlockSize = 65536;

    // Nothing for a short, missing, unreadable or non-regular file; never
    // throws for the file's sake.
    static std::optional<std::string> TryCompute(const std::string& path);

    // The wrapping sum of the complete 8-byte little-endian words of the
    // bytes; a trailing remainder of fewer than 8 bytes is left out.
    static std::uint64_t SumLittleEndianU64(std::span<const std::byte> bytes);

    // The hash's text form: 16 lower-case hexadecimal digits, zero-padded.
    static std::string Format(std::uint64_t hash);
};

}  // namespace qen
