#pragma once
// Reader of the oldest catalogue form: one tagged message in the Protocol
// Buffers wire format, without magic. It only reads; the next save writes
// the current form. Anything it cannot read fails the whole file.
//
// Every step takes the byte range and a read position that it advances.
// Fields with an unknown number, or a known number with another wire type,
// are skipped by their wire type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/MediaInfo.h"
#include "core/catalogue/RecordCodec.h"

namespace qen {

class LegacyDatabaseReader {
public:
    using Bytes = std::span<const std::uint8_t>;

    enum class TimeScale : std::int32_t {
        Days = 0,
        Hours = 1,
        Minutes = 2,
        Seconds = 3,
        Milliseconds = 4,
        Ticks = 5,
        MinMax = 15,
    };

    // The whole file. Throws CatalogueFormatError.
    static DatabaseWrapper Read(Bytes data);

    // Messages; each reads exactly the given range.
    static std::shared_ptr<FileEntry> ReadFileEntry(Bytes message);
    static void ReadDoubleBytesPair(Bytes message, double& key, std::optional<GrayFrame>& frame);
    static void ReadDoubleUlongPair(Bytes message, double& key,
                                    std::optional<std::uint64_t>& value);
    static MediaInfo ReadMediaInfo(Bytes message);
    static MediaInfo::StreamInfo ReadStreamInfo(Bytes message);
    static DateTime ReadBclDateTime(Bytes message);
    static TimeSpan ReadBclTimeSpan(Bytes message);
    static void ReadBclTimeMessage(Bytes message, std::int64_t& value, std::int32_t& scale);
    // Ticks of 100 ns; wraps on overflow as 64-bit signed arithmetic does.
    static std::int64_t ToTicks(std::int64_t value, std::int32_t scale);

    // Wire-level readers.
    static std::uint64_t ReadVarint(Bytes data, std::size_t& pos);
    static Bytes ReadLengthDelimited(Bytes data, std::size_t& pos);
    static float ReadFloat(Bytes data, std::size_t& pos);
    static std::uint64_t ReadFixed64(Bytes data, std::size_t& pos);
    static void SkipField(Bytes data, std::size_t& pos, std::uint32_t wireType);

    static void Append(std::optional<std::vector<std::uint32_t>>& fingerprint, std::uint32_t value);
    static void Concat(std::optional<std::vector<std::uint32_t>>& fingerprint,
                       const std::vector<std::uint32_t>& values);
};

}  // namespace qen
