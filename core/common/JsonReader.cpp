/*
 * Pulls JSON tokens one at a time from the text given to the constructor. Read drives a small
 * state machine (Next) and a stack of open objects and arrays, which together decide what may come
 * next. Each token's type, decoded string and raw number text stay in members until the next Read,
 * and the Get methods convert the current token on demand. Every error goes through Raise, which
 * adds the line, column and path and throws JsonEndOfDataException when the input merely stopped
 * early, JsonException otherwise.
 */
#include "core/common/JsonReader.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/common/Utf8.h"

namespace qen {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of the four hex digits at `at`; -1 when there are not four.
int HexQuad(std::string_view input, std::size_t at) {
    // Bounds are checked first, so a cut-short escape reads as -1 instead of reading past the end.
    if (at + 4 > input.size())
        return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = HexValue(input[at + k]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v;
}

// Names the current token's kind for the "Expected ..., found ..." messages; None reads as
// "nothing".
std::string_view KindName(JsonTokenType type) {
    switch (type) {
        case JsonTokenType::StartObject:
            return "an object";
        case JsonTokenType::StartArray:
            return "an array";
        case JsonTokenType::String:
            return "a string";
        case JsonTokenType::Number:
            return "a number";
        case JsonTokenType::True:
        case JsonTokenType::False:
            return "a boolean";
        case JsonTokenType::Null:
            return "null";
        case JsonTokenType::PropertyName:
            return "a member name";
        case JsonTokenType::EndObject:
            return "the end of an object";
        case JsonTokenType::EndArray:
            return "the end of an array";
        case JsonTokenType::None:
            break;
    }
    return "nothing";
}

// Whether the bytes are the start of a UTF-8 sequence that the end of the
// input cut short (a lead byte and fewer continuation bytes than it needs).
bool IsCutUtf8Sequence(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest.front());
    // The sequence length comes from the lead byte; a lead byte outside these ranges gives 0 and
    // so counts as a plain error, not a cut one.
    const std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
    if (need == 0 || rest.size() >= need)
        return false;
    // Every byte present after the lead must be a continuation byte; otherwise the text is wrong,
    // not merely cut.
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80)
            return false;
    }
    return true;
}

// Whether the text is a cut-short beginning of a \uXXXX escape.
bool IsCutUnicodeEscape(std::string_view rest) {
    constexpr std::string_view kStart = "\\u";
    if (rest.size() >= 6 || !kStart.starts_with(rest.substr(0, 2)))
        return false;
    for (std::size_t i = 2; i < rest.size(); ++i) {
        if (HexValue(rest[i]) < 0)
            return false;
    }
    return true;
}

// Whether number text whose conversion was out of range is too large (as
// opposed to too close to zero): the decimal exponent of its first
// significant digit decides.
bool IsOverflow(std::string_view text) {
    long exponent = 0;
    const std::size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view exp = text.substr(e + 1);
        const bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-'))
            exp.remove_prefix(1);
        // Saturate: thousands of exponent digits must not overflow the count.
        for (const char c : exp) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000)
                break;
        }
        if (negative)
            exponent = -exponent;
        text = text.substr(0, e);
    }
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::size_t firstNonZero = whole.find_first_not_of('0');
    if (firstNonZero != std::string_view::npos) {
        // The order of magnitude is the exponent plus the count of whole digits from the first
        // non-zero one: "12e400" gives 402, which is above zero, so it is too large; "12e-400"
        // gives -398, so it is too small.
        return exponent + static_cast<long>(whole.size() - firstNonZero) > 0;
    }
    // Only zeros before the point: count the zeros after it.
    long leading = 0;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        const std::size_t nz = fraction.find_first_not_of('0');
        leading = static_cast<long>(nz == std::string_view::npos ? fraction.size() : nz);
    }
    // "0.0001e-400" has three zeros after the point and gives -403, so it is too small; "0.5e400"
    // gives 400, so it is too large.
    return exponent - leading > 0;
}

