#include "core/common/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/PlatformInfo.h"
#include "core/common/Utf8.h"

namespace qen {
namespace {

// The block a stream writer fills before it hands it over, and the step by
// which a target string grows: small enough to stay in the cache while it is
// filled, large enough that the stream sees few writes.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::string_view kLineEnd = PlatformInfo::IsWindows ? "\r\n" : "\n";
// Room for the longest number text (see WriteShortest) and integer text.
constexpr std::size_t kNumberRoom = 48;

// True when the byte needs an escape or a look at its UTF-8 sequence:
// control characters, '"', '\\', DEL and everything outside ASCII.
bool NeedsCare(unsigned char c) {
    return c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// One bit per byte of `x` that needs care. Signed compares: the bytes from
// 0x80 up are negative, so "below 0x20" takes them too.
int CareMask(__m128i x) {
    const __m128i care = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                                   _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(care);
}
#endif

// The length of the run of bytes from `from` that need no care, sixteen
// bytes at a time where the machine allows. A tail shorter than a block is
// looked at as the last full block (or the last eight bytes), overlapping
// bytes already known to be plain, so no byte loop runs for it.
std::size_t PlainRun(const char* from, const char* end) {
    const char* p = from;
#if defined(__SSE2__)
    const auto length = static_cast<std::size_t>(end - from);
    const auto firstCare = [&](const char* block, int mask) {
        return static_cast<std::size_t>(block - from) +
               static_cast<std::size_t>(__builtin_ctz(mask));
    };
    if (length >= 16) {
        for (; end - p >= 16; p += 16) {
            if (const int mask = CareMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
                return firstCare(p, mask);
        }
        if (p == end)
            return length;
        const char* last = end - 16;
        const int mask = CareMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)));
        return mask != 0 ? firstCare(last, mask) : length;
    }
    if (length >= 8) {
        // _mm_loadl_epi64 zeroes the upper half: only the low eight bits count.
        if (const int mask = CareMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))) & 0xFF)
            return firstCare(p, mask);
        const char* last = end - 8;
        const int mask = CareMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(last))) & 0xFF;
        return mask != 0 ? firstCare(last, mask) : length;
    }
#endif
    while (p < end && !NeedsCare(static_cast<unsigned char>(*p)))
        ++p;
    return static_cast<std::size_t>(p - from);
}

// Lays the shortest round-trip digits out the way the catalogue's readers
// have always seen them: plain digits while the decimal point lies within
// max(digit count, precision) places to the left or three places to the
// right of the first digit, the exponent form otherwise, with a signed
// two-digit (or longer) exponent. Writes at most kNumberRoom bytes at `out`
// and returns their end; throws before writing anything for NaN and the
// infinities.
template <typename T>
char* WriteShortest(T value, int precision, char* out) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("NaN and infinities cannot be written as JSON numbers.");
    }
    char* t = out;
    if (value == 0) {
        if (std::signbit(value))
            *t++ = '-';
        *t++ = '0';
        return t;
    }
    char buf[48];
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
    for (; p < end; ++p)
        exponent = exponent * 10 + (*p - '0');
    if (expNegative)
        exponent = -exponent;

    const int scale = exponent + 1;  // digits left of the decimal point
    const int maxDigits = count > precision ? count : precision;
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
        t = std::to_chars(t, t + 8, magnitude).ptr;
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
    return t;
}

}  // namespace

JsonWriter::JsonWriter(std::ostream& out, bool indented)
    : Out(&out),
      Target(nullptr),
      Block(new char[kBlockSize]),
      BlockSize(kBlockSize),
      Pos(Block.get()),
      Limit(Block.get() + kBlockSize),
      Indented(indented) {}

JsonWriter::JsonWriter(std::string& target, bool indented)
    : Out(nullptr),
      Target(&target),
      Pos(target.data() + target.size()),
      Limit(target.data() + target.size()),
      Indented(indented) {}

JsonWriter::~JsonWriter() {
    // What was written stays (a partly written document is left as it is),
    // but a failing stream must not raise a second error while an earlier
    // one unwinds: that would end the process. Callers that need to know
    // call Flush.
    try {
        Drain();
    } catch (...) {
    }
}

