#pragma once
// The date a photo was taken, from the EXIF block of a TIFF, JPEG, PNG or
// WebP file.
//
// EXIF is a TIFF structure: "II" or "MM" (byte order), 42, the offset of the
// first image file directory (IFD); an IFD is a 16-bit entry count and 12-byte
// entries (tag, type, count, a 4-byte value field holding the value itself
// when it fits, else its offset). Offsets count from the start of the TIFF
// structure. Every byte read here is untrusted: each offset and count is
// checked against the data, in 64-bit arithmetic, before it is used. Nothing
// throws out of TryGetDateTaken; a file without a readable date simply has
// none.

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/DateTime.h"

namespace qen {

class ExifReader {
public:
    static constexpr std::uint16_t kTagDateTime = 306;
    static constexpr std::uint16_t kTagExifIfdPointer = 34665;
    static constexpr std::uint16_t kTagDateTimeOriginal = 36867;
    static constexpr std::uint16_t kTypeAscii = 2;
    static constexpr std::uint16_t kTypeShort = 3;
    static constexpr std::uint16_t kTypeLong = 4;
    // A TIFF file is read up to this many bytes; PNG and WebP chunks beyond
    // this length are not looked into.
    static constexpr std::uint32_t kMaxBlobBytes = 1'048'576;
    // An IFD claiming more entries than this is taken as empty.
    static constexpr std::uint32_t kMaxIfdEntries = 512;
    static constexpr std::uint32_t kMaxAsciiCount = 64;

    struct IfdEntry {
        std::uint16_t Tag = 0;
        std::uint16_t Type = 0;
        std::uint32_t Count = 0;
        std::int64_t ValuePosition = 0;  // offset of the 4-byte value field in the blob
    };

    // True with the date (kind UTC, the file's digits unconverted) when the
    // file holds a valid one; false with the default date otherwise.
    static bool TryGetDateTaken(const std::string& path, DateTime& dateTaken);

    // The file's TIFF structure, or nothing when the container is not one of
    // the four or holds no EXIF block where one is looked for.
    static std::optional<std::vector<std::uint8_t>> ExtractTiffBlob(std::istream& stream);
    // The raw date text: DateTimeOriginal of the Exif IFD, else the last
    // DateTime of IFD0.
    static std::optional<std::string> ParseTiffForDate(std::span<const std::uint8_t> tiff);
    // Exactly "yyyy:MM:dd HH:mm:ss" after trimming zero characters and blanks.
    static bool TryParseExifDateTime(std::string_view text, DateTime& date);

    // The entries of the IFD at the offset that lie wholly inside the blob;
    // none when the count field does not fit or exceeds kMaxIfdEntries.
    static std::vector<IfdEntry> EnumerateIfd(std::span<const std::uint8_t> tiff,
                                              std::uint32_t offset, bool littleEndian);
    // An ASCII value of count 1 to 64, zero characters trimmed at both ends.
    static std::optional<std::string> ReadAscii(std::span<const std::uint8_t> tiff,
                                                std::uint16_t type, std::uint32_t count,
                                                std::int64_t valuePosition, bool littleEndian);
    // Throw std::out_of_range when the value would pass the end.
    static std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::int64_t position,
                                 bool littleEndian);
    static std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::int64_t position,
                                 bool littleEndian);
};

}  // namespace qen
