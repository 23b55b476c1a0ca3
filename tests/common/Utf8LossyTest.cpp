/*
 * Tests the lossy UTF-8 helpers. ReplaceInvalid swaps each maximal invalid byte stretch for one
 * replacement mark, and FromUtf16Le turns little-endian UTF-16 bytes into UTF-8.
 */
#include "core/common/Utf8Lossy.h"

#include <gtest/gtest.h>

namespace qen {
namespace {

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubsequence) {
    const struct {
        std::string Input;
        std::string Expected;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one mark
        {"\xE2\x82"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two marks
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8::ReplaceInvalid(c.Input), c.Expected) << c.Input;
}

TEST(Utf8LossyTest, FromUtf16Le) {
    const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00, 0x00, 0xDC};
    // The count argument is in 16-bit units, not bytes: 4 units cover all eight bytes and 2 cover
    // four. A unit left without its partner becomes one replacement mark.
    EXPECT_EQ(Utf8::FromUtf16Le(pair, 4),
              "\xF0\x9F\x98\x80"
              "A\xEF\xBF\xBD");
    const std::uint8_t highAtEnd[] = {0xE9, 0x00, 0x3D, 0xD8};
    EXPECT_EQ(Utf8::FromUtf16Le(highAtEnd, 2), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qen
