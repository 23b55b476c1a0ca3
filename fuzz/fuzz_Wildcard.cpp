// The wildcard patterns of the exclusion lists. The first byte chooses
// backslash escapes; the rest is pattern, a zero byte, then a text. The
// matcher (one step back to the latest star) must agree with a plain
// table of every pattern prefix against every text prefix.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/CaseFolding.h"
#include "core/common/Wildcard.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Token {
    char32_t Char;
    bool Star, Any;
};

std::vector<Token> Tokens(const std::u32string& pattern, bool escapes) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (escapes && pattern[i] == U'\\' && i + 1 < pattern.size()) {
            tokens.push_back({pattern[++i], false, false});
            continue;
        }
        tokens.push_back({pattern[i], pattern[i] == U'*', pattern[i] == U'?'});
    }
    return tokens;
}

bool TableMatch(const std::vector<Token>& pattern, const std::u32string& text) {
    // row[t]: the pattern prefix seen so far matches the first t characters.
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1;
    for (const Token& token : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t t = 0; t <= text.size(); ++t) {
            if (token.Star)
                next[t] = row[t] || (t > 0 && next[t - 1]);
            else if (t > 0)
                next[t] = row[t - 1] && (token.Any || token.Char == text[t - 1]);
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    const bool escapes = (data[0] & 1) != 0;
    const std::string_view rest = qen::fuzz::AsText(data + 1, size - 1);
    const std::size_t cut = rest.find('\0');
    const std::string_view pattern = rest.substr(0, cut);
    const std::string_view text =
        cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const qen::WildcardPattern matcher(pattern, escapes);
    const bool matches = matcher.Matches(text);
    if (matches != TableMatch(Tokens(qen::CaseFolding::ToUpper(pattern), escapes),
                              qen::CaseFolding::ToUpper(text)))
        std::abort();
    return 0;
}
