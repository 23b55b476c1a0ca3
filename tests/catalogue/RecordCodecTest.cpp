#include "core/catalogue/RecordCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "support/SyntheticCatalogue.h"

namespace qen {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

void AppendRaw(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
void AppendRawInt32(Bytes& out, std::int32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

Bytes Encode(const FileEntry& e) {
    Bytes out;
    EXPECT_TRUE(RecordCodec::TryEncode(e, out));
    return out;
}

// An entry with every member filled, and the absent/empty variants kept apart.
FileEntry FullEntry() {
    FileEntry e;
    e._Path = "/media/Ünïcode 😀.mp4";
    e.Folder = "/media";
    e.grayBytes.Set(0.0, GrayFrame(1024, 7));
    e.grayBytes.Set(12.5, std::nullopt);
    e.grayBytes.Set(25.0, GrayFrame{});
    MediaInfo info;
    MediaInfo::StreamInfo video = test::SampleVideoStream();
    video.BitRate = 8'000'000'000LL;
    video.HdrFormat = "";
    video.IsAttachedPicture = true;
    MediaInfo::StreamInfo audio = test::SampleAudioStream();
    audio.CodecName = std::nullopt;
    info.Streams = std::vector{video, audio};
    info.Duration = TimeSpan(-5);
    e.mediaInfo = info;
    e.Flags = static_cast<EntryFlags>(0x7FFFFFFF);
    e.DateCreated = DateTime::FromTicks(DateTime::kMaxTicks, DateTimeKind::LocalAmbiguousDst);
    e.DateModified = DateTime::FromTicks(638'000'000'000'000'000LL, DateTimeKind::Utc);
    e.FileSize = -1;
    e.PHashes.Set(0.0, 0xFFFF'FFFF'FFFF'FFFFull);
    e.PHashes.Set(12.5, std::nullopt);
    e.AudioFingerprint = std::vector<std::uint32_t>{};
    e.OsHash = "";
    return e;
}

TEST(RecordCodecTest, ValueFormsMatchTheirBytes) {
    const struct {
        const char* Name;
        std::optional<std::string> Text;
        Bytes Expected;
    } texts[] = {
        {"abc", "abc", Hex({0xFC, 0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0, 0x61, 0x62, 0x63})},
        {"empty", "", Hex({0, 0, 0, 0})},
        {"absent", std::nullopt, Hex({0xFF, 0xFF, 0xFF, 0xFF})},
        // é is two UTF-8 bytes and one UTF-16 unit, 😀 four bytes and two units.
        {"counts", "é😀",
         Hex({0xF9, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const auto& c : texts) {
        Bytes out;
        ASSERT_TRUE(detail::AppendText(out, c.Text)) << c.Name;
        EXPECT_EQ(out, c.Expected) << c.Name;
        detail::RecordReader r(out);
        EXPECT_EQ(r.ReadText(), c.Text) << c.Name;
        EXPECT_EQ(r.Remaining(), 0u) << c.Name;
    }

    const struct {
        std::int32_t Value;
        Bytes Expected;
    } lengths[] = {
        {0, Hex({0})},
        {127, Hex({0x7F})},
        {-120, Hex({0x88})},
        {-121, Hex({0x86, 0x87})},
        {128, Hex({0x84, 0x80, 0x00})},
        {200, Hex({0x84, 0xC8, 0x00})},
        {70000, Hex({0x82, 0x70, 0x11, 0x01, 0x00})},
    };
    for (const auto& c : lengths) {
        Bytes out;
        detail::AppendLength(out, c.Value);
        EXPECT_EQ(out, c.Expected) << c.Value;
        EXPECT_EQ(detail::LengthSize(c.Value), c.Expected.size()) << c.Value;
        detail::RecordReader r(out);
        EXPECT_EQ(r.ReadLength(), c.Value);
    }
}

TEST(RecordCodecTest, ReaderAcceptsTheOtherForms) {
    const struct {
        const char* Name;
        Bytes Input;
        std::int32_t Length;
    } lengths[] = {
        {"u8", Hex({0x87, 0xC8}), 200},
        {"u16", Hex({0x85, 0xFF, 0xFF}), 65535},
        {"u32", Hex({0x83, 0x70, 0x11, 0x01, 0x00}), 70000},
        {"u64", Hex({0x81, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0}), 70000},
        {"i64", Hex({0x80, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -2},
    };
    for (const auto& c : lengths) {
        detail::RecordReader r(c.Input);
        EXPECT_EQ(r.ReadLength(), c.Length) << c.Name;
    }

    const struct {
        const char* Name;
        Bytes Input;
        std::string Text;
    } texts[] = {
        {"utf16", Hex({3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}), "abc"},
        {"utf16 unpaired surrogate", Hex({2, 0, 0, 0, 0x00, 0xD8, 0x61, 0}),
         "\xEF\xBF\xBD"
         "a"},
        // A UTF-16 count of 0 asks for a tolerant decode.
        {"lossy", Hex({0xFC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x61, 0xFF, 0x62}),
         "a\xEF\xBF\xBD"
         "b"},
        // Fewer UTF-16 units than announced: the text as it is, no padding.
        {"short count", Hex({0xFC, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0, 0x61, 0x62, 0x63}), "abc"},
    };
    for (const auto& c : texts) {
        detail::RecordReader r(c.Input);
        EXPECT_EQ(r.ReadText(), c.Text) << c.Name;
    }
}

TEST(RecordCodecTest, MediaInfoVector) {
    MediaInfo info;
    info.Duration = TimeSpan(TimeSpan::kTicksPerSecond);
    Bytes out;
    ASSERT_TRUE(RecordCodec::TryEncode(info, out));
    EXPECT_EQ(out,
              Hex({0x02, 0x04, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0}));
    EXPECT_EQ(RecordCodec::DecodeMediaInfo(out), info);
}

// The whole record of a small entry, byte by byte.
Bytes SmallEntryBytes(int memberCount) {
    const Bytes lengths = Hex({11, 4, 4, 1, 4, 8, 8, 8, 28, 4, 4});
    Bytes out{static_cast<std::uint8_t>(memberCount)};
    out.insert(out.end(), lengths.begin(), lengths.begin() + std::min(memberCount, 11));
    if (memberCount > 11)
        out.push_back(5);
    AppendRaw(out, Hex({0xFC, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'}));  // _Path
    AppendRawInt32(out, 0);                                                    // Folder ""
    AppendRawInt32(out, 0);                                                    // grayBytes {}
    out.push_back(0xFF);                                                       // mediaInfo absent
    AppendRawInt32(out, 17);                                                   // Flags
    AppendRaw(out, Bytes(24, 0));                                              // dates, size
    AppendRawInt32(out, 1);                                                    // PHashes {1.5: 7}
    AppendRaw(out,
              Hex({0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    if (memberCount >= 10)
        AppendRawInt32(out, -1);  // AudioFingerprint absent
    if (memberCount >= 11)
        AppendRawInt32(out, -1);  // OsHash absent
    if (memberCount > 11)
        AppendRaw(out, Hex({1, 2, 3, 4, 5}));
    return out;
}

TEST(RecordCodecTest, FileEntryVectorAndMemberCounts) {
    FileEntry e;
    e._Path = "abc";
    e.Flags = static_cast<EntryFlags>(17);
    e.PHashes.Set(1.5, 7u);
    EXPECT_EQ(Encode(e), SmallEntryBytes(11));

    // A newer writer's extra member is skipped; an older writer's missing
    // members stay absent.
    for (int count : {9, 11, 12}) {
        const Bytes bytes = SmallEntryBytes(count);
        const auto decoded = RecordCodec::DecodeFileEntry(bytes);
        ASSERT_TRUE(decoded) << count;
        EXPECT_EQ(decoded->_Path, "abc");
        EXPECT_EQ(decoded->Folder, "");
        EXPECT_EQ(static_cast<int>(decoded->Flags), 17);
        ASSERT_EQ(decoded->PHashes.size(), 1u);
        EXPECT_EQ(*decoded->PHashes.Find(1.5), 7u);
        EXPECT_FALSE(decoded->AudioFingerprint);
        EXPECT_FALSE(decoded->OsHash);
        EXPECT_TRUE(decoded->invalid);
        EXPECT_EQ(Encode(*decoded), SmallEntryBytes(11)) << count;
    }

    EXPECT_EQ(RecordCodec::DecodeFileEntry(Hex({0xFF})), nullptr);
}

TEST(RecordCodecTest, RoundTripKeepsAbsentAndEmptyApart) {
    const FileEntry e = FullEntry();
    const Bytes bytes = Encode(e);
    const auto back = RecordCodec::DecodeFileEntry(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->_Path, e._Path);
    EXPECT_EQ(back->grayBytes, e.grayBytes);
    EXPECT_EQ(back->mediaInfo, e.mediaInfo);
    EXPECT_EQ(back->Flags, e.Flags);
    EXPECT_EQ(back->DateCreated.Value, e.DateCreated.Value);
    EXPECT_EQ(back->DateModified.Value, e.DateModified.Value);
    EXPECT_EQ(back->FileSize, e.FileSize);
    EXPECT_EQ(back->PHashes, e.PHashes);
    ASSERT_TRUE(back->AudioFingerprint);
    EXPECT_TRUE(back->AudioFingerprint->empty());
    EXPECT_EQ(back->OsHash, std::optional<std::string>(""));
    EXPECT_FALSE(back->mediaInfo->Streams->at(1).CodecName);
    EXPECT_EQ(back->mediaInfo->Streams->at(0).HdrFormat, std::optional<std::string>(""));
    EXPECT_EQ(Encode(*back), bytes);

    // The other side of each pair.
    FileEntry other = e;
    other.AudioFingerprint = std::vector<std::uint32_t>{1, 0xFFFFFFFF};
    other.OsHash.reset();
    other.mediaInfo->Streams.reset();
    const Bytes otherBytes = Encode(other);
    const auto otherBack = RecordCodec::DecodeFileEntry(otherBytes);
    ASSERT_TRUE(otherBack);
    EXPECT_EQ(otherBack->AudioFingerprint, other.AudioFingerprint);
    EXPECT_FALSE(otherBack->OsHash);
    EXPECT_FALSE(otherBack->mediaInfo->Streams);
    EXPECT_EQ(Encode(*otherBack), otherBytes);
}

// A record whose path or folder is absent (an older writer's null) reads
// as an empty text and is written back absent, so a load and a save give
// the same bytes.
TEST(RecordCodecTest, AbsentPathAndFolderStayAbsent) {
    FileEntry empty;
    const Bytes emptyBytes = Encode(empty);
    // Count byte, eleven one-byte lengths, then the path's and the folder's words.
    ASSERT_EQ(emptyBytes[0], detail::kFileEntryMembers);
    const std::size_t pathWord = 1 + detail::kFileEntryMembers;
    const struct {
        const char* Label;
        bool PathAbsent;
        bool FolderAbsent;
    } cases[] = {{"path", true, false}, {"folder", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        Bytes bytes = emptyBytes;
        if (c.PathAbsent)
            std::memset(bytes.data() + pathWord, 0xFF, 4);
        if (c.FolderAbsent)
            std::memset(bytes.data() + pathWord + 4, 0xFF, 4);
        const auto back = RecordCodec::DecodeFileEntry(bytes);
        ASSERT_TRUE(back) << c.Label;
        EXPECT_EQ(back->_Path, "") << c.Label;
        EXPECT_EQ(back->Folder, "") << c.Label;
        EXPECT_EQ(Encode(*back), bytes) << c.Label;
        // A text given later is written as it is.
        FileEntry named = *back;
        named._Path = "/a";
        named.Folder = "/";
        const auto renamed = RecordCodec::DecodeFileEntry(Encode(named));
        ASSERT_TRUE(renamed);
        EXPECT_EQ(renamed->_Path, "/a");
        EXPECT_EQ(renamed->Folder, "/");
    }
}

// A map filled through its items may hold one key twice; the writer keeps
// the first (the one a lookup finds), so the reader never meets a record it
// must refuse. All NaNs are one key, and so are 0.0 and -0.0.
TEST(RecordCodecTest, WriterNeverWritesARepeatedKey) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double otherNan = -std::numeric_limits<double>::signaling_NaN();
    const struct {
        const char* Label;
        std::vector<double> Keys;
        std::size_t Unique;
    } cases[] = {
        {"NaN twice", {nan, nan}, 1},
        {"two NaNs", {nan, 1.0, otherNan}, 2},
        {"signed zeros", {0.0, -0.0}, 1},
        {"many",
         [] {
             std::vector<double> keys;
             for (int i = 0; i < 100; ++i)
                 keys.push_back(i % 50);
             return keys;
         }(),
         50},
    };
    for (const auto& c : cases) {
        FileEntry e;
        e._Path = "/a";
        for (std::size_t i = 0; i < c.Keys.size(); ++i) {
            e.grayBytes.Items.emplace_back(c.Keys[i], GrayFrame{static_cast<std::uint8_t>(i)});
            e.PHashes.Items.emplace_back(c.Keys[i], i);
        }
        const auto back = RecordCodec::DecodeFileEntry(Encode(e));
        ASSERT_TRUE(back) << c.Label;
        ASSERT_EQ(back->grayBytes.size(), c.Unique) << c.Label;
        ASSERT_EQ(back->PHashes.size(), c.Unique) << c.Label;
        EXPECT_EQ(back->grayBytes.Items[0].second, GrayFrame{0}) << c.Label;
        EXPECT_EQ(back->PHashes.Items[0].second, 0u) << c.Label;
    }
    // The map's own operations keep NaN keys unique to begin with.
    PositionMap<int> map;
    map.Set(nan, 1);
    map.Set(otherNan, 2);
    EXPECT_FALSE(map.TryAdd(nan, 3));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(*map.Find(nan), 2);
}

// An absent element of the stream list is left out; the streams around it
// arrive whole and in order.
TEST(RecordCodecTest, AbsentStreamIsLeftOut) {
    const MediaInfo full = *FullEntry().mediaInfo;
    ASSERT_EQ(full.Streams->size(), 2u);
    // A stream's record, cut from the encoding of a one-stream description.
    const auto streamRecord = [&](std::size_t i) {
        MediaInfo one = full;
        one.Streams = std::vector{full.Streams->at(i)};
        Bytes bytes;
        EXPECT_TRUE(RecordCodec::TryEncode(one, bytes));
        // Count byte, the list's length (1 to 5 bytes), the duration's length.
        std::size_t header = 0;
        for (std::size_t size : {1, 2, 3, 5}) {
            const auto listLength = static_cast<std::int32_t>(bytes.size() - 8 - 2 - size);
            if (detail::LengthSize(listLength) == size)
                header = 2 + size;
        }
        EXPECT_NE(header, 0u);
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(header + 4), bytes.end() - 8);
    };
    Bytes streams;
    AppendRawInt32(streams, 3);
    AppendRaw(streams, streamRecord(0));
    streams.push_back(0xFF);
    AppendRaw(streams, streamRecord(1));
    Bytes bytes{2};
    detail::AppendLength(bytes, static_cast<std::int32_t>(streams.size()));
    bytes.push_back(8);
    AppendRaw(bytes, streams);
    const std::int64_t ticks = full.Duration.Ticks;
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&ticks),
                 reinterpret_cast<const std::uint8_t*>(&ticks) + 8);

    const auto back = RecordCodec::DecodeMediaInfo(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

TEST(RecordCodecTest, DatabaseRecordRoundTrip) {
    DatabaseWrapper db;
    db.Version = 2;
    db.ImageHashPipeline = 1;
    db.Entries.Add(std::make_shared<FileEntry>(FullEntry()));
    FileEntry second;
    second._Path = "/b";
    db.Entries.Add(std::make_shared<FileEntry>(second));
    Bytes bytes;
    ASSERT_TRUE(RecordCodec::TryEncode(db, bytes));
    const auto back = RecordCodec::DecodeDatabaseWrapper(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Version, 2);
    EXPECT_EQ(back->ImageHashPipeline, 1);
    ASSERT_EQ(back->Entries.size(), 2u);
    Bytes again;
    ASSERT_TRUE(RecordCodec::TryEncode(*back, again));
    EXPECT_EQ(again, bytes);

    // A record without members: version 0, not that of a new catalogue.
    const auto bare = RecordCodec::DecodeDatabaseWrapper(Hex({0}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Version, 0);
    EXPECT_TRUE(bare->Entries.empty());
}

// A record builds no more objects than its bytes can describe: a one-byte
// stream record or a one-byte entry record is a whole object in memory, so
// millions of them would load at a hundred times the file's size. The
// smallest records a writer makes still read.
TEST(RecordCodecTest, RecordsBuildNoMoreThanTheirBytesCanHold) {
    // An entry whose media record lists `count` streams, each `stream`.
    const auto entryWithStreams = [](std::int32_t count, const Bytes& stream) {
        Bytes streams;
        AppendRawInt32(streams, count);
        for (std::int32_t i = 0; i < count; ++i)
            AppendRaw(streams, stream);
        Bytes media{2};
        detail::AppendLength(media, static_cast<std::int32_t>(streams.size()));
        media.push_back(0);  // no duration
        AppendRaw(media, streams);
        Bytes entry{4, 0, 0, 0};
        detail::AppendLength(entry, static_cast<std::int32_t>(media.size()));
        AppendRaw(entry, media);
        return entry;
    };
    const struct {
        const char* Name;
        Bytes Input;
    } refused[] = {
        {"200,000 empty streams", entryWithStreams(200'000, Hex({0}))},
        {"200,000 absent streams", entryWithStreams(200'000, Hex({0xFF}))},
        {"200,000 streams of one zero-length member", entryWithStreams(200'000, Hex({1, 0}))},
        {"an entry record without members", Hex({0})},
    };
    for (const auto& c : refused) {
        try {
            RecordCodec::DecodeFileEntry(c.Input);
            ADD_FAILURE() << c.Name;
        } catch (const CatalogueFormatError& e) {
            EXPECT_STREQ(e.what(), "Corrupt record: it describes more than its bytes can hold.")
                << c.Name;
        }
    }

    // The writer's smallest entry, in its current and its older nine-member
    // form, and an entry of a few real streams.
    const Bytes smallest = Encode(FileEntry());
    ASSERT_TRUE(RecordCodec::DecodeFileEntry(smallest));
    Bytes nine{9};
    nine.insert(nine.end(), smallest.begin() + 1, smallest.begin() + 10);
    nine.insert(nine.end(), smallest.begin() + 12, smallest.end() - 8);
    EXPECT_TRUE(RecordCodec::DecodeFileEntry(nine));
    FileEntry withStreams;
    withStreams.mediaInfo.emplace();
    withStreams.mediaInfo->Streams = std::vector<MediaInfo::StreamInfo>(3);
    const auto back = RecordCodec::DecodeFileEntry(Encode(withStreams));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mediaInfo, withStreams.mediaInfo);

    // The older form's one record holds the whole catalogue: its budget is
    // that of the file, which a few tiny entries do not exhaust.
    DatabaseWrapper db;
    FileEntry tiny;
    tiny._Path = "/a";
    db.Entries.Add(std::make_shared<FileEntry>(tiny));
    Bytes dbBytes;
    ASSERT_TRUE(RecordCodec::TryEncode(db, dbBytes));
    ASSERT_TRUE(RecordCodec::DecodeDatabaseWrapper(dbBytes));
    EXPECT_EQ(RecordCodec::DecodeDatabaseWrapper(dbBytes)->Entries.size(), 1u);
}

TEST(RecordCodecTest, TextWithoutUtf8FormIsNotEncoded) {
    for (const char* bad : {"/media/\xFF.mp4", "/media/\xED\xA0\x80.mp4" /* a lone surrogate */}) {
        FileEntry e = FullEntry();
        e._Path = bad;
        Bytes out{9};
        EXPECT_FALSE(RecordCodec::TryEncode(e, out)) << bad;
        EXPECT_EQ(out, Bytes{9});  // nothing left behind
        e = FullEntry();
        e.mediaInfo->Streams->at(1).ChannelLayout = bad;
        EXPECT_FALSE(RecordCodec::TryEncode(e, out)) << bad;
    }
}

TEST(RecordCodecTest, EveryTruncationFails) {
    const Bytes bytes = Encode(FullEntry());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::span<const std::uint8_t> part(bytes.data(), n);
        EXPECT_THROW(RecordCodec::DecodeFileEntry(part), CatalogueFormatError) << n;
    }
}

TEST(RecordCodecTest, MalformedRecordsFail) {
    auto entryWithMember = [](int index, std::uint8_t length, const Bytes& member) {
        Bytes out{static_cast<std::uint8_t>(index + 1)};
        for (int i = 0; i < index; ++i)
            out.push_back(0);  // earlier members not present
        out.push_back(length);
        AppendRaw(out, member);
        return out;
    };
    Bytes duplicateKeys{2, 0, 0, 0};
    for (int i = 0; i < 2; ++i)
        AppendRaw(duplicateKeys, Bytes(24, 0));
    Bytes manyDuplicateKeys;  // beyond the size searched in place
    AppendRawInt32(manyDuplicateKeys, 40);
    for (int i = 0; i < 40; ++i) {
        double key = i == 39 ? -0.0 : i;
        Bytes pair(24, 0);
        std::memcpy(pair.data(), &key, 8);
        AppendRaw(manyDuplicateKeys, pair);
    }
    const struct {
        const char* Name;
        Bytes Input;
    } cases[] = {
        {"empty", {}},
        {"huge gray count", entryWithMember(2, 4, Hex({0xFF, 0xFF, 0xFF, 0x7F}))},
        {"huge fingerprint count",
         entryWithMember(9, 8, Hex({0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0}))},
        {"negative count", entryWithMember(9, 4, Hex({0xFE, 0xFF, 0xFF, 0xFF}))},
        {"text longer than data",
         entryWithMember(0, 9, Hex({0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a'}))},
        {"utf16 longer than data", entryWithMember(0, 6, Hex({0x40, 0, 0, 0, 'a', 0}))},
        {"too many utf16 units",
         entryWithMember(0, 9, Hex({0xFE, 0xFF, 0xFF, 0xFF, 100, 0, 0, 0, 'a'}))},
        {"units above announced",
         entryWithMember(0, 10, Hex({0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a', 'b'}))},
        {"invalid strict utf8",
         entryWithMember(0, 9, Hex({0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xC0}))},
        {"duplicate key", entryWithMember(8, 52, duplicateKeys)},
        {"duplicate zero keys", entryWithMember(8, 4, manyDuplicateKeys)},
        {"length above int32", Hex({1, 0x83, 0, 0, 0, 0x80})},
        {"negative unknown member", Hex({12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(RecordCodec::DecodeFileEntry(c.Input), CatalogueFormatError) << c.Name;
    }
}

}  // namespace
}  // namespace qen
