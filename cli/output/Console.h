#pragma once
// The one console writer of the program.
//
// Results (reports, lists meant for pipes) go to standard output; every other
// message (status, warnings, errors, prompts, progress) goes to standard
// error. Each call writes its whole text with one lock held, so messages of
// different threads never interleave. Writes go straight to the file
// descriptor (nothing is buffered), so a process that ends abruptly has lost
// nothing already written; a closed pipe loses the text silently.

#include <optional>
#include <string>
#include <string_view>

namespace qen {

class Console {
public:
    // Writes the text to standard output exactly as given.
    static void Result(std::string_view text);
    // Writes the text and the system's line end to standard error; what in
    // it could steer the terminal is escaped (NameEscapeUtils::ForTerminal).
    static void Message(std::string_view text);
    // Writes the text to standard error without a line end (prompts),
    // escaped the same way.
    static void Write(std::string_view text);
    // Writes the progress line (it begins with a carriage return and has no
    // line end). The next message of any other kind ends it first, so no
    // message is ever glued to it.
    static void Progress(std::string_view text);
    // The width in columns of the terminal standard error writes to
    // (COLUMNS, else 80, when the terminal does not say); nothing when
    // standard error is no terminal.
    static std::optional<int> ProgressColumns();

    // Reads one line from standard input, without its line end (a trailing
    // CR is dropped too). Nothing when the input has ended before any
    // character of a line.
    static std::optional<std::string> ReadLine();
};

}  // namespace qen
