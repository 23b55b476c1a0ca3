/*
 * Builds Protocol Buffers byte streams by hand and feeds them to LegacyDatabaseReader, checking
 * how it maps fields onto DatabaseWrapper, FileEntry and MediaInfo. The Pb writer emits tags,
 * varints, fixed-width numbers and length-delimited fields, and the helpers nest an entry inside
 * the root message or a time value inside its own message. Cases cover a full catalogue,
 * near-empty messages, repeated sample keys, large inputs read in bounded time and memory, time
 * scales at their limits, and the exact message of each CatalogueFormatError.
 */
#include "core/catalogue/LegacyDatabaseReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace qen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A tiny Protocol Buffers writer for the fixtures.
struct Pb {
    Bytes Out;

    // Emits seven bits at a time, low bits first, with 0x80 on every byte but the last: 300
    // becomes 0xAC 0x02, and zero is the single byte 0x00.
    Pb& Varint(std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            if (v)
                b |= 0x80;
            Out.push_back(b);
        } while (v);
        return *this;
    }
    // Wire types used are 0 varint, 1 fixed64, 2 length-delimited and 5 fixed32; field 1 with type
    // 2 gives the byte 0x0A.
    Pb& Tag(std::uint64_t field, std::uint32_t wireType) { return Varint(field << 3 | wireType); }
    Pb& Field(std::uint64_t field, std::uint64_t v) { return Tag(field, 0).Varint(v); }
    Pb& Raw(const Bytes& bytes) {
        Out.insert(Out.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Pb& Delimited(std::uint64_t field, const Bytes& bytes) {
        return Tag(field, 2).Varint(bytes.size()).Raw(bytes);
    }
    Pb& Text(std::uint64_t field, const std::string& s) {
        return Delimited(field, Bytes(s.begin(), s.end()));
    }
    // Copies the double's in-memory bytes as the eight-byte payload of wire type 1.
    Pb& Double(std::uint64_t field, double d) {
        Bytes b(8);
        std::memcpy(b.data(), &d, 8);
        return Tag(field, 1).Raw(b);
    }
    Pb& Float(std::uint64_t field, float f) {
        Bytes b(4);
        std::memcpy(b.data(), &f, 4);
        return Tag(field, 5).Raw(b);
    }
    // Lets a builder chain stand wherever Bytes is wanted.
    operator Bytes() const { return Out; }
};

std::uint64_t ZigZag(std::int64_t v) {
    // Maps signed to unsigned so small magnitudes stay short: 0→0, −1→1, 1→2, 2→4; v >> 63 is all
    // ones for negatives.
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
Bytes Time(std::int64_t value, std::uint64_t scale) {
    // The value goes in field 1, zigzag-encoded, and the scale in field 2; per the time cases
    // below, scales 0 to 5 are days, hours, minutes, seconds, milliseconds and ticks, and 15 marks
    // the minimum or maximum.
    return Pb().Field(1, ZigZag(value)).Field(2, scale);
}
Bytes EntryMessage(const Bytes& fields) {
    // An entry needs a path, so "a" in field 1 comes first, followed by whatever fields the case
    // adds.
    return Pb().Text(1, "a").Raw(fields);
}
Bytes Root(const Bytes& entry) {
    // Entries sit in field 2 of the top-level message.
    return Pb().Delimited(2, entry);
}

TEST(LegacyDatabaseReaderTest, ReadsACompleteCatalogue) {
    // Stream fields: 2 codec name, 6 width, 7 height, 10 bit rate, 11 frame rate as fixed32, and
    // 13 an HDR format sent empty, which stays present; no long codec name is sent, so it stays
    // absent. 0x1'0000'0438 keeps 0x438 = 1080 as the height.
    const Bytes stream = Pb().Text(1, "0")
                             .Text(2, "h264")
                             .Text(4, "video")
                             .Field(6, 1920)
                             .Field(7, 0x1'0000'0438)  // narrow members keep the low 32 bits
                             .Field(10, 5'000'000'000ULL)
                             .Float(11, 25.0f)
                             .Text(13, "")
                             .Field(99, 1);  // unknown field
    // Entry fields: 3 gray-frame pairs of key and bytes, 4 media info with streams and a Time
    // duration, 5 flags, 6 and 7 creation and write times, 8 size, 9 hash pairs, and 10 audio
    // fingerprint values.
    const Bytes entry = Pb().Text(1, "/v/clip.mp4")
                            .Text(2, "/v")
                            .Delimited(3, Pb().Double(1, 1.5).Delimited(2, {1, 2, 3}))
                            .Delimited(3, Pb().Double(1, 3.0))                    // absent frame
                            .Delimited(3, Pb().Double(1, 1.5).Delimited(2, {9}))  // replaces
                            .Delimited(3, Pb().Delimited(2, {}))  // key 0.0, empty frame
                            .Delimited(4, Pb().Delimited(1, stream).Delimited(2, Time(90, 3)))
                            .Field(5, 17)
                            .Delimited(6, Time(2, 3))
                            .Delimited(7, Time(-1, 15))
                            .Field(8, static_cast<std::uint64_t>(-7LL))
                            .Delimited(9, Pb().Double(1, 1.5).Field(2, 42))
                            .Delimited(9, Pb().Double(1, 3.0).Double(2, 0.0))  // fixed64 form
                            .Delimited(9, Pb().Double(1, 4.5))                 // no value
                            .Field(10, 5)
                            .Delimited(10, Pb().Varint(6).Varint(7))
                            .Text(5, "flags sent as text are skipped");
    // Field 1 as a varint is the version; the clip's record also appears under field 1 in
    // length-delimited form and again under field 2, with an entry of path a between them; field 3
    // is the image hash pipeline.
    const Bytes file = Pb().Field(1, 2)
                           .Delimited(1, entry)
                           .Delimited(2, EntryMessage({}))
                           .Delimited(2, entry)
                           .Field(3, 1);

    const DatabaseWrapper db = LegacyDatabaseReader::Read(file);
    EXPECT_EQ(db.Version, 2);
    EXPECT_EQ(db.ImageHashPipeline, 1);
    ASSERT_EQ(db.Entries.size(), 2u);  // the repeated path is dropped
    const FileEntry& e = **db.Entries.begin();
    EXPECT_EQ(e._Path, "/v/clip.mp4");
    EXPECT_EQ(e.Folder, "/v");
    ASSERT_EQ(e.grayBytes.size(), 3u);
    // Key 1.5 was given twice; the second frame {9} replaced {1, 2, 3}, so three keys remain.
    EXPECT_EQ(*e.grayBytes.Find(1.5), GrayFrame{9});
    // A pair without bytes keeps its key, with an empty frame value.
    EXPECT_FALSE(*e.grayBytes.Find(3.0));
    // A pair without a key is stored under 0.0.
    EXPECT_EQ(*e.grayBytes.Find(0.0), GrayFrame{});
    ASSERT_TRUE(e.mediaInfo);
    // Time(90, 3) is 90 at the seconds scale.
    EXPECT_EQ(e.mediaInfo->Duration.Ticks, 90 * TimeSpan::kTicksPerSecond);
    ASSERT_EQ(e.mediaInfo->Streams->size(), 1u);
    const auto& s = e.mediaInfo->Streams->front();
    EXPECT_EQ(s.CodecName, "h264");
    EXPECT_FALSE(s.CodecLongName);
    EXPECT_EQ(s.HdrFormat, std::optional<std::string>(""));
    EXPECT_EQ(s.Width, 1920);
    EXPECT_EQ(s.Height, 1080);
    EXPECT_EQ(s.BitRate, 5'000'000'000LL);
    EXPECT_EQ(s.FrameRate, 25.0f);
    EXPECT_FALSE(s.IsAttachedPicture);
    // The later flags field sent as text has the wrong wire type and is skipped, leaving 17.
    EXPECT_EQ(static_cast<int>(e.Flags), 17);
    EXPECT_EQ(e.DateCreated.Ticks(), DateTime::kUnixEpochTicks + 2 * TimeSpan::kTicksPerSecond);
    // Dates read from this format carry the Unspecified kind, not UTC.
    EXPECT_EQ(e.DateCreated.Kind(), DateTimeKind::Unspecified);
    // Time(−1, 15) is the minimum marker, which becomes tick 0.
    EXPECT_EQ(e.DateModified.Ticks(), 0);
    // −7 went out as a ten-byte two's complement varint and comes back signed.
    EXPECT_EQ(e.FileSize, -7);
    EXPECT_EQ(*e.PHashes.Find(1.5), 42u);
    // A hash sent as a fixed64 zero double still reads as 0; a pair with no value keeps its key
    // with no hash.
    EXPECT_EQ(*e.PHashes.Find(3.0), 0u);
    EXPECT_FALSE(*e.PHashes.Find(4.5));
    // One value sent unpacked (5) and a packed run (6, 7) join into one list, in order.
    EXPECT_EQ(e.AudioFingerprint, (std::vector<std::uint32_t>{5, 6, 7}));
    EXPECT_FALSE(e.OsHash);
    EXPECT_TRUE(e.invalid);
}

TEST(LegacyDatabaseReaderTest, SmallMessages) {
    // 0x08 is field 1 as a varint, and 0x02 is its value.
    const DatabaseWrapper versionOnly = LegacyDatabaseReader::Read(Bytes{0x08, 0x02});
    EXPECT_EQ(versionOnly.Version, 2);
    EXPECT_TRUE(versionOnly.Entries.empty());

    // An empty file is a valid message, with each field at its default.
    const DatabaseWrapper empty = LegacyDatabaseReader::Read(Bytes{});
    EXPECT_EQ(empty.Version, 0);

    const DatabaseWrapper one = LegacyDatabaseReader::Read(Root(EntryMessage({})));
    ASSERT_EQ(one.Entries.size(), 1u);
    const FileEntry& e = **one.Entries.begin();
    EXPECT_EQ(e._Path, "a");
    EXPECT_EQ(e.Folder, "");
    EXPECT_TRUE(e.grayBytes.empty() && e.PHashes.empty());
    EXPECT_FALSE(e.mediaInfo);
    EXPECT_FALSE(e.AudioFingerprint);
    EXPECT_EQ(static_cast<int>(e.Flags), 0);
    EXPECT_TRUE(e.invalid);

    // With no fields, MediaInfo still gets a stream list, just an empty one.
    const MediaInfo bare = LegacyDatabaseReader::ReadMediaInfo({});
    ASSERT_TRUE(bare.Streams);
    EXPECT_TRUE(bare.Streams->empty());

    // Two bytes on file make a whole stream in memory: the streams take what
    // they need and no more (growing by doubling nearly doubled it).
    Bytes manyEmpty;
    for (int i = 0; i < 1'500; ++i)
        manyEmpty.insert(manyEmpty.end(), {0x0A, 0x00, 0x18, 0x01});
    const MediaInfo many = LegacyDatabaseReader::ReadMediaInfo(manyEmpty);
    ASSERT_EQ(many.Streams->size(), 1'500u);
    // Capacity is exactly 1,500, with no spare slots beyond the streams read.
    EXPECT_EQ(many.Streams->capacity(), 1'500u);
    EXPECT_EQ(many.Streams->front(), MediaInfo::StreamInfo{});

    const Bytes badText = Pb().Text(1, "a\xFF");
    // The invalid byte 0xFF is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(LegacyDatabaseReader::ReadFileEntry(badText)->_Path, "a\xEF\xBF\xBD");
}

// A later pair with the same key replaces the earlier one in its place,
// with keys compared as every other reader and writer compares them (all
// NaNs one key, 0.0 and -0.0 one key), however many pairs an entry holds.
TEST(LegacyDatabaseReaderTest, RepeatedSampleKeysReplaceTheEarlierPair) {
    static constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    // Each pair's value is its own index i, as a one-byte frame or as the hash, so the surviving
    // value shows which pair won.
    const auto grayPair = [](double key, std::uint8_t byte) {
        return Pb().Double(1, key).Delimited(2, Bytes{byte}).Out;
    };
    const auto hashPair = [](double key, std::uint64_t value) {
        return Pb().Double(1, key).Field(2, value).Out;
    };
    // In the signed-zeros case, 0.0 replaces −0.0 at position 0, ahead of 1.0, and the stored key
    // is positive.
    const struct {
        const char* Label;
        std::vector<double> Keys;
        std::vector<double> ExpectedKeys;
        std::vector<std::uint8_t> ExpectedValues;  // the index of the winning pair
    } cases[] = {
        {"two NaNs", {kNan, -kNan}, {kNan}, {1}},
        {"signed zeros", {-0.0, 1.0, 0.0}, {0.0, 1.0}, {2, 1}},
        {"beyond the in-place search",
         [] {
             // 40 keys running 0 to 19 twice, then two NaNs, make 42 pairs; the winners are the
             // second round, 20 to 39, and index 41 for NaN, each in the position its key first
             // took.
             std::vector<double> keys;
             for (int i = 0; i < 40; ++i)
                 keys.push_back(i % 20);
             keys.push_back(kNan);
             keys.push_back(kNan);
             return keys;
         }(),
         [] {
             std::vector<double> keys;
             for (int i = 0; i < 20; ++i)
                 keys.push_back(i);
             keys.push_back(kNan);
             return keys;
         }(),
         [] {
             std::vector<std::uint8_t> winners;
             for (int i = 0; i < 20; ++i)
                 winners.push_back(static_cast<std::uint8_t>(20 + i));
             winners.push_back(41);
             return winners;
         }()},
    };
    for (const auto& c : cases) {
        Pb fields;
        for (std::size_t i = 0; i < c.Keys.size(); ++i) {
            fields.Delimited(3, grayPair(c.Keys[i], static_cast<std::uint8_t>(i)));
            fields.Delimited(9, hashPair(c.Keys[i], i));
        }
        const auto e = LegacyDatabaseReader::ReadFileEntry(EntryMessage(fields));
        ASSERT_EQ(e->grayBytes.size(), c.ExpectedKeys.size()) << c.Label;
        ASSERT_EQ(e->PHashes.size(), c.ExpectedKeys.size()) << c.Label;
        for (std::size_t i = 0; i < c.ExpectedKeys.size(); ++i) {
            // SameKey is used because NaN never compares equal to itself.
            EXPECT_TRUE(PositionMap<int>::SameKey(e->grayBytes.Items[i].first, c.ExpectedKeys[i]))
                << c.Label << " " << i;
            EXPECT_FALSE(std::signbit(e->grayBytes.Items[i].first)) << c.Label << " " << i;
            EXPECT_EQ(e->grayBytes.Items[i].second, GrayFrame{c.ExpectedValues[i]})
                << c.Label << " " << i;
            EXPECT_EQ(e->PHashes.Items[i].second, c.ExpectedValues[i]) << c.Label << " " << i;
        }
    }
}

// Linear in the number of keys: 200,000 distinct ones read at once (a
// search per key took seconds for half as many). The bound is far above
// what a linear read needs, also under the sanitizers.
TEST(LegacyDatabaseReaderTest, ManySampleKeysReadInLinearTime) {
    constexpr int kKeys = 200'000;
    Pb fields;
    for (int i = 0; i < kKeys; ++i)
        fields.Delimited(9, Pb().Double(1, i * 0.5).Field(2, 1).Out);
    const Bytes message = EntryMessage(fields);
    // Only the read is timed, not the building of the message.
    const auto start = std::chrono::steady_clock::now();
    const auto e = LegacyDatabaseReader::ReadFileEntry(message);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e->PHashes.size(), static_cast<std::size_t>(kKeys));
    // Far above a linear read even in a sanitizer build on a busy machine; a
    // quadratic one takes minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST(LegacyDatabaseReaderTest, TimeMessages) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* Name;
        std::int64_t Value;
        std::uint64_t Scale;
        // At scale 15, −1 and 1 mark the limits: tick 0 and DateTime::kMaxTicks as dates, and the
        // int64 minimum and maximum as spans.
        std::int64_t DateTicks;
        // At 10,000,000 ticks a second, 2 s is 20,000,000, one minute is 600,000,000 and 3 ms is
        // 30,000; −1 day puts the date one day before the epoch.
        std::int64_t SpanTicks;
    } cases[] = {
        {"seconds", 2, 3, DateTime::kUnixEpochTicks + 20'000'000, 20'000'000},
        {"days", -1, 0, DateTime::kUnixEpochTicks - TimeSpan::kTicksPerDay,
         -TimeSpan::kTicksPerDay},
        {"hours", 1, 1, DateTime::kUnixEpochTicks + TimeSpan::kTicksPerHour,
         TimeSpan::kTicksPerHour},
        {"minutes", 1, 2, DateTime::kUnixEpochTicks + 600'000'000, 600'000'000},
        {"milliseconds", 3, 4, DateTime::kUnixEpochTicks + 30'000, 30'000},
        {"ticks", 7, 5, DateTime::kUnixEpochTicks + 7, 7},
        {"min", -1, 15, 0, kMin},
        {"max", 1, 15, DateTime::kMaxTicks, kMax},
    };
    for (const auto& c : cases) {
        // The same message is decoded both as a date and as a span.
        const Bytes m = Time(c.Value, c.Scale);
        EXPECT_EQ(LegacyDatabaseReader::ReadBclDateTime(m).Ticks(), c.DateTicks) << c.Name;
        EXPECT_EQ(LegacyDatabaseReader::ReadBclTimeSpan(m).Ticks, c.SpanTicks) << c.Name;
    }
    // Spans wrap like 64-bit signed arithmetic, without undefined behaviour.
    EXPECT_EQ(LegacyDatabaseReader::ReadBclTimeSpan(Time(kMax, 0)).Ticks,
              static_cast<std::int64_t>(static_cast<std::uint64_t>(kMax) * 864'000'000'000ULL));
    // kMin seconds times 10,000,000 is −2^63 × 2^7 × 78,125, a multiple of 2^64, so it wraps to
    // exactly 0.
    EXPECT_EQ(LegacyDatabaseReader::ReadBclTimeSpan(Time(kMin, 3)).Ticks, 0);
}

TEST(LegacyDatabaseReaderTest, FailuresCarryTheirMessages) {
    // Tag 0x08 followed by ten bytes that all carry the continuation bit, which is longer than any
    // valid varint.
    Bytes longVarint{0x08};
    for (int i = 0; i < 10; ++i)
        longVarint.push_back(0xFF);
    const struct {
        const char* Name;
        // For hello, 'h' is field 13 as a varint and 'e' its one-byte value; 'l' (0x6C) then has
        // wire type 4, which is refused.
        Bytes File;
        // In the other cases, 0x80 ends mid-varint; a length of 2^31 overflows a signed 32-bit
        // length; five bytes are promised and one given; a skipped top-level fixed64 is cut to
        // three bytes; a key or frame rate is cut short inside nested messages; an entry has only
        // a folder; the scale is 7; −800,000 days lands about 2,190 years before the epoch; and a
        // packed run ends in 0x80.
        std::string Message;
    } cases[] = {
        {"hello", {'h', 'e', 'l', 'l', 'o'}, "Unsupported wire type 4 in legacy database."},
        {"group", Pb().Tag(7, 3), "Unsupported wire type 3 in legacy database."},
        {"wire type 6", Pb().Tag(7, 6), "Unsupported wire type 6 in legacy database."},
        {"truncated varint", {0x08, 0x80}, "Truncated varint in legacy database."},
        {"malformed varint", longVarint, "Malformed varint in legacy database."},
        {"huge length", Pb().Tag(2, 2).Varint(1ULL << 31),
         "Arithmetic operation resulted in an overflow."},
        {"truncated field", Pb().Tag(2, 2).Varint(5).Raw({1}),
         "Truncated length-delimited field in legacy database."},
        {"truncated skip", Pb().Tag(9, 1).Raw({1, 2, 3}), "Truncated field in legacy database."},
        {"truncated fixed64", Root(EntryMessage(Pb().Delimited(3, Pb().Tag(1, 1).Raw({1, 2, 3})))),
         "Truncated fixed64 in legacy database."},
        {"truncated fixed32",
         Root(EntryMessage(Pb().Delimited(4, Pb().Delimited(1, Pb().Tag(11, 5).Raw({1, 2}))))),
         "Truncated fixed32 in legacy database."},
        {"no path", Root(Pb().Text(2, "/v")), "FileEntry without a path."},
        {"time scale", Root(EntryMessage(Pb().Delimited(6, Time(1, 7)))),
         "Unsupported time scale 7 in legacy database."},
        {"date out of range", Root(EntryMessage(Pb().Delimited(6, Time(-800'000, 0)))),
         "Date-time out of range in legacy database."},
        {"packed truncated", Root(EntryMessage(Pb().Delimited(10, {0x80}))),
         "Truncated varint in legacy database."},
    };
    for (const auto& c : cases) {
        try {
            LegacyDatabaseReader::Read(c.File);
            // Each of these must throw, so reaching this line is a failure.
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const CatalogueFormatError& e) {
            // The message text is compared in full.
            EXPECT_EQ(e.what(), c.Message) << c.Name;
        }
    }
}

// A stream message of no fields is two bytes on file and a whole stream in
// memory: a file of millions of them is refused instead of loading at fifty
// times its size, while a file of small honest entries still reads.
TEST(LegacyDatabaseReaderTest, ObjectsAreBoundedByTheFileSize) {
    Pb media;
    // 500,000 empty streams take two bytes each on file, about a megabyte, yet each is a whole
    // stream in memory.
    for (int i = 0; i < 500'000; ++i)
        media.Delimited(1, {});
    const Bytes emptyStreams = Root(EntryMessage(Pb().Delimited(4, media)));
    try {
        LegacyDatabaseReader::Read(emptyStreams);
        ADD_FAILURE();
    } catch (const CatalogueFormatError& e) {
        EXPECT_STREQ(e.what(), "Corrupt record: it describes more than its bytes can hold.");
    }

    Pb paths;
    // 50,000 entries, each with a path, a folder, both times and a size, carry enough bytes to
    // account for their objects, so the bound does not refuse them.
    for (int i = 0; i < 50'000; ++i)
        paths.Delimited(2, Pb().Text(1, "/v/" + std::to_string(i) + ".mp4")
                               .Text(2, "/v")
                               .Delimited(6, Time(1'600'000'000 + i, 3))
                               .Delimited(7, Time(1'600'000'000 + i, 3))
                               .Field(8, 1000));
    // The builder converts to the bytes of a file holding only field-2 entries, with no version
    // field.
    EXPECT_EQ(LegacyDatabaseReader::Read(Bytes(paths)).Entries.size(), 50'000u);
}

}  // namespace
}  // namespace qen
