#include "cli/commands/SharedOptions.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/commands/RootCommand.h"
#include "support/StderrCapture.h"

namespace qen {
namespace {

// Parses a command line of qen-cli; nothing when the parse fails.
std::optional<ParseResult> Parse(std::vector<std::string> args) {
    static const auto root = RootCommand::Build("qen-cli");
    args.insert(args.begin(), "qen-cli");
    test::StderrCapture quiet;
    ParsedCommandLine parsed = CommandLine::Parse(*root, args);
    if (parsed.ExitCode)
        return std::nullopt;
    return parsed.Values;
}

// What a settings file might hold: values away from every default.
Settings FromFile() {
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

std::vector<std::string> Texts(const TextSet& set) {
    return {set.begin(), set.end()};
}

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
             EXPECT_EQ(Texts(s.IncludeList()), (std::vector<std::string>{"/base", "/a", "/b"}));
             EXPECT_EQ(Texts(s.BlackList()), (std::vector<std::string>{"/base/skip", "/a/x"}));
         }},
        {{"scan", "--percent", "97"},
         [](const Settings& s) {
             EXPECT_EQ(s.Percent, 97.0f);
             EXPECT_EQ(s.Threshhold, 8);
         }},
        // The ends of the percentage range are accepted.
        {{"scan", "--percent", "100"}, [](const Settings& s) { EXPECT_EQ(s.Percent, 100.0f); }},
        {{"compare", "--percent", "0"}, [](const Settings& s) { EXPECT_EQ(s.Percent, 0.0f); }},
        {{"scan", "--threshold", "10", "--parallelism", "0", "--matching-parallelism", "3"},
         [](const Settings& s) {
             EXPECT_EQ(s.Threshhold, 10);
             EXPECT_EQ(s.MaxDegreeOfParallelism, 1);
             EXPECT_EQ(s.MatchingMaxDegreeOfParallelism, 3);
         }},
        {{"scan", "--parallelism", "-3"},
         [](const Settings& s) { EXPECT_EQ(s.MaxDegreeOfParallelism, -3); }},
        {{"scan", "--phash-sample-ratio", "5"},
         [](const Settings& s) { EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 1.0f); }},
        {{"scan", "--phash-sample-ratio", "0"},
         [](const Settings& s) { EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 0.01f); }},
        {{"scan", "--ai-percent", "10", "--ai-partial-hit-percent", "100"},
         [](const Settings& s) {
             EXPECT_EQ(s.AiPercent, 50.0f);
             EXPECT_EQ(s.AiPartialHitPercent, 99.0f);
         }},
        {{"scan", "--ai-percent", "100.5", "--ai-partial-hit-percent", "12"},
         [](const Settings& s) {
             EXPECT_EQ(s.AiPercent, 100.0f);
             EXPECT_EQ(s.AiPartialHitPercent, 70.0f);
         }},
        {{"scan", "--partial-clip-min-ratio", "3", "--partial-clip-similarity", "0.5",
          "--partial-clip-visual-threshold", "1e-3"},
         [](const Settings& s) {
             EXPECT_EQ(s.PartialClipMinRatio, 3.0);
             EXPECT_EQ(s.PartialClipSimilarityThreshold, 0.5);
             EXPECT_EQ(s.PartialClipVisualThreshold, 0.001);
         }},
        {{"scan", "--hardware-accel", "CUDA"},
         [](const Settings& s) {
             EXPECT_EQ(s.HardwareAccelerationMode, FFHardwareAccelerationMode::cuda);
         }},
        {{"scan", "--hardware-accel", "4"},
         [](const Settings& s) {
             EXPECT_EQ(s.HardwareAccelerationMode, FFHardwareAccelerationMode::vaapi);
         }},
        {{"scan", "--no-subdirs", "false", "--include-images", "--partial-clip-require-visual",
          "true"},
         [](const Settings& s) {
             EXPECT_TRUE(s.IncludeSubDirectories);
             EXPECT_TRUE(s.IncludeImages);
             EXPECT_TRUE(s.PartialClipRequireVisualMatch);
         }},
        {{"scan", "--no-subdirs", "--use-phash", "--combined-matching", "--native-ffmpeg",
          "--include-non-existing", "--partial-clip-detection", "--ai-matching", "--ai-partial"},
         [](const Settings& s) {
             EXPECT_FALSE(s.IncludeSubDirectories);
             EXPECT_TRUE(s.UsePHashing && s.CombineGrayscaleAndPHash && s.UseNativeFfmpegBinding);
             EXPECT_TRUE(s.IncludeNonExistingFiles && s.EnablePartialClipDetection);
             EXPECT_TRUE(s.UseAiMatching && s.EnableAiPartialDetection);
         }},
        {{"scan", "--db", "", "--ff-args", "-threads 2", "--checkpoint-interval", "0"},
         [](const Settings& s) {
             EXPECT_EQ(s.CustomDatabaseFolder, "");
             EXPECT_EQ(s.CustomFFArguments, "-threads 2");
             EXPECT_EQ(s.DatabaseCheckpointIntervalMinutes, 0);
         }},
        {{"compare", "--percent", "97", "--db", "/other"},
         [](const Settings& s) {
             EXPECT_EQ(s.Percent, 97.0f);
             EXPECT_EQ(s.CustomDatabaseFolder, "/other");
             EXPECT_EQ(Texts(s.IncludeList()), std::vector<std::string>{"/base"});
         }},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.Args)
            label += a + " ";
        auto values = Parse(c.Args);
        ASSERT_TRUE(values) << label;
        Settings settings = FromFile();
        SharedOptions::ApplyToSettings(settings, *values);
        SCOPED_TRACE(label);
        c.Expect(settings);
    }
}

