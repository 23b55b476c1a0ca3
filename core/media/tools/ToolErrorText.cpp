/*
 * Fills a caller's string with tool error lines up to a byte budget, cuts the line that crosses it
 * and counts the lines after it, which Finish then reports.
 */
#include "core/media/tools/ToolErrorText.h"

namespace qen {

bool ToolErrorText::AppendLine(std::string_view separator, std::string_view line) {
    const std::size_t size = separator.size() + line.size();
    if (Text.size() + size <= Limit) {
        Text.append(separator).append(line);
        return true;
    }
    if (Text.size() + separator.size() < Limit && Dropped == 0) {
        // Only the first line that overflows is cut. With Limit 100, Text 95 bytes and a one-byte
        // separator, a 20-byte line keeps 4 bytes, or fewer if byte 4 continues a UTF-8 sequence.
        std::size_t keep = Limit - Text.size() - separator.size();
        // Never split a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
            --keep;
        Text.append(separator).append(line.substr(0, keep));
        Limit = Text.size();  // nothing more fits
        return false;
    }
    ++Dropped;
    return false;
}

void ToolErrorText::Finish(std::string_view separator) {
    if (Dropped == Reported)
        return;
    const std::size_t count = Dropped - Reported;
    Text.append(separator)
        .append("(")
        .append(std::to_string(count))
        .append(count == 1 ? " more line dropped)" : " more lines dropped)");
    Reported = Dropped;
}

}  // namespace qen
