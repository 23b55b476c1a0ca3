#pragma once
// File names as the terminal and the reports show them. A name may hold any
// byte but '/' and NUL: a line feed would split one line into two (and so
// forge a line of the list a user reviews before deleting), an ESC would
// start a terminal control sequence, U+009B is the same in one character,
// and a bidirectional override makes the terminal show the rest of the line
// in another order. Every control character is therefore shown as its
// escape (\n, \r, \t, else \x and two hex digits), and so is a byte that is
// no part of a well-formed UTF-8 sequence (to a terminal of 8-bit
// characters 0x9B is that same sequence start); the C1 controls and the
// bidirectional marks, embeddings, overrides and isolates are shown as \u
// and four hex digits; a backslash is doubled, so that an escape and a name
// that holds the same characters never look alike. Other characters are
// written unchanged.
//
// A console message is not a name: its line ends and tabs are its own, and
// the names in it are escaped already. What is left in it that could steer
// the terminal (a name some caller did not escape, a text from the command
// line) is escaped the same way. A CSV field keeps what its quotes carry
// (line feeds, CRs, tabs) and escapes the rest.

#include <string>
#include <string_view>

namespace qen {

class NameEscapeUtils {
public:
    enum class Form {
        Name,      // everything above
        Message,   // line feeds, tabs, a CR before a line feed and backslashes stay
        CsvField,  // line feeds, CRs, tabs and backslashes stay (the field is quoted)
    };

    static void Append(std::string& out, std::string_view name);
    static void AppendAs(std::string& out, std::string_view text, Form form);
    // True when the text holds a control character, a C1 control or
    // bidirectional character, or a byte of no well-formed UTF-8 sequence.
    static bool CanSteer(std::string_view text);
    static std::string Escape(std::string_view name);

    // The message with every character that could steer the terminal
    // escaped as above; line feeds, tabs and backslashes stay.
    static std::string ForTerminal(std::string_view message);
};

}  // namespace qen
