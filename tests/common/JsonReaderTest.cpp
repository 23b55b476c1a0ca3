/*
 * Runs JSON texts through JsonReader to the end and sorts each result into one of three outcomes.
 * The point is to check that input which stops partway through a value raises
 * JsonEndOfDataException, while input that no extra text could repair raises another
 * JsonException. ReadAll drives a reader by calling Read until it returns false. A second test
 * checks the message and place that an end-of-data error reports.
 */
#include "core/common/JsonReader.h"

#include <gtest/gtest.h>

#include <string>

namespace qen {
namespace {

enum class Outcome { Complete, EndOfData, Malformed };

Outcome ReadAll(std::string_view text) {
    try {
        JsonReader reader(text);
        // The loop body is empty: Read is called only for its checks, and a return of false means
        // the whole document was taken without error.
        while (reader.Read()) {
        }
        return Outcome::Complete;
    } catch (const JsonEndOfDataException&) {
        return Outcome::EndOfData;
    } catch (const JsonException&) {
        return Outcome::Malformed;
    }
}

// A document cut short is told apart from one that no more text could mend:
// readers of reports that may be cut keep what they read before the cut.
TEST(JsonReaderTest, InputEndingInsideTheDocumentIsNotMalformed) {
    // Each case is named for where its text stops. Compare "[tr" with "[tx", and the cut UTF-8
    // sequence with the same bytes followed by ASCII: a stop counts as end-of-data only while
    // every byte read so far could still begin a valid document.
    const struct {
        const char* Name;
        std::string Text;
        Outcome Expected;
    } kCases[] = {
        {"complete", R"({"a": [1, "x", true, null]})", Outcome::Complete},
        {"empty", "", Outcome::EndOfData},
        {"open object", R"({"a": 1)", Outcome::EndOfData},
        {"after a comma", R"({"a": 1,)", Outcome::EndOfData},
        {"member name without colon", R"({"a")", Outcome::EndOfData},
        {"inside a member name", R"({"ab)", Outcome::EndOfData},
        {"inside a string", R"(["abc)", Outcome::EndOfData},
        {"after a backslash", "[\"a\\", Outcome::EndOfData},
        {"inside a \\u escape", R"(["\u00)", Outcome::EndOfData},
        {"between surrogates", R"(["\ud83d)", Outcome::EndOfData},
        {"inside the low surrogate", R"(["\ud83d\ude)", Outcome::EndOfData},
        {"inside a UTF-8 sequence", "[\"\xE2\x82", Outcome::EndOfData},
        {"inside a literal", "[tr", Outcome::EndOfData},
        {"after a minus", "[-", Outcome::EndOfData},
        {"after a decimal point", "[1.", Outcome::EndOfData},
        {"inside an exponent", "[1e+", Outcome::EndOfData},
        {"trailing comma", R"({"a": 1,})", Outcome::Malformed},
        {"wrong literal", "[trux]", Outcome::Malformed},
        {"literal cut by a wrong letter", "[tx", Outcome::Malformed},
        {"bad \\u escape", R"(["\u00zz"])", Outcome::Malformed},
        {"lone high surrogate", R"(["\ud83d"])", Outcome::Malformed},
        {"bad UTF-8", "[\"\xE2\x28\"]", Outcome::Malformed},
        {"cut UTF-8 followed by ASCII", "[\"\xE2\x82x", Outcome::Malformed},
        {"text after the document", "{} {", Outcome::Malformed},
        {"comment", "[1 /* x */]", Outcome::Malformed},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(ReadAll(c.Text), c.Expected) << c.Name;
}

TEST(JsonReaderTest, EndOfDataKeepsTheMessageAndPlace) {
    try {
        JsonReader reader("{\"a\": [1,\n");
        while (reader.Read()) {
        }
        FAIL() << "no error";
    } catch (const JsonEndOfDataException& e) {
        EXPECT_STREQ(
            e.what(),
            "The document ends before its value is complete. Path: $.a[0] | Line: 2 | Column: 1.");
    }
}

}  // namespace
}  // namespace qen
