/*
 * Tests how duplicate items become sorted groups and how those groups come out as a text report,
 * CSV rows and JSON. Small helpers build items with only the fields a test needs. `BuildGroups`
 * runs first and its result feeds `FormatText`, `FormatCsv`, `FormatJson` or `Format`. The tests
 * pin exact output: escapes, rounding, the locale's separators, and the order of groups and
 * members. `CsvEscape` and `ParseFormat` are also checked on their own, through tables of cases.
 */
#include "cli/output/ResultFormatter.h"

#include <gtest/gtest.h>

#include "cli/output/CliJsonContext.h"
#include "core/common/NumberFormat.h"

namespace qen {
namespace {

// Only the first two characters of these IDs are compared in the ordering test, where this ID's
// "a1" must sort after the other's "0f".
constexpr const char* kGroupA = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kGroup0 = "0f000000-0000-4000-8000-000000000002";

// The group text must parse, since the result of `Guid::Parse` is dereferenced without a check;
// every field not set here keeps its default.
std::shared_ptr<DuplicateItem> Item(const char* group, float similarity, std::string path) {
    auto item = std::make_shared<DuplicateItem>();
    item->GroupId = *Guid::Parse(group);
    item->Similarity = similarity;
    item->SetPath(std::move(path));
    return item;
}

// A video with every marker of the text report, and an image without a
// frame size.
DuplicateItemList TwoFileGroup() {
    // The comma in the path forces quoting in CSV, while the text report prints it as it is.
    auto video = Item(kGroupA, 100.0f, "/v/a,b.mp4");
    video->FrameSize = "1920x1080";
    video->Format = "h264";
    video->AudioFormat = "aac";
    video->Fps = 29.97f;
    video->BitRateKbs = 5000;
    video->SizeLong = 123456789;
    // 3723 s is 1 h 2 min 3 s, and the 5,000,000 extra ticks are the half second in the comment;
    // CSV shows 3723.500, while the text report drops the fraction and shows 01:02:03.
    video->Duration = TimeSpan(3723 * TimeSpan::kTicksPerSecond + 5'000'000);  // 1:02:03.5
    video->IsBestBitRateKbs = true;
    // These two flags give the "[partial clip @ 00:01:05]" and "[AI]" markers, and CSV names both,
    // comma-joined and quoted.
    video->Flags = DuplicateFlags::PartialClip | DuplicateFlags::AiMatched;
    video->PartialClipOffset = TimeSpan(65 * TimeSpan::kTicksPerSecond);
    // 2024-05-01T12:30:00.123456Z
    video->DateCreated = DateTime::FromTicks(638'501'634'001'234'560LL, DateTimeKind::Utc);

    // The image is given a lower similarity and is returned first, so `BuildGroups` must move it
    // behind the video.
    auto image = Item(kGroupA, 98.5f, "/v/say \"hi\".png");
    image->IsImage = true;
    image->Format = "png";
    image->SizeLong = 42;
    image->DateCreated = DateTime::FromTicks(637'135'310'450'000'000LL, DateTimeKind::Unspecified);
    return {image, video};
}

// Writes each group as the first two characters of its ID, a colon, and its members' paths each
// followed by a comma, so one string shows the order of both groups and members.
std::string Ids(const std::vector<DuplicateGroup>& groups) {
    std::string text;
    for (const auto& g : groups) {
        text += g.GroupId.ToString().substr(0, 2) + ":";
        for (const auto& item : g.Items)
            text += item->Path() + ",";
        text += " ";
    }
    return text;
}

TEST(ResultFormatterTest, GroupsByAscendingIdItemsByDescendingSimilarityStable) {
    const DuplicateItemList items = {Item(kGroupA, 98.5f, "x"), Item(kGroupA, 100.0f, "y"),
                                     Item(kGroup0, 50.0f, "p"), Item(kGroupA, 98.5f, "z"),
                                     Item(kGroup0, 70.0f, "q")};
    // Group "0f" comes before "a1", and within a group the order is descending similarity; x and z
    // tie at 98.5 and keep their input order.
    EXPECT_EQ(Ids(ResultFormatter::BuildGroups(items)), "0f:q,p, a1:y,x,z, ");
}

TEST(ResultFormatterTest, EmptyResultInEachFormat) {
    // With nothing found, text still gives the count line and a blank line, CSV gives only its
    // header, and JSON gives an empty array.
    EXPECT_EQ(ResultFormatter::Format({}, OutputFormat::Text),
              "Found 0 duplicate group(s), 0 total file(s).\n\n");
    EXPECT_EQ(ResultFormatter::Format({}, OutputFormat::Csv),
              "GroupId,Similarity,Path,Size,Duration,FrameSize,Format,Fps,BitRateKbs,AudioFormat,"
              "DateCreated,IsImage,Flags,PartialClipOffset\n");
    EXPECT_EQ(ResultFormatter::Format({}, OutputFormat::Json), "[]");
}

TEST(ResultFormatterTest, TextReportWithMarkersAndTheLocalesDecimalSeparator) {
    const auto groups = ResultFormatter::BuildGroups(TwoFileGroup());
    // The video line shows "[best]" because `IsBestBitRateKbs` is set; the image line lists only
    // the frame size, shown as "?" when absent, and the format.
    EXPECT_EQ(ResultFormatter::FormatText(groups, NumberFormat::Invariant()),
              "Found 1 duplicate group(s), 2 total file(s).\n"
              "\n"
              "Group 1 (2 files):\n"
              "   100.0%  /v/a,b.mp4 [best] [partial clip @ 00:01:05] [AI]\n"
              "         1920x1080, h264, 29.97 fps, 5000 kbps, 01:02:03\n"
              "    98.5%  /v/say \"hi\".png\n"
              "         ?, png\n"
              "\n");
    // Only the decimal separator shows here: 100.0 becomes 100,0 and 29.97 becomes 29,97, while
    // 5000 kbps stays ungrouped.
    NumberFormat german;
    german.DecimalSeparator = ",";
    german.GroupSeparator = ".";
    const std::string text = ResultFormatter::FormatText(groups, german);
    EXPECT_NE(text.find("   100,0%  /v/a,b.mp4"), std::string::npos) << text;
    EXPECT_NE(text.find("h264, 29,97 fps, 5000 kbps"), std::string::npos) << text;
    // CSV and JSON keep the point whatever the locale.
    EXPECT_NE(ResultFormatter::FormatCsv(groups).find(",100.0,"), std::string::npos);
}

TEST(ResultFormatterTest, CsvRowsWithEscapedFieldsAndSevenFractionDigits) {
    const auto groups = ResultFormatter::BuildGroups(TwoFileGroup());
    const std::string id = kGroupA;
    // Similarity has one fraction digit, Fps two and Duration three seconds' digits; date-times
    // carry seven fraction digits, with a trailing Z only for the UTC kind.
    EXPECT_EQ(ResultFormatter::FormatCsv(groups),
              "GroupId,Similarity,Path,Size,Duration,FrameSize,Format,Fps,BitRateKbs,AudioFormat,"
              "DateCreated,IsImage,Flags,PartialClipOffset\n" +
                  id +
                  ",100.0,\"/v/a,b.mp4\",123456789,3723.500,1920x1080,h264,29.97,5000,aac,"
                  "2024-05-01T12:30:00.1234560Z,False,\"PartialClip, AiMatched\",65\n" +
                  id +
                  ",98.5,\"/v/say \"\"hi\"\".png\",42,0.000,,png,0.00,0,,"
                  "2020-01-02T03:04:05.0000000,True,None,0\n");
}

// A name with a line feed cannot print a line that looks like another group
// or member in the text report; CSV and JSON quote the name as it is.
TEST(ResultFormatterTest, ControlCharactersInNamesAreEscapedInTheTextReport) {
    // Without escaping, this path would print a line that reads as a new group header followed by
    // a member line.
    const std::string forged = "/v/a.mp4\n\nGroup 9 (2 files):\n   100.0%  /home/x.mp4";
    const DuplicateItemList items = {
        Item(kGroupA, 100.0f, forged),
        Item(kGroupA, 99.0f, "/v/t\tr\rb\x1b[2Jd\x7f\x01\xc3\xa9.mp4")};
    const auto groups = ResultFormatter::BuildGroups(items);
    const std::string text = ResultFormatter::FormatText(groups, NumberFormat::Invariant());
    // Members with no details set print "?" for a missing frame size and format and zeros for fps,
    // kbps and duration; é passes through unescaped.
    EXPECT_EQ(text,
              "Found 1 duplicate group(s), 2 total file(s).\n"
              "\n"
              "Group 1 (2 files):\n"
              "   100.0%  /v/a.mp4\\n\\nGroup 9 (2 files):\\n   100.0%  /home/x.mp4\n"
              "         ?, ?, 0.00 fps, 0 kbps, 00:00:00\n"
              "    99.0%  /v/t\\tr\\rb\\x1b[2Jd\\x7f\\x01\xc3\xa9.mp4\n"
              "         ?, ?, 0.00 fps, 0 kbps, 00:00:00\n"
              "\n");
    EXPECT_NE(ResultFormatter::FormatCsv(groups).find("\"" + forged + "\""), std::string::npos);
    // The JSON round trip must restore the path byte for byte, line feeds included.
    const auto back = CliJsonContext::ReadGroups(ResultFormatter::FormatJson(groups));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at(0).Items.at(0)->Path(), forged);
}

TEST(ResultFormatterTest, RoundsTiesAwayFromZero) {
    // 98.25 goes to 98.3, 0.125 goes to 0.13, and 5,000 ticks (0.0005 s) goes to 0.001, each
    // rounding away from zero at the format's digit count.
    auto item = Item(kGroupA, 98.25f, "/a");  // exactly representable: a true tie
    item->Fps = 0.125f;
    item->Duration = TimeSpan(5'000);  // 0.0005 s
    const std::string csv = ResultFormatter::FormatCsv(ResultFormatter::BuildGroups({item}));
    EXPECT_NE(csv.find(",98.3,/a,0,0.001,,,0.13,"), std::string::npos) << csv;
}

TEST(ResultFormatterTest, CsvEscape) {
    const struct {
        const char* Field;
        const char* Expected;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"lone\rreturn", "\"lone\rreturn\""},  // a spreadsheet would end the row there too
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"back\\slash", "back\\slash"},
        // What would steer a terminal is quoted and escaped; a tab is only
        // quoted.
        {"tab\there", "\"tab\there\""},
        {"bell\a, esc\x1b[2J, del\x7f", "\"bell\\x07, esc\\x1b[2J, del\\x7f\""},
        {"csi\xC2\x9B"
         "2J rlo\xE2\x80\xAE",
         "\"csi\\u009b2J rlo\\u202e\""},
        {"byte\x9B", "\"byte\\x9b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResultFormatter::CsvEscape(c.Field), c.Expected) << c.Field;
}

TEST(ResultFormatterTest, ParseFormat) {
    const struct {
        const char* Text;
        OutputFormat Expected;
    } cases[] = {
        {"json", OutputFormat::Json}, {"JSON", OutputFormat::Json}, {"Csv", OutputFormat::Csv},
        {"text", OutputFormat::Text}, {"xml", OutputFormat::Text},  {"", OutputFormat::Text},
        {"1", OutputFormat::Json},    {"2", OutputFormat::Csv},     {"7", OutputFormat::Text},
    };
    // Names match without regard to case, and "1" and "2" pick JSON and CSV; any other text,
    // including an empty one or "7", falls back to Text.
    for (const auto& c : cases)
        EXPECT_EQ(ResultFormatter::ParseFormat(c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace qen
