/*
 * Checks how ExifReader finds a picture's date. TiffBuilder writes TIFF structures byte by byte in
 * either byte order, and ParseTiffForDate reads them directly. Small helpers wrap the same TIFF
 * data in JPEG, PNG and WebP files so TryGetDateTaken can be tested on each container. Each table
 * pairs a built input with the text or outcome expected, and a failing case is reported by its
 * Name. The builder puts IFD0 at offset 8, then the Exif IFD, then every value that is longer than
 * four bytes and not a literal. This way, offsets into that data area are known before any
 * directory is written.
 */
#include "core/media/pictures/ExifReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "media/MediaTestFiles.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

using test::Append;
using test::Bytes;

// Builds a TIFF structure: IFD0 at offset 8, an optional Exif IFD after it,
// then the out-of-line values.
class TiffBuilder {
public:
    // One 12-byte directory entry. When Raw is set, it is written as the value field and Data is
    // not used.
    struct Entry {
        std::uint16_t Tag;
        std::uint16_t Type;
        std::uint32_t Count;
        Bytes Data;                        // placed out of line when longer than 4
        std::optional<std::uint32_t> Raw;  // a literal value field instead
    };

    explicit TiffBuilder(bool littleEndian) : Le(littleEndian) {}

    // Count includes the terminating zero when terminate is true. So "abc" gives count 4 and fits
    // in the value field, while a 19-character date gives 20 and goes out of line.
    static Entry Ascii(std::uint16_t tag, std::string_view text, bool terminate = true) {
        Bytes d(text.begin(), text.end());
        if (terminate)
            d.push_back(0);
        return Entry{tag, ExifReader::kTypeAscii, static_cast<std::uint32_t>(d.size()), d, {}};
    }
    // The 4-byte value field holds raw as it is, so tests can claim counts, types and offsets that
    // no real data backs.
    static Entry Value(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                       std::uint32_t raw) {
        return Entry{tag, type, count, {}, raw};
    }

    // The comma operator appends the entry and then returns the builder, so calls chain.
    TiffBuilder& Ifd0(Entry e) { return Ifd0Entries.push_back(std::move(e)), *this; }
    TiffBuilder& Exif(Entry e) { return ExifEntries.push_back(std::move(e)), *this; }
    // Makes IFD0 point to the Exif IFD (as a LONG, or as a SHORT).
    TiffBuilder& WithExifPointer(std::uint16_t type = ExifReader::kTypeLong) {
        // Without this call PointerType stays empty and IFD0 gets no pointer entry. Exif entries
        // are then still written after IFD0, but nothing refers to them.
        PointerType = type;
        return *this;
    }

    Bytes Build() const {
        // Each IFD is a 2-byte count, 12 bytes per entry and a 4-byte next-IFD offset. With one
        // entry plus the pointer this is 2 + 24 + 4 = 30, so the Exif IFD starts at 8 + 30 = 38.
        const std::uint32_t ifd0Size = 2 + 12 * Count0() + 4;
        const std::uint32_t exifAt = 8 + ifd0Size;
        // One Exif entry makes the Exif IFD 2 + 12 + 4 = 18 bytes, so out-of-line data in that
        // layout begins at 38 + 18 = 56.
        const std::uint32_t exifSize = ExifEntries.empty() ? 0 : 2 + 12 * ExifEntries.size() + 4;
        std::uint32_t dataAt = exifAt + exifSize;
        Bytes out, data;
        // Header: the byte-order mark, the magic 42, then IFD0's offset 8, all in the chosen
        // order.
        Append(out, Le ? "II" : "MM");
        U16(out, 42);
        U32(out, 8);
        // Long values are appended to data and addressed at dataAt plus what data already holds,
        // so they land in entry order, IFD0's first.
        auto writeIfd = [&](std::vector<Entry> entries) {
            U16(out, static_cast<std::uint32_t>(entries.size()));
            for (const Entry& e : entries) {
                U16(out, e.Tag);
                U16(out, e.Type);
                U32(out, e.Count);
                if (e.Raw) {
                    // A SHORT literal takes the first two bytes of the field, followed by two zero
                    // bytes, in either byte order.
                    if (e.Type == ExifReader::kTypeShort) {
                        U16(out, *e.Raw);
                        U16(out, 0);
                    } else {
                        U32(out, *e.Raw);
                    }
                } else if (e.Data.size() <= 4) {
                    // Data of up to four bytes is stored in the field itself, padded with zeros.
                    Bytes inl = e.Data;
                    inl.resize(4, 0);
                    Append(out, inl);
                } else {
                    U32(out, dataAt + static_cast<std::uint32_t>(data.size()));
                    Append(data, e.Data);
                }
            }
            // A next-IFD offset of 0 ends the chain.
            U32(out, 0);
        };
        // The pointer goes after the explicit IFD0 entries. Count0 already counted it, so exifAt
        // matches where the Exif IFD is written.
        std::vector<Entry> first = Ifd0Entries;
        if (PointerType)
            first.push_back(Value(ExifReader::kTagExifIfdPointer, *PointerType, 1, exifAt));
        writeIfd(first);
        if (!ExifEntries.empty())
            writeIfd(ExifEntries);
        Append(out, data);
        return out;
    }

private:
    std::uint32_t Count0() const {
        return static_cast<std::uint32_t>(Ifd0Entries.size() + (PointerType ? 1 : 0));
    }
    void U16(Bytes& b, std::uint32_t v) const { Le ? test::Le16(b, v) : test::Be16(b, v); }
    void U32(Bytes& b, std::uint32_t v) const { Le ? test::Le32(b, v) : test::Be32(b, v); }

