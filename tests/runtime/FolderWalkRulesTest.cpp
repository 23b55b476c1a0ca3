/*
 * Checks two folder-walk helpers against tables of cases: which folders a list of exclusion
 * entries rejects, judged from a full path together with its last component, and the one-line
 * summary of subfolders skipped as hidden system folders, read-only folders or reparse points.
 */
#include "core/runtime/FolderWalkRules.h"

#include <gtest/gtest.h>

namespace qen::detail {
namespace {

TEST(FolderWalkRulesTest, ExclusionEntries) {
    // The four entries cover the forms the cases exercise: an exact path, a path pattern with a
    // leading wildcard, a name pattern, and an entry ending in a separator.
    const FolderExclusions exclusions({"C:\\Media\\Skip", "*\\Temp", "tmp*", "/srv/Keep/"});
    const struct {
        const char* FullPath;
        const char* Name;
        bool Excluded;
    } cases[] = {
        {"C:\\Media\\Skip", "Skip", true},
        {"c:\\MEDIA\\skip", "skip", true},  // any letter case
        {"C:\\Media\\Skip2", "Skip2", false},
        {"C:\\Media\\Skip\\Sub", "Sub", false},  // exact entries do not reach below
        {"D:\\x\\y\\Temp", "Temp", true},        // path pattern: any folder named Temp
        {"D:\\x\\Temp2", "Temp2", false},
        {"D:\\x\\tmpCache", "tmpCache", true},  // name pattern
        {"D:\\tmp\\x", "x", false},             // name patterns see only the last component
        {"/srv/Keep", "Keep", false},           // a trailing separator in the entry never matches
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exclusions.Excludes(c.FullPath, c.Name), c.Excluded) << c.FullPath;
    }
}

TEST(FolderWalkRulesTest, SkippedSubfoldersLine) {
    const std::string hidden =
        " hidden system folder(s), the signature of folders the OS owns such as the recycle bin";
    const std::string readOnly = " read-only ('Ignore read-only folders' is enabled)";
    const std::string reparse = " reparse points/links ('Exclude reparse points' is enabled)";
    const struct {
        SkippedSubfolders Skipped;
        std::string Expected;
    } cases[] = {
        {{0, 0, 0}, ""},
        {{2, 1, 0},
         "Skipped 3 subfolder(s) of 'media/' including everything inside them: 2" + hidden + ", 1" +
             readOnly + "."},
        {{0, 0, 1},
         "Skipped 1 subfolder(s) of 'media/' including everything inside them: 1" + reparse + "."},
        {{1, 1000, 2},
         "Skipped 1003 subfolder(s) of 'media/' including everything inside them: 1" + hidden +
             ", 1000" + readOnly + ", 2" + reparse + "."},
    };
    // The counts add up to the leading total, so 1 + 1000 + 2 gives 1003; only nonzero counts get
    // a clause, in the order hidden, read-only, reparse, and all zeros give an empty line.
    for (const auto& c : cases)
        EXPECT_EQ(FormatSkippedSubfoldersLine("media/", c.Skipped), c.Expected);
}

}  // namespace
}  // namespace qen::detail
