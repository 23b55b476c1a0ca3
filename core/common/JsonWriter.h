#pragma once
// A small streaming JSON writer.
//
// Values go straight to the stream through one block of memory that is
// reused, so a catalogue of any size is written without building a document
// in memory, and the bytes are laid down with plain stores into that block
// (no per-value allocation or string growth). Output is compact
// (no whitespace at all) or indented: two spaces per level, every member and
// array element on its own line, one space after a colon, the system's line
// end, and empty containers kept on one line as {} and []. Numbers are
// written as the shortest text that reads back to the same value; a float
// stays a float, so 29.97f is written "29.97", not its widened double.
//
// Misuse (a value where a member name is due, an unbalanced End...) throws
// std::logic_error; a NaN or infinite number throws std::invalid_argument
// before anything of it is written.

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out, bool indented = false);
    // Appends the document to `target`, written in place into the string's
    // own storage (which grows a block at a time; reserve the room
    // beforehand for a large document). The string holds exactly what was
    // written after Flush or once the writer is gone; until then its tail is
    // room the writer has not filled yet, and the string must not be changed.
    explicit JsonWriter(std::string& target, bool indented = false);
    // Hands what is buffered to the stream (or trims the target string);
    // never throws.
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // The name of the next member of the current object.
    JsonWriter& Key(std::string_view name);

    // A member name prepared once for a record's members, which are written
    // many times: checked and quoted in advance, so writing it is one copy.
    class Name {
    public:
        explicit Name(std::string_view name);

    private:
        friend class JsonWriter;
        std::string Raw;
        std::string Quoted;  // "\"name\": "; empty when the name needs escapes
    };
    JsonWriter& Key(const Name& name);

    JsonWriter& Null();
    JsonWriter& Bool(bool value);
    JsonWriter& Int(std::int64_t value);
    JsonWriter& UInt(std::uint64_t value);
    JsonWriter& Float(float value);
    JsonWriter& Double(double value);
    // UTF-8 text; a byte sequence that is not well-formed UTF-8 is written as
    // U+FFFD, so the document stays valid whatever the text held.
    JsonWriter& String(std::string_view value);

    // Writes every character outside ASCII as a \u escape (a UTF-16
    // surrogate pair above U+FFFF), so the document is plain ASCII. Off by
    // default: text is then written as UTF-8.
    void SetEscapeNonAscii(bool value) { EscapeNonAscii = value; }

    // Hands the buffered text to the stream and flushes the stream; with a
    // target string, trims it to what was written.
    void Flush();
    // True when every container that was begun has been ended.
    bool IsComplete() const { return Stack.empty() && WroteRoot; }

    // The shortest text that reads back to the same value: digits without
    // an exponent while the decimal exponent fits (below 15 significant
    // places for a double, 7 for a float, or as many as the shortest digits
    // need), otherwise "d.dddE+XX"; "." as decimal separator whatever the
    // locale. Throws std::invalid_argument for NaN or an infinity.
    static std::string ShortestText(double value);
    static std::string ShortestText(float value);
    static void AppendShortest(double value, std::string& out);
    static void AppendShortest(float value, std::string& out);

private:
    struct Level {
        bool IsObject;
        bool HasItems;
    };
    void BeforeValue();
    // Checks that a member name is due and separates it from the last one.
    void BeforeKey();
    // Appends a separating comma when `comma`, then (when indented) a line
    // end and the indentation of `depth` levels.
    void Separate(bool comma, std::size_t depth);
    void AppendEscaped(std::string_view text);
    // The pieces of an escaped string, each in the room AppendEscaped made:
    // a \uXXXX unit; the character at `at` of `text` (returns its length in
    // bytes); an ASCII character that needs an escape.
    void PutUnit(std::uint32_t u);
    std::size_t PutNonAscii(std::string_view text, std::size_t at);
    void PutAsciiEscape(unsigned char c);

    // At least `n` bytes of room at Pos.
    void Room(std::size_t n) {
        if (static_cast<std::size_t>(Limit - Pos) < n)
            Grow(n);
    }
    void Put(const char* data, std::size_t n) {
        if (static_cast<std::size_t>(Limit - Pos) < n) {
            PutInPieces(data, n);
            return;
        }
        Copy(Pos, data, n);
        Pos += n;
    }
    // memcpy for the short pieces a document is made of, without a call:
    // two overlapping loads and stores of a fixed size that the compiler
    // lays down inline.
    static void Copy(char* to, const char* from, std::size_t n) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else if (n >= 16) {
            char head[16], tail[16];
            std::memcpy(head, from, 16);
            std::memcpy(tail, from + n - 16, 16);
            std::memcpy(to, head, 16);
            std::memcpy(to + n - 16, tail, 16);
        } else if (n >= 8) {
            std::uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + n - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + n - 8, &tail, 8);
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + n - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + n - 4, &tail, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }
    void Put(char c) {
        Room(1);
        *Pos++ = c;
    }
    // Drains the block into the stream (or grows the target string) so that
    // `n` bytes fit.
    void Grow(std::size_t n);
    void PutInPieces(const char* data, std::size_t n);
    // Hands [Block, Pos) to the stream, or sets the target string's length
    // to what was written.
    void Drain();

    // The bytes go to [Pos, Limit): a block of the writer's own, drained
    // into Out, or the tail of Target past what was written.
    std::ostream* Out;    // none when writing into a caller's string
    std::string* Target;  // none when writing to a stream
    std::unique_ptr<char[]> Block;
    std::size_t BlockSize = 0;
    char* Pos = nullptr;
    char* Limit = nullptr;
    bool Indented;
    bool EscapeNonAscii = false;
    bool ExpectValue = false;  // a member name was written, its value is due
    bool WroteRoot = false;
    std::vector<Level> Stack;
};

}  // namespace qen