    bool Le;
    std::vector<Entry> Ifd0Entries, ExifEntries;
    std::optional<std::uint16_t> PointerType;
};

// Turns "no date" into "<null>" so the tables can hold plain strings.
std::string TextOf(const Bytes& tiff) {
    const auto text = ExifReader::ParseTiffForDate(tiff);
    return text ? *text : "<null>";
}

TEST(ExifReaderTest, DateTextFromTiffStructures) {
    using B = TiffBuilder;
    // dt builds a DateTime entry; dto builds a DateTimeOriginal entry, which the cases put in the
    // Exif IFD.
    const auto dt = [](std::string_view s) { return B::Ascii(ExifReader::kTagDateTime, s); };
    const auto dto = [](std::string_view s) {
        return B::Ascii(ExifReader::kTagDateTimeOriginal, s);
    };
    const struct {
        const char* Name;
        Bytes Tiff;
        const char* Expected;
    } cases[] = {
        {"little endian", B(true).Ifd0(dt("2020:01:02 03:04:05")).Build(), "2020:01:02 03:04:05"},
        {"big endian", B(false).Ifd0(dt("2020:01:02 03:04:05")).Build(), "2020:01:02 03:04:05"},
        {"original wins",
         B(true)
             .Ifd0(dt("2020:01:02 03:04:05"))
             .WithExifPointer()
             .Exif(dto("2019:12:31 23:59:59"))
             .Build(),
         "2019:12:31 23:59:59"},
        {"original wins, big endian, short pointer",
         B(false)
             .Ifd0(dt("2020:01:02 03:04:05"))
             .WithExifPointer(ExifReader::kTypeShort)
             .Exif(dto("2019:12:31 23:59:59"))
             .Build(),
         "2019:12:31 23:59:59"},
        {"last DateTime counts",
         B(true).Ifd0(dt("2001:01:01 00:00:00")).Ifd0(dt("2002:02:02 00:00:00")).Build(),
         "2002:02:02 00:00:00"},
        {"short text inline", B(true).Ifd0(B::Ascii(ExifReader::kTagDateTime, "abc")).Build(),
         "abc"},
        {"count above 64 ignored",
         B(true)
             .Ifd0(B::Ascii(ExifReader::kTagDateTime, "2020:01:02 03:04:05" + std::string(61, ' ')))
             .Build(),
         "<null>"},
        {"count 0 ignored", B(true).Ifd0(B::Value(ExifReader::kTagDateTime, 2, 0, 0)).Build(),
         "<null>"},
        {"wrong type ignored", B(true).Ifd0(B::Value(ExifReader::kTagDateTime, 7, 20, 8)).Build(),
         "<null>"},
        {"value offset past the end",
         B(true).Ifd0(B::Value(ExifReader::kTagDateTime, 2, 20, 0xFFFFFFF0u)).Build(), "<null>"},
        {"exif IFD outside the blob falls back",
         B(true)
             .Ifd0(dt("2020:01:02 03:04:05"))
             .Ifd0(B::Value(ExifReader::kTagExifIfdPointer, ExifReader::kTypeLong, 1, 0xFFFFFFFEu))
             .Build(),
         "2020:01:02 03:04:05"},
    };
    // The table pins the rules. DateTimeOriginal in the Exif IFD wins over IFD0's DateTime. A
    // later DateTime replaces an earlier one. Text of up to four bytes is read from the field
    // itself. A count of 0 or of 81, the wrong type, or an offset past the end gives nothing. An
    // Exif pointer outside the blob still leaves IFD0's date.
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(c.Tiff), c.Expected) << c.Name;
}

