// How names and console messages are shown: nothing that could steer the
// terminal or reorder the line passes raw, and an escape never looks like
// a name that holds the same characters.

#include "cli/output/NameEscapeUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace qen {
namespace {

TEST(NameEscapeUtilsTest, NamesAndMessagesEscapeWhatCouldSteerTheTerminal) {
    const struct {
        const char* Name;
        std::string Text;
        std::string AsName;
        std::string AsMessage;
    } cases[] = {
        {"plain text and UTF-8", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5",
         "caf\xC3\xA9 \xE6\x97\xA5"},
        {"C0 controls and DEL", "a\x1b[2J\a\x7f", "a\\x1b[2J\\x07\\x7f", "a\\x1b[2J\\x07\\x7f"},
        {"line ends and tabs", "a\nb\tc\rd\r\n", "a\\nb\\tc\\rd\\r\\n", "a\nb\tc\\rd\r\n"},
        {"a backslash", "a\\x1b", "a\\\\x1b", "a\\x1b"},
        {"C1 controls",
         "\xC2\x9B"
         "2J\xC2\x85",
         "\\u009b2J\\u0085", "\\u009b2J\\u0085"},
        {"bidirectional controls", "\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C",
         "\\u202e\\u2066\\u200f\\u061c", "\\u202e\\u2066\\u200f\\u061c"},
        {"bytes of no UTF-8 sequence",
         "\x9B"
         "2J\xC3",
         "\\x9b2J\\xc3", "\\x9b2J\\xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(NameEscapeUtils::Escape(c.Text), c.AsName);
        EXPECT_EQ(NameEscapeUtils::ForTerminal(c.Text), c.AsMessage);
    }
}

}  // namespace
}  // namespace qen
