#include "cli/commands/TerminalProgressLine.h"

#include <algorithm>
#include <vector>

#include "cli/commands/ScanRunner.h"
#include "core/common/Utf8.h"

namespace qen {
namespace {

constexpr std::string_view kPadding = "    ";
// At most this many characters of a shortened path are kept, so that the
// plain line's own cut (60 characters) leaves the shortened path whole.
constexpr std::size_t kMaxKeptChars = 57;

bool IsCombining(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200C || c == 0x200D ||
           (c >= 0xFE00 && c <= 0xFE0F);
}

bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::size_t CharWidth(char32_t c) {
    return IsCombining(c) ? 0 : IsWide(c) ? 2 : 1;
}

// The plain line without its carriage return and padding.
std::string PlainText(const ScanProgressSnapshot& snapshot) {
    std::string line = ScanRunner::ProgressLine(snapshot);
    if (line.starts_with('\r'))
        line.erase(0, 1);
    if (line.ends_with(kPadding))
        line.resize(line.size() - kPadding.size());
    return line;
}

// The characters of a text, each as its bytes.
std::vector<std::string_view> Characters(std::string_view text) {
    std::vector<std::string_view> chars;
    char32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8::CharAt(text, i, ignored);
        chars.push_back(text.substr(i, n));
        i += n;
    }
    return chars;
}

// `keep` characters of the path, a third from its start and the rest from
// its end (the file's name matters most), joined by "...".
std::string ShortenedInTheMiddle(const std::vector<std::string_view>& chars, std::size_t keep) {
    const std::size_t head = keep / 3;
    const std::size_t tail = keep - head;
    std::string text;
    for (std::size_t i = 0; i < head; ++i)
        text += chars[i];
    text += "...";
    for (std::size_t i = chars.size() - tail; i < chars.size(); ++i)
        text += chars[i];
    return text;
}

// The text cut after as many whole characters as fit in `width` columns.
std::string CutToWidth(const std::string& text, std::size_t width) {
    std::size_t used = 0;
    std::size_t end = 0;
    char32_t c = 0;
    while (end < text.size()) {
        const std::size_t n = Utf8::CharAt(text, end, c);
        const std::size_t w = CharWidth(c);
        if (used + w > width)
            break;
        used += w;
        end += n;
    }
    return text.substr(0, end);
}

}  // namespace

std::size_t TerminalProgressLine::DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += Utf8::CharAt(text, i, c);
        width += CharWidth(c);
    }
    return width;
}

std::string TerminalProgressLine::Build(const ScanProgressSnapshot& snapshot, int columns) {
    const std::size_t limit = static_cast<std::size_t>(std::max(columns - 1, 1));
    std::string line = PlainText(snapshot);
    if (DisplayWidth(line) > limit) {
        // The drives are not drawn: no need to copy them for every try.
        ScanProgressSnapshot shorter = snapshot;
        shorter.Drives.reset();
        const std::vector<std::string_view> chars = Characters(snapshot.CurrentFile);
        for (std::size_t keep = std::min(chars.size(), kMaxKeptChars + 1); keep-- > 0;) {
            shorter.CurrentFile = ShortenedInTheMiddle(chars, keep);
            line = PlainText(shorter);
            if (DisplayWidth(line) <= limit)
                break;
        }
        // A terminal too narrow even for the counts and the stage.
        if (DisplayWidth(line) > limit)
            line = CutToWidth(line, limit);
    }
    const std::size_t width = DisplayWidth(line);
    std::string text;
    text.reserve(1 + line.size() + limit - std::min(width, limit));
    text += '\r';
    text += line;
    text.append(limit - std::min(width, limit), ' ');
    return text;
}

}  // namespace qen