TEST(ExifReaderTest, MalformedStructuresGiveNothing) {
    Bytes good = TiffBuilder(true).Ifd0(TiffBuilder::Ascii(306, "2020:01:02 03:04:05")).Build();
    Bytes badMagic = good;
    // Byte 2 is the low byte of the little-endian magic 42.
    badMagic[2] = 43;
    Bytes badOrder = good;
    badOrder[0] = 'X';
    Bytes farIfd = good;  // IFD0 offset near 2^32: must not wrap in 32 bits
    farIfd[4] = 0xFF, farIfd[5] = 0xFF, farIfd[6] = 0xFF, farIfd[7] = 0xFF;
    Bytes tooMany = good;  // 513 entries claimed: treated as empty
    // Bytes 8 and 9 are IFD0's little-endian entry count: 0x01 + 0x02 × 256 = 513.
    tooMany[8] = 0x01, tooMany[9] = 0x02;
    // Keeps the 8 header bytes, the 2 count bytes and only 6 of the entry's 12 bytes.
    Bytes cut(good.begin(), good.begin() + 8 + 2 + 6);  // entry cut in half
    const struct {
        const char* Name;
        Bytes Tiff;
    } cases[] = {{"7 bytes", Bytes(good.begin(), good.begin() + 7)},
                 {"magic", badMagic},
                 {"byte order", badOrder},
                 {"IFD offset 0xFFFFFFFF", farIfd},
                 {"513 entries", tooMany},
                 {"truncated entry", cut}};
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(c.Tiff), "<null>") << c.Name;
}

// Only four-digit years and two-digit fields joined by colons and one space are accepted. A
// trailing NUL and surrounding spaces are tolerated, while dashes, a one-digit month, 30 February,
// hour 24, year 0000 or a trailing letter all fail.
TEST(ExifReaderTest, ParsesOnlyTheExactDateForm) {
    const struct {
        std::string Text;
        bool Ok;
    } cases[] = {{"2020:01:02 03:04:05", true},    {std::string("2020:01:02 03:04:05\0", 20), true},
                 {"  2020:01:02 03:04:05 ", true}, {"2020-01-02 03:04:05", false},
                 {"2020:1:02 03:04:05", false},    {"2020:02:30 03:04:05", false},
                 {"2020:01:02 24:00:00", false},   {"0000:01:01 00:00:00", false},
                 {"2020:01:02 03:04:05Z", false},  {"", false}};
    for (const auto& c : cases) {
        DateTime d;
        EXPECT_EQ(ExifReader::TryParseExifDateTime(c.Text, d), c.Ok) << c.Text;
    }
    DateTime d;
    ASSERT_TRUE(ExifReader::TryParseExifDateTime("2019:12:31 23:59:59", d));
    // The written fields are taken as UTC with no shift: the ticks equal the epoch plus the exact
    // seconds of that instant.
    EXPECT_EQ(d.Kind(), DateTimeKind::Utc);
    // 2019-12-31 23:59:59 is 1577836799 s after the Unix epoch.
    EXPECT_EQ(d.Ticks(), DateTime::kUnixEpochTicks + 1577836799LL * TimeSpan::kTicksPerSecond);
}

