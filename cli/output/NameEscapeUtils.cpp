#include "cli/output/NameEscapeUtils.h"

namespace qen {

void NameEscapeUtils::Append(std::string& out, std::string_view name) {
    constexpr char kHex[] = "0123456789abcdef";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

std::string NameEscapeUtils::Escape(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    Append(out, name);
    return out;
}

}  // namespace qen
