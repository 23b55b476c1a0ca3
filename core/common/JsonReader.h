#pragma once
// A strict pull reader of JSON text (RFC 8259, nothing more).
//
// The typed readers of the documents walk the tokens themselves, so number
// text, member order and every error are theirs to judge. Comments,
// trailing commas, a second root value, raw control characters in strings,
// text that is not UTF-8 and nesting deeper than 64 levels are refused.
// Every error is a JsonException whose message ends with where it happened:
// the member path, the line and the column (both counted from 1). When the
// text is a correct beginning of a document that ends too soon (a report
// cut short), the error is the JsonEndOfDataException kind of it, so that a
// caller may keep what it read before the cut.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

class JsonException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The input ended inside the document: more text could still have made it
// well-formed.
class JsonEndOfDataException : public JsonException {
public:
    using JsonException::JsonException;
};

enum class JsonTokenType {
    None,
    StartObject,
    EndObject,
    StartArray,
    EndArray,
    PropertyName,
    String,
    Number,
    True,
    False,
    Null,
};

class JsonReader {
public:
    static constexpr std::size_t kMaxDepth = 64;

    // The reader refers to the text; it must outlive the reader.
    explicit JsonReader(std::string_view text);

    // Moves to the next token; false once the root value is complete and
    // only white space follows. Throws JsonException on malformed text.
    bool Read();
    // Read(), failing when the document ends instead.
    void ReadToken();
    JsonTokenType TokenType() const { return Type; }

    // The decoded text of a String or PropertyName token.
    const std::string& GetString() const { return Text; }
    // The number text of a Number token, exactly as written.
    std::string_view GetNumberText() const { return NumberText; }

    // The typed values of the current token. Each throws JsonException when
    // the token is of another kind or its number does not fit.
    bool GetBool() const;
    std::int32_t GetInt32() const;
    std::int64_t GetInt64() const;
    std::uint8_t GetUInt8() const;
    float GetFloat() const;
    double GetDouble() const;

    // At a PropertyName: reads and skips the member's value. At the start of
    // an object or array: moves to its end. At a plain value: nothing.
    void Skip();

    // "$.Percent", "$.IncludeList[2]": where the reader stands.
    std::string Path() const;
    // Throws JsonException with the message, the path and the position of
    // the current token.
    [[noreturn]] void Fail(std::string_view message) const;
    // "Expected a number" and the like, naming the token found.
    [[noreturn]] void FailKind(std::string_view expected) const;

private:
    struct Level {
        bool IsObject;
        std::size_t Index = 0;  // elements seen (arrays)
        std::string Member;     // last member name (objects)
    };
    enum class State { Value, FirstMemberOrEnd, Member, Colon, CommaOrEnd, FirstValueOrEnd, Done };

    // A failure at the end of the input is an end-of-data failure.
    [[noreturn]] void FailAt(std::size_t pos, std::string_view message) const;
    [[noreturn]] void Raise(std::size_t pos, std::string_view message, bool endOfData) const;
    void SkipWhiteSpace();
    void ReadStringToken();
    // The escape at Pos (its backslash) of a string, appended to Text.
    void ReadEscape();
    // The code point of a Unicode escape (with the low surrogate that must
    // follow a high one) whose hex digits begin at Pos.
    std::uint32_t ReadUnicodeEscape(std::size_t escapeStart);
    void ReadNumberToken();
    void ReadLiteral(std::string_view literal, JsonTokenType type);
    void StartValue();
    void AfterValue();
    template <typename T>
    T GetInteger(std::string_view typeName) const;

    std::string_view Input;
    std::size_t Pos = 0;
    std::size_t TokenStart = 0;
    State Next = State::Value;
    JsonTokenType Type = JsonTokenType::None;
    std::string Text;
    std::string_view NumberText;
    std::vector<Level> Stack;
};

}  // namespace qen
