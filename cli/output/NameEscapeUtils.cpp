#include "cli/output/NameEscapeUtils.h"

#include "core/common/Utf8.h"

namespace qen {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Beyond the C0 controls and DEL: the C1 controls and the characters that
// reorder the text after them.
bool IsSteering(char32_t codePoint) {
    // The C1 range only matches a decoded code point, never a raw byte: U+009B arrives as the two
    // bytes C2 9B, while a lone 0x9B byte is malformed and gets \x9b instead.
    return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
           codePoint == 0x200F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void AppendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    // High nibble first, then low nibble: ESC (0x1B) becomes "\x1b".
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void AppendCodePointEscape(std::string& out, char32_t codePoint) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(codePoint >> shift) & 0xF];
}

// The one walk of every form: a name escapes a backslash and every
// control; a message keeps its line feeds, tabs and a CR that ends a line;
// a CSV field keeps line feeds, CRs and tabs, which its quotes carry.
void AppendEscaped(std::string& out, std::string_view text, NameEscapeUtils::Form form) {
    using Form = NameEscapeUtils::Form;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            char32_t codePoint = 0;
            const std::size_t length = Utf8::DecodeOne(text, i, codePoint);
            // A length of 0 means no well-formed sequence starts at i. Only that one byte is
            // escaped, so the next byte gets its own chance to start a sequence.
            if (length == 0) {
                AppendByteEscape(out, byte);
                ++i;
            } else {
                if (IsSteering(codePoint))
                    AppendCodePointEscape(out, codePoint);
                else
                    out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        // i has already moved past c, so this looks at the following byte. In Message form,
        // "a\r\nb" keeps both bytes, but a lone CR as in "a\rb" is escaped, because it would move
        // the cursor back over the line.
        const bool endsLine = c == '\r' && i < text.size() && text[i] == '\n';
        if (byte >= 0x20 && byte != 0x7F) {
            // Only names double a backslash; messages and CSV fields keep it single.
            if (c == '\\' && form == Form::Name)
                out += '\\';
            out += c;
        } else if ((form == Form::Message && (c == '\n' || c == '\t' || endsLine)) ||
                   (form == Form::CsvField && (c == '\n' || c == '\t' || c == '\r'))) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // The remaining C0 controls and DEL, e.g. BEL becomes "\x07".
            AppendByteEscape(out, byte);
        }
    }
}

}  // namespace

void NameEscapeUtils::Append(std::string& out, std::string_view name) {
    AppendEscaped(out, name, Form::Name);
}

std::string NameEscapeUtils::Escape(std::string_view name) {
    std::string out;
    // The output is never shorter than the input, since each byte maps to itself or to a longer
    // escape.
    out.reserve(name.size());
    Append(out, name);
    return out;
}

std::string NameEscapeUtils::ForTerminal(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    AppendEscaped(out, message, Form::Message);
    return out;
}

void NameEscapeUtils::AppendAs(std::string& out, std::string_view text, Form form) {
    AppendEscaped(out, text, form);
}

bool NameEscapeUtils::CanSteer(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Line feeds and tabs count too, so a CSV field that holds one is escaped in CsvField
        // form, which then keeps them.
        if (byte < 0x20 || byte == 0x7F)
            return true;
        if (byte < 0x80) {
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Utf8::DecodeOne(text, i, codePoint);
        if (length == 0 || IsSteering(codePoint))
            return true;
        i += length;
    }
    return false;
}

}  // namespace qen
