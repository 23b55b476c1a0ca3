/*
 * Exercises the settings JSON reader and writer of CoreJsonContext. It covers which documents
 * ReadSettings accepts and the Settings record each yields, which documents it refuses and what
 * the thrown JsonException text must contain, a nesting limit, and a write-then-read round trip.
 * Each expected record starts as a default-constructed Settings and changes only the members the
 * document names, so every comparison also checks that all other members kept their defaults. A
 * last test checks that very large include lists and drive-override maps are read fast while still
 * keeping their repeat and letter-case rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "core/catalogue/CoreJsonContext.h"

namespace qen {
namespace {

// Reads a document that must parse to a record; on an empty result it records a failure showing
// the text and returns the default record so the caller's comparison still runs. JsonException is
// not caught here, so callers that expect errors catch it themselves.
Settings Read(std::string_view json) {
    auto settings = CoreJsonContext::Instance().ReadSettings(json);
    EXPECT_TRUE(settings.has_value()) << json;
    return settings ? *settings : Settings{};
}

TEST(SettingsJsonTest, EmptyObjectAndNull) {
    EXPECT_EQ(Read("{}"), Settings{});
    // Whitespace around the object, including CR, LF and tab, is skipped.
    EXPECT_EQ(Read(" \r\n\t{ } \n"), Settings{});
    // A top-level null gives an empty optional, not a default record, which is why Read would
    // report it as a failure.
    EXPECT_FALSE(CoreJsonContext::Instance().ReadSettings("null").has_value());
}

TEST(SettingsJsonTest, AcceptedDocuments) {
    // Each case pairs a document with the edit that turns a default record into what the document
    // must read as; the name labels a failing case.
    const struct {
        const char* Name;
        const char* Json;
        std::function<void(Settings&)> Expect;  // turns a default record into the expected one
    } cases[] = {
        {"names ignore case", R"({"percent":90,"includelist":["/v"],"THRESHHOLD":7})",
         [](Settings& s) {
             // Member names match in any letter case, so lower-case and upper-case spellings set
             // the same members as the written ones.
             s.Percent = 90;
             s.SetIncludeList(TextSet{"/v"});
             s.Threshhold = 7;
         }},
        {"last occurrence wins across spellings", R"({"Percent":90,"PERCENT":80.5})",
         [](Settings& s) { s.Percent = 80.5f; }},
        {"unknown and computed members skipped",
         R"({"NeedsAiComponents":true,"Nope":{"a":[1,{"b":null}]},"UseAiMatching":true})",
         [](Settings& s) { s.UseAiMatching = true; }},
        {"enum integers kept even without a name",
         R"({"FolderMatchMode":7,"HardwareAccelerationMode":-3})",
         [](Settings& s) {
             // Integers with no named enumerator are cast and kept rather than refused.
             s.FolderMatchMode = static_cast<FolderMatchMode>(7);
             s.HardwareAccelerationMode = static_cast<FFHardwareAccelerationMode>(-3);
         }},
        {"a set drops repeats, a list keeps them",
         R"({"BlackList":["/a","/b","/a"],"FilePathContainsTexts":["x","x"]})",
         [](Settings& s) {
             // BlackList is a set, so the repeated /a collapses to one entry;
             // FilePathContainsTexts is a plain list and keeps both x entries.
             s.SetBlackList(TextSet{"/a", "/b"});
             s.FilePathContainsTexts = {"x", "x"};
         }},
        {"null sets, lists and texts read as empty",
         R"({"IncludeList":null,"BlackList":null,"FilePathNotContainsTexts":null,"LanguageCode":null,)"
         R"("CustomDatabaseFolder":null})",
         [](Settings& s) {
             // Null texts read as empty strings, and null sets and lists leave their empty
             // defaults, so only the texts need changing here.
             s.LanguageCode.clear();
             s.CustomDatabaseFolder.clear();
         }},
        {"null drive overrides: an empty map", R"({"DriveTypeOverrides":null})", [](Settings&) {}},
        {"drive overrides: last pair of a key wins",
         R"({"DriveTypeOverrides":{"/mnt/a":"HDD","/mnt/b":"HDD","/mnt/a":"SSD"}})",
         [](Settings& s) {
             // The later /mnt/a pair replaces the earlier one, leaving two entries.
             s.SetDriveTypeOverrides(TextPairs{{"/mnt/a", "SSD"}, {"/mnt/b", "HDD"}});
         }},
        {"number forms",
         R"({"PercentDurationDifference":1e1,"PartialClipMinRatio":-0.25E-1,"Threshhold":255,)"
         R"("MaxDegreeOfParallelism":-2147483648,"AiPercent":93.5})",
         [](Settings& s) {
             // A double member accepts exponent form, while ThumbnailCount refuses 1e2 in the
             // refused cases, so the allowed number forms depend on the member's type.
             s.PercentDurationDifference = 10;
             s.PartialClipMinRatio = -0.025;
             // 255 for Threshhold and INT32_MIN for the parallelism member are edges that must be
             // accepted; 300 and -1 for Threshhold are refused below.
             s.Threshhold = 255;
             s.MaxDegreeOfParallelism = INT32_MIN;
             s.AiPercent = 93.5f;
         }},
        {"escapes and UTF-8 in texts",
         R"({"CustomFFArguments":"-vf \"a\\b\" \u00e9\ud83d\ude00 ü"})",
         [](Settings& s) {
             s.CustomFFArguments = "-vf \"a\\b\" \xC3\xA9\xF0\x9F\x98\x80 \xC3\xBC";
         }},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF{\"ThumbnailCount\":4}",
         [](Settings& s) { s.ThumbnailCount = 4; }},
    };
    // Each case starts from a fresh default record, and a JsonException is turned into a named
    // failure so the remaining cases still run.
    for (const auto& c : cases) {
        Settings expected;
        c.Expect(expected);
        try {
            EXPECT_EQ(Read(c.Json), expected) << c.Name;
        } catch (const JsonException& e) {
            ADD_FAILURE() << c.Name << ": " << e.what();
        }
    }
}

TEST(SettingsJsonTest, FloatMembersReadAsSinglePrecision) {
    // 0.1 read as a float is the float nearest 0.1, not the double narrowed.
    const Settings s =
        Read(R"({"PHashRequiredMatchingSampleRatio":0.1,"PartialClipMinRatio":0.1})");
    EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 0.1f);
    // The double 0.1 equals this member, so PartialClipMinRatio is read at double precision,
    // unlike the float member above.
    EXPECT_EQ(s.PartialClipMinRatio, 0.1);
}

// Each document must throw JsonException whose text contains the given part. Positions are given
// as a JSON path plus one-based line and column; in the first case, column 15 is where the value
// 300 starts.
TEST(SettingsJsonTest, RefusedDocumentsSayWhere) {
    const struct {
        const char* Json;
        const char* Message;  // a part of the error text
    } cases[] = {
        {R"({"Threshhold":300})", "Path: $.Threshhold | Line: 1 | Column: 15"},
        {R"({"Threshhold":-1})", "does not fit"},
        {R"({"ThumbnailCount":1.5})", "fraction"},
        {R"({"ThumbnailCount":1e2})", "exponent"},
        {R"({"ThumbnailCount":2147483648})", "does not fit"},
        {R"({"Percent":"90"})", "Expected a number, found a string. Path: $.Percent"},
        {R"({"FolderMatchMode":"SameFolderOnly"})", "found a string. Path: $.FolderMatchMode"},
        {R"({"UsePHashing":null})", "Expected true or false, found null. Path: $.UsePHashing"},
        {R"({"Percent":null})", "found null"},
        {R"({"SameFolderDepth":null})", "found null"},
        {R"({"UsePHashing":1})", "Expected true or false"},
        {R"({"LanguageCode":5})", "Expected a string or null"},
        {R"({"IncludeList":"/v"})", "Expected an array of strings or null"},
        {R"({"IncludeList":["/v",null]})", "Path: $.IncludeList[1]"},
        {R"({"DriveTypeOverrides":{"/a":"SSD","/A":"HDD"}})", "same key"},
        {R"({"DriveTypeOverrides":{"/a":1}})", "Path: $.DriveTypeOverrides./a"},
        {R"({"Percent":1e39})", "too large"},
        {"{\n  \"Percent\": 90,\n}",
         "trailing comma is not allowed. Path: $.Percent | Line: 3 | Column: 1"},
        {R"({"IncludeList":["/v",]})", "trailing comma"},
        {"{\n  // a comment\n  \"Percent\": 90\n}",
         "Comments are not allowed. Path: $ | Line: 2 | Column: 3"},
        {"{/* a comment */}", "Comments are not allowed"},
        {R"({"Percent":90} {})", "Text after the end"},
        {R"({"Percent":090})", "leading zeros"},
        {R"({"Percent":NaN})", "Expected a value"},
        {R"({"Percent":.5})", "Expected a value"},
        {R"({'Percent':90})", "member name in double quotes"},
        {R"({"Percent" 90})", "Expected ':'"},
        {R"({"Percent":90)", "ends before"},
        {R"({"LanguageCode":"de)", "not closed"},
        {"{\"LanguageCode\":\"a\tb\"}", "control character"},
        {"{\"LanguageCode\":\"\xC3\x28\"}", "not valid UTF-8"},
        {R"({"LanguageCode":"\ud800"})", "lone surrogate"},
        {R"({"LanguageCode":"\x"})", "Invalid escape"},
        {"[]", "Expected an object, found an array"},
        {"", "empty"},
        {R"({"UsePHashing":tru})", "Expected a value"},
    };
    // Any return from ReadSettings, even an empty one, fails the case, because only a throw is
    // expected.
    for (const auto& c : cases) {
        try {
            CoreJsonContext::Instance().ReadSettings(c.Json);
            ADD_FAILURE() << "accepted: " << c.Json;
        } catch (const JsonException& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos)
                << c.Json << "\n  gave: " << e.what();
        }
    }
}

