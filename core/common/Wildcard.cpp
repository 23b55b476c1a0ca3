#include "core/common/Wildcard.h"

#include "core/common/CaseFolding.h"

namespace qen {

WildcardPattern::WildcardPattern(std::string_view pattern, bool backslashEscapes) {
    const std::u32string folded = CaseFolding::ToUpper(pattern);
    if (!backslashEscapes || folded.find(U'\\') == std::u32string::npos) {
        Pattern = folded;
        return;
    }
    Pattern.reserve(folded.size());
    Literal.reserve(folded.size());
    for (std::size_t i = 0; i < folded.size(); ++i) {
        // A backslash at the very end has nothing to escape and stands for itself.
        const bool escaped = folded[i] == U'\\' && i + 1 < folded.size();
        if (escaped)
            ++i;
        Pattern.push_back(folded[i]);
        Literal.push_back(escaped);
    }
}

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
        if (p < Pattern.size() && IsStar(p)) {
            starP = p++;
            starT = t;
        } else if (p < Pattern.size() && (IsAny(p) || Pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != kNone) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < Pattern.size() && IsStar(p))
        ++p;
    return p == Pattern.size();
}

}  // namespace qen
