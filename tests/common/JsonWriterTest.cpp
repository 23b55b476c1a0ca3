/*
 * Tests JsonWriter, which builds one JSON value through chained calls and writes it to an output
 * stream or appends it to a std::string. The tests cover the shortest round-tripping text for
 * doubles and floats, compact and indented layouts, matching bytes from string and stream targets,
 * escaping of control, non-ASCII and malformed bytes, and refusal of misuse. Several tests read
 * the output back with JsonReader to confirm it parses to the original value. Most writers live in
 * an inner block, so their destructor has run before the output is compared.
 */
#include "core/common/JsonWriter.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <streambuf>

#include "core/common/JsonReader.h"

namespace qen {
namespace {

// Plain decimals are used from 0.0001 up to 1e14, and exponent form (upper-case E, a sign, at
// least two digits) is used outside that range. The literal 12345678901234567 is not a double, so
// it is stored as 12345678901234568, and that is the text written.
TEST(JsonWriterTest, DoubleTexts) {
    const struct {
        double Value;
        const char* Text;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {12, "12"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {1.25e-7, "1.25E-07"},
        {1e14, "100000000000000"},
        {1e15, "1E+15"},
        {123456789012345680.0, "1.2345678901234568E+17"},
        {12345678901234567.0, "12345678901234568"},
        {1.7976931348623157e308, "1.7976931348623157E+308"},
        {5e-324, "5E-324"},
    };
    for (const auto& c : cases) {
        const std::string text = JsonWriter::ShortestText(c.Value);
        EXPECT_EQ(text, c.Text);
        double back = 0;
        // Parsing the text back and comparing it with the value shows that the shortest text is
        // still enough to restore the same double.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, c.Value) << text;
    }
}

// The float overload picks the shortest digits for single precision, not for the value widened to
// double. Its switch to exponent form is not by size alone: 1e7 gets "1E+07" while the larger
// 16777216 stays plain.
TEST(JsonWriterTest, FloatTextsStaySinglePrecision) {
    const struct {
        float Value;
        const char* Text;
    } cases[] = {
        {29.97f, "29.97"},  // the widened double would be 29.969999313354492
        {0.6f, "0.6"},           {96.0f, "96"},
        {1e7f, "1E+07"},         {16777216.0f, "16777216"},
        {1234567.0f, "1234567"}, {3.4028235e38f, "3.4028235E+38"},
        {1e-45f, "1E-45"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonWriter::ShortestText(c.Value), c.Text);
}

// One document covers a negative int, the largest unsigned 64-bit value, a bool, null, an empty
// object, an empty array and a nested float. Key returns the writer, so a value call chains
// straight after it.
void WriteSample(JsonWriter& w) {
    w.BeginObject();
    w.Key("a").Int(-1);
    w.Key("b").BeginArray().UInt(18446744073709551615ull).Bool(true).Null().EndArray();
    w.Key("empty").BeginObject().EndObject();
    w.Key("none").BeginArray().EndArray();
    w.Key("n").BeginObject().Key("f").Float(0.5f).EndObject();
    w.EndObject();
}

TEST(JsonWriterTest, CompactAndIndentedLayout) {
    std::ostringstream compact;
    {
        JsonWriter w(compact);
        WriteSample(w);
        EXPECT_TRUE(w.IsComplete());
    }
    EXPECT_EQ(
        compact.str(),
        R"({"a":-1,"b":[18446744073709551615,true,null],"empty":{},"none":[],"n":{"f":0.5}})");

    std::ostringstream indented;
    {
        // With indentation on, each level adds two spaces and a name is followed by ": ", but
        // empty containers stay on one line as {} and [].
        JsonWriter w(indented, true);
        WriteSample(w);
    }
    EXPECT_EQ(indented.str(),
              "{\n"
              "  \"a\": -1,\n"
              "  \"b\": [\n"
              "    18446744073709551615,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"n\": {\n"
              "    \"f\": 0.5\n"
              "  }\n"
              "}");
}

// Writing into a string gives the stream's bytes, appended after what the
// string held: also for names that need escapes or are long, and for
// nesting deeper than the indentation's fast path.
TEST(JsonWriterTest, StringTargetWritesTheStreamsBytes) {
    const auto write = [](JsonWriter& w) {
        w.BeginObject();
        w.Key("plain").Int(1);
        w.Key("quote\"back\\slash\ttab").String("v");
        w.Key(std::string(60, 'k')).Float(29.97f);
        w.Key("caf\xC3\xA9").Double(1e-7);
        w.Key("deep");
        for (int i = 0; i < 40; ++i)
            w.BeginArray();
        w.Bool(false).Null();
        for (int i = 0; i < 40; ++i)
            w.EndArray();
        w.EndObject();
    };
    for (const bool indented : {false, true}) {
        for (const bool ascii : {false, true}) {
            std::ostringstream stream;
            {
                JsonWriter w(stream, indented);
                w.SetEscapeNonAscii(ascii);
                write(w);
                w.Flush();
            }
            // The string target must append after "before:" rather than replace it. The writer is
            // still alive here, so Flush runs before the comparison to make sure all its bytes
            // have landed.
            std::string text = "before:";
            JsonWriter w(text, indented);
            w.SetEscapeNonAscii(ascii);
            write(w);
            EXPECT_TRUE(w.IsComplete());
            w.Flush();
            EXPECT_EQ(text, "before:" + stream.str()) << indented << ascii;
        }
    }
}

// A prepared name writes what Key writes for the same text, in both
// layouts, also for a name that needs escapes.
TEST(JsonWriterTest, PreparedNamesWriteWhatKeyWrites) {
    // A Name is prepared once and reused under every layout and escape setting, including one that
    // needs quote escapes and non-ASCII handling.
    const JsonWriter::Name plain("GroupId");
    const JsonWriter::Name escaped("say \"caf\xC3\xA9\"");
    for (const bool indented : {false, true}) {
        for (const bool ascii : {false, true}) {
            std::ostringstream byKey, byName;
            {
                JsonWriter w(byKey, indented);
                w.SetEscapeNonAscii(ascii);
                w.BeginObject().Key("GroupId").Int(1).Key("say \"caf\xC3\xA9\"").Null().EndObject();
            }
            {
                JsonWriter w(byName, indented);
                w.SetEscapeNonAscii(ascii);
                w.BeginObject().Key(plain).Int(1).Key(escaped).Null().EndObject();
            }
            EXPECT_EQ(byName.str(), byKey.str()) << indented << ascii;
        }
    }
    std::ostringstream out;
    JsonWriter w(out);
    EXPECT_THROW(w.Key(plain), std::logic_error);
}

// Both Double and Float refuse each non-finite value, and the refusal writes nothing. The output
// stays "[1" with no comma or partial token, and the destructor adds nothing either.
TEST(JsonWriterTest, NonFiniteNumbersFailAfterWhatWasWritten) {
    const struct {
        double Value;
    } cases[] = {{std::numeric_limits<double>::quiet_NaN()}, {INFINITY}, {-INFINITY}};
    for (const auto& c : cases) {
        std::ostringstream out;
        {
            JsonWriter w(out);
            w.BeginArray().Int(1);
            EXPECT_THROW(w.Double(c.Value), std::invalid_argument);
            EXPECT_THROW(w.Float(static_cast<float>(c.Value)), std::invalid_argument);
        }
        EXPECT_EQ(out.str(), "[1");
    }
}

// A destination that accepts `room` bytes and then fails every write, as a
// full disk or a pipe whose reader has quit.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::size_t room) : Room(room) {}
    // Holds the bytes accepted so far; it never grows past Room, because a write that would exceed
    // Room throws before anything is appended.
    std::string Taken;

protected:
    // A block is taken whole or not at all, so a partial block is never kept. With Room 0, the
    // very first write fails.
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        if (Taken.size() + static_cast<std::size_t>(n) > Room)
            throw std::ios_base::failure("No space left on device");
        Taken.append(data, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type ch) override {
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

private:
    std::size_t Room;
};

TEST(JsonWriterTest, AFailedWriteReachesTheCallerOnce) {
    // The writer's owner sees the stream's own error; the writer that goes
    // away while it unwinds must not raise another (that would end the
    // process).
    const struct {
        const char* Label;
        std::size_t Room;
        // A thousand 1000-byte strings come to about 1 MB, so even the 100 KB case runs out of
        // room partway, after some earlier writes have fit.
        std::size_t Texts;
    } cases[] = {
        {"fails on the first drain", 0, 1000},
        {"fails on a later drain", 100 * 1024, 1000},
    };
    for (const auto& c : cases) {
        FailingBuffer buffer(c.Room);
        std::ostream out(&buffer);
        // With badbit in the exception mask, the stream failure is thrown to the caller instead of
        // only being recorded as a flag.
        out.exceptions(std::ios::badbit);
        const std::string text(1000, 'x');
        EXPECT_THROW(
            {
                JsonWriter w(out);
                w.BeginArray();
                for (std::size_t i = 0; i < c.Texts; ++i)
                    w.String(text);
                w.EndArray();
                w.Flush();
            },
            std::ios_base::failure)
            << c.Label;
        EXPECT_LE(buffer.Taken.size(), c.Room) << c.Label;
    }
    // Another error unwinding through the owner: what was written is kept.
    std::ostringstream out;
    EXPECT_THROW(
        {
            JsonWriter w(out);
            w.BeginArray().Int(1);
            throw std::runtime_error("the owner failed");
        },
        std::runtime_error);
    // The destructor that runs during unwinding keeps "[1" as written and does not close the
    // array.
    EXPECT_EQ(out.str(), "[1");
}

TEST(JsonWriterTest, StringsEscapeAndReadBack) {
    const struct {
        std::string Text;
        std::string Written;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        {
            JsonWriter w(out);
            w.String(c.Text);
        }
        EXPECT_EQ(out.str(), c.Written);
        const std::string written = out.str();
        JsonReader r(written);
        r.ReadToken();
        EXPECT_EQ(r.GetString(), c.Text);
    }
}

TEST(JsonWriterTest, MalformedUtf8IsWrittenAsReplacementCharacter) {
    // A Linux path may hold any bytes; the document must stay valid JSON.
    std::ostringstream out;
    {
        JsonWriter w(out);
        // The expected text has two replacement marks before "(" and three after it, one per
        // maximal invalid stretch.
        w.String("/v/\xFF\xC3(\xED\xA0\x80.mp4");
    }
    EXPECT_EQ(out.str(),
              "\"/v/\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.mp4\"");
    const std::string written = out.str();
    JsonReader r(written);
    EXPECT_NO_THROW(r.ReadToken());
}

TEST(JsonWriterTest, EscapeNonAsciiWritesPlainAsciiThatReadsBack) {
    // e-acute, a CJK character, an emoji (a surrogate pair) and a malformed byte.
    const std::string text = "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAC \xFF.";
    std::ostringstream out;
    {
        JsonWriter w(out);
        w.SetEscapeNonAscii(true);
        w.String(text);
    }
    EXPECT_EQ(out.str(), "\"caf\\u00e9 \\u65e5 \\ud83c\\udfac \\ufffd.\"");
    const std::string written = out.str();
    JsonReader r(written);
    r.ReadToken();
    EXPECT_EQ(r.GetString(), "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAC \xEF\xBF\xBD.");
}

// Long texts are scanned a word at a time: every byte value must be caught
// in every place of a word, and be written as it is when alone.
TEST(JsonWriterTest, EveryByteIsEscapedAlikeInLongText) {
    const auto written = [](std::string_view text) {
        std::ostringstream out;
        {
            JsonWriter w(out);
            w.String(text);
        }
        return out.str();
    };
    for (int b = 0; b < 256; ++b) {
        // The byte written alone, with its quotes stripped, gives its reference form: an escape, a
        // replacement mark, or the byte itself.
        const std::string alone = written(std::string(1, static_cast<char>(b)));
        const std::string inner = alone.substr(1, alone.size() - 2);
        // Positions 0 to 16 always leave at least two "a" bytes after the test byte, so a lead
        // byte meets ASCII rather than the end of the text and is marked just as it is when alone.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(b);
            const std::string expected =
                "\"" + text.substr(0, at) + inner + text.substr(at + 1) + "\"";
            ASSERT_EQ(written(text), expected) << "byte " << b << " at " << at;
        }
    }
}

// A refused call throws std::logic_error and leaves the state as it was: after the refusals, the
// writer still takes the name, its value and EndObject.
TEST(JsonWriterTest, MisuseIsRefused) {
    std::ostringstream out;
    JsonWriter w(out);
    w.BeginObject();
    EXPECT_THROW(w.Int(1), std::logic_error);  // no member name
    EXPECT_THROW(w.EndArray(), std::logic_error);
    w.Key("a");
    // A second name is refused while the first still waits for its value, and closing the object
    // at that point is refused too.
    EXPECT_THROW(w.Key("b"), std::logic_error);
    EXPECT_THROW(w.EndObject(), std::logic_error);
    w.Int(1).EndObject();
    EXPECT_THROW(w.Int(2), std::logic_error);  // a second root
}

}  // namespace
}  // namespace qen