template <typename T>
T ParseFloating(const JsonReader& reader, std::string_view text, std::string_view typeName) {
    T value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // Fail throws, so the zero return below is reached only for values too close to zero.
    if (res.ec == std::errc::result_out_of_range) {
        if (IsOverflow(text)) {
            reader.Fail(std::string("The number is too large for ") + std::string(typeName) + ".");
        }
        // Too close to zero for the type: it reads as zero of its sign.
        return text.front() == '-' ? -T(0) : T(0);
    }
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        reader.Fail("The number cannot be read.");
    }
    return value;
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : Input(text) {
    // A UTF-8 byte-order mark is not part of the document.
    if (Input.substr(0, 3) == "\xEF\xBB\xBF")
        Pos = 3;
}

// Any position at or past the end marks the error as end of data.
void JsonReader::FailAt(std::size_t pos, std::string_view message) const {
    Raise(pos, message, pos >= Input.size());
}

// Line and column are 1-based and counted over the bytes before pos; endOfData picks the exception
// type, so a caller can tell input that stopped early from input that is wrong.
void JsonReader::Raise(std::size_t pos, std::string_view message, bool endOfData) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos && i < Input.size(); ++i) {
        const auto c = static_cast<unsigned char>(Input[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // count characters, not continuation bytes
        }
    }
    std::string text(message);
    // A full stop is added only when missing, so the path and position that follow read as their
    // own sentence.
    if (!text.empty() && text.back() != '.')
        text += '.';
    text += " Path: " + Path() + " | Line: " + std::to_string(line) +
            " | Column: " + std::to_string(column) + ".";
    if (endOfData)
        throw JsonEndOfDataException(text);
    throw JsonException(text);
}

void JsonReader::Fail(std::string_view message) const {
    FailAt(TokenStart, message);
}

void JsonReader::FailKind(std::string_view expected) const {
    Fail(std::string("Expected ") + std::string(expected) + ", found " +
         std::string(KindName(Type)) + ".");
}

// Writes "$", then ".name" for each object with a current member and "[i]" for each array with an
// element begun, as in $.items[2].name. Index counts the elements started, so Index - 1 is the
// current zero-based index and 0 means none yet.
std::string JsonReader::Path() const {
    std::string path = "$";
    for (const Level& level : Stack) {
        if (level.IsObject) {
            if (!level.Member.empty())
                path += "." + level.Member;
        } else if (level.Index > 0) {
            path += "[" + std::to_string(level.Index - 1) + "]";
        }
    }
    return path;
}

void JsonReader::SkipWhiteSpace() {
    while (Pos < Input.size()) {
        const char c = Input[Pos];
        // Only the four JSON whitespace characters are skipped; a '/' that begins a comment is an
        // error, and any other character ends the skip.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++Pos;
        } else if (c == '/' && Pos + 1 < Input.size() &&
                   (Input[Pos + 1] == '/' || Input[Pos + 1] == '*')) {
            FailAt(Pos, "Comments are not allowed.");
        } else {
            return;
        }
    }
}

// For callers that need another token. A false Read means the root value is already finished, so
// the error is a plain JsonException: more input would not help.
void JsonReader::ReadToken() {
    // The document itself is complete here: the caller asked for more.
    if (!Read())
        Raise(Input.size(), "The document ends before its value is complete.", false);
}

