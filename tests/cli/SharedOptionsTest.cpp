/*
 * Tests how the options shared by the scan and compare commands are parsed, checked against their
 * ranges, applied to settings and attached to each command. Each apply case parses a command line
 * through one root command and applies the parsed values over settings preloaded by FromFile, so a
 * value changes only when its option was given. Out-of-range values are checked as parse failures
 * with exit code 1 and a fixed first line on standard error. Attachment order is checked against a
 * table that lists each option once, and the invariant number parsers are checked on accepted and
 * refused tokens.
 */
#include "cli/commands/SharedOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/commands/RootCommand.h"
#include "support/StderrCapture.h"

namespace qen {
namespace {

// Parses a command line of qen-cli; nothing when the parse fails.
std::optional<ParseResult> Parse(std::vector<std::string> args) {
    // Built on the first call and reused by every later parse; the program name is put in front of
    // the arguments because the parser reads it as the first token.
    static const auto root = RootCommand::Build("qen-cli");
    args.insert(args.begin(), "qen-cli");
    // Swallows whatever the parser writes to standard error while this object lives, so refused
    // command lines add nothing to the test output.
    test::StderrCapture quiet;
    ParsedCommandLine parsed = CommandLine::Parse(*root, args);
    // Any set exit code, zero included, counts as a failed parse here and yields no values.
    if (parsed.ExitCode)
        return std::nullopt;
    return parsed.Values;
}

// What a settings file might hold: values away from every default.
Settings FromFile() {
    // The include and exclude lists start with one folder each, so tests can see that folders
    // given on the command line are appended after them rather than replacing them.
    Settings s;
    s.IncludeList().Add("/base");
    s.BlackList().Add("/base/skip");
    s.Threshhold = 8;
    s.Percent = 90.0f;
    s.IncludeImages = false;
    s.PartialClipRequireVisualMatch = false;
    s.MaxDegreeOfParallelism = 4;
    s.DatabaseCheckpointIntervalMinutes = 9;
    s.CustomDatabaseFolder = "/file/db";
    return s;
}

// Copies the entries in the set's own iteration order, so the list comparisons below also check
// order.
std::vector<std::string> Texts(const TextSet& set) {
    return {set.begin(), set.end()};
}

// Each row is a command line and a check run on the settings that result from applying its values
// over FromFile.
TEST(SharedOptionsTest, OnlyGivenOptionsApplyAndFoldersAreAdded) {
    using Check = std::function<void(const Settings&)>;
    const struct {
        std::vector<std::string> Args;
        Check Expect;
    } cases[] = {
        // Nothing given: every value of the file stays, defaults of options included.
        {{"scan"}, [](const Settings& s) { EXPECT_EQ(s, FromFile()); }},
        {{"scan", "-i", "/a", "--include", "/b", "-i", "/base", "-e", "/a/x"},
         [](const Settings& s) {
             // Giving '/base' again with -i does not add it twice; new folders follow the file's
             // folders in the order typed, whether -i or --include names them.
             EXPECT_EQ(Texts(s.IncludeList()), (std::vector<std::string>{"/base", "/a", "/b"}));
             EXPECT_EQ(Texts(s.BlackList()), (std::vector<std::string>{"/base/skip", "/a/x"}));
         }},
        {{"scan", "--percent", "97"},
         [](const Settings& s) {
             EXPECT_EQ(s.Percent, 97.0f);
             // The threshold was not given, so the file's 8 survives.
             EXPECT_EQ(s.Threshhold, 8);
         }},
        // The ends of the percentage range are accepted.
        {{"scan", "--percent", "100"}, [](const Settings& s) { EXPECT_EQ(s.Percent, 100.0f); }},
        {{"compare", "--percent", "0"}, [](const Settings& s) { EXPECT_EQ(s.Percent, 0.0f); }},
        {{"scan", "--threshold", "10", "--parallelism", "0", "--matching-parallelism", "3"},
         [](const Settings& s) {
             EXPECT_EQ(s.Threshhold, 10);
             // A parallelism of 0 is stored as 1, unlike the other range ends, which are stored as
             // given.
             EXPECT_EQ(s.MaxDegreeOfParallelism, 1);
             EXPECT_EQ(s.MatchingMaxDegreeOfParallelism, 3);
         }},
        // The ends of every stated range are accepted, and stored as given.
        {{"scan", "--phash-sample-ratio", "0.01", "--ai-percent", "50", "--ai-partial-hit-percent",
          "99", "--threshold", "0"},
         [](const Settings& s) {
             EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 0.01f);
             EXPECT_EQ(s.AiPercent, 50.0f);
             EXPECT_EQ(s.AiPartialHitPercent, 99.0f);
             EXPECT_EQ(s.Threshhold, 0);
         }},
        {{"scan", "--phash-sample-ratio", "1", "--ai-percent", "100", "--ai-partial-hit-percent",
          "70"},
         [](const Settings& s) {
             EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 1.0f);
             EXPECT_EQ(s.AiPercent, 100.0f);
             EXPECT_EQ(s.AiPartialHitPercent, 70.0f);
         }},
        {{"scan", "--partial-clip-min-ratio", "1", "--partial-clip-similarity", "0.5",
          "--partial-clip-visual-threshold", "1e-3"},
         [](const Settings& s) {
             EXPECT_EQ(s.PartialClipMinRatio, 1.0);
             EXPECT_EQ(s.PartialClipSimilarityThreshold, 0.5);
             // Exponent notation such as 1e-3 is accepted and read as 0.001.
             EXPECT_EQ(s.PartialClipVisualThreshold, 0.001);
         }},
        {{"scan", "--hardware-accel", "CUDA"},
         [](const Settings& s) {
             // The mode is matched by name even when the case differs from the enumerator, as CUDA
             // shows.
             EXPECT_EQ(s.HardwareAccelerationMode, FFHardwareAccelerationMode::cuda);
         }},
        {{"scan", "--hardware-accel", "4"},
         [](const Settings& s) {
             // The mode can also be given by its number: 4 selects vaapi.
             EXPECT_EQ(s.HardwareAccelerationMode, FFHardwareAccelerationMode::vaapi);
         }},
        {{"scan", "--no-subdirs", "false", "--include-images", "--partial-clip-require-visual",
          "true"},
         [](const Settings& s) {
             // A boolean option takes an optional explicit value: '--no-subdirs false' keeps
             // subdirectories included, and a bare --include-images turns on a value the file had
             // off.
             EXPECT_TRUE(s.IncludeSubDirectories);
             EXPECT_TRUE(s.IncludeImages);
             EXPECT_TRUE(s.PartialClipRequireVisualMatch);
         }},
        {{"scan", "--no-subdirs", "--use-phash", "--combined-matching", "--native-ffmpeg",
          "--include-non-existing", "--partial-clip-detection", "--ai-matching", "--ai-partial"},
         [](const Settings& s) {
             // A bare flag sets its setting; --no-subdirs is the inverse of IncludeSubDirectories,
             // so it makes that setting false.
             EXPECT_FALSE(s.IncludeSubDirectories);
             EXPECT_TRUE(s.UsePHashing && s.CombineGrayscaleAndPHash && s.UseNativeFfmpegBinding);
             EXPECT_TRUE(s.IncludeNonExistingFiles && s.EnablePartialClipDetection);
             EXPECT_TRUE(s.UseAiMatching && s.EnableAiPartialDetection);
         }},
        {{"scan", "--db", "", "--ff-args", "-threads 2", "--checkpoint-interval", "0"},
         [](const Settings& s) {
             // An empty --db is applied and clears the file's folder instead of counting as not
             // given; 0 is accepted as a checkpoint interval.
             EXPECT_EQ(s.CustomDatabaseFolder, "");
             EXPECT_EQ(s.CustomFFArguments, "-threads 2");
             EXPECT_EQ(s.DatabaseCheckpointIntervalMinutes, 0);
         }},
        {{"compare", "--percent", "97", "--db", "/other"},
         [](const Settings& s) {
             EXPECT_EQ(s.Percent, 97.0f);
             EXPECT_EQ(s.CustomDatabaseFolder, "/other");
             // compare takes no --include, so the file's list stays as it was.
             EXPECT_EQ(Texts(s.IncludeList()), std::vector<std::string>{"/base"});
         }},
    };
    for (const auto& c : cases) {
        // The typed line labels both the parse assertion and every expectation of the case.
        std::string label;
        for (const auto& a : c.Args)
            label += a + " ";
        auto values = Parse(c.Args);
        ASSERT_TRUE(values) << label;
        // A fresh copy of the file's settings for each case, so no case sees another's changes.
        Settings settings = FromFile();
        SharedOptions::ApplyToSettings(settings, *values);
        // Set after the parse assertion, so it labels the checks that Expect runs.
        SCOPED_TRACE(label);
        c.Expect(settings);
    }
}

