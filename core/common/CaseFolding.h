#pragma once
// Comparison of texts without regard to letter case, letter by letter
// (ordinal): each character is mapped to its simple upper-case form, with
// no locale involved. Texts are UTF-8; a byte that is not part of a
// well-formed sequence stands for itself, so raw Linux file names compare
// exactly where they are not text.

#include <string>
#include <string_view>

namespace qen::CaseFolding {

// The text as a sequence of upper-cased characters. Ill-formed bytes
// become U+DC80..U+DCFF (never produced by well-formed UTF-8).
std::u32string ToUpper(std::string_view text);

// The simple upper-case form of one character.
char32_t ToUpper(char32_t c);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qen::CaseFolding
