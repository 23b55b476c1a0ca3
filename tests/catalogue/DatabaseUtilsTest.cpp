/*
 * Tests DatabaseUtils' load, save, cleanup and one-time repairs against a catalogue in a scratch
 * folder. CurrentForm builds the current file form by hand: the magic QENDB002, a version word, a
 * word of 1, length-prefixed records and a -1 end marker, which makes cut and damaged files easy
 * to produce. Deserialize feeds the same bytes to the stream reader and to the file reader, and
 * each format test expects both to give the same entries and the same error message. The load
 * tests are tables stating the load's result, what the catalogue then holds and which files
 * remain.
 */
#include "core/catalogue/DatabaseUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/catalogue/EntryStreamReader.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/RecordCodec.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/RegularFileStream.h"
#include "core/runtime/CoreUtils.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A missing file gives an empty vector.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// memcpy copies the host's byte order; expected byte lists such as 3, 0, 0, 0 are written least
// significant byte first.
void AppendInt32(Bytes& out, std::int32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

FileEntryPtr Entry(const std::string& path, EntryFlags flags = EntryFlags::None) {
    auto e = std::make_shared<FileEntry>();
    e->_Path = path;
    e->Folder = fs::path(path).parent_path().string();
    e->Flags = flags;
    return e;
}

// A failed encode is reported, and the test goes on with whatever bytes were written.
Bytes EntryRecord(const std::string& path) {
    Bytes out;
    EXPECT_TRUE(RecordCodec::TryEncode(*Entry(path), out));
    return out;
}

// The current form, built by hand so that damaged variants are easy to make.
Bytes CurrentForm(const std::vector<std::string>& paths, bool endMarker = true,
                  std::int32_t version = 3) {
    // endMarker false leaves the file cut just before its end, which the readers must reject.
    Bytes out{'Q', 'E', 'N', 'D', 'B', '0', '0', '2'};
    AppendInt32(out, version);
    AppendInt32(out, 1);
    for (const auto& path : paths) {
        const Bytes record = EntryRecord(path);
        AppendInt32(out, static_cast<std::int32_t>(record.size()));
        out.insert(out.end(), record.begin(), record.end());
    }
    if (endMarker)
        AppendInt32(out, -1);
    return out;
}

// Paths come in set order, which the expectations below take to be the order of insertion or of
// the file.
std::vector<std::string> Paths(const DatabaseWrapper& db) {
    std::vector<std::string> paths;
    for (const auto& e : db.Entries)
        paths.push_back(e->Path());
    return paths;
}

class DatabaseUtilsTest : public ::testing::Test {
protected:
    // Clears the replace hook so a throwing hook from one test cannot reach the next.
    void TearDown() override { detail::SetBeforeDatabaseReplaceHook(nullptr); }

    // These are the names the fixture's CatalogueFolder gives its files in the scratch folder.
    std::string Main() const { return Scratch / "ScannedFiles.db"; }
    std::string Temp() const { return Scratch / "ScannedFiles_new.db"; }
    std::string Damaged() const { return Scratch / "ScannedFiles._DAMAGED.db"; }
    std::string Marker() const { return Scratch / "ScannedFiles.fpheal1"; }

    // The current form after its magic, read as a stream (in order) or as
    // a file (at its offsets, on the worker threads): both must give the
    // same entries and the same errors.
    enum class Source { Stream, File };
    static constexpr Source kSources[] = {Source::Stream, Source::File};
    DatabaseWrapper Deserialize(const std::string& rest, Source source) const {
        if (source == Source::Stream) {
            std::istringstream in(rest);
            return DatabaseUtils::DeserializeDatabaseStreaming(in);
        }
        // The file source writes the magic back in front of the rest and then reads those 8 bytes
        // off, so both readers start at the same byte.
        const std::string path = Scratch / "form.db";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "QENDB002" << rest;
        }
        RegularFileStream in(path);
        char magic[8];
        in.read(magic, 8);
        return DatabaseUtils::DeserializeDatabaseStreaming(in);
    }
    static const char* Name(Source source) { return source == Source::Stream ? "stream" : "file"; }

    // Folder is built from Scratch and Store from Folder; members are initialised in declaration
    // order, so this order is required.
    test::ScratchFolder Scratch;
    const CatalogueFolder Folder{Scratch.Path()};
    Catalogue Store{Folder};
};

