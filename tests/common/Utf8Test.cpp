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

}  // namespace
}  // namespace qen
