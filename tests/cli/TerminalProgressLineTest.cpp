// The progress line on a terminal: within the row, the path shortened in
// the middle, the rest of the row blank.

#include "cli/commands/TerminalProgressLine.h"

#include <gtest/gtest.h>

#include <string>

namespace qen {
namespace {

ScanProgressSnapshot Snapshot(std::string file, std::string stage = "") {
    ScanProgressSnapshot s;
    s.CurrentPosition = 5;
    s.MaxPosition = 10;
    s.StageCurrent = 1;
    s.StageMax = stage.empty() ? 0 : 8;
    s.CurrentFile = std::move(file);
    s.CurrentStage = std::move(stage);
    return s;
}

std::string Repeat(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

std::string Blanks(std::size_t count) {
    return std::string(count, ' ');
}

TEST(TerminalProgressLineTest, FitsTheRowAndBlanksTheRest) {
    const std::string prefix = "[ 50%] 5/10  ETA ...  ";  // 22 columns
    const std::string path = "/media/videos/holiday/" + Repeat("x", 30) + "/movie-hello.avi";
    const struct {
        const char* Name;
        ScanProgressSnapshot Snapshot;
        int Columns;
        std::string Expected;  // after the carriage return
    } cases[] = {
        {"fits: filled to the width less one", Snapshot("/v/a.mp4"), 40,
         prefix + "/v/a.mp4" + Blanks(39 - 22 - 8)},
        {"the path shortened in the middle, a third from its start", Snapshot(path), 60,
         prefix + "/media/vide" + "..." + Repeat("x", 7) + "/movie-hello.avi"},
        {"the stage is kept whole", Snapshot(path, "Sampling frames"), 70,
         prefix + "/media/" + "..." + "ovie-hello.avi" + "  (Sampling frames 1/8)"},
        {"too narrow for the counts: cut", Snapshot(path), 10, "[ 50%] 5/"},
        // Wide characters take two columns; none is cut in two.
        {"wide characters", Snapshot("/" + Repeat("\xE6\x98\xA0", 20)), 40,
         prefix + "/\xE6\x98\xA0" + "..." + Repeat("\xE6\x98\xA0", 5) + Blanks(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string line = TerminalProgressLine::Build(c.Snapshot, c.Columns);
        EXPECT_EQ(line, "\r" + c.Expected);
        EXPECT_EQ(TerminalProgressLine::DisplayWidth(line.substr(1)),
                  static_cast<std::size_t>(c.Columns - 1));
    }
}

TEST(TerminalProgressLineTest, DisplayWidth) {
    const struct {
        std::string Text;
        std::size_t Width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},         // é as one character
        {"e\xCC\x81", 1},                 // e and a combining acute accent
        {"\xE6\x98\xA0\xE7\x94\xBB", 4},  // two CJK characters
        {"\xF0\x9F\x8E\xAC", 2},          // an emoji
        {"\xFF\xFE", 2},                  // bytes that start no character
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalProgressLine::DisplayWidth(c.Text), c.Width) << c.Text;
}

}  // namespace
}  // namespace qen
