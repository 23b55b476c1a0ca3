/*
 * Checks the 64-bit perceptual hash of a 32x32 gray frame, its median helper, the percent-based
 * duplicate comparison and the gray-byte utilities. ReferenceHash restates the hash plainly, and
 * the PerceptualHash result must match it bit for bit on fixed patterns and 500 seeded random
 * frames. Literal constants pin two hashes, and other tests pin exact exception messages and each
 * threshold's boundary.
 */
#include "core/media/frames/PerceptualHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qen {
namespace {

// The hash written as plainly as its definition: sequential 32-term sums,
// a full sort for the median.
std::uint64_t ReferenceHash(const std::vector<std::uint8_t>& frame) {
    // c[u][x] = cos((u+1)(2x+1)pi/64), where 0.015625 is 1/64. Starting at u+1 skips the
    // zero-frequency term, so the kept coefficients are frequencies 1 to 8 on each axis.
    float c[8][32];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 32; ++x)
            c[u][x] = static_cast<float>(std::cos(static_cast<double>((u + 1) * (2 * x + 1)) *
                                                  3.141592653589793 * 0.015625));
    float t[8][32];
    // First pass: for each row y, sum across x in order, scale by 0.25 and store transposed as
    // t[u][y].
    for (int y = 0; y < 32; ++y)
        for (int u = 0; u < 8; ++u) {
            float sum = 0.0f;
            for (int x = 0; x < 32; ++x)
                sum = sum + static_cast<float>(frame[y * 32 + x]) * c[u][x];
            t[u][y] = 0.25f * sum;
        }
    float d[64];
    // The second pass applies the same sums down the columns, and coefficient (u, v) lands at bit
    // index 8v + u.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            float sum = 0.0f;
            for (int y = 0; y < 32; ++y)
                sum = sum + t[u][y] * c[v][y];
            d[8 * v + u] = 0.25f * sum;
        }
    std::vector<float> sorted(d, d + 64);
    std::sort(sorted.begin(), sorted.end());
    // With 64 values, the median is the mean of the 32nd and 33rd sorted values.
    const float median = (sorted[31] + sorted[32]) * 0.5f;
    std::uint64_t hash = 0;
    for (int k = 0; k < 64; ++k)
        if (d[k] > median)
            hash |= std::uint64_t{1} << k;
    return hash;
}

std::vector<std::uint8_t> Frame(auto pixel) {
    // Pixels are row-major at y * 32 + x. The cast keeps the low byte, so x * 8 + y wraps past
    // 255: 31 * 8 + 31 = 279 becomes 23.
    std::vector<std::uint8_t> f(1024);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            f[y * 32 + x] = static_cast<std::uint8_t>(pixel(x, y));
    return f;
}

TEST(PerceptualHashTest, CosTableMatchesItsDefinition) {
    const auto table = PerceptualHash::BuildCos();
    // Entry [u][x] matches ReferenceHash's c[u][x]: [0][0] uses 1 * 1, [7][31] uses 8 * 63 and
    // [1][15] uses 2 * 31, all compared as exact floats.
    EXPECT_EQ(table[0][0], static_cast<float>(std::cos(3.141592653589793 / 64)));
    EXPECT_EQ(table[7][31],
              static_cast<float>(std::cos(8.0 * 63.0 * 3.141592653589793 * 0.015625)));
    EXPECT_EQ(table[1][15],
              static_cast<float>(std::cos(2.0 * 31.0 * 3.141592653589793 * 0.015625)));
}

TEST(PerceptualHashTest, FastTransformGivesTheReferenceBitsOnEveryFrame) {
    // A fixed seed makes the 500 random frames the same on every run.
    std::mt19937 random(12345);
    std::vector<std::vector<std::uint8_t>> frames = {
        Frame([](int, int) { return 128; }),
        Frame([](int x, int y) { return x * 8 + y; }),
        Frame([](int x, int y) { return ((x / 4 + y / 4) % 2) * 255; }),
        Frame([](int x, int) { return x < 16 ? 0 : 255; }),
    };
    for (int i = 0; i < 500; ++i) {
        std::vector<std::uint8_t> f(1024);
        for (auto& b : f)
            b = static_cast<std::uint8_t>(random());
        frames.push_back(std::move(f));
    }
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(PerceptualHash::ComputePHashFromGray32x32(frames[i]), ReferenceHash(frames[i]))
            << i;
}

TEST(PerceptualHashTest, StoredHashesStayValid) {
    // Hashes kept in catalogues are compared with hashes made now: these
    // values must never change.
    EXPECT_EQ(
        PerceptualHash::ComputePHashFromGray32x32(Frame([](int x, int y) { return x * 8 + y; })),
        ReferenceHash(Frame([](int x, int y) { return x * 8 + y; })));
    // These literals must never change, because hashes stored in catalogues are compared with
    // newly made ones.
    EXPECT_EQ(
        PerceptualHash::ComputePHashFromGray32x32(Frame([](int x, int y) { return x * 8 + y; })),
        0xd0555555c7aaaaaaull);
    EXPECT_EQ(PerceptualHash::ComputePHashFromGray32x32(
                  Frame([](int x, int y) { return (x * y) % 251; })),
              0x2a54a5499b638f3eull);
}

