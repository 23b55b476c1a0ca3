#include "core/catalogue/CatalogueLogText.h"

#include <chrono>
#include <cstdio>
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

std::string FormatElapsed(TimeSpan span) {
    const bool negative = span.Ticks < 0;
    const std::uint64_t ticks = negative ? 0 - static_cast<std::uint64_t>(span.Ticks)
                                         : static_cast<std::uint64_t>(span.Ticks);
    const std::uint64_t perSecond = TimeSpan::kTicksPerSecond;
    const std::uint64_t days = ticks / TimeSpan::kTicksPerDay;
    const std::uint64_t hours = ticks / TimeSpan::kTicksPerHour % 24;
    const std::uint64_t minutes = ticks / TimeSpan::kTicksPerMinute % 60;
    const std::uint64_t seconds = ticks / perSecond % 60;
    const std::uint64_t fraction = ticks % perSecond;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s", negative ? "-" : "");
    if (days > 0)
        n += std::snprintf(text + n, sizeof text - n, "%llu.",
                           static_cast<unsigned long long>(days));
    n += std::snprintf(
        text + n, sizeof text - n, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
        static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
    if (fraction > 0)
        std::snprintf(text + n, sizeof text - n, ".%07llu",
                      static_cast<unsigned long long>(fraction));
    return text;
}

std::int64_t SteadyNowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimeSpan ElapsedSince(std::int64_t steadyStartNanoseconds) {
    return TimeSpan((SteadyNowNanoseconds() - steadyStartNanoseconds) / 100);
}

}  // namespace qen::detail