// Each call sets TokenStart and Type for exactly one token, and Next holds what the previous token
// allows. The comma between values is consumed without being reported. Returns false only after
// the root value, when nothing but whitespace follows it.
bool JsonReader::Read() {
    SkipWhiteSpace();
    TokenStart = Pos;
    if (Next == State::Done) {
        if (Pos < Input.size())
            FailAt(Pos, "Text after the end of the document.");
        Type = JsonTokenType::None;
        return false;
    }
    // Running out here is end of data; an empty or all-blank document gets its own message.
    if (Pos >= Input.size()) {
        FailAt(Pos, Stack.empty() && Next == State::Value
                        ? "The document is empty."
                        : "The document ends before its value is complete.");
    }
    const char c = Input[Pos];
    switch (Next) {
        case State::FirstMemberOrEnd:
        case State::Member:
            // A '}' right after '{' closes an empty object; after a comma (State::Member) it is a
            // trailing comma.
            if (c == '}' && Next == State::FirstMemberOrEnd) {
                ++Pos;
                Stack.pop_back();
                Type = JsonTokenType::EndObject;
                AfterValue();
                return true;
            }
            if (c == '}')
                FailAt(Pos, "A trailing comma is not allowed.");
            if (c != '"')
                FailAt(Pos, "Expected a member name in double quotes.");
            // The name is decoded like a string and recorded on its level so that Path shows it;
            // the colon is consumed here, so the next Read starts at the value.
            ReadStringToken();
            Type = JsonTokenType::PropertyName;
            Stack.back().Member = Text;
            SkipWhiteSpace();
            if (Pos >= Input.size() || Input[Pos] != ':')
                FailAt(Pos, "Expected ':' after the member name.");
            ++Pos;
            Next = State::Value;
            return true;
        case State::CommaOrEnd: {
            Level& level = Stack.back();
            if (c == ',') {
                ++Pos;
                Next = level.IsObject ? State::Member : State::Value;
                // The comma is not a token: the recursive call reads the member or element after
                // it and sets TokenStart for it.
                return Read();
            }
            if (c == (level.IsObject ? '}' : ']')) {
                ++Pos;
                Type = level.IsObject ? JsonTokenType::EndObject : JsonTokenType::EndArray;
                Stack.pop_back();
                AfterValue();
                return true;
            }
            FailAt(Pos, level.IsObject ? "Expected ',' or '}'." : "Expected ',' or ']'.");
        }
        case State::FirstValueOrEnd:
            if (c == ']') {
                ++Pos;
                Stack.pop_back();
                Type = JsonTokenType::EndArray;
                AfterValue();
                return true;
            }
            [[fallthrough]];
        case State::Value:
            // Inside an array, a ']' in the Value state can only follow a comma, because
            // FirstValueOrEnd already handled the empty array.
            if (c == ']' && !Stack.empty() && !Stack.back().IsObject) {
                FailAt(Pos, "A trailing comma is not allowed.");
            }
            StartValue();
            return true;
        case State::Colon:
        case State::Done:
            break;
    }
    FailAt(Pos, "Unexpected character.");
}

void JsonReader::StartValue() {
    // The element count rises before the value is read, so an error inside the value already
    // reports its index.
    if (!Stack.empty() && !Stack.back().IsObject)
        ++Stack.back().Index;
    const char c = Input[Pos];
    if (c == '{' || c == '[') {
        // The limit counts open objects and arrays together, and the new level is pushed only
        // after the check.
        if (Stack.size() >= kMaxDepth)
            FailAt(Pos, "The document is nested too deeply.");
        ++Pos;
        const bool isObject = c == '{';
        Stack.push_back(Level{isObject, 0, {}});
        Type = isObject ? JsonTokenType::StartObject : JsonTokenType::StartArray;
        Next = isObject ? State::FirstMemberOrEnd : State::FirstValueOrEnd;
        return;
    }
    if (c == '"') {
        ReadStringToken();
        Type = JsonTokenType::String;
    } else if (c == '-' || IsDigit(c)) {
        ReadNumberToken();
        Type = JsonTokenType::Number;
    } else if (c == 't') {
        ReadLiteral("true", JsonTokenType::True);
    } else if (c == 'f') {
        ReadLiteral("false", JsonTokenType::False);
    } else if (c == 'n') {
        ReadLiteral("null", JsonTokenType::Null);
    } else {
        FailAt(Pos, "Expected a value.");
    }
    // A scalar completes a value at once; a container completes in the Read that pops its level.
    AfterValue();
}

void JsonReader::AfterValue() {
    // Done once the root value is complete; otherwise a comma or the enclosing level's closing
    // bracket must follow.
    Next = Stack.empty() ? State::Done : State::CommaOrEnd;
}

