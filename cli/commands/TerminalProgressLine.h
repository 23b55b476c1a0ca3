#pragma once
// The progress line as a terminal shows it. The plain line
// (ScanRunner::ProgressLine) pads itself with four blanks and relies on the
// next one being as long; on a terminal a shorter update would leave the end
// of the longer one on screen, and a line wider than the terminal wraps, so
// that every update leaves a row behind. Here the line is kept within the
// terminal's width, the file's path shortened in the middle first, and
// blanks fill the rest of the row, so that nothing of an earlier line stays
// (blanks rather than an erase sequence: the program sends the terminal no
// control sequence at all).

#include <string>
#include <string_view>

#include "core/engine/progress/ScanProgress.h"

namespace qen {

class TerminalProgressLine {
public:
    // The line for a terminal `columns` wide: a carriage return, then the
    // text of ScanRunner::ProgressLine without its padding, filled with
    // blanks to columns - 1 (a character in the last column would make some
    // terminals wrap at once).
    static std::string Build(const ScanProgressSnapshot& snapshot, int columns);

    // The columns a text takes: one per character, two for the wide
    // characters of East Asian scripts and the emoji, none for combining
    // marks; a byte that starts no well-formed sequence takes one.
    static std::size_t DisplayWidth(std::string_view text);
};

}  // namespace qen
