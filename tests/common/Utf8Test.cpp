#include "core/common/Utf8.h"

#include <gtest/gtest.h>

namespace qen {
namespace {

TEST(Utf8Test, Utf16LengthOfWellFormedAndMalformedText) {
    const struct {
        std::string_view Text;
        std::optional<std::uint64_t> Units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},                     // é
        {"\xE2\x80\x94", 1},                 // em dash
        {"\xF0\x9F\x98\x80", 2},             // emoji: a surrogate pair
        {"\xC0\xAF", std::nullopt},          // overlong
        {"\xED\xA0\x80", std::nullopt},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"\xE2\x80", std::nullopt},          // truncated
        {"\xFF", std::nullopt},
        // ASCII is counted eight bytes at a time; what follows still counts.
        {"0123456789abcdef\xC3\xA9xyz", 20},
        {"01234567\xF0\x9F\x98\x80", 10},
        {"0123456789abcdef\xE2\x80", std::nullopt},
        {"abcdefg\xFF", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8::Utf16Length(c.Text), c.Units) << c.Text;
}

// Text that may not be well-formed is walked a character at a time: a bad
// byte is one character, U+FFFD, and never stalls the walk.
TEST(Utf8Test, CharAtStepsOverEveryByteOfMalformedText) {
    const struct {
        std::string_view Text;
        std::size_t At;
        std::size_t Length;
        char32_t CodePoint;
    } cases[] = {
        {"a", 0, 1, U'a'},
        {"x\xC3\xA9", 1, 2, U'\u00E9'},
        {"\xF0\x9F\x98\x80", 0, 4, U'\U0001F600'},
        {"\xE2\x80", 0, 1, U'\uFFFD'},  // truncated
        {"\xC0\xAF", 0, 1, U'\uFFFD'},  // overlong
        {"\xFF", 0, 1, U'\uFFFD'},
        {"\xE9t\xE9", 1, 1, U't'},  // a Latin-1 name
    };
    for (const auto& c : cases) {
        char32_t codePoint = 0;
        EXPECT_EQ(Utf8::CharAt(c.Text, c.At, codePoint), c.Length) << c.Text;
        EXPECT_EQ(codePoint, c.CodePoint) << c.Text;
    }
}

}  // namespace
}  // namespace qen