void JsonWriter::Drain() {
    if (Target != nullptr) {
        // Shrinking keeps the storage, so Pos stays valid. Once trimmed, the
        // string is not looked at again until the next write.
        if (Limit != Pos) {
            Target->resize(static_cast<std::size_t>(Pos - Target->data()));
            Limit = Pos;
        }
        return;
    }
    if (Pos != Block.get()) {
        // Pos moves back only once the stream has taken the bytes, so a
        // failing stream leaves them here for the next attempt.
        Out->write(Block.get(), static_cast<std::streamsize>(Pos - Block.get()));
        Pos = Block.get();
    }
}

void JsonWriter::Grow(std::size_t n) {
    if (Target != nullptr) {
        const auto used = static_cast<std::size_t>(Pos - Target->data());
        // The tail is filled with zeros first; it is in the cache when the
        // writer then overwrites it.
        Target->resize(used + (n > kBlockSize ? n : kBlockSize));
        Pos = Target->data() + used;
        Limit = Target->data() + Target->size();
        return;
    }
    Drain();
    if (n > BlockSize) {
        Block.reset(new char[n]);
        BlockSize = n;
        Pos = Block.get();
    }
    Limit = Block.get() + BlockSize;
}

void JsonWriter::PutInPieces(const char* data, std::size_t n) {
    while (n > 0) {
        if (Pos == Limit)
            Grow(1);
        const std::size_t piece = std::min(n, static_cast<std::size_t>(Limit - Pos));
        std::memcpy(Pos, data, piece);
        Pos += piece;
        data += piece;
        n -= piece;
    }
}

void JsonWriter::Flush() {
    Drain();
    if (Out != nullptr)
        Out->flush();
}

// A line end and the indentation of up to kIndentLevels levels, copied
// as one piece.
constexpr std::size_t kIndentLevels = 15;
constexpr auto kLineAndIndent = [] {
    std::array<char, kLineEnd.size() + 2 * kIndentLevels> text{};
    for (std::size_t i = 0; i < kLineEnd.size(); ++i)
        text[i] = kLineEnd[i];
    for (std::size_t i = kLineEnd.size(); i < text.size(); ++i)
        text[i] = ' ';
    return text;
}();