// Little-endian bytes 3, 4 at offset 2 read as 0x0403; big-endian bytes 1 to 4 read as 0x01020304.
// A read that would cross either end, including one from offset -1, throws instead of returning a
// value.
TEST(ExifReaderTest, ReadersRefuseToPassTheEnd) {
    const Bytes b{1, 2, 3, 4};
    EXPECT_EQ(ExifReader::ReadU16(b, 2, true), 0x0403);
    EXPECT_EQ(ExifReader::ReadU32(b, 0, false), 0x01020304u);
    EXPECT_THROW(ExifReader::ReadU16(b, 3, true), std::out_of_range);
    EXPECT_THROW(ExifReader::ReadU32(b, 1, true), std::out_of_range);
    EXPECT_THROW(ExifReader::ReadU32(b, -1, true), std::out_of_range);
}

// ---- containers ----

Bytes ExifTiff(std::string_view date = "2019:12:31 23:59:59") {
    // Big-endian TIFF with an older date under tag 306 in IFD0 and the given date under tag 36867
    // in the Exif IFD. Getting 2019 back shows the Exif IFD was reached.
    return TiffBuilder(false)
        .Ifd0(TiffBuilder::Ascii(306, "2001:01:01 00:00:00"))
        .WithExifPointer()
        .Exif(TiffBuilder::Ascii(36867, date))
        .Build();
}

// The 2-byte length counts itself but not the marker, hence payload size + 2.
Bytes JpegSegment(std::uint8_t marker, const Bytes& payload) {
    Bytes b{0xFF, marker};
    test::Be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    Append(b, payload);
    return b;
}

Bytes Payload(std::string_view prefix, const Bytes& rest = {}) {
    Bytes b(prefix.begin(), prefix.end());
    Append(b, rest);
    return b;
}

// Built with an explicit length so both NULs stay in the view; a plain literal would end at the
// first one.
const std::string_view kExifHeader("Exif\0\0", 6);

// Puts segments between FF D8 and FF D9, the JPEG start and end markers.
Bytes Jpeg(std::initializer_list<Bytes> segments) {
    Bytes b{0xFF, 0xD8};
    for (const Bytes& s : segments)
        Append(b, s);
    Append(b, Bytes{0xFF, 0xD9});
    return b;
}

// The length counts only the data, not the type or the CRC.
Bytes PngChunk(std::string_view type, const Bytes& data) {
    Bytes b;
    test::Be32(b, static_cast<std::uint32_t>(data.size()));
    Append(b, type);
    Append(b, data);
    test::Be32(b, 0);  // the reader does not check CRCs
    return b;
}

// PNG signature followed by the chunks; no IEND is added.
Bytes Png(std::initializer_list<Bytes> chunks) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : chunks)
        Append(b, c);
    return b;
}

// The size excludes padding. An odd size gets one pad byte so the next chunk starts on an even
// offset.
Bytes RiffChunk(std::string_view type, const Bytes& data) {
    Bytes b;
    Append(b, type);
    test::Le32(b, static_cast<std::uint32_t>(data.size()));
    Append(b, data);
    if (data.size() % 2)
        b.push_back(0);
    return b;
}

// The RIFF size counts the "WEBP" form type and all chunks, but not the 8-byte RIFF header itself.
Bytes Webp(std::initializer_list<Bytes> chunks) {
    Bytes body;
    for (const Bytes& c : chunks)
        Append(body, c);
    Bytes b;
    Append(b, "RIFF");
    test::Le32(b, static_cast<std::uint32_t>(body.size() + 4));
    Append(b, "WEBP");
    Append(b, body);
    return b;
}

