/*
 * Table tests for the frame sampling helpers. They cover the dark-frame rule, the sample key a
 * FileEntry derives from its duration, how keys convert to ticks, and the thumbnail size rules for
 * sample aspect ratio and for fitting inside a limit.
 */
#include "core/media/frames/FrameSamplingRules.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/catalogue/FileEntry.h"

namespace qen::detail {
namespace {

TEST(FrameSamplingRulesTest, DarkTest) {
    const struct {
        std::size_t length;
        std::size_t darkBytes;
        std::uint8_t darkValue;
        bool dark;
    } cases[] = {
        {1024, 819, 32, false},  {1024, 820, 32, true}, {1024, 1024, 0, true},
        {1024, 1024, 33, false},  // 33 is not below 33
        {10, 8, 0, true},        {10, 7, 0, false},     {0, 0, 0, false},
    };
    for (const auto& c : cases) {
        // A frame counts as dark once at least 80 percent of its bytes are below 33. For example,
        // 820 of 1024 is 80.08 percent, 819 is 79.98 percent, and 8 of 10 is exactly 80 percent.
        // An empty frame is not dark.
        std::vector<std::uint8_t> frame(c.length, 200);
        std::fill_n(frame.begin(), c.darkBytes, c.darkValue);
        EXPECT_EQ(IsDarkGrayFrame(frame), c.dark)
            << c.darkBytes << " of " << c.length << " at " << int(c.darkValue);
    }
}

TEST(FrameSamplingRulesTest, SampleKeysAndSeekTicks) {
    const struct {
        double durationSeconds;
        float fraction;
        double maxSampling;
        double key;
    } cases[] = {
        {600, 0.5f, 60, 30.0},   {600, 0.5f, 0, 300.0},  {600, 0.5f, -1, 300.0},
        {600, 0.5f, 900, 300.0}, {100, 0.5f, 100, 50.0},  // a cap equal to the duration is no cap
    };
    for (const auto& c : cases) {
        FileEntry entry;
        entry.mediaInfo = MediaInfo{};
        entry.mediaInfo->Duration.Ticks = static_cast<std::int64_t>(c.durationSeconds * 1e7);
        // The key is the fraction times the cap when the cap is positive and below the duration,
        // otherwise times the duration. So a 60-second cap gives 0.5 * 60 = 30, while caps of 0,
        // -1 or 900 give 0.5 * 600 = 300.
        EXPECT_EQ(entry.GetGrayBytesIndex(c.fraction, c.maxSampling), c.key)
            << c.durationSeconds << " " << c.maxSampling;
    }
    // The key of fraction 0.1f is not a round number of ticks: truncation.
    const double key = static_cast<double>(0.1f) * 100.0;  // 10.000000149011612
    // 10.000000149011612 seconds is 100000001.49 ticks, truncated to 100000001. -1.9 ticks
    // truncates toward zero to -1, and 1e300 saturates at the int64 maximum.
    EXPECT_EQ(SampleKeyToTicks(key), 100'000'001);
    EXPECT_EQ(SampleKeyToTicks(-0.00000019), -1);
    EXPECT_EQ(SampleKeyToTicks(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(FrameSamplingRulesTest, ThumbnailSizeRules) {
    const struct {
        FrameSize size;
        int num, den;
        FrameSize expected;
    } aspect[] = {
        {{720, 576}, 16, 15, {768, 576}}, {{720, 576}, 0, 1, {720, 576}},
        {{720, 576}, 1, 0, {720, 576}},   {{720, 576}, 4, 4, {720, 576}},
        {{5, 10}, 1, 2, {2, 10}},          // 2.5 rounds to even
        {{7, 10}, 1, 2, {4, 10}},          // 3.5 rounds to even
        {{1, 10}, 1, 3, {1, 10}},          // 0.33 would be below 1: unchanged
        {{60000, 10}, 2, 1, {60000, 10}},  // 120,000 is too wide: unchanged
    };
    for (const auto& c : aspect) {
        // Width is multiplied by num/den and rounded half to even, as in 720 * 16/15 = 768. A zero
        // term, a ratio of 1, or a result below 1 or too wide leaves the size unchanged.
        EXPECT_EQ(ApplySampleAspectRatio(c.size, c.num, c.den), c.expected)
            << c.size.Width << "x" << c.size.Height << " " << c.num << "/" << c.den;
    }
    const struct {
        FrameSize size;
        int limit;
        FrameSize expected;
    } fit[] = {
        {{1920, 1080}, 100, {100, 56}},  // 56.25
        {{1080, 1920}, 100, {56, 100}}, {{100, 100}, 100, {100, 100}}, {{80, 60}, 100, {80, 60}},
        {{1000, 1}, 100, {100, 1}},     {{250, 10}, 100, {100, 4}},  // 4.0
        {{500, 2}, 100, {100, 1}},                                   // 0.4 is kept at 1
    };
    for (const auto& c : fit) {
        // The longer side is brought down to the limit and the other side scaled with it, so
        // 1920x1080 becomes 100x56. Sizes already inside the limit are unchanged, and a scaled
        // side never drops below 1.
        EXPECT_EQ(ScaleToMaxWidth(c.size, c.limit), c.expected)
            << c.size.Width << "x" << c.size.Height << " in " << c.limit;
    }
}

}  // namespace
}  // namespace qen::detail