TEST(SettingsJsonTest, NestingTooDeepIsRefused) {
    // The unknown member x is skipped but still checked for depth. 100 arrays inside the object
    // are refused and 60 are accepted, so the allowed depth is at least 61 and below 101 levels.
    const std::string deep = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_THROW(CoreJsonContext::Instance().ReadSettings(deep), JsonException);
    const std::string fine = R"({"x":)" + std::string(60, '[') + std::string(60, ']') + "}";
    EXPECT_NO_THROW(CoreJsonContext::Instance().ReadSettings(fine));
}

TEST(SettingsJsonTest, WrittenDocumentReadsBackEqual) {
    Settings s;
    s.SetIncludeList(TextSet{"/b", "/a", "/ü \"q\""});
    s.SetBlackList(TextSet{"/a/tmp"});
    s.SetDriveTypeOverrides(TextPairs{{"/mnt/z", "SSD"}, {"/", "HDD"}});
    s.FolderMatchMode = FolderMatchMode::DifferentFolderOnly;
    s.HardwareAccelerationMode = FFHardwareAccelerationMode::vaapi;
    s.Threshhold = 200;
    s.Percent = 29.97f;
    s.PHashRequiredMatchingSampleRatio = 1e-7f;
    // 0.1 + 0.2 is not exactly 0.3, so the writer must emit enough digits for this exact double to
    // read back equal.
    s.PercentDurationDifference = 0.1 + 0.2;
    // 1e300 and the smallest subnormal 5e-324 check the extremes of double text.
    s.DurationDifferenceMaxSeconds = 1e300;
    s.MaxSamplingDurationSeconds = 5e-324;
    s.LanguageCode = "zh-Hans";
    // A newline and a control byte must be written escaped, since raw control characters in
    // strings are refused on read.
    s.CustomFFArguments = "-hwaccel_output_format\n\x01";
    // Repeated and empty list entries must survive the trip unchanged.
    s.FilePathContainsTexts = {"a", "a", ""};
    s.DatabaseCheckpointIntervalMinutes = -1;
    std::ostringstream out;
    CoreJsonContext::Instance().WriteSettings(out, s);
    EXPECT_EQ(Read(out.str()), s) << out.str();
    // The float member is written as its shortest single-precision text, not the digits of the
    // widened double.
    EXPECT_NE(out.str().find(R"("Percent":29.97,)"), std::string::npos);
}

}  // namespace
}  // namespace qen

