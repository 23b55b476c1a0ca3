/*
 * Checks Base64 encoding and decoding against the standard test vectors and an exhaustive round
 * trip, and checks that the decoder refuses anything but padded standard Base64. It also tests
 * Guid: its two text forms, strict parsing, ordering by text, and random version-4 generation.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/common/Base64.h"
#include "core/common/Guid.h"

namespace qen {
namespace {

// Takes the bytes of the text exactly, with no terminator.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64Test, StandardVectorsBothWays) {
    const struct {
        const char* Plain;
        const char* Encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::Encode(Bytes(c.Plain)), c.Encoded);
        EXPECT_EQ(Base64::Decode(c.Encoded), Bytes(c.Plain));
    }
    // The alphabet's last two characters are "+" and "/".
    EXPECT_EQ(Base64::Encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
    // A gray frame of 1,024 bytes: 1,368 characters ending in "==".
    const std::string frame = Base64::Encode(std::vector<std::uint8_t>(1024, 7));
    // Each 3 bytes become 4 characters: 1,024 bytes are 341 groups, giving 1,364 characters, plus
    // one leftover byte that gives 4 more, padded with "==".
    EXPECT_EQ(frame.size(), 1368u);
    EXPECT_EQ(frame.substr(1366), "==");
}

// Encoding works on 12-bit halves of each three bytes: every half value,
// in both places, must read back.
TEST(Base64Test, EveryHalfOfAGroupReadsBack) {
    std::vector<std::uint8_t> bytes;
    // Each group holds i in both of its 12-bit halves: byte 0 and the high nibble of byte 1 form
    // the first copy, and the low nibble of byte 1 with byte 2 forms the second.
    for (std::uint32_t i = 0; i < 4096; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i >> 4));
        bytes.push_back(static_cast<std::uint8_t>(((i & 15) << 4) | (i >> 8)));
        bytes.push_back(static_cast<std::uint8_t>(i & 255));
    }
    const std::string text = Base64::Encode(bytes);
    // 12,288 bytes leave no remainder, so there is no padding and exactly four characters per
    // group.
    ASSERT_EQ(text.size(), bytes.size() / 3 * 4);
    EXPECT_EQ(Base64::Decode(text), bytes);
    // i = 0 gives four zero sextets, "AAAA"; i = 1 gives sextets 0, 1, 0, 1, "ABAB".
    EXPECT_EQ(text.substr(0, 8), "AAAAABAB");
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
    // Refused: missing or extra padding, data after padding, URL-safe characters, whitespace,
    // leading '=', and nonzero leftover bits in the last character, as in "Zh==" and "Zm9=".
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n",
                            " Zm9v", "Zh==", "Zm9=", "=Zm9"}) {
        EXPECT_FALSE(Base64::Decode(bad).has_value()) << bad;
    }
}

TEST(GuidTest, TextFormsAndParsing) {
    // Parsing accepts either letter case; ToString gives lower case with hyphens, ToCompactString
    // drops the hyphens, and the compact form parses back to an equal Guid.
    const auto g = Guid::Parse("0123ABCD-4567-89ab-CDEF-0123456789AB");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->ToString(), "0123abcd-4567-89ab-cdef-0123456789ab");
    EXPECT_EQ(g->ToCompactString(), "0123abcd456789abcdef0123456789ab");
    EXPECT_EQ(Guid::Parse(g->ToCompactString()), g);
    EXPECT_TRUE(Guid{}.IsEmpty());
    EXPECT_EQ(Guid{}.ToString(), "00000000-0000-0000-0000-000000000000");
    // Refused: one digit too few or too many, a wrong separator, a non-hex digit, braces, and a
    // hyphen out of place.
    for (const char* bad :
         {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd-4567-89ab-cdef-0123456789abc",
          "0123abcd+4567-89ab-cdef-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ag",
          "{0123abcd-4567-89ab-cdef-0123456789ab}", "0123abcd4567-89ab-cdef-0123456789ab-"}) {
        EXPECT_FALSE(Guid::Parse(bad).has_value()) << bad;
    }
}

TEST(GuidTest, OrderIsTheOrderOfTheTexts) {
    // Each text first differs from the one before it at a digit further left, so the order holds
    // as the text reads from left to right.
    const char* sorted[] = {
        "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0100-000000000000",
        "00000000-0001-0000-0000-000000000000", "0000000f-0000-0000-0000-000000000000",
        "ff000000-0000-0000-0000-000000000000"};
    for (std::size_t i = 1; i < std::size(sorted); ++i) {
        EXPECT_LT(*Guid::Parse(sorted[i - 1]), *Guid::Parse(sorted[i])) << sorted[i];
    }
}

TEST(GuidTest, NewGuidsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = Guid::NewGuid().ToString();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the version digit and index 19 the variant digit, which must be 8, 9, a or
        // b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // All 1,000 texts are distinct, so none repeated in this run.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qen
