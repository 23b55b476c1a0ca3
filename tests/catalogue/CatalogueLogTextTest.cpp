#include "core/catalogue/CatalogueLogText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>

namespace qen {
namespace {

TEST(CatalogueLogTextTest, ElapsedTimeForm) {
    const struct {
        std::int64_t Ticks;
        const char* Expected;
    } cases[] = {
        {0, "00:00:00"},
        {12'345'678, "00:00:01.2345678"},
        {TimeSpan::kTicksPerDay + 3 * TimeSpan::kTicksPerHour + 5, "1.03:00:00.0000005"},
        {-(61 * TimeSpan::kTicksPerSecond), "-00:01:01"},
        {std::numeric_limits<std::int64_t>::min(), "-10675199.02:48:05.4775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::FormatElapsed(TimeSpan(c.Ticks)), c.Expected) << c.Ticks;
}

TEST(CatalogueLogTextTest, GroupsDigits) {
    std::string sep = ",";
    try {
        const std::locale user("");
        const auto& punct = std::use_facet<std::numpunct<char>>(user);
        if (!punct.grouping().empty())
            sep = std::string(1, punct.thousands_sep());
        if (!punct.grouping().empty() && punct.grouping() != "\3")
            GTEST_SKIP() << "unusual grouping";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(detail::GroupDigits(0), "0");
    EXPECT_EQ(detail::GroupDigits(999), "999");
    EXPECT_EQ(detail::GroupDigits(100000), "100" + sep + "000");
    EXPECT_EQ(detail::GroupDigits(-1234567), "-1" + sep + "234" + sep + "567");
}

}  // namespace
}  // namespace qen