void JsonReader::ReadLiteral(std::string_view literal, JsonTokenType type) {
    if (Input.substr(Pos, literal.size()) != literal) {
        const std::string_view rest = Input.substr(Pos);
        // When the rest of the input is a prefix of the literal, as with "tr" at the very end, the
        // error is reported as end of data.
        Raise(Pos, "Expected a value.", rest.size() < literal.size() && literal.starts_with(rest));
    }
    Pos += literal.size();
    // "trueish" is not true followed by garbage but an invalid literal.
    if (Pos < Input.size() && std::isalnum(static_cast<unsigned char>(Input[Pos]))) {
        FailAt(Pos, "Expected a value.");
    }
    Type = type;
}

void JsonReader::ReadNumberToken() {
    const std::size_t start = Pos;
    if (Input[Pos] == '-')
        ++Pos;
    if (Pos >= Input.size() || !IsDigit(Input[Pos]))
        FailAt(Pos, "Expected a digit.");
    // A zero integer part must stand alone: "0" and "0.5" pass, while "01" is refused.
    if (Input[Pos] == '0') {
        ++Pos;
        if (Pos < Input.size() && IsDigit(Input[Pos]))
            FailAt(Pos, "A number must not have leading zeros.");
    } else {
        while (Pos < Input.size() && IsDigit(Input[Pos]))
            ++Pos;
    }
    if (Pos < Input.size() && Input[Pos] == '.') {
        ++Pos;
        if (Pos >= Input.size() || !IsDigit(Input[Pos]))
            FailAt(Pos, "Expected a digit after the decimal point.");
        while (Pos < Input.size() && IsDigit(Input[Pos]))
            ++Pos;
    }
    if (Pos < Input.size() && (Input[Pos] == 'e' || Input[Pos] == 'E')) {
        ++Pos;
        if (Pos < Input.size() && (Input[Pos] == '+' || Input[Pos] == '-'))
            ++Pos;
        if (Pos >= Input.size() || !IsDigit(Input[Pos]))
            FailAt(Pos, "Expected a digit in the exponent.");
        while (Pos < Input.size() && IsDigit(Input[Pos]))
            ++Pos;
    }
    // A letter or '.' straight after the number, as in "12abc" or "1.2.3", makes the whole thing
    // one bad token rather than a number followed by other text.
    if (Pos < Input.size() &&
        (std::isalpha(static_cast<unsigned char>(Input[Pos])) || Input[Pos] == '.')) {
        FailAt(Pos, "Unexpected character in a number.");
    }
    // Only the raw text is kept; the Get methods convert it on demand, so each target type applies
    // its own range.
    NumberText = Input.substr(start, Pos - start);
}

void JsonReader::ReadStringToken() {
    // Text is shared by member names and string values, so it is cleared before each one.
    ++Pos;  // the opening quote
    Text.clear();
    while (true) {
        if (Pos >= Input.size())
            FailAt(Pos, "The string is not closed.");
        const auto c = static_cast<unsigned char>(Input[Pos]);
        if (c == '"') {
            ++Pos;
            return;
        }
        if (c < 0x20)
            FailAt(Pos, "A control character must be escaped in a string.");
        if (c >= 0x80) {
            char32_t ignored;
            // Non-ASCII bytes are checked as UTF-8 and copied unchanged; a zero length from
            // DecodeOne marks invalid bytes, and a sequence cut by the end of input counts as end
            // of data.
            const std::size_t n = Utf8::DecodeOne(Input, Pos, ignored);
            if (n == 0)
                Raise(Pos, "The text is not valid UTF-8.", IsCutUtf8Sequence(Input.substr(Pos)));
            Text.append(Input.substr(Pos, n));
            Pos += n;
            continue;
        }
        if (c != '\\') {
            Text += static_cast<char>(c);
            ++Pos;
            continue;
        }
        ReadEscape();
    }
}

