#pragma once
// File names as the terminal and the reports show them. A name may hold any
// byte but '/' and NUL: a line feed would split one line into two (and so
// forge a line of the list a user reviews before deleting), an ESC would
// start a terminal control sequence. Every control character is therefore
// shown as its escape (\n, \r, \t, else \x and two hex digits); other bytes,
// UTF-8 sequences included, are written unchanged.

#include <string>
#include <string_view>

namespace qen {

class NameEscapeUtils {
public:
    static void Append(std::string& out, std::string_view name);
    static std::string Escape(std::string_view name);
};

}  // namespace qen
