#pragma once
// Words a program reads from its users and its own documents (format
// names, flag names): compared without regard to the case of the ASCII
// letters only, and trimmed of spaces and tabs. Every other byte must match
// exactly, so no locale and no Unicode case mapping is involved.

#include <string_view>

namespace qen::AsciiText {

constexpr char ToLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i]))
            return false;
    }
    return true;
}

// Without the spaces and tabs at either end.
constexpr std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace qen::AsciiText
