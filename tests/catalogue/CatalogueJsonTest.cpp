/*
 * Checks the JSON export of the catalogue: whole databases through the compact and pretty
 * CoreJsonContext singletons, and single entries through CatalogueJson::WriteFileEntry. The
 * expected texts pin key order, escaping, date and duration formats, how absent values are written
 * and how non-finite numbers stop an export. The last test checks that removing the layout
 * whitespace from the pretty text gives the compact text byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/catalogue/CoreJsonContext.h"
#include "support/SyntheticCatalogue.h"

namespace qen {
namespace {

// Writes the whole catalogue in compact form; a null pointer is written as null.
std::string Compact(const DatabaseWrapper* db) {
    std::ostringstream out;
    CoreJsonContext::Instance().WriteDatabase(out, db);
    return out.str();
}

std::string EntryJson(const FileEntry& e) {
    std::ostringstream out;
    {
        JsonWriter w(out);
        CatalogueJson::WriteFileEntry(w, e);
    }
    return out.str();
}

TEST(CatalogueJsonTest, EmptyCatalogueAndNoCatalogue) {
    DatabaseWrapper db;
    db.Version = 3;
    db.ImageHashPipeline = 0;
    EXPECT_EQ(Compact(&db), R"({"Version":3,"Entries":[],"ImageHashPipeline":0})");
    EXPECT_EQ(Compact(nullptr), "null");

    std::ostringstream pretty;
    CoreJsonPrettyContext::Instance().WriteDatabase(pretty, &db);
    EXPECT_EQ(pretty.str(),
              "{\n  \"Version\": 3,\n  \"Entries\": [],\n  \"ImageHashPipeline\": 0\n}");
}

TEST(CatalogueJsonTest, BareEntry) {
    FileEntry e;
    e.SetPath("/media/a \"b\".mp4");
    e.Flags = EntryFlags::IsImage | EntryFlags::ThumbnailError | EntryFlags::TooDark;
    // The UTC date is written with a Z suffix and the unspecified one without; 5 ticks past the
    // epoch print as .0000005, so a tick is 100 ns.
    e.DateCreated = DateTime::FromTicks(DateTime::kUnixEpochTicks, DateTimeKind::Utc);
    e.DateModified = DateTime::FromTicks(DateTime::kUnixEpochTicks + 5, DateTimeKind::Unspecified);
    // 1 << 40 is 1,099,511,627,776, beyond the 32-bit range, so FileSize must come out as a full
    // 64-bit integer.
    e.FileSize = 1LL << 40;
    EXPECT_EQ(
        EntryJson(e),
        R"({"Path":"/media/a \"b\".mp4","IsManuallyExcluded":false,"HasMetadataError":false,)"
        R"("HasThubmanilError":true,"IsTooDark":true,"Folder":"/media","grayBytes":{},"mediaInfo":null,)"
        R"("Flags":21,"DateCreated":"1970-01-01T00:00:00Z","DateModified":"1970-01-01T00:00:00.0000005",)"
        R"("FileSize":1099511627776,"PHashes":{},"AudioFingerprint":null,"OsHash":null})");
}

TEST(CatalogueJsonTest, AnalysedEntry) {
    FileEntry e;
    e.SetPath("/v/x.mkv");
    // Keys print in shortest round-trip form: 12.0 as "12" and 0.1 + 0.2 as 0.30000000000000004,
    // so they do not collide; a nullopt value is written as null.
    e.grayBytes.Set(12.0, GrayFrame{0, 1, 2});
    e.grayBytes.Set(1.5, std::nullopt);
    e.grayBytes.Set(0.1 + 0.2, GrayFrame{255});
    // 18446744073709551615 is the largest unsigned 64-bit value and must appear exactly; a trip
    // through double would round it.
    e.PHashes.Set(12.0, 18446744073709551615ull);
    e.PHashes.Set(1.5, std::nullopt);
    e.AudioFingerprint = std::vector<std::uint32_t>{0, 4294967295u};
    e.OsHash = "00ff";
    MediaInfo info;
    // With ten million ticks per second, 3,723 s plus 5,000,000 ticks prints as 01:02:03.5000000.
    info.Duration = TimeSpan((3600 + 2 * 60 + 3) * TimeSpan::kTicksPerSecond + 5'000'000);
    MediaInfo::StreamInfo s = test::SampleVideoStream();
    s.CodecLongName = std::nullopt;
    s.PixelFormat = std::nullopt;
    // 8,000,000,000 does not fit in 32 bits, so BitRate must also be written as a 64-bit number.
    s.BitRate = 8'000'000'000LL;
    s.IsAttachedPicture = true;
    info.Streams = std::vector<MediaInfo::StreamInfo>{s};
    e.mediaInfo = info;
    const std::string json = EntryJson(e);
    // Only these pieces are searched for, not the whole text, so the order of the other keys is
    // left to BareEntry.
    for (
        const char* part : {
            R"("grayBytes":{"12":"AAEC","1.5":null,"0.30000000000000004":"/w=="})",
            R"("PHashes":{"12":18446744073709551615,"1.5":null})",
            R"("AudioFingerprint":[0,4294967295],"OsHash":"00ff"})",
            R"("mediaInfo":{"Streams":[{"Index":"0","CodecName":"h264","CodecLongName":null,)"
            R"("CodecType":"video","PixelFormat":null,"Width":1920,"Height":1080,"SampleRate":0,)"
            R"("ChannelLayout":null,"BitRate":8000000000,"FrameRate":29.97,"Channels":0,"HdrFormat":null,)"
            R"("IsAttachedPicture":true}],"Duration":"01:02:03.5000000"})",
        }) {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n  in: " << json;
    }
    // Absent stream list.
    e.mediaInfo->Streams.reset();
    // An absent stream list is written as null, not as an empty array.
    EXPECT_NE(EntryJson(e).find(R"("mediaInfo":{"Streams":null,"Duration":"01:02:03.5000000"})"),
              std::string::npos);
}

// Each spoiler puts one non-finite number into the second entry; the export must throw
// std::invalid_argument instead of writing a number JSON cannot hold.
TEST(CatalogueJsonTest, NonFiniteNumbersFailTheExport) {
    const struct {
        const char* Name;
        void (*Spoil)(FileEntry&);
    } cases[] = {
        {"NaN sample position", [](FileEntry& e) { e.grayBytes.Set(std::nan(""), GrayFrame{1}); }},
        {"infinite hash position",
         [](FileEntry& e) { e.PHashes.Set(std::numeric_limits<double>::infinity(), 1u); }},
        {"NaN frame rate",
         [](FileEntry& e) {
             e.mediaInfo = MediaInfo{};
             e.mediaInfo->Streams = std::vector<MediaInfo::StreamInfo>(1);
             e.mediaInfo->Streams->at(0).FrameRate = std::numeric_limits<float>::quiet_NaN();
         }},
    };
    for (const auto& c : cases) {
        DatabaseWrapper db;
        auto first = std::make_shared<FileEntry>();
        first->SetPath("/v/ok.mp4");
        auto spoilt = std::make_shared<FileEntry>();
        spoilt->SetPath("/v/bad.mp4");
        // The spoilt entry is added second, so the stream shows both the good entry before it and
        // the start of the spoilt one.
        c.Spoil(*spoilt);
        db.Entries.Add(first);
        db.Entries.Add(spoilt);
        std::ostringstream out;
        EXPECT_THROW(CoreJsonContext::Instance().WriteDatabase(out, &db), std::invalid_argument)
            << c.Name;
        // What was written before the failure stays in the stream.
        EXPECT_NE(out.str().find("/v/ok.mp4"), std::string::npos) << c.Name;
        EXPECT_NE(out.str().find("/v/bad.mp4"), std::string::npos) << c.Name;
    }
}

TEST(CatalogueJsonTest, PrettyExportReadsAsTheCompactOne) {
    DatabaseWrapper db;
    db.Version = 2;
    db.ImageHashPipeline = 1;
    // For i = 0 to 2 the keys are 0, 0.5 and 1.0, and each frame is 4 bytes all equal to i.
    for (int i = 0; i < 3; ++i) {
        auto e = std::make_shared<FileEntry>();
        e->SetPath("/v/" + std::to_string(i) + ".mp4");
        e->grayBytes.Set(i * 0.5, GrayFrame(4, static_cast<std::uint8_t>(i)));
        db.Entries.Add(e);
    }
    std::ostringstream pretty;
    CoreJsonPrettyContext::Instance().WriteDatabase(pretty, &db);
    const std::string text = pretty.str();
    // The 0.5 key belongs to entry 1; six spaces before "grayBytes" put it three levels deep at
    // two spaces a level.
    EXPECT_NE(text.find("\n      \"grayBytes\": {\n        \"0.5\": \"AQEBAQ==\"\n      },\n"),
              std::string::npos)
        << text;
    // Dropping the layout whitespace (none occurs inside these strings) gives
    // the compact text.
    std::string squeezed;
    // inString flips on every quote not preceded by a backslash, so spaces and newlines inside
    // string values are kept.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && (i == 0 || text[i - 1] != '\\'))
            inString = !inString;
        if (!inString && (c == ' ' || c == '\n'))
            continue;
        squeezed += c;
    }
    EXPECT_EQ(squeezed, Compact(&db));
}

}  // namespace
}  // namespace qen
