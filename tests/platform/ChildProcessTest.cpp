#include "core/platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/common/Errors.h"
#include "core/media/FFToolsUtils.h"
#include "media/MediaTestSupport.h"
#include "support/ThreadWait.h"

namespace qen {
namespace {

using namespace std::chrono_literals;
using test::ScratchFolder;

ChildProcess StartShell(const std::string& script, bool stderrToo = true) {
    ChildProcessStartInfo info;
    info.Executable = "/bin/sh";
    info.Arguments = {"-c", script};
    info.RedirectStderr = stderrToo;
    return ChildProcess::Start(info);
}

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ChildProcessTest, ReadsChattyStdoutAndStderrTogetherWithoutBlocking) {
    // 2 MiB on each pipe, interleaved: far beyond a pipe's 64 KiB buffer, so a
    // reader of one pipe alone would deadlock.
    auto child = StartShell(
        "i=0; while [ $i -lt 64 ]; do head -c 32768 /dev/zero | tr '\\0' o; "
        "head -c 32767 /dev/zero | tr '\\0' e >&2; echo >&2; i=$((i+1)); done; exit 3");
    std::size_t stderrBytes = 0, stderrLines = 0;
    child.SetStderrLineHandler([&](std::string_view line) {
        stderrBytes += line.size();
        ++stderrLines;
    });
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(child.ReadStdoutToEnd(out, 30s));
    ASSERT_TRUE(child.WaitForExit(30s));
    EXPECT_EQ(out.size(), 64u * 32768u);
    EXPECT_EQ(stderrLines, 64u);
    EXPECT_EQ(stderrBytes, 64u * 32767u);
    EXPECT_EQ(child.ExitCode(), 3);
}

TEST(ChildProcessTest, SplitsStderrLinesAtEveryKindOfLineEnd) {
    auto child = StartShell("printf 'a\\r\\nb\\rc\\n\\nd' >&2");
    std::vector<std::string> lines;
    child.SetStderrLineHandler([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(child.WaitForExit(10s));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

TEST(ChildProcessTest, RunsInTheExecutablesFolderWithEmptyStdinAndArgumentsAsGiven) {
    ScratchFolder temp;
    const std::string tool =
        test::WriteScript(temp / "tool", "pwd; cat; for a in \"$@\"; do echo \"[$a]\"; done");
    ChildProcessStartInfo info;
    info.Executable = tool;
    info.Arguments = {"two words", "$HOME", "-x;rm"};
    auto child = ChildProcess::Start(info);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(child.ReadStdoutToEnd(out, 10s));
    ASSERT_TRUE(child.WaitForExit(10s));
    EXPECT_EQ(AsText(out), temp.Path() + "\n[two words]\n[$HOME]\n[-x;rm]\n");
}

TEST(ChildProcessTest, IdlePriorityReachesTheChild) {
    ChildProcessStartInfo info;
    // The pause lets the policy be set before cat starts (it inherits it).
    info.Executable = "/bin/sh";
    info.Arguments = {"-c", "sleep 0.1; cat /proc/self/stat"};
    info.IdlePriority = true;
    auto child = ChildProcess::Start(info);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(child.ReadStdoutToEnd(out, 10s));
    std::string stat = AsText(out);
    // Field 41 (policy) counted after the command name's closing parenthesis.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
    }
    EXPECT_EQ(field, "5") << "SCHED_IDLE";
}

TEST(ChildProcessTest, ReportsExitCodesAndSignals) {
    const struct {
        const char* Script;
        int Code;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 137}};
    for (const auto& c : cases) {
        auto child = StartShell(c.Script);
        ASSERT_TRUE(child.WaitForExit(10s)) << c.Script;
        EXPECT_EQ(child.ExitCode(), c.Code) << c.Script;
    }
}

TEST(ChildProcessTest, StartFailureThrows) {
    ChildProcessStartInfo info;
    info.Executable = "/nonexistent/tool";
    EXPECT_THROW(ChildProcess::Start(info), std::system_error);
}

// A stub that never writes and never exits, with a grandchild that would
// keep the pipes open if only the stub were killed.
struct SleepingStub {
    ScratchFolder Temp;
    std::string Tool;
    SleepingStub(const std::string& before = "") {
        Tool = test::WriteScript(
            Temp / "ffmpeg", before + "sleep 60 & echo $$ $! > \"" + (Temp / "pids") + "\"; wait");
    }
    std::vector<pid_t> Pids() const {
        std::istringstream in(test::ReadFile(Temp / "pids"));
        std::vector<pid_t> pids;
        pid_t p;
        while (in >> p)
            pids.push_back(p);
        return pids;
    }
    bool PidsWritten() const { return Pids().size() == 2; }
};

bool AllGone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 200; ++i) {
        bool gone = true;
        for (pid_t p : pids)
            gone = gone && test::IsProcessGone(p);
        if (gone)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildProcessTest, TimeOutAndCancellationKillTheWholeChildTree) {
    const struct {
        const char* Name;
        const char* StubPrefix;  // shell lines before the sleep
        bool Cancel;
        const char* Expected;
    } cases[] = {
        {"time-out", "", false, "FFmpeg timed out on file: /media/a.mp4"},
        {"no exit after closing output", "exec >&-\n", false,
         "FFmpeg did not exit after closing its output: /media/a.mp4"},
        {"cancellation", "", true, "The operation was canceled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SleepingStub stub(c.StubPrefix);
        auto child = FFToolsUtils::StartTool(stub.Tool, {}, true, true);
        // The limits below count from the read; a loaded machine may take a
        // while to start the shell.
        for (int i = 0; i < 1000 && !stub.PidsWritten(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(stub.PidsWritten());
        std::stop_source stop;
        std::jthread canceller;
        // The stop comes once the read waits for the silent stub.
        if (c.Cancel)
            canceller = std::jthread([&stop, reader = test::CurrentThreadId()] {
                EXPECT_TRUE(test::WaitUntilPolling(reader));
                stop.request_stop();
            });
        std::vector<std::uint8_t> out;
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        try {
            FFToolsUtils::ReadStdoutBounded(child, out, c.Cancel ? 30000 : 500, "FFmpeg",
                                            "/media/a.mp4", stop.get_token());
        } catch (const std::exception& e) {
            message = e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(message, c.Expected);
        EXPECT_LT(took, 5s);
        EXPECT_TRUE(child.HasExited());
        EXPECT_TRUE(AllGone(stub.Pids())) << "a child or grandchild was left behind";
    }
}

TEST(ChildProcessTest, DestructorKillsARunningChild) {
    SleepingStub stub;
    {
        auto child = FFToolsUtils::StartTool(stub.Tool, {}, false, false);
        for (int i = 0; i < 1000 && !stub.PidsWritten(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stub.PidsWritten());
    EXPECT_TRUE(AllGone(stub.Pids()));
}

TEST(ChildProcessTest, StreamsFixedSizeBlocksWithAPerReadTimeOut) {
    // Three 1000-byte frames, then a stall: the fourth read times out.
    auto child = StartShell("head -c 3000 /dev/zero; sleep 30", false);
    std::vector<std::byte> frame(1000);
    for (int i = 0; i < 3; ++i) {
        auto n = child.ReadStdoutFull(frame, 5s);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 1000u);
    }
    EXPECT_FALSE(child.ReadStdoutFull(frame, 200ms).has_value());
    child.Kill();
    EXPECT_TRUE(child.HasExited());
}

}  // namespace
}  // namespace qen
