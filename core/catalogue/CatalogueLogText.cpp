#include "core/catalogue/CatalogueLogText.h"

#include <locale>

namespace qen::detail {
namespace {

struct Grouping {
    std::string Pattern = "\3";
    std::string Separator = ",";
};

const Grouping& UserGrouping() {
    static const Grouping grouping = [] {
        Grouping g;
        try {
            const std::locale user("");
            const auto& punct = std::use_facet<std::numpunct<char>>(user);
            if (!punct.grouping().empty()) {
                g.Pattern = punct.grouping();
                g.Separator = std::string(1, punct.thousands_sep());
            }
        } catch (const std::exception&) {
            // An unknown locale name in the environment: keep the default.
        }
        return g;
    }();
    return grouping;
}

}  // namespace

std::string GroupDigits(std::int64_t value) {
    const Grouping& g = UserGrouping();
    const bool negative = value < 0;
    // Unsigned, so that the smallest value has a magnitude too.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    std::size_t groupIndex = 0;
    int inGroup = 0;
    int groupSize = static_cast<unsigned char>(g.Pattern[0]);
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (groupSize > 0 && groupSize < 127 && inGroup == groupSize) {
            out.insert(0, g.Separator);
            inGroup = 0;
            if (groupIndex + 1 < g.Pattern.size())
                groupSize = static_cast<unsigned char>(g.Pattern[++groupIndex]);
        }
        out.insert(out.begin(), digits[i]);
        ++inGroup;
    }
    return negative ? "-" + out : out;
}

}  // namespace qen::detail
