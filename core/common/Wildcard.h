#pragma once
// Whole-text wildcard matching without regard to case: '*' stands for any
// run of characters (none included, separators included), '?' for exactly
// one character; nothing else is special. With backslash escapes, '\'
// makes the next character stand for itself ("\*" is a star).
//
// Patterns come from the user, so the matcher never backtracks more than
// to the latest star: time is bounded by pattern length times text length,
// whatever the pattern (no exponential blow-up on "*a*a*a*a*b").

#include <string>
#include <string_view>
#include <vector>

namespace qen {

class WildcardPattern {
public:
    explicit WildcardPattern(std::string_view pattern, bool backslashEscapes = false);

    bool Matches(std::string_view text) const;
    // For texts already folded with CaseFolding::ToUpper.
    bool MatchesFolded(std::u32string_view text) const;

    static bool HasWildcard(std::string_view text) {
        return text.find_first_of("*?") != std::string_view::npos;
    }

private:
    std::u32string Pattern;  // upper-cased
    // Positions of Pattern whose '*' or '?' stands for itself; empty when
    // the pattern has no escape.
    std::vector<bool> Literal;
    bool IsStar(std::size_t p) const {
        return Pattern[p] == U'*' && (Literal.empty() || !Literal[p]);
    }
    bool IsAny(std::size_t p) const {
        return Pattern[p] == U'?' && (Literal.empty() || !Literal[p]);
    }
};

}  // namespace qen
