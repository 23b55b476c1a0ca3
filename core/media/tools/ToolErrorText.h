#pragma once
// A tool's error text with a size limit. A chatty or hostile tool can write
// megabytes of standard error within its time-out; the text that goes into
// a log line keeps the first lines, up to about 64 KiB, and then says how
// many lines were left out.

#include <cstddef>
#include <string>
#include <string_view>

namespace qen {

class ToolErrorText {
public:
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // Appends to `text`; the budget counts from its present length.
    explicit ToolErrorText(std::string& text, std::size_t maxBytes = kMaxBytes)
        : Text(text), Limit(text.size() + maxBytes) {}

    // Appends separator + line while the budget lasts. The line that meets
    // the limit is cut there (at a character boundary); later ones are only
    // counted. False when the line was not appended whole.
    bool AppendLine(std::string_view separator, std::string_view line);

    // Once lines were dropped: separator + "(N more line(s) dropped)".
    // Further calls add nothing until more lines are dropped.
    void Finish(std::string_view separator);

    std::size_t DroppedLines() const { return Dropped; }

private:
    std::string& Text;
    std::size_t Limit;
    std::size_t Dropped = 0;
    std::size_t Reported = 0;  // dropped lines already told of
};

}  // namespace qen
