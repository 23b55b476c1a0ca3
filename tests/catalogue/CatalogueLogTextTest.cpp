#include "core/catalogue/CatalogueLogText.h"

#include <gtest/gtest.h>

#include <locale>

namespace qen {
namespace {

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