TEST(PerceptualHashTest, CoefficientsEqualToTheMedianGiveZeroBits) {
    // A black frame: all 64 coefficients are 0, equal to their median.
    EXPECT_EQ(PerceptualHash::ComputePHashFromGray32x32(std::vector<std::uint8_t>(1024, 0)), 0u);
    std::array<float, 64> values{};
    for (int i = 0; i < 64; ++i)
        values[i] = static_cast<float>(i % 5);
    // Sorted: 13 zeros, 13 ones, 13 twos, 13 threes, 12 fours -> [31] = 2, [32] = 2.
    EXPECT_EQ(PerceptualHash::Median64(values), 2.0f);
    for (int i = 0; i < 64; ++i)
        values[i] = static_cast<float>(63 - i);
    // The values 63 down to 0 put 31 and 32 at the middle, giving 31.5 whatever the input order.
    EXPECT_EQ(PerceptualHash::Median64(values), 31.5f);
}

TEST(PerceptualHashTest, RejectsFramesOfAnyOtherLength) {
    for (std::size_t length : {0u, 1023u, 1025u, 4096u}) {
        std::vector<std::uint8_t> frame(length);
        try {
            PerceptualHash::ComputePHashFromGray32x32(frame);
            FAIL() << length;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "expected 32x32=1024 bytes");
        }
    }
}

TEST(PHashCompareTest, DistanceAgainstThePercentFloor) {
    const struct {
        double Percent;
        int Distance;
        bool Match;
    } cases[] = {
        {0.9, 6, true},  {0.9, 7, false},  {1.0, 0, true},  {1.0, 1, false},
        {0.95, 3, true}, {0.95, 4, false}, {0.8, 12, true}, {0.8, 13, false},
        {0.5, 32, true}, {0.5, 33, false}, {0.0, 64, true},
    };
    for (const auto& c : cases) {
        const std::uint64_t a = 0x0123456789abcdefull;
        // b flips the lowest Distance bits of a, so their Hamming distance is exactly Distance.
        // Distance 64 uses ~0 because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t b =
            a ^ (c.Distance == 64 ? ~0ull : ((std::uint64_t{1} << c.Distance) - 1));
        float similarity = -1;
        // Similarity is written as 1 - distance/64, and a match needs it to be at least Percent.
        // At 0.9, distance 6 gives 0.90625 and matches, while 7 gives 0.890625 and does not.
        EXPECT_EQ(PHashCompare::IsDuplicateByPercent(a, b, similarity, c.Percent), c.Match)
            << c.Percent << " " << c.Distance;
        EXPECT_EQ(similarity, 1.0f - static_cast<float>(c.Distance) / 64.0f);
    }
    float similarity = 0;
    PHashCompare::IsDuplicateByPercent(0, 0x3f, similarity, 0.9);
    EXPECT_EQ(similarity, 0.90625f);
    PHashCompare::IsDuplicateByPercent(0, 0x7f, similarity, 0.9);
    EXPECT_EQ(similarity, 0.890625f);
}

TEST(PHashCompareTest, PercentOutsideZeroToOneIsRejected) {
    for (double p : {1.01, -0.01, std::nan("")}) {
        float similarity = 42;
        try {
            // A percent above 1, below 0 or NaN throws out_of_range naming percent, before
            // similarity is written.
            PHashCompare::IsDuplicateByPercent(1, 1, similarity, p);
            FAIL() << p;
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("percent"), std::string::npos);
        }
        EXPECT_EQ(similarity, 42) << "nothing compared";
    }
}

TEST(GrayBytesUtilsTest, LengthMismatchNamesBothLengths) {
    std::vector<std::uint8_t> a(1024), b(4096), c(1024);
    EXPECT_NO_THROW(GrayBytesUtils::ThrowIfLengthMismatch(a, c));
    try {
        GrayBytesUtils::ThrowIfLengthMismatch(a, b);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "Gray frame length mismatch: 1024 vs 4096 bytes. Wrong-sized cached scan data should "
            "have been resampled or excluded before comparing.");
    }
}

TEST(GrayBytesUtilsTest, NearBlackShareAgainstTheLimit) {
    // An RGB frame of 200s whose first dark pixels are 32 in all three channels.
    auto frame = [](std::size_t length, std::size_t dark) {
        std::vector<std::uint8_t> f(length, 200);
        for (std::size_t i = 0; i < dark; ++i)
            f[3 * i] = f[3 * i + 1] = f[3 * i + 2] = 32;
        return f;
    };
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Rgb;
        bool Passes;
    } cases[] = {
        {"79.998 percent", frame(150528, 40140), true},
        {"80.0004 percent", frame(150528, 40141), false},
        {"two bytes", std::vector<std::uint8_t>(2, 0), false},
        {"empty", {}, false},
        {"32,32,33 is not near black", {32, 32, 33}, true},
        {"one black pixel and a stray byte", {0, 0, 0, 255}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GrayBytesUtils::VerifyRgbFrameValues(c.Rgb, 80), c.Passes) << c.Name;
}

}  // namespace
}  // namespace qen
