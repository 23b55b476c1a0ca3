#pragma once
// Whole-text wildcard matching without regard to case: '*' stands for any
// run of characters (none included, separators included), '?' for exactly
// one character; nothing else is special and there is no escape.
//
// Patterns come from the user, so the matcher never backtracks more than
// to the latest star: time is bounded by pattern length times text length,
// whatever the pattern (no exponential blow-up on "*a*a*a*a*b").

#include <string>
#include <string_view>

namespace qen {

class WildcardPattern {
public:
    explicit WildcardPattern(std::string_view pattern);

    bool Matches(std::string_view text) const;
    // For texts already folded with CaseFolding::ToUpper.
    bool MatchesFolded(std::u32string_view text) const;

    static bool HasWildcard(std::string_view text) {
        return text.find_first_of("*?") != std::string_view::npos;
    }

private:
    std::u32string Pattern;  // upper-cased
};

}  // namespace qen