namespace qen {
namespace {

// Large text collections read in linear time (a search per item took
// seconds for a tenth of these); repeated items still follow their rules.
// The bound is far above what a linear read needs, also under sanitizers.
TEST(SettingsJsonTest, LargeTextCollectionsReadInLinearTime) {
    // IncludeList gets 200,000 texts whose numbers run modulo 100,000, so each appears twice and
    // the set must end with 100,000. The overrides map gets 50,000 distinct keys.
    constexpr int kTexts = 200'000;
    constexpr int kKeys = 50'000;
    std::string json = "{\"IncludeList\":[";
    for (int i = 0; i < kTexts; ++i)
        json += (i ? ",\"/m/" : "\"/m/") + std::to_string(i % (kTexts / 2)) + "\"";
    json += "],\"DriveTypeOverrides\":{";
    for (int i = 0; i < kKeys; ++i)
        json += (i ? ",\"/d" : "\"/d") + std::to_string(i) + "\":\"ssd\"";
    // A repeat of the key /d7 with another value, which must replace the first pair without adding
    // an entry.
    json += ",\"/d7\":\"hdd\"}}";
    // Only ReadSettings is timed; building the text is outside the measured span.
    const auto start = std::chrono::steady_clock::now();
    const auto settings = CoreJsonContext::Instance().ReadSettings(json);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->IncludeList().size(), static_cast<std::size_t>(kTexts / 2));
    EXPECT_EQ(settings->DriveTypeOverrides().size(), static_cast<std::size_t>(kKeys));
    // Lookup ignores letter case, so /D7 finds the key, and its value is the later hdd.
    ASSERT_NE(settings->DriveTypeOverrides().Find("/D7"), nullptr);
    EXPECT_EQ(*settings->DriveTypeOverrides().Find("/D7"), "hdd");
    EXPECT_EQ(settings->DriveTypeOverrides().begin()->first, "/d0");
    // Far above a linear read even in a sanitizer build on a busy machine; a
    // quadratic one takes minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qen
