#pragma once
// A video whose container index points into groups of pictures, as some
// muxers write it: a VP8 WebM at 15 fps with a key frame every 4 s (the
// last at 35.27 s of 37.13 s) and a cue at the start of every cluster, one
// a second. A seek then lands mid-group, and after 35.27 s there is no key
// frame at all. ffmpeg's own muxer writes a cue per key frame only, so the
// cues are rewritten here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/MediaTestSupport.h"

namespace qen::test {

namespace detail {

struct EbmlNumber {
    std::uint64_t Value = 0;
    std::size_t Length = 0;
};

// An EBML variable-length number at `at`; `keepMarker` for element ids.
inline std::optional<EbmlNumber> ReadEbml(const std::string& d, std::size_t at, bool keepMarker) {
    if (at >= d.size())
        return std::nullopt;
    const auto first = static_cast<std::uint8_t>(d[at]);
    std::size_t length = 1;
    std::uint8_t mask = 0x80;
    while (length <= 8 && (first & mask) == 0) {
        mask >>= 1;
        ++length;
    }
    if (length > 8 || at + length > d.size())
        return std::nullopt;
    std::uint64_t value = keepMarker ? first : (first & (mask - 1));
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(d[at + i]);
    return EbmlNumber{value, length};
}

inline std::string EbmlElement(std::uint32_t id, const std::string& payload) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || shift == 0)
            out += static_cast<char>((id >> shift) & 0xFF);
    out += '\x01';  // an 8-byte size
    for (int shift = 48; shift >= 0; shift -= 8)
        out += static_cast<char>((payload.size() >> shift) & 0xFF);
    return out + payload;
}

inline std::string EbmlUnsigned(std::uint32_t id, std::uint64_t value) {
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    return EbmlElement(id, bytes);
}

}  // namespace detail

// The Matroska file with its Cues (the last element, as ffmpeg writes it)
// replaced by one cue per cluster, at the cluster's time stamp; "" when the
// layout is not the expected one.
inline std::string CuePerCluster(std::string d) {
    constexpr std::uint32_t kSegment = 0x18538067, kCluster = 0x1F43B675, kCues = 0x1C53BB6B;
    constexpr std::uint32_t kClusterTime = 0xE7;
    auto header = detail::ReadEbml(d, 0, true);
    auto headerSize = header ? detail::ReadEbml(d, header->Length, false) : std::nullopt;
    if (!headerSize)
        return {};
    const std::size_t segment = header->Length + headerSize->Length + headerSize->Value;
    const auto segmentId = detail::ReadEbml(d, segment, true);
    const auto segmentSize =
        segmentId ? detail::ReadEbml(d, segment + segmentId->Length, false) : std::nullopt;
    if (!segmentSize || segmentId->Value != kSegment || segmentSize->Length != 8)
        return {};
    const std::size_t data = segment + segmentId->Length + segmentSize->Length;
    std::string cues;
    std::optional<std::size_t> oldCues;
    for (std::size_t at = data; at < d.size();) {
        const auto id = detail::ReadEbml(d, at, true);
        const auto size = id ? detail::ReadEbml(d, at + id->Length, false) : std::nullopt;
        if (!size)
            return {};
        const std::size_t body = at + id->Length + size->Length;
        if (id->Value == kCluster) {
            const auto timeId = detail::ReadEbml(d, body, true);
            const auto timeSize =
                timeId ? detail::ReadEbml(d, body + timeId->Length, false) : std::nullopt;
            if (!timeSize || timeId->Value != kClusterTime)
                return {};
            std::uint64_t time = 0;
            for (std::size_t i = 0; i < timeSize->Value; ++i)
                time = (time << 8) |
                       static_cast<std::uint8_t>(d[body + timeId->Length + timeSize->Length + i]);
            // CuePoint { CueTime, CueTrackPositions { CueTrack 1, CueClusterPosition } }
            cues += detail::EbmlElement(
                0xBB, detail::EbmlUnsigned(0xB3, time) +
                          detail::EbmlElement(0xB7, detail::EbmlUnsigned(0xF7, 1) +
                                                        detail::EbmlUnsigned(0xF1, at - data)));
        } else if (id->Value == kCues) {
            oldCues = at;
        }
        at = body + size->Value;
    }
    if (!oldCues || cues.empty())
        return {};
    d.resize(*oldCues);
    d += detail::EbmlElement(kCues, cues);
    const std::uint64_t newSize = d.size() - data;
    for (int i = 0; i < 7; ++i)
        d[segment + segmentId->Length + 1 + i] =
            static_cast<char>((newSize >> (48 - 8 * i)) & 0xFF);
    return d;
}

// The file described above, made once per build tree; "" without ffmpeg.
inline std::string MisindexedWebm() {
    static const std::string path = [] {
        const std::string source =
            MakeMedia("vp8-groups-of-4s.webm",
                      {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=15:d=37.13", "-c:v", "libvpx",
                       "-b:v", "200k", "-g", "600", "-force_key_frames",
                       "0,4,8,12,16,20,24,28,32,35.27", "-cluster_time_limit", "1000", "-an"});
        if (source.empty())
            return std::string();
        const std::string target =
            (std::filesystem::path(source).parent_path() / "vp8-cue-per-cluster.webm").string();
        if (!std::filesystem::exists(target)) {
            const std::string patched = CuePerCluster(ReadFile(source));
            if (patched.empty())
                return std::string();
            const std::string temp = target + ".tmp" + std::to_string(::getpid());
            WriteFile(temp, patched);
            std::filesystem::rename(temp, target);
        }
        return target;
    }();
    return path;
}

}  // namespace qen::test
