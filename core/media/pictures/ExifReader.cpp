/*
 * Finds the date a picture was taken. It reads the file's first 12 bytes to tell TIFF, JPEG, PNG
 * or WebP apart and pulls the TIFF block holding the EXIF tags out of that container. It then
 * walks the block's first directory and the EXIF directory that directory points to, and parses
 * the date text into a DateTime. Each read is bounded by a blob size, an entry count or an ASCII
 * length, and each offset is checked before use. A bounds failure throws out_of_range, which
 * ParseTiffForDate turns into no date.
 */
#include "core/media/pictures/ExifReader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/platform/RegularFileStream.h"

namespace qen {
namespace {

// Reads up to n bytes; the result is shorter when the stream ends first.
// The buffer grows with what was really read, so a large length in a small
// file never allocates more than the file holds (plus one piece).
std::vector<std::uint8_t> ReadUpTo(std::istream& s, std::size_t n) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<std::uint8_t> buf;
    while (buf.size() < n) {
        const std::size_t want = std::min(kPiece, n - buf.size());
        const std::size_t had = buf.size();
        buf.resize(had + want);
        s.read(reinterpret_cast<char*>(buf.data() + had), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(s.gcount());
        // Example: n of 1 GiB on a 10 KiB file allocates one 64 KiB piece, gets 10 KiB, shrinks to
        // it and stops.
        buf.resize(had + got);
        if (got < want)
            break;
    }
    return buf;
}

bool ReadExactly(std::istream& s, std::size_t n, std::vector<std::uint8_t>& out) {
    out = ReadUpTo(s, n);
    return out.size() == n;
}

void Skip(std::istream& s, std::uint64_t n) {
    s.seekg(static_cast<std::streamoff>(n), std::ios::cur);
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           p[0];
}

// The length is given explicitly so that the two zero bytes belong to the view; a plain literal
// would end it at the first zero.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

std::optional<std::vector<std::uint8_t>> FromJpeg(std::istream& s) {
    // Skips the 2-byte start marker the caller already checked; each segment then has 0xFF, a
    // marker byte, and a big-endian length that counts its own two bytes.
    s.seekg(2);
    std::vector<std::uint8_t> h;
    while (true) {
        if (!ReadExactly(s, 4, h) || h[0] != 0xFF)
            return std::nullopt;
        const std::uint8_t marker = h[1];
        // Either of these two markers ends the search with no EXIF found.
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        const std::uint32_t length = (std::uint32_t{h[2]} << 8) | h[3];
        if (length < 2)
            return std::nullopt;
        // Only APP1 segments long enough to hold the 6-byte prefix are read; all other segments
        // are skipped by their length without reading them.
        if (marker != 0xE1 || length <= 7) {
            Skip(s, length - 2);
            continue;
        }
        std::vector<std::uint8_t> data;
        if (!ReadExactly(s, length - 2, data))
            return std::nullopt;
        // XMP and other APP1 blocks may come before the EXIF one.
        if (StartsWith(data, kExifPrefix)) {
            return std::vector<std::uint8_t>(data.begin() + 6, data.end());
        }
    }
}

std::optional<std::vector<std::uint8_t>> FromPng(std::istream& s) {
    // Skips the 8-byte PNG signature; a chunk is a 4-byte big-endian length, a 4-byte type, the
    // data, and a 4-byte CRC.
    s.seekg(8);
    std::vector<std::uint8_t> h;
    while (true) {
        if (!ReadExactly(s, 8, h))
            return std::nullopt;
        const std::uint32_t length = Be32(h.data());
        // Checked before reading, so an oversized length ends the search instead of reading up to
        // it.
        if (length > ExifReader::kMaxBlobBytes)
            return std::nullopt;
        const std::string_view type(reinterpret_cast<const char*>(h.data() + 4), 4);
        if (type == "eXIf") {
            std::vector<std::uint8_t> data;
            if (!ReadExactly(s, length, data))
                return std::nullopt;
            return data;
        }
        // An eXIf chunk after the image data is not honoured.
        if (type == "IDAT" || type == "IEND")
            return std::nullopt;
        Skip(s, std::uint64_t{length} + 4);  // data and CRC
    }
}

std::optional<std::vector<std::uint8_t>> FromWebp(std::istream& s) {
    // Skips the 12-byte RIFF header; each chunk has a 4-byte type and a little-endian length, and
    // since no chunk type stops the search, it runs to the end of the file.
    s.seekg(12);
    std::vector<std::uint8_t> h;
    while (true) {
        if (!ReadExactly(s, 8, h))
            return std::nullopt;
        const std::string_view type(reinterpret_cast<const char*>(h.data()), 4);
        const std::uint32_t length = Le32(h.data() + 4);
        if (length > ExifReader::kMaxBlobBytes)
            return std::nullopt;
        if (type == "EXIF") {
            std::vector<std::uint8_t> data;
            if (!ReadExactly(s, length, data))
                return std::nullopt;
            // Some writers keep the JPEG-style prefix, most do not.
            if (data.size() > 6 && StartsWith(data, kExifPrefix))
                data.erase(data.begin(), data.begin() + 6);
            return data;
        }
        Skip(s, std::uint64_t{length} + (length & 1u));  // RIFF pads odd chunks
    }
}

}  // namespace

bool ExifReader::TryGetDateTaken(const std::string& path, DateTime& dateTaken) {
    // The output is reset here and again on any exception, so every false return leaves a default
    // DateTime.
    dateTaken = DateTime();
    try {
        // Only a regular file is read, and the open never blocks.
        RegularFileStream file(path);
        if (!file)
            return false;
        const auto blob = ExtractTiffBlob(file);
        if (!blob)
            return false;
        const auto text = ParseTiffForDate(*blob);
        if (!text)
            return false;
        DateTime parsed;
        if (!TryParseExifDateTime(*text, parsed))
            return false;
        dateTaken = parsed;
        return true;
    } catch (...) {
        dateTaken = DateTime();
        return false;
    }
}

std::optional<std::vector<std::uint8_t>> ExifReader::ExtractTiffBlob(std::istream& stream) {
    stream.seekg(0);
    const std::vector<std::uint8_t> head = ReadUpTo(stream, 12);
    if (head.size() < 12)
        return std::nullopt;
    // Clears any error flags left by the head read, so the seeks of the format readers below are
    // not refused.
    stream.clear();
    const auto is = [&](std::string_view sig) { return StartsWith(head, sig); };
    // A bare TIFF file is its own blob, since TIFF offsets count from its first byte; it is read
    // from the start and cut at kMaxBlobBytes.
    if (is(std::string_view("II*\0", 4)) || is(std::string_view("MM\0*", 4))) {
        stream.seekg(0);
        std::vector<std::uint8_t> blob = ReadUpTo(stream, kMaxBlobBytes);
        return blob;
    }
    if (head[0] == 0xFF && head[1] == 0xD8)
        return FromJpeg(stream);
    if (is("\x89PNG"))
        return FromPng(stream);
    if (is("RIFF") && std::memcmp(head.data() + 8, "WEBP", 4) == 0)
        return FromWebp(stream);
    return std::nullopt;
}

std::uint16_t ExifReader::ReadU16(std::span<const std::uint8_t> bytes, std::int64_t position,
                                  bool littleEndian) {
    if (position < 0 || position + 2 > static_cast<std::int64_t>(bytes.size())) {
        throw std::out_of_range("TIFF value past the end of the data");
    }
    const std::uint8_t* p = bytes.data() + position;
    return littleEndian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                        : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ExifReader::ReadU32(std::span<const std::uint8_t> bytes, std::int64_t position,
                                  bool littleEndian) {
    if (position < 0 || position + 4 > static_cast<std::int64_t>(bytes.size())) {
        throw std::out_of_range("TIFF value past the end of the data");
    }
    const std::uint8_t* p = bytes.data() + position;
    return littleEndian ? Le32(p) : Be32(p);
}

std::vector<ExifReader::IfdEntry> ExifReader::EnumerateIfd(std::span<const std::uint8_t> tiff,
                                                           std::uint32_t offset,
                                                           bool littleEndian) {
    std::vector<IfdEntry> entries;
    const std::int64_t size = static_cast<std::int64_t>(tiff.size());
    const std::int64_t start = offset;
    if (start + 2 > size)
        return entries;
    // An IFD is a 16-bit entry count followed by 12-byte entries: tag, type, count, then four
    // bytes holding the value or its offset.
    const std::uint16_t count = ReadU16(tiff, start, littleEndian);
    if (count > kMaxIfdEntries)
        return entries;
    entries.reserve(count);
    for (std::int64_t i = 0; i < count; ++i) {
        // Example: an IFD at offset 8 has its second entry at 8 + 2 + 12 = 22; an entry that would
        // run past the data ends the list early instead of failing.
        const std::int64_t entry = start + 2 + 12 * i;
        if (entry + 12 > size)
            break;
        entries.push_back(IfdEntry{ReadU16(tiff, entry, littleEndian),
                                   ReadU16(tiff, entry + 2, littleEndian),
                                   ReadU32(tiff, entry + 4, littleEndian), entry + 8});
    }
    return entries;
}

std::optional<std::string> ExifReader::ReadAscii(std::span<const std::uint8_t> tiff,
                                                 std::uint16_t type, std::uint32_t count,
                                                 std::int64_t valuePosition, bool littleEndian) {
    if (type != kTypeAscii || count < 1 || count > kMaxAsciiCount)
        return std::nullopt;
    // Text of up to four bytes fits in the entry itself; longer text lives at the 32-bit offset
    // stored there.
    const std::int64_t start =
        count <= 4 ? valuePosition : std::int64_t{ReadU32(tiff, valuePosition, littleEndian)};
    if (start < 0 || start + count > static_cast<std::int64_t>(tiff.size()))
        return std::nullopt;
    std::string text;
    text.reserve(count);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t c = tiff[static_cast<std::size_t>(start + i)];
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    // Zero padding is trimmed from both ends; text made only of zeros gives an empty string rather
    // than no value, and the date parser then rejects it.
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

std::optional<std::string> ExifReader::ParseTiffForDate(std::span<const std::uint8_t> tiff) {
    try {
        // The header needs 8 bytes: the byte order, the number 42, and the offset of the first
        // IFD.
        if (tiff.size() <= 7)
            return std::nullopt;
        bool le;
        if (tiff[0] == 'I' && tiff[1] == 'I') {
            le = true;
        } else if (tiff[0] == 'M' && tiff[1] == 'M') {
            le = false;
        } else {
            return std::nullopt;
        }
        if (ReadU16(tiff, 2, le) != 42)
            return std::nullopt;
        std::optional<std::string> dateTime;
        std::uint32_t exifOffset = 0;
        // The first IFD gives the DateTime fallback and, through the EXIF pointer tag, the offset
        // of the EXIF IFD; the pointer may be stored as LONG or SHORT.
        for (const IfdEntry& e : EnumerateIfd(tiff, ReadU32(tiff, 4, le), le)) {
            if (e.Tag == kTagDateTime) {
                dateTime = ReadAscii(tiff, e.Type, e.Count, e.ValuePosition, le);
            } else if (e.Tag == kTagExifIfdPointer) {
                if (e.Type == kTypeLong)
                    exifOffset = ReadU32(tiff, e.ValuePosition, le);
                if (e.Type == kTypeShort)
                    exifOffset = ReadU16(tiff, e.ValuePosition, le);
            }
        }
        // An offset of 0 counts as no EXIF IFD; a readable DateTimeOriginal there wins over the
        // first IFD's DateTime, and an unreadable one is passed over.
        if (exifOffset != 0) {
            for (const IfdEntry& e : EnumerateIfd(tiff, exifOffset, le)) {
                if (e.Tag != kTagDateTimeOriginal)
                    continue;
                if (auto text = ReadAscii(tiff, e.Type, e.Count, e.ValuePosition, le))
                    return text;
            }
        }
        return dateTime;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ExifReader::TryParseExifDateTime(std::string_view text, DateTime& date) {
    date = DateTime();
    // Zero bytes and spaces are trimmed from both ends; the view's length of 2 keeps the zero byte
    // in the set.
    const auto first = text.find_first_not_of(std::string_view("\0 ", 2));
    if (first == std::string_view::npos)
        return false;
    text = text.substr(first, text.find_last_not_of(std::string_view("\0 ", 2)) - first + 1);
    // yyyy:MM:dd HH:mm:ss
    constexpr std::string_view kShape = "dddd:dd:dd dd:dd:dd";
    // The text must be exactly 19 characters in the shape below, so other separators, a missing
    // time or a fractional second are rejected.
    if (text.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
            return false;
    }
    const auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects impossible dates such as 2023:02:29; year 0 passes ok() but fails the year
    // test, and a second of 60 is refused.
    if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return false;
    const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // Days since 1970-01-01 are turned into seconds, with the fields taken as UTC: 2001:02:03
    // 04:05:06 is day 11,356, so 981,158,400 + 14,706 = 981,173,106 seconds.
    const std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
    date = DateTime::FromTicks(DateTime::kUnixEpochTicks + seconds * TimeSpan::kTicksPerSecond,
                               DateTimeKind::Utc);
    return true;
}

}  // namespace qen
