// The comparison's limits: the integer forms the pair kernel compares with
// admit exactly what the single-precision rules admit, and thresholds
// outside their range give limits that are safe to use.

#include "core/engine/model/CompareLimits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/catalogue/Settings.h"
#include "core/media/frames/PerceptualHash.h"

namespace qen {
namespace {

constexpr std::int64_t kMaxFrameSum = 1024 * 255;

// The gray measure of a 1,024-byte frame pair with this sum of absolute differences.
float Measure(std::int64_t sum) {
    return static_cast<float>(sum) / 1024.0f * (1.0f / 256.0f);
}

CompareLimits LimitsAt(float percent, std::size_t frames = 8) {
    Settings settings;
    settings.Percent = percent;
    return CompareLimits::FromSettings(settings, frames);
}

const float kPercents[] = {0.0f,  12.5f, 50.0f, 87.0f,  90.0f, 95.0f,
                           96.0f, 96.5f, 99.0f, 99.99f, 100.0f};

TEST(CompareLimitsTest, ImageSumIsTheLargestSumWithinTheMeasure) {
    for (const float percent : kPercents) {
        SCOPED_TRACE(percent);
        const CompareLimits limits = LimitsAt(percent);
        ASSERT_GE(limits.ImageMaxSum, 0);
        ASSERT_LE(limits.ImageMaxSum, kMaxFrameSum);
        EXPECT_LE(Measure(limits.ImageMaxSum), limits.GrayMeasure);
        if (limits.ImageMaxSum < kMaxFrameSum) {
            EXPECT_GT(Measure(limits.ImageMaxSum + 1), limits.GrayMeasure);
        }
    }
    EXPECT_EQ(LimitsAt(96.0f).ImageMaxSum, 10'485);  // 0.04 x 2^18, rounded down
    EXPECT_EQ(LimitsAt(100.0f).ImageMaxSum, 0);
    EXPECT_EQ(LimitsAt(0.0f).ImageMaxSum, kMaxFrameSum);
}

TEST(CompareLimitsTest, HashDistanceFollowsThePerSampleRule) {
    for (const float percent : kPercents) {
        const CompareLimits limits = LimitsAt(percent);
        for (int distance = 0; distance <= 64; ++distance) {
            const std::uint64_t other =
                distance == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << distance) - 1;
            float similarity = 0.0f;
            EXPECT_EQ(distance <= limits.AllowedDistance,
                      PHashCompare::IsDuplicateByPercent(0, other, similarity, limits.HashFraction))
                << percent << "% at " << distance << " bits";
        }
    }
}

// A pair within the video limit must never reach the bound the kernel
// refuses from: frame sums whose running single-precision total just fits,
// spread evenly or all in the first frame.
TEST(CompareLimitsTest, VideoBoundNeverRefusesAPairWithinTheLimit) {
    for (const std::size_t frames :
         {std::size_t{1}, std::size_t{4}, std::size_t{8}, std::size_t{100}}) {
        for (const float percent : kPercents) {
            SCOPED_TRACE(testing::Message() << percent << "% over " << frames << " frames");
            const CompareLimits limits = LimitsAt(percent, frames);
            EXPECT_EQ(limits.VideoLimit, limits.VideoLimitFor(frames));
            const auto within = [&](std::int64_t first, std::int64_t rest) {
                float total = Measure(first);
                for (std::size_t f = 1; f < frames; ++f)
                    total += Measure(rest);
                return total <= limits.VideoLimit;
            };
            // The largest even sum per frame that fits, then the largest first frame alone.
            std::int64_t even = 0;
            for (std::int64_t step = kMaxFrameSum; step > 0; step /= 2)
                while (even + step <= kMaxFrameSum && within(even + step, even + step))
                    even += step;
            std::int64_t first = 0;
            for (std::int64_t step = kMaxFrameSum; step > 0; step /= 2)
                while (first + step <= kMaxFrameSum && within(first + step, 0))
                    first += step;
            EXPECT_LT(static_cast<std::uint64_t>(even) * frames, limits.VideoBoundReject);
            EXPECT_LT(static_cast<std::uint64_t>(first), limits.VideoBoundReject);
        }
    }
}

TEST(CompareLimitsTest, RequiredMatches) {
    const struct {
        float ratio;
        std::size_t count;
        std::int32_t required;
    } cases[] = {{0.6f, 8, 5}, {0.5f, 8, 4},   {1.0f, 8, 8}, {2.0f, 8, 8},
                 {0.0f, 8, 1}, {0.0f, 300, 3}, {NAN, 8, 1},  {0.6f, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CompareLimits::RequiredMatches(c.ratio, c.count), c.required)
            << c.ratio << " " << c.count;

    Settings settings;
    settings.PHashRequiredMatchingSampleRatio = 0.6f;
    const CompareLimits limits = CompareLimits::FromSettings(settings, 8);
    EXPECT_EQ(limits.RequiredHashes, 5);
    EXPECT_EQ(limits.RequiredHashesFor(8), 5);
    EXPECT_EQ(limits.RequiredHashesFor(3), 2);
}

// The comparison refuses such thresholds before it builds its limits, but
// building them must stay defined: nothing matches a threshold above 100 or
// one that is not a number, everything one below 0.
TEST(CompareLimitsTest, ThresholdsOutsideTheirRange) {
    for (const float percent : {std::numeric_limits<float>::quiet_NaN(), 101.0f, 1e30f}) {
        SCOPED_TRACE(percent);
        const CompareLimits limits = LimitsAt(percent);
        EXPECT_EQ(limits.ImageMaxSum, -1);
        EXPECT_EQ(limits.VideoBoundReject, 0u);
        EXPECT_EQ(limits.AllowedDistance, -1);
        EXPECT_FALSE(Measure(0) <= limits.GrayMeasure);
        EXPECT_FALSE(0.0f <= limits.VideoLimit);
    }
    for (const float percent : {-5.0f, -1e30f}) {
        SCOPED_TRACE(percent);
        const CompareLimits limits = LimitsAt(percent);
        EXPECT_EQ(limits.ImageMaxSum, kMaxFrameSum);
        EXPECT_GE(limits.AllowedDistance, 64);
        EXPECT_GT(limits.VideoBoundReject, static_cast<std::uint64_t>(kMaxFrameSum) * 8);
    }
    Settings settings;
    settings.AiPercent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(1.0f >= CompareLimits::FromSettings(settings, 8).AiSimilarity);
}

}  // namespace
}  // namespace qen