void JsonReader::ReadEscape() {
    // escapeStart points at the backslash, so errors report where the escape begins.
    const std::size_t escapeStart = Pos;
    ++Pos;
    if (Pos >= Input.size())
        FailAt(Pos, "The string is not closed.");
    const char e = Input[Pos++];
    switch (e) {
        case '"':
            Text += '"';
            break;
        case '\\':
            Text += '\\';
            break;
        case '/':
            Text += '/';
            break;
        case 'b':
            Text += '\b';
            break;
        case 'f':
            Text += '\f';
            break;
        case 'n':
            Text += '\n';
            break;
        case 'r':
            Text += '\r';
            break;
        case 't':
            Text += '\t';
            break;
        case 'u':
            Utf8::AppendCodePoint(Text, ReadUnicodeEscape(escapeStart));
            break;
        default:
            FailAt(escapeStart, "Invalid escape in a string.");
    }
}

std::uint32_t JsonReader::ReadUnicodeEscape(std::size_t escapeStart) {
    const int unit = HexQuad(Input, Pos);
    if (unit < 0) {
        Raise(escapeStart, "Invalid \\u escape.", IsCutUnicodeEscape(Input.substr(escapeStart)));
    }
    Pos += 4;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        const int low = Input.substr(Pos, 2) == "\\u" ? HexQuad(Input, Pos + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) {
            // End of data is reported when the second escape is cut short by the end of input.
            Raise(escapeStart, "A lone surrogate in a \\u escape.",
                  IsCutUnicodeEscape(Input.substr(Pos)));
        }
        Pos += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        FailAt(escapeStart, "A lone surrogate in a \\u escape.");
    }
    return cp;
}

// On a member name it first moves to the value; for a scalar nothing more is read. For a container
// it reads until the level pushed by its start token is popped, so the current token ends as the
// matching end token.
void JsonReader::Skip() {
    if (Type == JsonTokenType::PropertyName)
        ReadToken();
    if (Type != JsonTokenType::StartObject && Type != JsonTokenType::StartArray)
        return;
    const std::size_t depth = Stack.size();
    while (Stack.size() >= depth)
        ReadToken();
}

bool JsonReader::GetBool() const {
    if (Type == JsonTokenType::True)
        return true;
    if (Type == JsonTokenType::False)
        return false;
    FailKind("true or false");
}

template <typename T>
T JsonReader::GetInteger(std::string_view typeName) const {
    if (Type != JsonTokenType::Number)
        FailKind("an integer");
    std::string_view text = NumberText;
    // Any point or exponent is refused, even in "1.0" or "1e2", whose values are whole.
    if (text.find_first_of(".eE") != std::string_view::npos) {
        Fail("Expected an integer, found a number with a fraction or an exponent.");
    }
    T value{};
    // For an unsigned type, from_chars takes no '-' at all.
    if constexpr (std::is_unsigned_v<T>) {
        // "-0" is zero, any other sign is out of range.
        if (text == "-0")
            return 0;
    }
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        // Unary plus promotes the 8-bit limits to int, so to_string prints them as numbers.
        Fail(std::string("The number does not fit ") + std::string(typeName) + " (" +
             std::to_string(+std::numeric_limits<T>::min()) + " to " +
             std::to_string(+std::numeric_limits<T>::max()) + ").");
    }
    return value;
}

std::int32_t JsonReader::GetInt32() const {
    return GetInteger<std::int32_t>("a 32-bit integer");
}
std::int64_t JsonReader::GetInt64() const {
    return GetInteger<std::int64_t>("a 64-bit integer");
}
std::uint8_t JsonReader::GetUInt8() const {
    return GetInteger<std::uint8_t>("an 8-bit unsigned integer");
}

float JsonReader::GetFloat() const {
    if (Type != JsonTokenType::Number)
        FailKind("a number");
    // The text is converted to float directly, not through double, so it rounds only once.
    return ParseFloating<float>(*this, NumberText, "a single-precision number");
}

double JsonReader::GetDouble() const {
    if (Type != JsonTokenType::Number)
        FailKind("a number");
    return ParseFloating<double>(*this, NumberText, "a double-precision number");
}

}  // namespace qen
