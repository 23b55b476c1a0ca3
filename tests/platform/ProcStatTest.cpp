#include "core/platform/ProcStat.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace qen {
namespace {

// The fields are counted from the name's last ')': a program may name
// itself so that a parse from the front would read another state and
// other times.
TEST(ProcStatTest, FieldsAreCountedFromTheNamesLastParenthesis) {
    const struct {
        const char* Name;
        std::string Line;
        char State;
        std::optional<unsigned long long> UserTicks;
        std::optional<unsigned long long> SystemTicks;
    } kCases[] = {
        {"plain", "42 (ffmpeg) S 1 42 42 0 -1 4194560 10 0 0 0 250 31 0 0 20 0 1 0\n", 'S', 250,
         31},
        {"name with blanks and parentheses",
         "42 (a) R 1 2 3 4 5 6 7 8 9 10 11 12) D 1 42 42 0 -1 0 0 0 0 0 7 8 0\n", 'D', 7, 8},
        {"name that looks like fields", "7 (x) R 1 1 1 1 1 1 1 1 1 1 1 99 99) R 1 1", 'R',
         std::nullopt, std::nullopt},
        {"line that ends at the name", "7 (cut", '\0', std::nullopt, std::nullopt},
        {"no number where a time is", "7 (x) S 1 2 3 4 5 6 7 8 9 10 - 11", 'S', std::nullopt, 11},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::optional<ProcStat> stat = ProcStat::Parse(c.Line);
        if (c.State == '\0' && c.Line.find(')') == std::string::npos) {
            EXPECT_FALSE(stat.has_value());
            continue;
        }
        ASSERT_TRUE(stat.has_value());
        EXPECT_EQ(stat->State(), c.State);
        EXPECT_EQ(stat->IsRunnable(), c.State == 'R');
        EXPECT_EQ(stat->Field(12), c.UserTicks);
        EXPECT_EQ(stat->Field(13), c.SystemTicks);
    }
    // A name may hold a line feed, and one that forges a whole line
    // after it is still part of the name; the line's own line feed ends
    // its last field. No field comes before the state.
    const std::optional<ProcStat> stat =
        ProcStat::Parse("1 (x) R 1 1 1 1 1 1 1 1 1 1 99 99\n) S 5 6\n");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->State(), 'S');
    EXPECT_EQ(stat->Field(2), 5u);
    EXPECT_EQ(stat->Field(3), 6u);
    EXPECT_EQ(stat->Field(4), std::nullopt);
    EXPECT_EQ(stat->Field(12), std::nullopt);
    EXPECT_EQ(stat->Field(0), std::nullopt);
}

// The thread that reads its own line is running, also under a name that
// forges another state; an ended process has no line to read.
TEST(ProcStatTest, ReadsTheSystemsOwnLine) {
    char name[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
    ASSERT_EQ(::prctl(PR_SET_NAME, ") S 1\n) Z 2 3"), 0);
    const std::optional<ProcStat> own =
        ProcStat::Read("/proc/self/task/" + std::to_string(::gettid()) + "/stat");
    ::prctl(PR_SET_NAME, name);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->IsRunnable());
    EXPECT_TRUE(own->Field(12).has_value());
    EXPECT_TRUE(own->Field(13).has_value());
    EXPECT_FALSE(ProcStat::Read("/proc/self/task/0/stat").has_value());
}

}  // namespace
}  // namespace qen
