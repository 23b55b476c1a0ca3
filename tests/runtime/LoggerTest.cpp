/*
 * Tests the logger: the text of a file line for each level and for session banners, appending to
 * the file a path callback names, refusing to write through a symbolic link, calling the callback
 * again after it throws, keeping lines from several threads whole, and replacing the source of
 * session titles.
 */
#include "core/runtime/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// Builds a local time on one fixed day from hours, minutes and seconds turned into ticks; for
// example, 9:05:03 adds 32,703 seconds.
DateTime At(int h, int m, int s) {
    // Some day in 2024; only the time of day shows in a line.
    constexpr std::int64_t kDay = 738'900LL * TimeSpan::kTicksPerDay;
    return DateTime::FromTicks(kDay + (h * 3600LL + m * 60 + s) * TimeSpan::kTicksPerSecond,
                               DateTimeKind::Local);
}

TEST(LoggerTest, FileLineFormats) {
    const std::string dashes(60, '-');
    const struct {
        LogEntry Entry;
        std::string Expected;
    } cases[] = {
        {{"x", LogLevel::Warning, false, At(9, 5, 3)}, "09:05:03 => [WARNING] x"},
        {{"disk gone", LogLevel::Error, false, At(23, 59, 59)}, "23:59:59 => [ERROR] disk gone"},
        {{"hello", LogLevel::Info, false, At(0, 0, 0)}, "00:00:00 => hello"},
        {{"odd", static_cast<LogLevel>(7), false, At(1, 2, 3)}, "01:02:03 => odd"},
        {{"", LogLevel::Info, false, At(1, 2, 3)}, "01:02:03 => "},
        // A banner ignores the level and opens with an empty line.
        {{"Scan", LogLevel::Error, true, At(14, 0, 0)},
         "\r\n" + dashes + " Scan \xC2\xB7 14:00:00 " + dashes},
    };
    // Warning and Error get a bracketed tag, while Info and an unknown level value get none; an
    // empty message still keeps the arrow and its trailing space.
    for (const auto& c : cases)
        EXPECT_EQ(Logger::FormatFileLine(c.Entry), c.Expected);
}

TEST(LoggerTest, AppendsOneLinePerEntry) {
    test::ScratchFolder folder;
    const std::string path = folder / "log.txt";
    Logger logger([&] { return path; });
    logger.Info("first");
    logger.Warn("second");
    // The banner opens with CR LF, so an empty line separates it from the previous entry; every
    // other line ends in a bare newline.
    logger.BeginSession(Logger::SessionTitle("Log.SessionCompare"));
    logger.Error("third");
    const std::string log = test::ReadWholeFile(path);
    const std::string time = "\\d\\d:\\d\\d:\\d\\d";
    const std::string dashes(60, '-');
    EXPECT_TRUE(std::regex_match(
        log, std::regex(time + " => first\n" + time + " => \\[WARNING\\] second\n\r\n" + dashes +
                        " Compare \xC2\xB7 " + time + " " + dashes + "\n" + time +
                        " => \\[ERROR\\] third\n")))
        << log;
}

TEST(LoggerTest, NeverFollowsALinkAtTheLogPath) {
    test::ScratchFolder folder;
    const std::string path = folder / "log.txt";
    const std::string target = folder.Write("precious.txt", "keep");
    std::filesystem::create_symlink(target, path);
    Logger logger([&] { return path; });
    logger.Info("lost");  // silently: the caller is not told
    EXPECT_EQ(test::ReadWholeFile(target), "keep");
    std::filesystem::remove(path);
    // Once the link is gone the same logger creates a regular file, so the refusal is decided on
    // each write rather than remembered.
    logger.Info("kept");
    EXPECT_NE(test::ReadWholeFile(path).find(" => kept\n"), std::string::npos);
}

TEST(LoggerTest, FailingPathLosesOnlyThatEntry) {
    test::ScratchFolder folder;
    int calls = 0;
    Logger logger([&]() -> std::string {
        // The first call throws as though the folder did not exist yet; that entry is dropped, and
        // the next entry calls the callback again.
        if (++calls == 1)
            throw std::runtime_error("no folder yet");
        return folder / "log.txt";
    });
    logger.Info("lost");
    logger.Info("kept");
    logger.Info("kept too");
    const std::string log = test::ReadWholeFile(folder / "log.txt");
    EXPECT_EQ(log.find("lost"), std::string::npos);
    EXPECT_NE(log.find("=> kept\n"), std::string::npos);
    EXPECT_EQ(calls, 2);  // resolved once it succeeded, then kept
}

TEST(LoggerTest, LinesOfManyThreadsNeverInterleave) {
    test::ScratchFolder folder;
    const std::string path = folder / "log.txt";
    Logger logger([&] { return path; });
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // Each line starts with its thread's digit and must match the shape as a whole, and the long
    // payload makes a torn write show up.
    const std::string payload(300, 'p');
    {
        // jthreads join when this block ends, so the file is complete before it is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    logger.Info(std::to_string(t) + payload);
            });
        }
    }
    std::istringstream lines(test::ReadWholeFile(path));
    std::string line;
    int count = 0;
    const std::regex shape("\\d\\d:\\d\\d:\\d\\d => [0-3]p{300}");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerTest, SessionTitlesComeFromTheTitleSource) {
    EXPECT_EQ(Logger::SessionTitle("Log.SessionScan"), "Scan");
    EXPECT_EQ(Logger::SessionTitle("Log.SessionCompare"), "Compare");
    // The source maps keys to titles; this one translates one key and returns every other key as
    // it stands.
    Logger::SetSessionTitleSource([](std::string_view key) {
        return key == "Log.SessionScan" ? std::string("Suche") : std::string(key);
    });
    EXPECT_EQ(Logger::SessionTitle("Log.SessionScan"), "Suche");
    // An empty function brings back the built-in English titles.
    Logger::SetSessionTitleSource({});
    EXPECT_EQ(Logger::SessionTitle("Log.SessionScan"), "Scan");
}

}  // namespace
}  // namespace qen