// A value outside its stated range is a parse error, never clamped or
// stored: the run would otherwise compare by another value than the one the
// user typed, or fail only after the whole scan.
TEST(SharedOptionsTest, ValuesOutsideTheirRangeAreRefused) {
    // Parsed directly rather than through Parse, so the captured standard error can be read.
    const auto root = RootCommand::Build("qen-cli");
    const struct {
        std::vector<std::string> Args;
        std::string Err;  // the first line of standard error
    } cases[] = {
        {{"--threshold", "11"},
         "'11' is not a valid hash difference threshold (use a whole number from 0 to 10, e.g. "
         "5)."},
        {{"--percent", "100.5"},
         "'100.5' is not a valid percentage (use a number from 0 to 100, e.g. 96)."},
        {{"--parallelism", "-1"},
         "'-1' is not a valid degree of parallelism (use a whole number of 0 or more, e.g. 4; 0 "
         "means 1)."},
        {{"--phash-sample-ratio", "7"},
         "'7' is not a valid sample ratio (use a number from 0.01 to 1.0, e.g. 0.6)."},
        {{"--phash-sample-ratio", "0"},
         "'0' is not a valid sample ratio (use a number from 0.01 to 1.0, e.g. 0.6)."},
        {{"--partial-clip-min-ratio", "3"},
         "'3' is not a valid duration ratio (use a number from 0.0 to 1.0, e.g. 0.1)."},
        {{"--partial-clip-similarity", "-0.1"},
         "'-0.1' is not a valid similarity threshold (use a number from 0.0 to 1.0, e.g. 0.8)."},
        {{"--partial-clip-visual-threshold", "85"},
         "'85' is not a valid similarity threshold (use a number from 0.0 to 1.0, e.g. 0.85)."},
        {{"--ai-percent", "10"},
         "'10' is not a valid AI similarity percentage (use a number from 50 to 100, e.g. 94)."},
        {{"--ai-partial-hit-percent", "100"},
         "'100' is not a valid hit percentage (use a number from 70 to 99, e.g. 89)."},
    };
    // Every case runs under both commands, since both take all of these options.
    for (const char* command : {"scan", "compare"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args = {"qen-cli", command};
            args.insert(args.end(), c.Args.begin(), c.Args.end());
            test::StderrCapture capture;
            const ParsedCommandLine parsed = CommandLine::Parse(*root, args);
            // Only the first line is compared below, so anything after the first newline may vary.
            const std::string err = capture.Text();
            SCOPED_TRACE(std::string(command) + " " + c.Args.front() + " " + c.Args.back());
            ASSERT_TRUE(parsed.ExitCode);
            EXPECT_EQ(*parsed.ExitCode, 1);
            // The expected line is the case's text with an "Error: " prefix.
            EXPECT_EQ(err.substr(0, err.find('\n')), "Error: " + c.Err);
        }
    }
}

