#include "core/common/Wildcard.h"

#include "core/common/CaseFolding.h"

namespace qen {

WildcardPattern::WildcardPattern(std::string_view pattern)
    : Pattern(CaseFolding::ToUpper(pattern)) {}

bool WildcardPattern::Matches(std::string_view text) const {
    return MatchesFolded(CaseFolding::ToUpper(text));
}

bool WildcardPattern::MatchesFolded(std::u32string_view text) const {
    constexpr std::size_t kNone = std::u32string_view::npos;
    std::size_t p = 0;
    std::size_t t = 0;
    // The latest star seen and the text position its run ends at. A later
    // star makes every earlier one irrelevant: whatever the earlier star
    // could absorb, the later one can absorb too.
    std::size_t starP = kNone;
    std::size_t starT = 0;
    while (t < text.size()) {
        if (p < Pattern.size() && Pattern[p] == U'*') {
            starP = p++;
            starT = t;
        } else if (p < Pattern.size() && (Pattern[p] == U'?' || Pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != kNone) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < Pattern.size() && Pattern[p] == U'*')
        ++p;
    return p == Pattern.size();
}

}  // namespace qen