TEST(ExifReaderTest, DateTakenFromEachContainer) {
    test::ScratchFolder dir;
    const Bytes xmp = Payload("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>");
    const Bytes ihdr(13, 1);
    Bytes truncatedApp1 = Jpeg({JpegSegment(0xE1, Payload(kExifHeader, ExifTiff()))});
    // Cutting 20 bytes removes FF D9 and 18 bytes of the APP1 payload, so the segment's declared
    // length runs past the end.
    truncatedApp1.resize(truncatedApp1.size() - 20);
    Bytes hugePngChunk = Png({PngChunk("IHDR", ihdr)});
    // After IHDR, a chunk header claims 0x7FFFFFFF bytes of eXIf with no data following.
    test::Be32(hugePngChunk, 0x7FFFFFFF);
    Append(hugePngChunk, "eXIf");
    const struct {
        const char* Name;
        Bytes File;
        bool Found;
    } cases[] = {
        {"tiff", ExifTiff(), true},
        {"tiff little endian",
         TiffBuilder(true).Ifd0(TiffBuilder::Ascii(306, "2019:12:31 23:59:59")).Build(), true},
        {"jpeg",
         Jpeg({JpegSegment(0xE0, Payload("JFIF\0")),
               JpegSegment(0xE1, Payload(kExifHeader, ExifTiff()))}),
         true},
        {"jpeg xmp before exif",
         Jpeg({JpegSegment(0xE1, xmp), JpegSegment(0xE1, Payload(kExifHeader, ExifTiff()))}), true},
        {"jpeg xmp only", Jpeg({JpegSegment(0xE1, xmp)}), false},
        {"jpeg exif after scan start",
         Jpeg({JpegSegment(0xDA, Bytes(10, 0)),
               JpegSegment(0xE1, Payload(kExifHeader, ExifTiff()))}),
         false},
        {"jpeg app1 cut short", truncatedApp1, false},
        {"png",
         Png({PngChunk("IHDR", ihdr), PngChunk("eXIf", ExifTiff()), PngChunk("IDAT", Bytes(5, 0))}),
         true},
        {"png exif after image data",
         Png({PngChunk("IHDR", ihdr), PngChunk("IDAT", Bytes(5, 0)), PngChunk("eXIf", ExifTiff())}),
         false},
        {"png oversized chunk", hugePngChunk, false},
        {"webp bare exif",
         Webp({RiffChunk("VP8X", Bytes(10, 0)), RiffChunk("ABCD", Bytes(3, 9)),
               RiffChunk("EXIF", ExifTiff())}),
         true},
        {"webp prefixed exif",
         Webp({RiffChunk("VP8X", Bytes(10, 0)),
               RiffChunk("EXIF", Payload(kExifHeader, ExifTiff()))}),
         true},
        {"webp without exif", Webp({RiffChunk("VP8 ", Bytes(20, 0))}), false},
        {"wrong date count",
         TiffBuilder(true).Ifd0(TiffBuilder::Ascii(306, std::string(79, '2'))).Build(), false},
        {"eleven bytes", Bytes(11, 'I'), false},
        {"unknown container", Bytes(64, 0x42), false},
    };
    for (const auto& c : cases) {
        const std::string path = test::WriteBytes(dir / "f.bin", c.File);
        // d starts as a non-zero Local value. The test can then see that a miss resets it to 0 and
        // a find overwrites it.
        DateTime d = DateTime::FromTicks(5, DateTimeKind::Local);
        EXPECT_EQ(ExifReader::TryGetDateTaken(path, d), c.Found) << c.Name;
        if (c.Found) {
            DateTime expected;
            // The expected ticks come from the same parser, so only the container walk is under
            // test here.
            ASSERT_TRUE(ExifReader::TryParseExifDateTime("2019:12:31 23:59:59", expected));
            EXPECT_EQ(d.Ticks(), expected.Ticks()) << c.Name;
        } else {
            EXPECT_EQ(d.Value, 0u) << c.Name;
        }
    }
    DateTime d;
    EXPECT_FALSE(ExifReader::TryGetDateTaken(dir / "missing.jpg", d));
}

TEST(ExifReaderTest, WebpPrefixIsStrippedOnlyFromLongerData) {
    // Exactly "Exif\0\0" and nothing after it stays as it is.
    std::istringstream s(std::string(
        reinterpret_cast<const char*>(Webp({RiffChunk("EXIF", Payload(kExifHeader))}).data()), 26));
    // The 26 bytes are the whole file: 12 of RIFF header and form type, 8 of chunk header and the
    // 6-byte prefix. With nothing after the prefix, all 6 bytes come back unstripped.
    const auto blob = ExifReader::ExtractTiffBlob(s);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 6u);
}

}  // namespace
}  // namespace qen
