#include "core/common/Extensions.h"

#include <gtest/gtest.h>

#include <limits>

namespace qen {
namespace {

TEST(ExtensionsTest, BytesToString) {
    const struct {
        std::int64_t Bytes;
        const char* Expected;
    } cases[] = {
        {0, "0 B"},
        {1, "1.0 B"},
        {-5, "-5.0 B"},
        {-5000, "-5000.0 B"},  // only counts of at least 1024 change unit
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1280, "1.3 KB"},  // a midpoint rounds away from zero
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // below 1024 KB before rounding
        {1048576, "1.0 MB"},
        {5LL * 1024 * 1024 * 1024 * 1024, "5.0 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
        // Large negative counts (a damaged catalogue's file size) are
        // written exactly, down to the smallest.
        {-930000000000000001LL, "-930000000000000001.0 B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808.0 B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Extensions::BytesToString(c.Bytes), c.Expected) << c.Bytes;
}

TEST(ExtensionsTest, TrimMilisecondsTruncatesTowardZero) {
    const struct {
        std::int64_t Ticks;
        std::int64_t Expected;
    } cases[] = {
        {TimeSpan::kTicksPerSecond * 61 + 9'999'999, TimeSpan::kTicksPerSecond * 61},
        {-(TimeSpan::kTicksPerSecond * 2 + 5), -TimeSpan::kTicksPerSecond * 2},
        {TimeSpan::kTicksPerDay + 1, TimeSpan::kTicksPerDay},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Extensions::TrimMiliseconds(TimeSpan(c.Ticks)).Ticks, c.Expected) << c.Ticks;
    }
}

}  // namespace
}  // namespace qen
