/*
 * Tests CliJsonContext, which writes duplicate groups as indented JSON and reads them back into
 * groups of DuplicateItem. FullItem sets every member to a non-default value, so a round trip with
 * it and an empty item checks each member in both states. Other tests pin the written layout and
 * member order, and the reader's handling of nulls and unknown members. They also cover its error
 * texts with JSON paths, the refusal of documents that would build far more in memory than their
 * bytes suggest, and the text form of flag sets.
 */
#include "cli/output/CliJsonContext.h"

#include <gtest/gtest.h>

#include "core/common/JsonReader.h"

namespace qen {
namespace {

// A fixed group id, so the written document can be compared as exact text.
constexpr const char* kGroup = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every member set to a value other than the empty item's.
std::shared_ptr<DuplicateItem> FullItem() {
    auto item = std::make_shared<DuplicateItem>();
    item->GroupId = *Guid::Parse(kGroup);
    item->ThumbnailWidth = 320;
    // The second time stamp is one day plus one tick, covering spans past a day and single-tick
    // precision.
    item->ThumbnailTimestamps = {TimeSpan(15 * TimeSpan::kTicksPerSecond),
                                 TimeSpan(TimeSpan::kTicksPerDay + 1)};
    // Non-ASCII letters, a character that needs a surrogate pair, and quotes, which the writer
    // must all escape, as the layout test checks.
    item->SetPath("/v/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\xAC \"clip\".mp4");  // Üní 🎬 "clip"
    // Five billion does not fit in 32 bits, so SizeLong must keep 64-bit range through the trip.
    item->SizeLong = 5'000'000'000LL;
    item->IsBestSize = true;
    item->Similarity = 99.99f;
    item->Folder = "/v";
    // A negative span with a sub-second part: 90 seconds plus 1,234,567 ticks, written as
    // -00:01:30.1234567.
    item->Duration = TimeSpan(-(90 * TimeSpan::kTicksPerSecond + 1234567));
    item->IsBestDuration = true;
    item->FrameSize = "1920x1080";
    item->FrameSizeInt = 3000;
    item->IsBestFrameSize = true;
    item->Format = "hevc";
    item->AudioFormat = "opus";
    item->AudioChannel = "stereo";
    item->AudioSampleRate = 48000;
    item->IsBestAudioSampleRate = true;
    item->AudioBitRateKbs = 128;
    item->IsBestAudioBitRateKbs = true;
    item->BitRateKbs = 8000;
    item->IsBestBitRateKbs = true;
    item->HdrFormat = "HDR10";
    item->IsBestHdrFormat = true;
    item->Fps = 29.97f;
    item->IsBestFps = true;
    // The two dates carry different kinds, Utc and Unspecified, so comparing Value on read-back
    // also checks the kind.
    item->DateCreated = DateTime::FromTicks(638'501'634'001'234'560LL, DateTimeKind::Utc);
    item->DateModified = DateTime::FromTicks(637'135'310'450'000'000LL, DateTimeKind::Unspecified);
    // Two flags are set, so the written text is a comma-joined list.
    item->Flags = DuplicateFlags::Flipped | DuplicateFlags::PHashMatched;
    item->IsImage = true;
    item->PartialClipOffset = TimeSpan(65 * TimeSpan::kTicksPerSecond);
    return item;
}

// Compares member by member, so a failure names the member that differs; Path is compared through
// its accessor.
void ExpectSameItem(const DuplicateItem& a, const DuplicateItem& b) {
    EXPECT_EQ(a.GroupId, b.GroupId);
    EXPECT_EQ(a.ThumbnailWidth, b.ThumbnailWidth);
    EXPECT_EQ(a.ThumbnailTimestamps, b.ThumbnailTimestamps);
    EXPECT_EQ(a.Path(), b.Path());
    EXPECT_EQ(a.SizeLong, b.SizeLong);
    EXPECT_EQ(a.IsBestSize, b.IsBestSize);
    EXPECT_EQ(a.Similarity, b.Similarity);
    EXPECT_EQ(a.Folder, b.Folder);
    EXPECT_EQ(a.Duration, b.Duration);
    EXPECT_EQ(a.IsBestDuration, b.IsBestDuration);
    EXPECT_EQ(a.FrameSize, b.FrameSize);
    EXPECT_EQ(a.FrameSizeInt, b.FrameSizeInt);
    EXPECT_EQ(a.IsBestFrameSize, b.IsBestFrameSize);
    EXPECT_EQ(a.Format, b.Format);
    EXPECT_EQ(a.AudioFormat, b.AudioFormat);
    EXPECT_EQ(a.AudioChannel, b.AudioChannel);
    EXPECT_EQ(a.AudioSampleRate, b.AudioSampleRate);
    EXPECT_EQ(a.IsBestAudioSampleRate, b.IsBestAudioSampleRate);
    EXPECT_EQ(a.AudioBitRateKbs, b.AudioBitRateKbs);
    EXPECT_EQ(a.IsBestAudioBitRateKbs, b.IsBestAudioBitRateKbs);
    EXPECT_EQ(a.BitRateKbs, b.BitRateKbs);
    EXPECT_EQ(a.IsBestBitRateKbs, b.IsBestBitRateKbs);
    EXPECT_EQ(a.HdrFormat, b.HdrFormat);
    EXPECT_EQ(a.IsBestHdrFormat, b.IsBestHdrFormat);
    EXPECT_EQ(a.Fps, b.Fps);
    EXPECT_EQ(a.IsBestFps, b.IsBestFps);
    EXPECT_EQ(a.DateCreated.Value, b.DateCreated.Value);  // kind included
    EXPECT_EQ(a.DateModified.Value, b.DateModified.Value);
    EXPECT_EQ(a.Flags, b.Flags);
    EXPECT_EQ(a.IsImage, b.IsImage);
    EXPECT_EQ(a.PartialClipOffset, b.PartialClipOffset);
}

// A full item and an empty one that shares only the group id are written and read back. Both must
// come out unchanged, so default values also survive the trip.
TEST(CliJsonContextTest, WrittenDocumentReadsBackMemberForMember) {
    const auto full = FullItem();
    auto empty = std::make_shared<DuplicateItem>();
    empty->GroupId = full->GroupId;
    const std::string json = CliJsonContext::WriteGroups({{full->GroupId, {full, empty}}});

    auto groups = CliJsonContext::ReadGroups(json);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].GroupId, full->GroupId);
    ASSERT_EQ((*groups)[0].Items.size(), 2u);
    ExpectSameItem(*(*groups)[0].Items[0], *full);
    ExpectSameItem(*(*groups)[0].Items[1], *empty);
}

TEST(CliJsonContextTest, DocumentLayout) {
    const auto full = FullItem();
    const std::string json = CliJsonContext::WriteGroups({{full->GroupId, {full}}});
    // rfind starting at position 0 only matches a prefix: the document must begin with the outer
    // array, a two-space indent per level, the group's id, then its Items.
    EXPECT_EQ(json.rfind("[\n  {\n    \"GroupId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
                         "    \"Items\": [\n      {\n        \"GroupId\": ",
                         0),
              0u)
        << json;
    // The last 20 characters close the item, the items array, the group and the outer array, each
    // on its own indented line.
    EXPECT_EQ(json.substr(json.size() - 20), "\n      }\n    ]\n  }\n]");
    // Plain ASCII: the path's characters as escapes, a pair for U+1F3AC.
    for (char c : json)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_NE(json.find("\"Path\": \"/v/\\u00dcn\\u00ef \\ud83c\\udfac \\\"clip\\\".mp4\""),
              std::string::npos);
    // Shortest float texts, never the widened double's digits.
    EXPECT_NE(json.find("\"Similarity\": 99.99,"), std::string::npos);
    EXPECT_NE(json.find("\"Fps\": 29.97,"), std::string::npos);
    // Size is derived from SizeLong: 5,000,000,000 divided by 1024 cubed is about 4.66, shown with
    // one decimal as 4.7 GB.
    EXPECT_NE(json.find("\"Size\": \"4.7 GB\","), std::string::npos);
    EXPECT_NE(json.find("\"Duration\": \"-00:01:30.1234567\","), std::string::npos);
    EXPECT_NE(json.find("\"DateCreated\": \"2024-05-01T12:30:00.123456Z\","), std::string::npos);
    EXPECT_NE(json.find("\"Flags\": \"Flipped, PHashMatched\","), std::string::npos);

    // Names in the order they must appear in each item; Size is the derived text that sits between
    // IsBestSize and Similarity.
    const char* kOrder[] = {"GroupId",
                            "ThumbnailWidth",
                            "ThumbnailTimestamps",
                            "Path",
                            "SizeLong",
                            "IsBestSize",
                            "Size",
                            "Similarity",
                            "Folder",
                            "Duration",
                            "IsBestDuration",
                            "FrameSize",
                            "FrameSizeInt",
                            "IsBestFrameSize",
                            "Format",
                            "AudioFormat",
                            "AudioChannel",
                            "AudioSampleRate",
                            "IsBestAudioSampleRate",
                            "AudioBitRateKbs",
                            "IsBestAudioBitRateKbs",
                            "BitRateKbs",
                            "IsBestBitRateKbs",
                            "HdrFormat",
                            "IsBestHdrFormat",
                            "Fps",
                            "IsBestFps",
                            "DateCreated",
                            "DateModified",
                            "Flags",
                            "IsImage",
                            "PartialClipOffset"};
    // Each name is searched from just after the previous match, so a name that appears only
    // earlier fails. Starting at Items skips the group-level GroupId.
    std::size_t at = json.find("\"Items\"");
    for (const char* name : kOrder) {
        const std::size_t next = json.find("\"" + std::string(name) + "\": ", at);
        ASSERT_NE(next, std::string::npos) << name;
        at = next + 1;
    }
}

// Counts of groups and items, or the error's message.
std::string Outcome(const std::string& json) {
    try {
        auto groups = CliJsonContext::ReadGroups(json);
        // A document that is null as a whole yields no list at all, reported as null and kept
        // apart from an empty array.
        if (!groups)
            return "null";
        // For example, two groups of 0 and 1 items give "2 groups: 0 1".
        std::string text = std::to_string(groups->size()) + " groups:";
        for (const auto& g : *groups)
            text += " " + std::to_string(g.Items.size());
        return text;
    } catch (const JsonException& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(CliJsonContextTest, ReaderSkipsNullsAndRefusesMalformedDocumentsClearly) {
    const std::string item = R"({"GroupId":")" + std::string(kGroup) + R"(","Path":"/a"})";
    // The third case shows the null rules: a null group is dropped, Items of null reads as no
    // items, and a null item is dropped, leaving two groups of 0 and 1 items. The fourth shows
    // that a Size text, an unknown nested member and a lower-case path do not stop the read.
    const struct {
        std::string Json;
        std::string Expected;  // the outcome, or a text the error must hold
    } cases[] = {
        {"null", "null"},
        {" [ ] ", "0 groups:"},
        {"[null," + std::string(R"({"GroupId":")") + kGroup + R"(","Items":null},{"Items":[null,)" +
             item + "]}]",
         "2 groups: 0 1"},
        {R"([{"Items":[{"Size":"huge","Extra":{"deep":[1,{"x":null}]},"path":"/ignored"}]}])",
         "1 groups: 1"},
        {"{}", "array of duplicate groups"},
        {"[1]", "duplicate group object"},
        {R"([{"Items":{}}])", "array of items"},
        {R"([{"Items":[7]}])", "item object"},
        {R"([{"Items":[{"SizeLong":"12"}]}])", "$[0].Items[0].SizeLong"},
        {R"([{"Items":[{"IsImage":null}]}])", "IsImage"},
        {R"([{"Items":[{"Similarity":1e999}]}])", "Similarity"},
        {R"([{"Items":[{"GroupId":"not-a-guid"}]}])", "GUID"},
        {R"([{"GroupId":null}])", "GUID"},
        {R"([{"Items":[{"Duration":"1:2"}]}])", "time span"},
        {R"([{"Items":[{"DateCreated":"yesterday"}]}])", "date-time"},
        {R"([{"Items":[{"Flags":"Bogus"}]}])", "flag names"},
        {R"([{"Items":[{"ThumbnailTimestamps":[1]}]}])", "time span"},
        {"[{", "error"},
        {"[] []", "error"},
        {"", "error"},
    };
    for (const auto& c : cases) {
        const std::string outcome = Outcome(c.Json);
        // When either side is an error, the outcome must contain the expected text and begin with
        // "error: ". This way an accepted document can never pass an error case, and an unexpected
        // error is shown.
        if (c.Expected.rfind("error", 0) == 0 || outcome.rfind("error", 0) == 0) {
            EXPECT_NE(outcome.find(c.Expected), std::string::npos) << c.Json << "\n" << outcome;
            EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << c.Json;
        } else {
            EXPECT_EQ(outcome, c.Expected) << c.Json;
        }
    }
}

// 4 << 20 is 4 MiB of repeated parts. Tiny items such as {} are refused at that size, while items
// carrying time stamps or a path are accepted at the same size.
TEST(CliJsonContextTest, ReaderBuildsNoMoreThanTheDocumentCanDescribe) {
    const std::string refused = "The results file describes more than its bytes can hold.";
    // Appends part plus a comma until the text reaches the given byte count, then drops the last
    // comma and adds the tail, so the result slightly exceeds the count.
    auto repeated = [](const std::string& head, const std::string& part, std::size_t bytes,
                       const std::string& tail) {
        std::string json = head;
        while (json.size() < bytes)
            json += part + ",";
        json.pop_back();
        return json + tail;
    };
    const std::string path = R"({"Path":"/home/user/Videos/holiday/clip-0001.mp4"})";
    const struct {
        const char* Name;
        std::string Json;
        bool Refused;
    } kCases[] = {
        // Three bytes of text for an item of over 500 in memory.
        {"empty items", repeated(R"([{"Items":[)", "{}", 4 << 20, "]}]"), true},
        {"empty groups", repeated("[", "{}", 4 << 20, "]"), true},
        {"items of time stamps",
         repeated(R"([{"Items":[)", R"({"ThumbnailTimestamps":["00:00:01","00:00:02","00:00:03"]})",
                  4 << 20, "]}]"),
         false},
        {"items of a path only", repeated(R"([{"Items":[)", path, 4 << 20, "]}]"), false},
        // A small document may hold a few tiny items.
        {"a few empty items", repeated(R"([{"Items":[)", "{}", 3'000, "]}]"), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::string outcome = Outcome(c.Json);
        // Refused cases must fail with exactly this message and accepted ones must not, so any
        // other error also fails the case.
        EXPECT_EQ(outcome == "error: " + refused, c.Refused) << outcome.substr(0, 200);
    }

    // What the program writes reads back at any size.
    DuplicateItemList items;
    // 3,000 full items written by the program itself must read back without meeting the size
    // refusal.
    for (int i = 0; i < 3'000; ++i)
        items.push_back(FullItem());
    const auto groups = CliJsonContext::ReadGroups(
        CliJsonContext::WriteGroups({{items.front()->GroupId, std::move(items)}}));
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->front().Items.size(), 3'000u);
}

TEST(CliJsonContextTest, ReadsFlagsNumbersAndFloatsAsWritten) {
    const auto read = [](const std::string& members) {
        auto groups = CliJsonContext::ReadGroups("[{\"Items\":[{" + members + "}]}]");
        return *(*groups)[0].Items[0];
    };
    // Flag names are read in any letter case and any order, separated by a comma and space.
    EXPECT_EQ(read(R"("Flags":"AiMatched, flipped")").Flags,
              DuplicateFlags::AiMatched | DuplicateFlags::Flipped);
    EXPECT_EQ(read(R"("Flags":"None")").Flags, DuplicateFlags::None);
    // A plain number is read as the raw flag bits.
    EXPECT_EQ(read(R"("Flags":20)").Flags,
              DuplicateFlags::AiMatched | DuplicateFlags::PHashMatched);
    EXPECT_EQ(read(R"("Similarity":99.99)").Similarity, 99.99f);
    // A long decimal is read as the float nearest to it, compared with the same literal taken as a
    // float.
    EXPECT_EQ(read(R"("Similarity":96.00000190734863)").Similarity, 96.00000190734863f);
    // An integer member given a fraction is rounded to the nearest value: 1200.6 becomes 1201.
    EXPECT_EQ(read(R"("BitRateKbs":1200.6)").BitRateKbs, 1201);
    // Null texts and arrays read as empty: Path becomes an empty string, FrameSize a value that
    // tests false, and the time stamps an empty list.
    const DuplicateItem nulls = read(R"("Path":null,"FrameSize":null,"ThumbnailTimestamps":null)");
    EXPECT_EQ(nulls.Path(), "");
    EXPECT_FALSE(nulls.FrameSize);
    EXPECT_TRUE(nulls.ThumbnailTimestamps.empty());
}

TEST(CliJsonContextTest, FlagsText) {
    EXPECT_EQ(CliJsonContext::FlagsText(DuplicateFlags::None), "None");
    // Names come out in one fixed order, whatever order the flags were combined in, and no flags
    // prints as None; the value 33 prints as its plain number.
    EXPECT_EQ(CliJsonContext::FlagsText(DuplicateFlags::PHashMatched | DuplicateFlags::Flipped |
                                        DuplicateFlags::GrayscaleMatched),
              "Flipped, GrayscaleMatched, PHashMatched");
    EXPECT_EQ(CliJsonContext::FlagsText(static_cast<DuplicateFlags>(33)), "33");
}

}  // namespace
}  // namespace qen