void JsonWriter::Separate(bool comma, std::size_t depth) {
    Room(1 + kLineEnd.size() + 2 * depth);
    if (comma)
        *Pos++ = ',';
    if (!Indented)
        return;
    if (depth <= kIndentLevels) {
        const std::size_t n = kLineEnd.size() + 2 * depth;
        Copy(Pos, kLineAndIndent.data(), n);
        Pos += n;
        return;
    }
    std::memcpy(Pos, kLineEnd.data(), kLineEnd.size());
    Pos += kLineEnd.size();
    std::memset(Pos, ' ', depth * 2);
    Pos += depth * 2;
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

void JsonWriter::BeforeKey() {
    if (Stack.empty() || !Stack.back().IsObject || ExpectValue) {
        throw std::logic_error("JSON writer: a member name outside an object.");
    }
    Level& level = Stack.back();
    if (level.HasItems || Indented)
        Separate(level.HasItems, Stack.size());
    level.HasItems = true;
    ExpectValue = true;
}

JsonWriter::Name::Name(std::string_view name) : Raw(name) {
    if (PlainRun(name.data(), name.data() + name.size()) == name.size())
        Quoted = "\"" + Raw + "\": ";
}

JsonWriter& JsonWriter::Key(const Name& name) {
    if (name.Quoted.empty())
        return Key(name.Raw);
    BeforeKey();
    // The compact form is the same text without the space after the colon.
    Put(name.Quoted.data(), name.Quoted.size() - (Indented ? 0 : 1));
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
    BeforeKey();
    // Member names are short plain ASCII almost always: quoted and followed
    // by the colon in one go.
    if (PlainRun(name.data(), name.data() + name.size()) == name.size()) {
        Room(name.size() + 4);
        *Pos++ = '"';
        Copy(Pos, name.data(), name.size());
        Pos += name.size();
        *Pos++ = '"';
        *Pos++ = ':';
        if (Indented)
            *Pos++ = ' ';
        return *this;
    }
    AppendEscaped(name);
    if (Indented)
        Put(": ", 2);
    else
        Put(':');
    return *this;
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    Put('{');
    Stack.push_back({true, false});
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    Put('[');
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
        Separate(false, Stack.size());
    Put('}');
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    if (Stack.empty() || Stack.back().IsObject) {
        throw std::logic_error("JSON writer: EndArray without an open array.");
    }
    const bool hadItems = Stack.back().HasItems;
    Stack.pop_back();
    if (Indented && hadItems)
        Separate(false, Stack.size());
    Put(']');
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    Put("null", 4);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    if (value)
        Put("true", 4);
    else
        Put("false", 5);
    return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
    BeforeValue();
    Room(kNumberRoom);
    Pos = std::to_chars(Pos, Limit, value).ptr;
    return *this;
}

JsonWriter& JsonWriter::UInt(std::uint64_t value) {
    BeforeValue();
    Room(kNumberRoom);
    Pos = std::to_chars(Pos, Limit, value).ptr;
    return *this;
}

JsonWriter& JsonWriter::Float(float value) {
    char text[kNumberRoom];
    const char* end = WriteShortest(value, 7, text);  // throws before the writer's state changes
    BeforeValue();
    Put(text, static_cast<std::size_t>(end - text));
    return *this;
}

JsonWriter& JsonWriter::Double(double value) {
    char text[kNumberRoom];
    const char* end = WriteShortest(value, 15, text);
    BeforeValue();
    Put(text, static_cast<std::size_t>(end - text));
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendEscaped(value);
    return *this;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void JsonWriter::AppendEscaped(std::string_view text) {
    // The longest escape: a surrogate pair, two \uXXXX.
    constexpr std::size_t kEscapeRoom = 12;
    Put('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // The run of characters that need no escape, copied in one piece.
        const std::size_t run = PlainRun(p, end);
        Put(p, run);
        p += run;
        if (p == end)
            break;
        Room(kEscapeRoom);
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            p += PutNonAscii(text, static_cast<std::size_t>(p - text.data()));
            continue;
        }
        PutAsciiEscape(c);
        ++p;
    }
    Put('"');
}

void JsonWriter::PutUnit(std::uint32_t u) {
    Pos[0] = '\\';
    Pos[1] = 'u';
    Pos[2] = kHex[(u >> 12) & 0xF];
    Pos[3] = kHex[(u >> 8) & 0xF];
    Pos[4] = kHex[(u >> 4) & 0xF];
    Pos[5] = kHex[u & 0xF];
    Pos += 6;
}

std::size_t JsonWriter::PutNonAscii(std::string_view text, std::size_t at) {
    char32_t codePoint;
    const std::size_t n = Utf8::DecodeOne(text, at, codePoint);
    if (n == 0) {
        // U+FFFD for a malformed byte
        if (EscapeNonAscii) {
            PutUnit(0xFFFD);
        } else {
            std::memcpy(Pos, "\xEF\xBF\xBD", 3);
            Pos += 3;
        }
        return 1;
    }
    if (EscapeNonAscii) {
        if (codePoint >= 0x10000) {
            const std::uint32_t v = static_cast<std::uint32_t>(codePoint) - 0x10000;
            PutUnit(0xD800 + (v >> 10));
            PutUnit(0xDC00 + (v & 0x3FF));
        } else {
            PutUnit(static_cast<std::uint32_t>(codePoint));
        }
    } else {
        std::memcpy(Pos, text.data() + at, n);
        Pos += n;
    }
    return n;
}

void JsonWriter::PutAsciiEscape(unsigned char c) {
    char escape = 0;
    switch (c) {
        case '"':
            escape = '"';
            break;
        case '\\':
            escape = '\\';
            break;
        case '\b':
            escape = 'b';
            break;
        case '\f':
            escape = 'f';
            break;
        case '\n':
            escape = 'n';
            break;
        case '\r':
            escape = 'r';
            break;
        case '\t':
            escape = 't';
            break;
        default:
            break;
    }
    if (escape != 0) {
        Pos[0] = '\\';
        Pos[1] = escape;
        Pos += 2;
    } else {
        std::memcpy(Pos, "\\u00", 4);
        Pos[4] = kHex[c >> 4];
        Pos[5] = kHex[c & 0x0F];
        Pos += 6;
    }
}

void JsonWriter::AppendShortest(double value, std::string& out) {
    char text[kNumberRoom];
    out.append(text, WriteShortest(value, 15, text));
}
void JsonWriter::AppendShortest(float value, std::string& out) {
    char text[kNumberRoom];
    out.append(text, WriteShortest(value, 7, text));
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