// Every shared option once, in the order scan (and scan-and-compare) lists
// them, with its place in the list of compare (0: compare has none).
constexpr struct {
    // Name is the option as typed; InCompare is one-based, so 6 for --db means the sixth option of
    // compare.
    const char* Name;
    int InCompare;
} kAttachments[] = {
    {"--include", 0},
    {"--exclude", 0},
    {"--threshold", 1},
    {"--percent", 2},
    {"--parallelism", 3},
    {"--matching-parallelism", 4},
    {"--db", 6},
    {"--no-subdirs", 0},
    {"--include-images", 5},
    {"--use-phash", 8},
    {"--combined-matching", 9},
    {"--phash-sample-ratio", 10},
    {"--native-ffmpeg", 11},
    {"--hardware-accel", 12},
    {"--ff-args", 13},
    {"--checkpoint-interval", 0},
    {"--include-non-existing", 7},
    {"--partial-clip-detection", 14},
    {"--partial-clip-min-ratio", 15},
    {"--partial-clip-similarity", 16},
    {"--partial-clip-require-visual", 17},
    {"--partial-clip-visual-threshold", 18},
    {"--ai-matching", 19},
    {"--ai-percent", 20},
    {"--ai-partial", 21},
    {"--ai-partial-hit-percent", 22},
    {"--settings", 23},
    {"--format", 24},
    {"--output", 25},
};