TEST(SharedOptionsTest, AttachmentOrders) {
    Command scan("scan", "");
    SharedOptions::AddScanOptions(scan);
    std::string names;
    for (const auto& option : scan.Options())
        names += option.Name + " ";
    EXPECT_EQ(names,
              "--include --exclude --threshold --percent --parallelism --matching-parallelism --db "
              "--no-subdirs --include-images --use-phash --combined-matching --phash-sample-ratio "
              "--native-ffmpeg --hardware-accel --ff-args --checkpoint-interval "
              "--include-non-existing --partial-clip-detection --partial-clip-min-ratio "
              "--partial-clip-similarity --partial-clip-require-visual "
              "--partial-clip-visual-threshold --ai-matching --ai-percent --ai-partial "
              "--ai-partial-hit-percent --settings --format --output ");
    Command compare("compare", "");
    SharedOptions::AddCompareOptions(compare);
    names.clear();
    for (const auto& option : compare.Options())
        names += option.Name + " ";
    EXPECT_EQ(names,
              "--threshold --percent --parallelism --matching-parallelism --include-images --db "
              "--include-non-existing --use-phash --combined-matching --phash-sample-ratio "
              "--native-ffmpeg --hardware-accel --ff-args --partial-clip-detection "
              "--partial-clip-min-ratio --partial-clip-similarity --partial-clip-require-visual "
              "--partial-clip-visual-threshold --ai-matching --ai-percent --ai-partial "
              "--ai-partial-hit-percent --settings --format --output ");
}

TEST(SharedOptionsTest, InvariantNumberParsers) {
    const struct {
        const char* Token;
        bool Valid;
        double Value;
    } cases[] = {
        {"0.8", true, 0.8},    {" +1.5e2 ", true, 150.0}, {"-2", true, -2.0},  {"0,8", false, 0.0},
        {"1,000", false, 0.0}, {"1e999", false, 0.0},     {"inf", false, 0.0}, {"nan", false, 0.0},
        {"0x10", false, 0.0},  {"", false, 0.0},
    };
    for (const auto& c : cases) {
        std::string error;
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
    EXPECT_EQ(SharedOptions::ParseInvariantDouble({}, 0.6, error), 0.6);
    // Read as a float directly: the nearest float, not the float nearest the nearest double.
    EXPECT_EQ(SharedOptions::ParseInvariantFloat({"1.00000005960464477539062500000001"}, 0, error),
              1.00000011920928955078125f);
}

}  // namespace
}  // namespace qen
