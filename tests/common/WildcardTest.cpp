#include "core/common/Wildcard.h"

#include <gtest/gtest.h>

#include "core/common/CaseFolding.h"

namespace qen {
namespace {

TEST(WildcardTest, MatchesWholeTextIgnoringCase) {
    const struct {
        const char* Pattern;
        const char* Text;
        bool Matches;
    } cases[] = {
        {"tmp*", "TMPfiles", true},
        {"tmp*", "tmp", true},  // a star may stand for nothing
        {"tmp*", "xtmp", false},
        {"*\\Temp", "C:\\Media\\a\\TEMP", true},
        {"*\\Temp", "C:\\Media\\Temp2", false},
        {"*/Temp", "/media/a/b/temp", true},  // a star crosses separators
        {"?emp", "Temp", true},
        {"?emp", "emp", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"*a*", "bab", true},
        {"**", "", true},
        {"?", "", false},
        {"", "", true},
        {"", "x", false},
        {"[ab]", "a", false},  // brackets are ordinary characters
        {"*.*", "name", false},
        {"\xC3\xA9t\xC3\xA9*", "\xC3\x89T\xC3\x89 2024", true},  // été / ÉTÉ
        {"caf?", "caf\xC3\xA9", true},  // '?' is one character, not one byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WildcardPattern(c.Pattern).Matches(c.Text), c.Matches)
            << c.Pattern << " ~ " << c.Text;
    }
}

// A backtracking matcher needs exponential time here; this one finishes
// at once (the test would hit the time-out otherwise).
TEST(WildcardTest, ManyStarsDoNotBacktrackExponentially) {
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "*a";
    pattern += "*b";
    const std::string text(20000, 'a');
    EXPECT_FALSE(WildcardPattern(pattern).Matches(text));
    EXPECT_TRUE(WildcardPattern(pattern).Matches(text + "b"));
}

TEST(CaseFoldingTest, EqualsIgnoreCase) {
    const struct {
        const char* A;
        const char* B;
        bool Equal;
    } cases[] = {
        {"/Media/Skip", "/media/SKIP", true},
        {"/media/skip", "/media/skip2", false},
        {"\xC3\x84rger", "\xC3\xA4RGER", true},  // Ärger / äRGER
        {"\xFF"
         "a",
         "\xFF"
         "A",
         true},  // stray bytes compare as themselves
        {"\xFF", "\xFE", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaseFolding::EqualsIgnoreCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    }
}

}  // namespace
}  // namespace qen