TEST(SharedOptionsTest, AttachmentOrders) {
    std::vector<std::string> scanOrder;
    // Twenty-five empty slots, one per compare option; each row with a nonzero place fills its
    // slot.
    std::vector<std::string> compareOrder(25);
    for (const auto& row : kAttachments) {
        scanOrder.push_back(row.Name);
        if (row.InCompare > 0) {
            ASSERT_LE(row.InCompare, 25) << row.Name;
            // A slot that is already filled would mean two rows claim the same place in compare's
            // list.
            ASSERT_EQ(compareOrder[static_cast<std::size_t>(row.InCompare - 1)], "") << row.Name;
            compareOrder[static_cast<std::size_t>(row.InCompare - 1)] = row.Name;
        }
    }
    // 29 rows, each of them a scan option.
    ASSERT_EQ(scanOrder.size(), 29u);
    const struct {
        const char* Label;
        // Each adder fills a bare Command, so its list is checked on its own, without the root
        // command.
        void (*Add)(Command&);
        const std::vector<std::string>& Expected;
    } commands[] = {
        {"scan", SharedOptions::AddScanOptions, scanOrder},
        {"compare", SharedOptions::AddCompareOptions, compareOrder},
    };
    for (const auto& c : commands) {
        Command command(c.Label, "");
        c.Add(command);
        std::vector<std::string> names;
        for (const auto& option : command.Options())
            names.push_back(option.Name);
        // Comparing whole lists checks membership and order; a compare slot that no row fills
        // would show up as an empty name.
        EXPECT_EQ(names, c.Expected) << c.Label;
    }
}

TEST(SharedOptionsTest, InvariantNumberParsers) {
    // Each token goes through both parsers; a refused token must leave the given fallback in place
    // and set an error that quotes the token.
    const struct {
        const char* Token;
        bool Valid;
        double Value;
    } cases[] = {
        {"0.8", true, 0.8},    {" +1.5e2 ", true, 150.0}, {"-2", true, -2.0},  {"0,8", false, 0.0},
        {"1,000", false, 0.0}, {"1e999", false, 0.0},     {"inf", false, 0.0}, {"nan", false, 0.0},
        {"0x10", false, 0.0},  {"", false, 0.0},
    };
    // Surrounding spaces, a plus sign and an exponent are accepted; a comma, an overflowing 1e999,
    // inf, nan, hexadecimal and the empty token are refused.
    for (const auto& c : cases) {
        std::string error;
        // 0.6 and 96.0f are fallbacks, returned unchanged when the token is refused; each parser's
        // error names its own example number.
        const double d = SharedOptions::ParseInvariantDouble({c.Token}, 0.6, error);
        std::string floatError;
        const float f = SharedOptions::ParseInvariantFloat({c.Token}, 96.0f, floatError);
        if (c.Valid) {
            EXPECT_EQ(d, c.Value) << c.Token;
            EXPECT_EQ(f, static_cast<float>(c.Value)) << c.Token;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(d, 0.6) << c.Token;
            EXPECT_EQ(f, 96.0f) << c.Token;
            EXPECT_EQ(error, "'" + std::string(c.Token) +
                                 "' is not a valid number (use '.' as the decimal separator, e.g. "
                                 "0.8).");
            EXPECT_EQ(floatError, "'" + std::string(c.Token) +
                                      "' is not a valid number (use '.' as the decimal separator, "
                                      "e.g. 96.5).");
        }
    }
    std::string error;
    // An empty token list also yields the fallback.
    EXPECT_EQ(SharedOptions::ParseInvariantDouble({}, 0.6, error), 0.6);
    // Read as a float directly: the nearest float, not the float nearest the nearest double.
    EXPECT_EQ(SharedOptions::ParseInvariantFloat({"1.00000005960464477539062500000001"}, 0, error),
              1.00000011920928955078125f);
}

}  // namespace
}  // namespace qen
