/*
 * Checks Settings itself. The writer's output for a default record pins every member's JSON name,
 * order and default in one string. Further tests cover NeedsAiComponents, the duration tolerance
 * rule with NaN, negative and signed-zero inputs, the IEEE 754 maximum and minimum helpers,
 * case-folded drive-type overrides, in-place edits of the include and black lists, and the printed
 * names of hardware-acceleration modes.
 */
#include "core/catalogue/Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/catalogue/CoreJsonContext.h"

namespace qen {
namespace {

// Quiet NaN is used both as an input and as an expected result; since NaN never compares equal,
// such cases are checked with isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The written default record shows every member's name, place and default
// at once.
TEST(SettingsTest, DefaultsInDocumentOrder) {
    // Renaming, moving or changing the default of any member changes this string; enum members are
    // written as integers.
    std::ostringstream out;
    CoreJsonContext::Instance().WriteSettings(out, Settings{});
    EXPECT_EQ(
        out.str(),
        R"({"IncludeList":[],"BlackList":[],"DriveTypeOverrides":{},"IgnoreReadOnlyFolders":false,)"
        R"("IgnoreReparsePoints":false,"ExcludeHardLinks":false,"GeneratePreviewThumbnails":false,)"
        R"("UseNativeFfmpegBinding":false,"IncludeSubDirectories":true,"IncludeImages":true,)"
        R"("ExtendedFFToolsLogging":false,"LogExcludedFiles":false,"AlwaysRetryFailedSampling":false,)"
        R"("IgnoreBlackPixels":false,"IgnoreWhitePixels":false,"CompareHorizontallyFlipped":false,)"
        R"("IncludeNonExistingFiles":false,"RememberDeletedContent":false,"ScanAgainstEntireDatabase":false,)"
        R"("FolderMatchMode":0,"SameFolderDepth":1,"UsePHashing":false,"CombineGrayscaleAndPHash":false,)"
        R"("UseExifCreationDate":false,"LanguageCode":"en","HardwareAccelerationMode":0,"Threshhold":5,)"
        R"("Percent":96,"PHashRequiredMatchingSampleRatio":0.6,"PercentDurationDifference":20,)"
        R"("DurationDifferenceMinSeconds":0,"DurationDifferenceMaxSeconds":0,)"
        R"("MaxSamplingDurationSeconds":0,"ThumbnailCount":1,"ThumbnailMaxWidth":100,)"
        R"("MaxDegreeOfParallelism":1,"HddMaxDegreeOfParallelism":2,"MatchingMaxDegreeOfParallelism":0,)"
        R"("CustomFFArguments":"","CustomDatabaseFolder":"","FilterByFilePathContains":false,)"
        R"("FilePathContainsTexts":[],"FilterByFilePathNotContains":false,"FilePathNotContainsTexts":[],)"
        R"("FilterByFileSize":false,"MaximumFileSize":0,"MinimumFileSize":0,)"
        R"("EnablePartialClipDetection":false,"PartialClipMinRatio":0.1,)"
        R"("PartialClipSimilarityThreshold":0.8,"PartialClipRequireVisualMatch":true,)"
        R"("PartialClipVisualThreshold":0.85,"UseAiMatching":false,"AiPercent":94,)"
        R"("EnableAiPartialDetection":false,"AiPartialHitPercent":89,)"
        R"("DatabaseCheckpointIntervalMinutes":5})");
    // The float members hold the single-precision values, not widened doubles.
    const Settings s;
    EXPECT_EQ(s.PHashRequiredMatchingSampleRatio, 0.6f);
    // Equality with the double 0.1 shows that PartialClipMinRatio is a double member, while the
    // ratio above is a float.
    EXPECT_EQ(s.PartialClipMinRatio, 0.1);
}

// NeedsAiComponents is true when either UseAiMatching or EnableAiPartialDetection is set, and
// false only when both are clear.
TEST(SettingsTest, NeedsAiComponents) {
    const struct {
        bool Matching, Partial, Expected;
    } cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        Settings s;
        s.UseAiMatching = c.Matching;
        s.EnableAiPartialDetection = c.Partial;
        EXPECT_EQ(s.NeedsAiComponents(), c.Expected) << c.Matching << c.Partial;
    }
}

TEST(SettingsTest, DurationTolerance) {
    const struct {
        const char* Name;
        // P is the percentage, Lo and Hi the lower and upper bounds in seconds, and D the
        // duration. The cases show that a percentage gives D times P over 100, which is then
        // raised to Lo and lowered to Hi, with each bound applied only when it is positive. A
        // percentage of zero, below zero or NaN gives the larger bound instead, and the result is
        // never below zero.
        double P, Lo, Hi, D, Expected;
    } cases[] = {
        {"defaults: a fifth", 20, 0, 0, 100, 20},
        {"raised to the lower bound", 10, 5, 0, 10, 5},
        {"lowered to the upper bound", 10, 0, 2, 100, 2},
        {"upper bound wins over a larger lower", 10, 10, 5, 300, 5},
        {"no percentage: larger bound", 0, 3, 10, 12345, 10},
        {"no percentage, no bounds", 0, 0, 0, 100, 0},
        {"negative percentage as none", -5, 3, 10, 100, 10},
        {"NaN percentage as none", kNaN, 3, 1, 100, 3},
        {"negative duration: never below 0", 20, 0, 0, -50, 0},
        {"negative bounds left out", 10, -4, -2, 50, 5},
        {"NaN bounds left out with a percentage", 10, kNaN, kNaN, 50, 5},
        {"NaN duration propagates", 20, 0, 0, kNaN, kNaN},
        {"NaN duration through the bounds", 20, 1, 2, kNaN, kNaN},
        {"NaN bound propagates without percentage", 0, kNaN, 10, 100, kNaN},
        {"negative bounds without percentage", 0, -3, -1, 100, 0},
    };
    for (const auto& c : cases) {
        Settings s;
        s.PercentDurationDifference = c.P;
        s.DurationDifferenceMinSeconds = c.Lo;
        s.DurationDifferenceMaxSeconds = c.Hi;
        // For example, 10 s at 10 percent gives 1, raised to the lower bound 5. 300 s at 10
        // percent gives 30, which the upper bound 5 lowers even though the lower bound is 10. A
        // duration of -50 at 20 percent gives -10, returned as 0.
        const double t = s.GetDurationToleranceSeconds(c.D);
        // NaN results are checked with isnan. Every other result must also have a clear sign bit,
        // since EXPECT_EQ alone would accept -0 for 0.
        if (std::isnan(c.Expected)) {
            EXPECT_TRUE(std::isnan(t)) << c.Name << ": " << t;
        } else {
            EXPECT_EQ(t, c.Expected) << c.Name;
            EXPECT_FALSE(std::signbit(t)) << c.Name;
        }
    }
}

TEST(SettingsTest, DurationToleranceIsNeverNegativeZero) {
    // -0 duration gives -0 * 20 / 100 = -0; without a percentage the bounds
    // may both be -0. Both must come back as +0.
    Settings s;
    EXPECT_FALSE(std::signbit(s.GetDurationToleranceSeconds(-0.0)));
    s.PercentDurationDifference = 0;
    s.DurationDifferenceMinSeconds = -0.0;
    s.DurationDifferenceMaxSeconds = -0.0;
    EXPECT_FALSE(std::signbit(s.GetDurationToleranceSeconds(1)));
}

// Expected values follow IEEE 754 maximum and minimum: +0 counts as greater than -0 whichever
// argument comes first, and a NaN in either argument gives NaN, unlike std::fmax and std::fmin,
// which return the other argument.
TEST(SettingsTest, Ieee754MaximumAndMinimum) {
    const struct {
        double A, B, Max, Min;
    } cases[] = {
        {1, 2, 2, 1},          {-0.0, 0.0, 0.0, -0.0}, {0.0, -0.0, 0.0, -0.0},
        {kNaN, 1, kNaN, kNaN}, {1, kNaN, kNaN, kNaN},
    };
    for (const auto& c : cases) {
        const double max = detail::Ieee754Maximum(c.A, c.B);
        const double min = detail::Ieee754Minimum(c.A, c.B);
        if (std::isnan(c.Max)) {
            EXPECT_TRUE(std::isnan(max) && std::isnan(min)) << c.A << " " << c.B;
            continue;
        }
        EXPECT_EQ(max, c.Max);
        // EXPECT_EQ treats -0 and +0 as equal, so the sign bit is compared separately.
        EXPECT_EQ(std::signbit(max), std::signbit(c.Max)) << c.A << " " << c.B;
        EXPECT_EQ(min, c.Min);
        EXPECT_EQ(std::signbit(min), std::signbit(c.Min)) << c.A << " " << c.B;
    }
}

// Override keys are looked up ignoring letter case, so lookups with other letter case find the
// stored entries.
TEST(SettingsTest, DriveTypeOverridesIgnoreCase) {
    Settings s;
    s.SetDriveTypeOverrides(TextPairs{{"/MNT/DATA", "SSD"}, {"D:\\", "HDD"}});
    ASSERT_NE(s.DriveTypeOverrides().Find("/mnt/data"), nullptr);
    EXPECT_EQ(*s.DriveTypeOverrides().Find("/mnt/data"), "SSD");
    EXPECT_EQ(*s.DriveTypeOverrides().Find("d:\\"), "HDD");
    // Non-ASCII letters fold too.
    s.SetDriveTypeOverrides(TextPairs{{"/média/ÄRGER", "SSD"}});
    EXPECT_NE(s.DriveTypeOverrides().Find("/MÉDIA/ärger"), nullptr);

    // A collision fails and keeps the previous map.
    EXPECT_THROW(s.SetDriveTypeOverrides(TextPairs{{"/a", "SSD"}, {"/A", "HDD"}}),
                 std::invalid_argument);
    // A size of one is the single-entry map set before the failed call, not a partial copy of the
    // colliding one.
    EXPECT_EQ(s.DriveTypeOverrides().size(), 1u);

    // An empty pair list clears all overrides.
    s.SetDriveTypeOverrides(TextPairs{});
    EXPECT_TRUE(s.DriveTypeOverrides().empty());
}

// Unlike the overrides, IncludeList compares exactly: /Videos becomes a second entry, while
// re-adding /videos returns false and leaves the size at 2. IncludeList() and BlackList() give
// access that edits the record in place.
TEST(SettingsTest, IncludeListIsChangedInPlaceAndComparesExactly) {
    Settings s;
    s.SetIncludeList(TextSet{"/videos"});
    s.IncludeList().Add("/Videos");  // another folder on a case-sensitive system
    EXPECT_FALSE(s.IncludeList().Add("/videos"));
    EXPECT_EQ(s.IncludeList().size(), 2u);
    s.BlackList().Add("/videos/tmp");
    EXPECT_TRUE(s.BlackList().Contains("/videos/tmp"));
}

TEST(SettingsTest, HardwareAccelerationNames) {
    const struct {
        FFHardwareAccelerationMode Mode;
        const char* Name;
    } cases[] = {{FFHardwareAccelerationMode::none, "none"},
                 {FFHardwareAccelerationMode::auto_, "auto"},
                 {FFHardwareAccelerationMode::videotoolbox, "videotoolbox"},
                 {FFHardwareAccelerationMode::vulkan, "vulkan"},
                 {static_cast<FFHardwareAccelerationMode>(42), "42"}};
    // Named modes print their name, with auto_ printing as auto; an unnamed value such as 42
    // prints as its number.
    for (const auto& c : cases)
        EXPECT_EQ(FFHardwareAccelerationModeName(c.Mode), c.Name);
}

}  // namespace
}  // namespace qen