TEST_F(DatabaseUtilsTest, EmptyCatalogueIsTwentyBytes) {
    // 8 magic bytes, the version 3, a zero word and the end marker -1 as four 0xFF bytes make 20;
    // no temporary file is left after the save.
    DatabaseUtils::SaveDatabase(Store);
    EXPECT_EQ(ReadBytes(Main()), (Bytes{'Q', 'E', 'N', 'D', 'B', '0', '0',  '2',  3,    0,
                                        0,   0,   0,   0,   0,   0,   0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(fs::exists(Temp()));
}

TEST_F(DatabaseUtilsTest, LoadAndSaveGiveIdenticalBytes) {
    DatabaseWrapper& db = Store.Database;
    db.Version = 2;
    db.ImageHashPipeline = 1;
    auto full = Entry("/v/a.mp4");
    // Present but empty values (a null frame and a null hash, an empty codec name, an empty
    // fingerprint) must survive the round trip, so the second save can repeat the first byte for
    // byte.
    full->grayBytes.Set(0.0, GrayFrame(1024, 3));
    full->grayBytes.Set(5.0, std::nullopt);
    full->PHashes.Set(0.0, 99u);
    full->PHashes.Set(5.0, std::nullopt);
    full->mediaInfo = MediaInfo{};
    full->mediaInfo->Streams = std::vector<MediaInfo::StreamInfo>(1);
    full->mediaInfo->Streams->front().CodecName = "";
    full->AudioFingerprint = std::vector<std::uint32_t>{};
    full->OsHash = "0123456789abcdef";
    db.Entries.Add(full);
    db.Entries.Add(Entry("/v/b.mp4"));
    DatabaseUtils::SaveDatabase(Store);
    const Bytes saved = ReadBytes(Main());

    Store.Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    // The catalogue keeps Version 2; the load does not raise it to the file form's version 3.
    EXPECT_EQ(Store.Database.Version, 2);
    EXPECT_EQ(Paths(Store.Database), (std::vector<std::string>{"/v/a.mp4", "/v/b.mp4"}));
    DatabaseUtils::SaveDatabase(Store);
    EXPECT_EQ(ReadBytes(Main()), saved);
}

TEST_F(DatabaseUtilsTest, LoadFallbacks) {
    const Bytes good = CurrentForm({"/m/1", "/m/2"});
    Bytes qendb001{'Q', 'E', 'N', 'D', 'B', '0', '0', '1'};
    {
        DatabaseWrapper old;
        old.Version = 1;
        old.Entries.Add(Entry("/old/1"));
        ASSERT_TRUE(RecordCodec::TryEncode(old, qendb001));
    }
    // CurrentForm({}) is 20 bytes; cutting it to 16 drops the end marker, and -2 goes where the
    // first record's length would be.
    Bytes negative = CurrentForm({});
    negative.resize(16);
    AppendInt32(negative, -2);
    // A record length of 0, followed at once by the end marker.
    Bytes zeroLength = CurrentForm({});
    zeroLength.resize(16);
    AppendInt32(zeroLength, 0);
    AppendInt32(zeroLength, -1);
    // The length word asks for 0x7FFFFFFF bytes, but none follow.
    Bytes pastEnd = CurrentForm({});
    pastEnd.resize(16);
    AppendInt32(pastEnd, 0x7FFFFFFF);  // must fail without allocating 2 GB
    const Bytes legacy{0x08, 0x02, 0x12, 0x03, 0x0A, 0x01, 'a'};
    const Bytes none;  // no such file

    // In the table, an empty or missing main file succeeds and keeps the sentinel; an empty or cut
    // temporary file is removed and the main file read; a damaged main file fails, is moved to the
    // numbered damaged copy and leaves the sentinel.
    const struct {
        const char* Name;
        std::optional<Bytes> MainFile;
        std::optional<Bytes> TempFile;
        bool Result;
        std::vector<std::string> Loaded;  // {"/sentinel"}: the catalogue kept what it held
        bool MainAfter, TempAfter, DamagedAfter;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, true, {"/sentinel"}, false, false, false},
        {"empty main", Bytes{}, std::nullopt, true, {"/sentinel"}, false, false, false},
        {"good main", good, std::nullopt, true, {"/m/1", "/m/2"}, true, false, false},
        {"empty temp", good, Bytes{}, true, {"/m/1", "/m/2"}, true, false, false},
        {"truncated temp",
         good,
         CurrentForm({"/t/1"}, false),
         true,
         {"/m/1", "/m/2"},
         true,
         false,
         false},
        {"good temp", good, CurrentForm({"/t/1"}), true, {"/t/1"}, true, true, false},
        {"temp alone", std::nullopt, CurrentForm({"/t/1"}), true, {"/t/1"}, false, true, false},
        {"truncated temp, no main",
         std::nullopt,
         Bytes{'Q'},
         true,
         {"/sentinel"},
         false,
         false,
         false},
        {"hello",
         Bytes{'h', 'e', 'l', 'l', 'o'},
         std::nullopt,
         false,
         {"/sentinel"},
         false,
         false,
         true},
        {"negative length", negative, std::nullopt, false, {"/sentinel"}, false, false, true},
        {"zero length", zeroLength, std::nullopt, false, {"/sentinel"}, false, false, true},
        {"length past end", pastEnd, std::nullopt, false, {"/sentinel"}, false, false, true},
        {"no end marker",
         CurrentForm({"/m/1"}, false),
         std::nullopt,
         false,
         {"/sentinel"},
         false,
         false,
         true},
        {"truncated temp, damaged main",
         Bytes{'h', 'e', 'l', 'l', 'o'},
         Bytes{'Q'},
         false,
         {"/sentinel"},
         false,
         false,
         true},
        {"QENDB001", qendb001, std::nullopt, true, {"/old/1"}, true, false, false},
        {"QENDB001 null",
         Bytes{'Q', 'E', 'N', 'D', 'B', '0', '0', '1', 0xFF},
         std::nullopt,
         false,
         {"/sentinel"},
         false,
         false,
         true},
        {"legacy", legacy, std::nullopt, true, {"a"}, true, false, false},
        {"short legacy", Bytes{0x08, 0x02}, std::nullopt, true, {}, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Main());
        fs::remove(Temp());
        // The older damaged copy must be left alone, so a new one takes the name numbered 2.
        WriteBytes(Damaged(), {'o', 'l', 'd'});  // an older damaged copy is kept
        if (c.MainFile)
            WriteBytes(Main(), *c.MainFile);
        if (c.TempFile)
            WriteBytes(Temp(), *c.TempFile);
        // Each case starts from a catalogue holding only /sentinel with pipeline 0, so both a load
        // that keeps the catalogue and the migration can be seen.
        Store.Database = DatabaseWrapper();
        Store.Database.ImageHashPipeline = 0;
        Store.Database.Entries.Add(Entry("/sentinel"));

        EXPECT_EQ(DatabaseUtils::LoadDatabase(Store), c.Result);
        EXPECT_EQ(Paths(Store.Database), c.Loaded);
        EXPECT_EQ(fs::exists(Main()), c.MainAfter);
        EXPECT_EQ(fs::exists(Temp()), c.TempAfter);
        EXPECT_EQ(ReadBytes(Damaged()), Bytes({'o', 'l', 'd'}));
        const fs::path numbered = Scratch / "ScannedFiles._DAMAGED.2.db";
        EXPECT_EQ(fs::exists(numbered), c.DamagedAfter);
        if (c.DamagedAfter) {
            // The moved copy's path is reported in DamagedCopyPath and holds exactly the main
            // file's bytes.
            EXPECT_EQ(Store.DamagedCopyPath, numbered.string());
            EXPECT_EQ(ReadBytes(numbered), *c.MainFile);
            // Removing the copy frees the name numbered 2 for the next case.
            fs::remove(numbered);
        }
        // The migration runs on every load that does not fail.
        EXPECT_EQ(Store.Database.ImageHashPipeline, c.Result ? 1 : 0);
    }
    // The last case, the short legacy file, leaves Version 2 in the catalogue.
    EXPECT_EQ(Store.Database.Version, 2);  // the short legacy file
}

// A folder of the catalogue's name is no catalogue file: it is not read,
// not moved aside, and the main file is used in place of a folder named as
// the temporary file.
TEST_F(DatabaseUtilsTest, FolderNamedAsTheCatalogueIsNoFile) {
    const struct {
        const char* Label;
        bool MainIsFolder;
        std::vector<std::string> Loaded;
    } cases[] = {{"main", true, {"/sentinel"}}, {"temp", false, {"/m/1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove_all(Main());
        fs::remove_all(Temp());
        const std::string folder = c.MainIsFolder ? Main() : Temp();
        // A file inside keeps the folder non-empty; it must still be there after the load, so
        // nothing removed the folder.
        fs::create_directories(fs::path(folder) / "inside");
        if (!c.MainIsFolder)
            WriteBytes(Main(), CurrentForm({"/m/1"}));
        Store.Database = DatabaseWrapper();
        Store.Database.Entries.Add(Entry("/sentinel"));
        // The load succeeds both times: a folder at the main name counts as no catalogue and keeps
        // /sentinel, and a folder at the temporary name is passed over for the main file.
        EXPECT_TRUE(DatabaseUtils::LoadDatabase(Store));
        EXPECT_EQ(Paths(Store.Database), c.Loaded);
        EXPECT_TRUE(fs::is_directory(fs::path(folder) / "inside"));
        EXPECT_FALSE(fs::exists(Damaged()));
    }
}

// An older catalogue whose entry holds two NaN sample keys (the 27 bytes a
// fuzzer found) loads, saves and loads again: all NaNs are one key in every
// reader and writer, so nothing is moved aside.
TEST_F(DatabaseUtilsTest, NanSampleKeysSurviveLoadSaveLoad) {
    const Bytes grayPairs{0x12, 0x19, 0x0a, 0x01, 0x2f, 0x1a, 0x09, 0x09, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x7f, 0x1a, 0x09,
                          0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x7f};
    // The same with hash pairs (field 9).
    Bytes hashPairs = grayPairs;
    hashPairs[5] = hashPairs[16] = 0x4a;
    for (const Bytes& legacy : {grayPairs, hashPairs}) {
        fs::remove(Main());
        WriteBytes(Main(), legacy);
        Store.Database = DatabaseWrapper();
        ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
        ASSERT_EQ(Store.Database.Entries.size(), 1u);
        const FileEntry& e = **Store.Database.Entries.begin();
        // The two NaN keys load as a single key, in whichever of the two maps the record names.
        EXPECT_EQ(e.grayBytes.size() + e.PHashes.size(), 1u);
        DatabaseUtils::SaveDatabase(Store);
        const Bytes saved = ReadBytes(Main());
        Store.Database = DatabaseWrapper();
        ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
        EXPECT_EQ(Store.Database.Entries.size(), 1u);
        // Nothing is moved aside, so the saved NaN key reads back as a valid key.
        EXPECT_FALSE(fs::exists(Damaged()));
        DatabaseUtils::SaveDatabase(Store);
        EXPECT_EQ(ReadBytes(Main()), saved);
    }
}

// Reads the whole log file that detail::ProcessStateChoice gives this process.
std::string ReadLog() {
    std::ifstream in(detail::ProcessStateChoice().LogFilePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The store's fixed log lines, as they stand in the log file.
TEST_F(DatabaseUtilsTest, FixedLogTexts) {
    const std::string hello = "hello";
    auto image = Entry("/p/x.jpg", EntryFlags::IsImage);
    image->grayBytes.Set(0.0, GrayFrame{1});
    // Each case lists pieces of the log text; lines holding a time are matched only up to the
    // time, whose digits vary from run to run.
    const struct {
        const char* Label;
        std::function<void()> Act;
        std::vector<std::string> Lines;
    } cases[] = {
        {"import",
         [&] {
             WriteBytes(Main(), CurrentForm({"/m/1", "/m/2"}));
             DatabaseUtils::LoadDatabase(Store);
         },
         {" => Found previously scanned files, importing...\n",
          " => Previously scanned files imported. 2 files in 00:00:"}},
        {"import failed",
         [&] {
             // These bytes lack the QENDB magic, so they are read as the legacy form and fail
             // there.
             WriteBytes(Main(), Bytes(hello.begin(), hello.end()));
             DatabaseUtils::LoadDatabase(Store);
         },
         {" => [ERROR] Importing previously scanned files has failed because of: Unsupported "
          "wire type 4 in legacy database.\n"}},
        {"temporary file",
         [&] {
             WriteBytes(Main(), CurrentForm({"/m/1"}));
             WriteBytes(Temp(), CurrentForm({"/t/1"}, false));
             DatabaseUtils::LoadDatabase(Store);
         },
         {" => [WARNING] Importing previously scanned files from '" + Temp() +
          "' has failed; retrying with the main database file.\n"}},
        {"legacy",
         [&] {
             WriteBytes(Main(), Bytes{0x08, 0x02});
             DatabaseUtils::LoadDatabase(Store);
         },
         {" => Legacy database format detected \u2014 it will be stored in the new format on "
          "the next save.\n"}},
        {"migration",
         [&] {
             // Pipeline 0 and an image with a cached gray frame give exactly one image to clear.
             Store.Database.ImageHashPipeline = 0;
             Store.Database.Entries.Add(image);
             DatabaseUtils::MigrateImageHashesIfNeeded(Store.Database);
         },
         {" => Image hash migration: cleared cached hashes of 1 image(s) \u2014 they will be "
          "re-hashed with the FFmpeg pipeline on the next scan.\n"}},
        {"repair",
         [&] {
             // The error flag without a no-audio or silent flag is what the repair clears.
             Store.Database.Entries.Add(Entry("/v/a.mp4", EntryFlags::AudioFingerprintError));
             DatabaseUtils::HealPoisonedFingerprintsIfNeeded(Store);
         },
         {" => Audio fingerprint repair: cleared the error flag on 1 entries (possibly poisoned "
          "by stopping a scan in an older version) \u2014 they will be retried on the next "
          "scan.\n"}},
        {"cleanup and save",
         [&] {
             // The path does not exist, so cleanup removes the entry and then saves an empty
             // catalogue.
             Store.Database.Entries.Add(Entry("/nowhere/a.mp4"));
             DatabaseUtils::CleanupDatabase(Store);
         },
         {" => Database cleanup has finished in: 00:00:", ", 1 entries have been removed\n",
          " => Save scanned files to disk (0 files).\n"}},
        {"entry left out",
         [&] {
             // \xFF is not valid UTF-8; the save still logs 2 files, counted before that entry is
             // left out.
             Store.Database.Entries.Add(Entry("/v/\xFF.mp4"));
             Store.Database.Entries.Add(Entry("/v/good.mp4"));
             DatabaseUtils::SaveDatabase(Store);
         },
         {" => Save scanned files to disk (2 files).\n",
          " => [WARNING] Database save left out 1 entries whose paths are not valid UTF-8; the "
          "catalogue cannot store such paths.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove(Main());
        fs::remove(Temp());
        // Each case starts with no main, temporary or marker file and an empty catalogue.
        fs::remove(Marker());
        Store.Database = DatabaseWrapper();
        // Only text added after this size is searched, so lines from earlier cases or tests cannot
        // match.
        const std::size_t before = ReadLog().size();
        c.Act();
        const std::string added = ReadLog().substr(before);
        for (const std::string& line : c.Lines)
            EXPECT_NE(added.find(line), std::string::npos) << line << "\nin:\n" << added;
    }
}

// After the magic: `count` entries whose record is the one byte of an
// object without members, then the end marker. Two million of them (10 MB)
// once held every entry in memory before the duplicates were dropped.
Bytes EmptyEntryRecords(int count) {
    // The two header words are those CurrentForm writes: version 3, then 1. Each record is a
    // length of 1 and one zero byte, 5 bytes, so 500,000 records take 2,500,000 bytes.
    Bytes rest{3, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        AppendInt32(rest, 1);
        rest.push_back(0);
    }
    AppendInt32(rest, -1);
    return rest;
}

TEST_F(DatabaseUtilsTest, CurrentFormErrors) {
    // Three bytes, and a header with no records, both end before the end marker; 0xFF as a
    // record's only byte decodes to null.
    const struct {
        const char* Name;
        Bytes Rest;  // after the magic
        std::string Message;
    } cases[] = {
        {"negative length",
         {3, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF},
         "Corrupt database: negative entry length -2."},
        {"null entry",
         {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF},
         "Corrupt database: an entry deserialized to null."},
        {"short header", {3, 0, 0}, "Corrupt database: the file ends before its end marker."},
        {"header only",
         {3, 0, 0, 0, 1, 0, 0, 0},
         "Corrupt database: the file ends before its end marker."},
        {"empty entry records", EmptyEntryRecords(500'000),
         "Corrupt record: it describes more than its bytes can hold."},
    };
    // Each case must throw CatalogueFormatError with the same text from the stream and the file
    // reader; a case that does not throw is a failure.
    for (const auto& c : cases) {
        for (const Source source : kSources) {
            try {
                Deserialize(std::string(c.Rest.begin(), c.Rest.end()), source);
                ADD_FAILURE() << c.Name << ", " << Name(source);
            } catch (const CatalogueFormatError& e) {
                EXPECT_EQ(e.what(), c.Message) << c.Name << ", " << Name(source);
            }
        }
    }
}

// The reader takes the file in blocks of 1 MiB: entries that straddle a
// block end, or are larger than a block, must arrive whole, and a file cut
// anywhere must fail with the message for where it was cut.
TEST_F(DatabaseUtilsTest, CurrentFormAcrossReadBlocks) {
    DatabaseWrapper db;
    db.Version = 3;
    db.ImageHashPipeline = 1;
    // Blocks grown for a large entry are used again later and then end in
    // the part of an entry larger than a fresh block.
    const std::size_t frameSizes[] = {
        700'000,   400'000,   3'000'000, 1,         0,         1'048'000, 200'000,   6'000'000,
        2'500'000, 2'500'000, 2'500'000, 1'500'000, 10,        2'600'000, 3'000'000, 1'200'000,
        2'900'000, 2'900'000, 700'000,   2'000'000, 9'000'000, 2'500'000, 2'500'000, 2'500'000,
        2'500'000, 1'000,     1'000,     2'500'000, 2'500'000, 1'000};
    // Each entry's one frame takes its size from the table, from 0 bytes to 9,000,000, so records
    // fall on both sides of the 1 MiB block end and many span several blocks.
    for (std::size_t i = 0; i < std::size(frameSizes); ++i) {
        auto e = Entry("/m/" + std::to_string(i) + ".mp4");
        GrayFrame frame(frameSizes[i]);
        // The bytes depend on both k and i, so a record assembled from the wrong block or offset
        // would not compare equal.
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint8_t>(k * 7 + i);
        e->grayBytes.Set(1.5, std::move(frame));
        db.Entries.Add(e);
    }
    std::ostringstream out;
    DatabaseUtils::SerializeDatabaseStreaming(out, db);
    const std::string bytes = out.str();

    for (const Source source : kSources) {
        const DatabaseWrapper loaded = Deserialize(bytes.substr(8), source);
        std::ostringstream again;
        DatabaseUtils::SerializeDatabaseStreaming(again, loaded);
        // Re-serialising what was loaded must give the original bytes, so every frame arrived
        // whole and in place.
        EXPECT_TRUE(again.str() == bytes) << Name(source);
        ASSERT_EQ(loaded.Entries.size(), std::size(frameSizes)) << Name(source);
        EXPECT_NE(loaded.Entries.Find("/m/2.mp4"), nullptr);
    }

    // Cut inside a length word, at a record's start, inside records of
    // every size, and just before the end marker is complete.
    const std::size_t firstRecord = 8 + 4 + 4 + 4;
    // firstRecord is 8 + 4 + 4 + 4 = 20, the first byte after the first length word: a cut at 18
    // falls inside that word, one at 20 keeps the word but none of its record, bytes.size() -
    // 1,000 falls inside the last record, which holds 1,000 frame bytes ahead of the 4-byte end
    // marker, and bytes.size() - 1 cuts the marker's last byte.
    const struct {
        std::size_t Cut;
        const char* Message;
    } cases[] = {
        {firstRecord - 2, "Corrupt database: the file ends before its end marker."},
        {firstRecord, "Corrupt database: an entry runs past the end of the file."},
        {firstRecord + 1'048'576, "Corrupt database: an entry runs past the end of the file."},
        {2'500'000, "Corrupt database: an entry runs past the end of the file."},
        {bytes.size() - 1'000, "Corrupt database: an entry runs past the end of the file."},
        {bytes.size() - 1, "Corrupt database: the file ends before its end marker."},
    };
    for (const auto& c : cases) {
        for (const Source source : kSources) {
            try {
                // Keeps the first Cut bytes of the file, without its magic.
                Deserialize(bytes.substr(8, c.Cut - 8), source);
                ADD_FAILURE() << c.Cut << ", " << Name(source);
            } catch (const CatalogueFormatError& e) {
                EXPECT_EQ(e.what(), std::string(c.Message)) << c.Cut << ", " << Name(source);
            }
        }
    }
}

// Records of many read blocks are decoded side by side: the set must be
// the one a record-by-record read gives (file order, the first of two equal
// paths kept), and a damaged file must fail with its first damage in file
// order, wherever the other damage lies.
TEST_F(DatabaseUtilsTest, CurrentFormManyBlocksInFileOrder) {
    DatabaseWrapper db;
    constexpr int kCount = 5000;  // about 5.5 MB, several read blocks
    for (int i = 0; i < kCount; ++i) {
        auto e = Entry("/m/" + std::to_string(i) + ".mp4");
        // FileSize = i marks each entry, so the loaded size of /m/10.mp4 shows which of its two
        // copies was kept.
        e->FileSize = i;
        e->grayBytes.Set(2.5, GrayFrame(1000, static_cast<std::uint8_t>(i)));
        db.Entries.Add(e);
    }
    std::ostringstream out;
    DatabaseUtils::SerializeDatabaseStreaming(out, db);
    std::string bytes = out.str();
    // The same path once more at the end, with another size.
    const std::size_t endMarker = bytes.size() - 4;
    const Bytes again = EntryRecord("/m/10.mp4");
    std::string tail(4, '\0');
    const auto againSize = static_cast<std::int32_t>(again.size());
    std::memcpy(tail.data(), &againSize, 4);
    tail.append(again.begin(), again.end());
    bytes.insert(endMarker, tail);

    for (const Source source : kSources) {
        const DatabaseWrapper loaded = Deserialize(bytes.substr(8), source);
        EXPECT_EQ(Paths(loaded), Paths(db)) << Name(source);
        ASSERT_NE(loaded.Entries.Find("/m/10.mp4"), nullptr);
        EXPECT_EQ(loaded.Entries.Find("/m/10.mp4")->FileSize, 10);
    }

    // Where each record's length word stands.
    std::vector<std::size_t> lengthAt;
    // The scan starts at 16, after the magic, the version and the word of 1, and stops at the end
    // marker; 5,000 records plus the duplicate give 5,001 positions.
    for (std::size_t pos = 16; pos < bytes.size() - 4;) {
        lengthAt.push_back(pos);
        std::int32_t length;
        std::memcpy(&length, bytes.data() + pos, 4);
        pos += 4 + static_cast<std::size_t>(length);
    }
    ASSERT_EQ(lengthAt.size(), static_cast<std::size_t>(kCount) + 1);
    const auto absentRecord = [&](std::string& b, int entry) {
        // Puts 0xFF as the record's first byte, which CurrentFormErrors shows decodes to null.
        b[lengthAt[static_cast<std::size_t>(entry)] + 4] = static_cast<char>(0xFF);
    };
    const auto negativeLength = [&](std::string& b, int entry) {
        const std::int32_t length = -5;
        std::memcpy(b.data() + lengthAt[static_cast<std::size_t>(entry)], &length, 4);
    };
    // A length word shorter than its record: the record fails, and what
    // follows it no longer frames at all.
    const auto shortRecord = [&](std::string& b, int entry) {
        const std::int32_t length = 30;
        std::memcpy(b.data() + lengthAt[static_cast<std::size_t>(entry)], &length, 4);
    };
    const char* const kNull = "Corrupt database: an entry deserialized to null.";
    const char* const kNegative = "Corrupt database: negative entry length -5.";
    const struct {
        const char* Name;
        std::vector<std::pair<int, std::function<void(std::string&, int)>>> Damage;
        std::string Message;
    } cases[] = {
        {"decode error before a framing error",
         {{1200, absentRecord}, {4000, negativeLength}},
         kNull},
        {"framing error alone", {{4000, negativeLength}}, kNegative},
        {"framing error before a decode error",
         {{900, negativeLength}, {4500, absentRecord}},
         kNegative},
        {"two decode errors", {{3100, absentRecord}, {3900, shortRecord}}, kNull},
        {"a cut record before an absent one",
         {{3100, shortRecord}, {3900, absentRecord}},
         "Corrupt record: the data ends inside a record."},
    };
    // Whatever order the blocks are decoded in, the message is the one for the damage nearest the
    // file's start: at 1200 the null comes before the negative length at 4000, at 900 the negative
    // length comes before the null at 4500.
    for (const auto& c : cases) {
        std::string damaged = bytes;
        for (const auto& [entry, damage] : c.Damage)
            damage(damaged, entry);
        for (const Source source : kSources) {
            try {
                Deserialize(damaged.substr(8), source);
                ADD_FAILURE() << c.Name << ", " << Name(source);
            } catch (const CatalogueFormatError& e) {
                EXPECT_EQ(e.what(), c.Message) << c.Name << ", " << Name(source);
            }
        }
    }
}

// A file read at its offsets: a read that fails is a read failure, not a
// damaged catalogue, and a file shorter than the range it was asked for
// ends where its bytes end.
TEST_F(DatabaseUtilsTest, FileReadFailsOrEndsEarly) {
    const Bytes form = CurrentForm({"/m/a.mp4", "/m/b.mp4"});
    WriteBytes(Scratch / "short.db", form);
    // A folder's descriptor makes the read itself fail, independent of any content.
    const FileDescriptor folder(::open(Scratch.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.IsValid());
    FileEntrySet entries;
    try {
        detail::ReadEntryFile(folder.Get(), 0, 1000, entries);
        ADD_FAILURE() << "a folder read as a catalogue";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string(e.what()).find("Reading the catalogue has failed."),
                  std::string::npos)
            << e.what();
    }

    const FileDescriptor file(::open((Scratch / "short.db").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.IsValid());
    // The whole file and more than it holds: the end marker ends the read.
    detail::ReadEntryFile(file.Get(), 16, 1'000'000, entries, 7);
    EXPECT_EQ(entries.size(), 2u);
    // Without the end marker the file ends inside the stream.
    FileEntrySet cut;
    try {
        // Offset 16 plus form.size() - 19 ends 3 bytes before the file's end, so only the first
        // byte of the 4-byte end marker is in range.
        detail::ReadEntryFile(file.Get(), 16, form.size() - 16 - 4 + 1, cut, 7);
        ADD_FAILURE() << "a file without its end marker";
    } catch (const CatalogueFormatError& e) {
        EXPECT_STREQ(e.what(), "Corrupt database: the file ends before its end marker.");
    }
}

TEST_F(DatabaseUtilsTest, OneTimeRepairs) {
    const auto image = EntryFlags::IsImage;
    const auto afe = EntryFlags::AudioFingerprintError;
    // Images lose their frames and TooDark, videos keep both; an error flag with an empty
    // fingerprint is cleared along with the fingerprint, but beside NoAudioTrack or
    // SilentAudioTrack only the flag goes and the fingerprint stays.
    const struct {
        const char* Name;
        EntryFlags Flags;
        bool WithFrames;
        bool EmptyFingerprint;
        EntryFlags FlagsAfter;
        bool FramesAfter;
        bool FingerprintAfter;  // present after the load
    } cases[] = {
        {"image with frames", image, true, false, image, false, false},
        {"dark image", image | EntryFlags::TooDark, false, false, image, false, false},
        {"video with frames", EntryFlags::TooDark, true, false, EntryFlags::TooDark, true, false},
        {"poisoned fingerprint", afe, false, true, EntryFlags::None, false, false},
        {"no audio track", afe | EntryFlags::NoAudioTrack, false, true, EntryFlags::NoAudioTrack,
         false, true},
        {"silent", afe | EntryFlags::SilentAudioTrack, false, true, EntryFlags::SilentAudioTrack,
         false, true},
        {"good fingerprint", EntryFlags::None, false, true, EntryFlags::None, false, true},
    };
    DatabaseWrapper& db = Store.Database;
    db.ImageHashPipeline = 0;
    for (const auto& c : cases) {
        auto e = Entry(std::string("/r/") + c.Name, c.Flags);
        if (c.WithFrames) {
            e->grayBytes.Set(0.0, GrayFrame(1024));
            e->PHashes.Set(0.0, 1u);
        }
        if (c.EmptyFingerprint)
            e->AudioFingerprint = std::vector<std::uint32_t>{};
        db.Entries.Add(e);
    }
    // The catalogue is saved with pipeline 0 and there is no marker file, so the next load runs
    // both the image migration and the fingerprint repair.
    DatabaseUtils::SaveDatabase(Store);
    Store.Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    // The repair only sets HealMarkerPending; the marker file is written by the next save.
    EXPECT_TRUE(Store.HealMarkerPending);
    EXPECT_EQ(Store.Database.ImageHashPipeline, 1);
    for (const auto& c : cases) {
        const auto e = Store.Database.Entries.Find(std::string("/r/") + c.Name);
        ASSERT_TRUE(e) << c.Name;
        EXPECT_EQ(e->Flags, c.FlagsAfter) << c.Name;
        EXPECT_EQ(!e->grayBytes.empty() && !e->PHashes.empty(), c.FramesAfter) << c.Name;
        EXPECT_EQ(e->AudioFingerprint.has_value(), c.FingerprintAfter) << c.Name;
    }

    // The next save writes the marker; after it the repair is not run again.
    EXPECT_FALSE(fs::exists(Marker()));
    // The flag is set again so the load after the marker exists can show that the repair does not
    // run.
    Store.Database.Entries.Find("/r/poisoned fingerprint")->Flags = afe;
    DatabaseUtils::SaveDatabase(Store);
    EXPECT_FALSE(Store.HealMarkerPending);
    const Bytes marker = ReadBytes(Marker());
    EXPECT_EQ(std::string(marker.begin(), marker.end()),
              "Fingerprint error flags were reset once after the Stop-poisoning fix. Delete this "
              "file to run "
              "the reset again on next load.");
    // With the marker on disk the load leaves HealMarkerPending false and the error flag in place.
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    EXPECT_FALSE(Store.HealMarkerPending);
    EXPECT_EQ(Store.Database.Entries.Find("/r/poisoned fingerprint")->Flags, afe);
}

TEST_F(DatabaseUtilsTest, InterruptedSaveLeavesTheCatalogue) {
    Store.Database.Entries.Add(Entry("/v/first"));
    DatabaseUtils::SaveDatabase(Store);
    const Bytes before = ReadBytes(Main());

    Store.Database.Entries.Add(Entry("/v/second"));
    // The hook runs before the main file is replaced, so throwing from it stops the save after the
    // temporary file was written.
    detail::SetBeforeDatabaseReplaceHook([] { throw std::runtime_error("power lost"); });
    EXPECT_THROW(DatabaseUtils::SaveDatabase(Store), std::runtime_error);
    // Removed here as well as in TearDown, so the load below runs without the hook.
    detail::SetBeforeDatabaseReplaceHook(nullptr);
    EXPECT_EQ(ReadBytes(Main()), before);

    // The temporary file was complete and on disk, so the next load takes it.
    Store.Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    EXPECT_EQ(Paths(Store.Database), (std::vector<std::string>{"/v/first", "/v/second"}));
}

TEST_F(DatabaseUtilsTest, EntryWithoutUtf8PathIsLeftOutOfTheSave) {
    Store.Database.Entries.Add(Entry("/v/\xFF\xFE.mp4"));
    Store.Database.Entries.Add(Entry("/v/good.mp4"));
    std::ostringstream out;
    // The streaming writer returns how many entries it left out, here the one with the invalid
    // path.
    EXPECT_EQ(DatabaseUtils::SerializeDatabaseStreaming(out, Store.Database), 1u);
    DatabaseUtils::SaveDatabase(Store);
    EXPECT_EQ(Store.Database.Entries.size(), 2u);  // still in memory
    Store.Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    EXPECT_EQ(Paths(Store.Database), std::vector<std::string>{"/v/good.mp4"});
}

TEST_F(DatabaseUtilsTest, CheckpointSaveWaitsForWorkersAndKeepsEveryEntry) {
    constexpr int kEntries = 64;
    for (int i = 0; i < kEntries; ++i)
        Store.Database.Entries.Add(Entry("/w/" + std::to_string(i)));
    // The workers index into this copy of the pointers, not into the set.
    const std::vector<FileEntryPtr> entries(Store.Database.Entries.begin(),
                                            Store.Database.Entries.end());
    std::atomic<bool> stop{false};
    // Workers store results the way the analysis does: the new values are
    // made outside the lock, then moved in under it.
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            // round is a uint8_t and wraps at 256; each frame is always 1,024 bytes, and each
            // fingerprint is round values long.
            for (std::uint8_t round = 0; !stop; ++round) {
                // Worker w takes entries w, w + 2, w + 4 and so on, so the two workers never write
                // the same entry.
                for (std::size_t i = static_cast<std::size_t>(w); i < entries.size(); i += 2) {
                    GrayFrame frame(1024, round);
                    std::vector<std::uint32_t> fingerprint(round, round);
                    FileEntryLock lock(*entries[i]);
                    entries[i]->grayBytes.Set(static_cast<double>(round % 5), std::move(frame));
                    entries[i]->AudioFingerprint = std::move(fingerprint);
                }
            }
        });
    }
    // Two saves at once, as two processes would: the advisory lock keeps
    // them from writing the temporary file together.
    std::vector<std::thread> savers;
    for (int s = 0; s < 2; ++s) {
        savers.emplace_back([this] {
            for (int i = 0; i < 10; ++i)
                DatabaseUtils::SaveDatabase(Store);
        });
    }
    for (auto& t : savers)
        t.join();
    // The workers keep writing until both savers have finished their 10 saves each.
    stop = true;
    for (auto& t : workers)
        t.join();

    std::ifstream in(Main(), std::ios::binary);
    char magic[8];
    in.read(magic, 8);
    const DatabaseWrapper loaded = DatabaseUtils::DeserializeDatabaseStreaming(in);
    // Every entry is present and every frame is 1,024 bytes long, so no save caught a frame in the
    // middle of a move.
    ASSERT_EQ(loaded.Entries.size(), static_cast<std::size_t>(kEntries));
    for (const auto& e : loaded.Entries) {
        for (const auto& [key, frame] : e->grayBytes)
            EXPECT_EQ(frame->size(), 1024u);
    }
}

TEST_F(DatabaseUtilsTest, CleanupRemovesMissingAndFailedEntries) {
    // Write creates real files, so these entries exist on disk.
    const std::string kept = Scratch.Write("media/kept.mp4");
    const std::string dark = Scratch.Write("media/dark.mp4");
    const std::string thumb = Scratch.Write("media/thumb.mp4");
    const std::string meta = Scratch.Write("media/meta.mp4");
    DatabaseWrapper& db = Store.Database;
    db.Entries.Add(Entry(kept));
    db.Entries.Add(Entry(dark, EntryFlags::TooDark));
    db.Entries.Add(Entry(thumb, EntryFlags::ThumbnailError));
    db.Entries.Add(Entry(meta, EntryFlags::MetadataError));
    db.Entries.Add(Entry(Scratch / "media/gone.mp4"));
    db.Entries.Add(Entry(Scratch / "media"));  // a folder is no file
    DatabaseUtils::CleanupDatabase(Store);
    // The existing file and the TooDark one are kept; the ThumbnailError and MetadataError
    // entries, the missing file and the folder are removed.
    EXPECT_EQ(Paths(db), (std::vector<std::string>{kept, dark}));
    // Cleanup also saved, so a fresh load gives the same two paths.
    Store.Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(Store));
    EXPECT_EQ(Paths(Store.Database), (std::vector<std::string>{kept, dark}));

    // Nothing to remove: still logs and saves.
    fs::remove(Main());
    // The main file was removed first, so its return shows that a cleanup removing nothing still
    // saves.
    DatabaseUtils::CleanupDatabase(Store);
    EXPECT_TRUE(fs::exists(Main()));
}

}  // namespace
}  // namespace qen
