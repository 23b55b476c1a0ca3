#include "core/common/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/common/Utf8.h"
#include "core/platform/PlatformInfo.h"

namespace qen {
namespace {

constexpr std::size_t kDrainSize = 64 * 1024;
constexpr std::string_view kLineEnd = PlatformInfo::IsWindows ? "\r\n" : "\n";

// True when the text needs no escape: printable ASCII without '"' or '\\'.
bool IsPlainAscii(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// Lays the shortest round-trip digits out the way the catalogue's readers
// have always seen them: plain digits while the decimal point lies within
// max(digit count, precision) places to the left or three places to the
// right of the first digit, the exponent form otherwise, with a signed
// two-digit (or longer) exponent.
template <typename T>
void AppendShortestImpl(T value, int precision, std::string& out) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("NaN and infinities cannot be written as JSON numbers.");
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* const end = res.ptr;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    // The significant digits without the point, then the decimal exponent.
    char digits[32];
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.')
            digits[count++] = *p;
    }
    ++p;  // 'e'
    const bool expNegative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (expNegative)
        exponent = -exponent;

    const int scale = exponent + 1;  // digits left of the decimal point
    const int maxDigits = count > precision ? count : precision;
    char text[64];
    char* t = text;
    if (negative)
        *t++ = '-';
    const auto put = [&t](const char* from, int n) {
        std::memcpy(t, from, static_cast<std::size_t>(n));
        t += n;
    };
    const auto zeros = [&t](int n) {
        std::memset(t, '0', static_cast<std::size_t>(n));
        t += n;
    };
    if (scale > maxDigits || scale < -3) {
        *t++ = digits[0];
        if (count > 1) {
            *t++ = '.';
            put(digits + 1, count - 1);
        }
        *t++ = 'E';
        *t++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            *t++ = '0';
        t = std::to_chars(t, text + sizeof text, magnitude).ptr;
    } else if (scale <= 0) {
        *t++ = '0';
        *t++ = '.';
        zeros(-scale);
        put(digits, count);
    } else if (scale >= count) {
        put(digits, count);
        zeros(scale - count);
    } else {
        put(digits, scale);
        *t++ = '.';
        put(digits + scale, count - scale);
    }
    out.append(text, static_cast<std::size_t>(t - text));
}

// True when one of the eight bytes at `p` is a control character, '"',
// '\\', DEL or not ASCII. Each test below is exact about whether any byte
// of the word matches (a borrow can only mark bytes above one that does).
bool NeedsCare(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t high = (w | (w + kOnes)) & kHigh;  // 0x7F and above; carries only from 0xFF
    return (control | high | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

JsonWriter::JsonWriter(std::ostream& out, bool indented)
    : Out(&out), Buffer(OwnBuffer), Indented(indented) {
    Buffer.reserve(kDrainSize + 4096);
}

JsonWriter::JsonWriter(std::string& target, bool indented)
    : Out(nullptr), Buffer(target), Indented(indented) {}

JsonWriter::~JsonWriter() {
    // What was written stays (a partly written document is left as it is),
    // but a failing stream must not raise a second error while an earlier
    // one unwinds: that would end the process. Callers that need to know
    // call Flush.
    if (Out == nullptr || Buffer.empty())
        return;
    try {
        Out->write(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
    } catch (...) {
    }
}

const char* JsonWriter::LineEnd() {
    return PlatformInfo::IsWindows ? "\r\n" : "\n";
}

void JsonWriter::MaybeDrain() {
    if (Out != nullptr && Buffer.size() >= kDrainSize) {
        Out->write(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
        Buffer.clear();
    }
}

void JsonWriter::Flush() {
    if (Out == nullptr)
        return;
    if (!Buffer.empty()) {
        Out->write(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
        Buffer.clear();
    }
    Out->flush();
}

void JsonWriter::NewLine(std::size_t depth) {
    Separate(false, depth);
}

void JsonWriter::Separate(bool comma, std::size_t depth) {
    // One append for the comma, the line end and the indentation.
    constexpr std::size_t kMaxFastDepth = 32;
    if (!Indented || depth > kMaxFastDepth) {
        if (comma)
            Buffer += ',';
        if (Indented) {
            Buffer += kLineEnd;
            Buffer.append(depth * 2, ' ');
        }
        return;
    }
    char text[1 + kLineEnd.size() + 2 * kMaxFastDepth];
    char* p = text;
    if (comma)
        *p++ = ',';
    std::memcpy(p, kLineEnd.data(), kLineEnd.size());
    p += kLineEnd.size();
    std::memset(p, ' ', depth * 2);
    p += depth * 2;
    Buffer.append(text, static_cast<std::size_t>(p - text));
}

void JsonWriter::BeforeValue() {
    if (Stack.empty()) {
        if (WroteRoot)
            throw std::logic_error("JSON writer: a document has only one root value.");
        WroteRoot = true;
        return;
    }
    Level& level = Stack.back();
    if (level.IsObject) {
        if (!ExpectValue)
            throw std::logic_error("JSON writer: a member needs its name first.");
        ExpectValue = false;
        return;
    }
    if (level.HasItems || Indented)
        Separate(level.HasItems, Stack.size());
    level.HasItems = true;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
    if (Stack.empty() || !Stack.back().IsObject || ExpectValue) {
        throw std::logic_error("JSON writer: a member name outside an object.");
    }
    Level& level = Stack.back();
    if (level.HasItems || Indented)
        Separate(level.HasItems, Stack.size());
    level.HasItems = true;
    ExpectValue = true;
    // Member names are short plain ASCII almost always: quoted and followed
    // by the colon in one append.
    constexpr std::size_t kMaxPlainName = 48;
    if (name.size() <= kMaxPlainName && IsPlainAscii(name)) {
        char text[kMaxPlainName + 4];
        char* p = text;
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        if (Indented)
            *p++ = ' ';
        Buffer.append(text, static_cast<std::size_t>(p - text));
        return *this;
    }
    AppendEscaped(name);
    Buffer += Indented ? ": " : ":";
    return *this;
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    Buffer += '{';
    Stack.push_back({true, false});
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    Buffer += '[';
    Stack.push_back({false, false});
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    if (Stack.empty() || !Stack.back().IsObject || ExpectValue) {
        throw std::logic_error("JSON writer: EndObject without an open object.");
    }
    const bool hadItems = Stack.back().HasItems;
    Stack.pop_back();
    if (Indented && hadItems)
        NewLine(Stack.size());
    Buffer += '}';
    MaybeDrain();
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    if (Stack.empty() || Stack.back().IsObject) {
        throw std::logic_error("JSON writer: EndArray without an open array.");
    }
    const bool hadItems = Stack.back().HasItems;
    Stack.pop_back();
    if (Indented && hadItems)
        NewLine(Stack.size());
    Buffer += ']';
    MaybeDrain();
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    Buffer.append("null", 4);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    if (value)
        Buffer.append("true", 4);
    else
        Buffer.append("false", 5);
    return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
    BeforeValue();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    Buffer.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return *this;
}

JsonWriter& JsonWriter::UInt(std::uint64_t value) {
    BeforeValue();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    Buffer.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return *this;
}

JsonWriter& JsonWriter::Float(float value) {
    std::string text;             // short: stays in the string's own storage
    AppendShortest(value, text);  // throws before the writer's state changes
    BeforeValue();
    Buffer.append(text);
    return *this;
}

JsonWriter& JsonWriter::Double(double value) {
    std::string text;
    AppendShortest(value, text);
    BeforeValue();
    Buffer.append(text);
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendEscaped(value);
    MaybeDrain();
    return *this;
}

void JsonWriter::AppendEscaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    Buffer += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of characters that need no escape in one piece,
        // measured eight bytes at a time while no byte in them needs care.
        std::size_t run = i;
        while (text.size() - run >= 8 && !NeedsCare(text.data() + run))
            run += 8;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
                break;
            ++run;
        }
        Buffer.append(text.data() + i, run - i);
        i = run;
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            char32_t codePoint;
            const std::size_t n = Utf8::DecodeOne(text, i, codePoint);
            if (n == 0) {
                // U+FFFD for a malformed byte
                Buffer += EscapeNonAscii ? "\\ufffd" : "\xEF\xBF\xBD";
                ++i;
            } else if (EscapeNonAscii) {
                const auto unit = [&](std::uint32_t u) {
                    Buffer += "\\u";
                    Buffer += kHex[(u >> 12) & 0xF];
                    Buffer += kHex[(u >> 8) & 0xF];
                    Buffer += kHex[(u >> 4) & 0xF];
                    Buffer += kHex[u & 0xF];
                };
                if (codePoint >= 0x10000) {
                    const std::uint32_t v = static_cast<std::uint32_t>(codePoint) - 0x10000;
                    unit(0xD800 + (v >> 10));
                    unit(0xDC00 + (v & 0x3FF));
                } else {
                    unit(static_cast<std::uint32_t>(codePoint));
                }
                i += n;
            } else {
                Buffer.append(text.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                Buffer += "\\\"";
                break;
            case '\\':
                Buffer += "\\\\";
                break;
            case '\b':
                Buffer += "\\b";
                break;
            case '\f':
                Buffer += "\\f";
                break;
            case '\n':
                Buffer += "\\n";
                break;
            case '\r':
                Buffer += "\\r";
                break;
            case '\t':
                Buffer += "\\t";
                break;
            default:
                Buffer += "\\u00";
                Buffer += kHex[c >> 4];
                Buffer += kHex[c & 0x0F];
        }
        ++i;
    }
    Buffer += '"';
}

void JsonWriter::AppendShortest(double value, std::string& out) {
    AppendShortestImpl(value, 15, out);
}
void JsonWriter::AppendShortest(float value, std::string& out) {
    AppendShortestImpl(value, 7, out);
}

std::string JsonWriter::ShortestText(double value) {
    std::string out;
    AppendShortest(value, out);
    return out;
}

std::string JsonWriter::ShortestText(float value) {
    std::string out;
    AppendShortest(value, out);
    return out;
}

}  // namespace qen
