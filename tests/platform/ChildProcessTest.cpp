#include "core/platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/common/CancellationScope.h"
#include "core/common/Errors.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "media/MediaTestSupport.h"
#include "support/BusyLoops.h"
#include "support/ChildRun.h"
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
    // The tool itself reads its priority at once: it must hold from the exec
    // on, before the tool could start threads of its own.
    ChildProcessStartInfo info;
    info.Executable = "/bin/cat";
    info.Arguments = {"/proc/self/stat"};
    info.IdlePriority = true;
    auto child = ChildProcess::Start(info);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(child.ReadStdoutToEnd(out, 10s));
    std::string stat = AsText(out);
    // Fields 19 (nice) and 41 (policy), counted after the command name's
    // closing parenthesis.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field, nice;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
        if (i == 19)
            nice = field;
    }
    EXPECT_EQ(field, "5") << "SCHED_IDLE";
    EXPECT_EQ(nice, "19");
}

TEST(ChildProcessTest, DataLimitReachesTheChild) {
    // The tool reads its own limits: the bound holds from the exec on.
    const auto limitLine = [](std::uint64_t bytes) {
        ChildProcessStartInfo info;
        info.Executable = "/bin/cat";
        info.Arguments = {"/proc/self/limits"};
        info.DataLimitBytes = bytes;
        auto child = ChildProcess::Start(info);
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(child.ReadStdoutToEnd(out, 10s));
        const std::string text = AsText(out);
        const auto at = text.find("Max data size");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    std::istringstream bounded(limitLine(256ull << 20));
    std::string max, data, size, soft, hard;
    bounded >> max >> data >> size >> soft >> hard;
    EXPECT_EQ(soft, "268435456");
    EXPECT_EQ(hard, "268435456");
    // Without a bound of its own the child keeps ours.
    struct rlimit ours {};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &ours), 0);
    std::istringstream unbounded(limitLine(0));
    unbounded >> max >> data >> size >> soft;
    EXPECT_EQ(soft, ours.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_cur));
}

TEST(ChildProcessTest, ThreadsStartingChildrenAtOnceEachGetTheirOwnOutput) {
    // Starts race one another's forks: a descriptor of one start held open by
    // another's child would stall or mix the outputs.
    constexpr int kThreads = 4, kStartsEach = 25;
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &failure = failures[static_cast<std::size_t>(t)]] {
                for (int i = 0; i < kStartsEach && failure.empty(); ++i) {
                    const std::string expected = std::to_string(t) + ":" + std::to_string(i);
                    try {
                        ChildProcessStartInfo info;
                        info.Executable = "/bin/echo";
                        info.Arguments = {expected};
                        auto child = ChildProcess::Start(info);
                        std::vector<std::uint8_t> out;
                        if (!child.ReadStdoutToEnd(out, 60s) || !child.WaitForExit(60s))
                            failure = expected + ": timed out";
                        else if (AsText(out) != expected + "\n")
                            failure = expected + ": got " + AsText(out);
                    } catch (const std::exception& error) {
                        failure = expected + ": " + error.what();
                    }
                }
            });
        }
    }
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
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

int OpenDescriptorCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

TEST(ChildProcessTest, StartFailureThrowsWithTheReasonAndLeavesNothingOpen) {
    ScratchFolder temp;
    const std::string notExecutable = temp / "plain";
    test::WriteFile(notExecutable, "#!/bin/sh\n");
    const std::string tool = test::WriteScript(temp / "tool", "exit 0");
    const struct {
        const char* Name;
        std::string Executable;
        std::string WorkingDirectory;
        std::errc Reason;
    } cases[] = {
        {"missing executable", "/nonexistent/tool", "", std::errc::no_such_file_or_directory},
        {"not executable", notExecutable, "", std::errc::permission_denied},
        {"missing working directory", tool, temp / "gone", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ChildProcessStartInfo info;
        info.Executable = c.Executable;
        info.WorkingDirectory = c.WorkingDirectory;
        info.RedirectStderr = true;
        const int openBefore = OpenDescriptorCount();
        try {
            ChildProcess::Start(info);
            ADD_FAILURE() << "started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.Reason));
            EXPECT_EQ(std::string(error.what()),
                      "Cannot start " + c.Executable + ": " + error.code().message());
        }
        EXPECT_EQ(OpenDescriptorCount(), openBefore) << "a pipe of the failed start stayed open";
    }
}

// What the child inherits is the tool's own business: no descriptor of ours
// (even one opened without O_CLOEXEC), no blocked signal, and SIGPIPE at its
// default even where we ignore it.
TEST(ChildProcessTest, TheChildStartsWithoutOurDescriptorsAndSignalSettings) {
    const FileDescriptor leaky(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
    ASSERT_TRUE(leaky.IsValid());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
    std::optional<ChildProcess> child;
    try {
        // Each reads its own state: the started shell its descriptors (test is
        // a builtin), grep its status after the shell's exec. A shell that is
        // about to start the next command blocks every signal around its own
        // fork, so its status is no reading of what the child inherited.
        child.emplace(
            StartShell("test -e /proc/self/fd/" + std::to_string(leaky.Get()) +
                           " && echo leaked; exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
                       false));
    } catch (...) {
    }
    // The masks are read by the child's own program (the shell replaced by
    // grep): a shell reading its own status while it starts a command shows
    // the signals it blocks around that start.
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(child.has_value());
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(child->ReadStdoutToEnd(out, 30s));
    ASSERT_TRUE(child->WaitForExit(30s));
    const std::string text = AsText(out);
    EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
    std::istringstream lines(text);
    std::string name;
    unsigned long long blockedMask = ~0ull, ignoredMask = ~0ull;
    while (lines >> name) {
        std::string value;
        lines >> value;
        (name == "SigBlk:" ? blockedMask : ignoredMask) = std::stoull(value, nullptr, 16);
    }
    EXPECT_EQ(blockedMask, 0u) << text;
    EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// The process that started a tool can die without running a destructor (a
// crash, SIGKILL, the test runner's time-out): the tool must go with it
// instead of running on by itself.
TEST(ChildProcessTest, AChildEndsWithTheProcessThatStartedIt) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    test::ForkedChild starter(
        [&]() -> std::string {
            readEnd.Reset();
            ChildProcessStartInfo info;
            info.Executable = "/bin/sleep";
            info.Arguments = {"600"};
            info.RedirectStdout = false;
            auto tool = ChildProcess::Start(info);
            const pid_t pids[2] = {::getpid(), tool.Id()};
            if (!WriteFull(writeEnd.Get(), pids, sizeof pids))
                return "could not report the pids";
            for (;;)
                ::pause();  // until the test kills this process
        },
        std::nullopt, 300s);
    writeEnd.Reset();
    pid_t pids[2] = {-1, -1};
    pollfd wait{readEnd.Get(), POLLIN, 0};
    ASSERT_EQ(RetryOnInterrupt([&] { return ::poll(&wait, 1, 120'000); }), 1) << starter.Wait();
    ASSERT_EQ(ReadFull(readEnd.Get(), pids, sizeof pids), static_cast<ssize_t>(sizeof pids))
        << starter.Wait();
    const pid_t tool = pids[1];
    ASSERT_GT(tool, 0);
    ASSERT_FALSE(test::IsProcessGone(tool));

    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    EXPECT_NE(starter.Wait().find("signal 9"), std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!test::IsProcessGone(tool) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool gone = test::IsProcessGone(tool);
    if (!gone)
        ::kill(tool, SIGKILL);  // leave no sleeper behind a failure
    EXPECT_TRUE(gone) << "the tool outlived the process that started it";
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

// A killed process at idle priority still needs the processor to die, and
// beside a busy loop per core it may wait seconds for it: only a process
// that was never killed stays for the whole minute.
bool AllGone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 6000; ++i) {
        bool gone = true;
        for (pid_t p : pids)
            gone = gone && test::IsProcessGone(p);
        if (gone)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A read ends at its limit or at a stop, and the tool's whole tree with it.
// A read given no token of its own stops with the work of its thread (the
// CancellationScope a scan's worker runs in): every reader of a tool's
// output, so that a stop never waits for a probe or a retry to finish.
TEST(ChildProcessTest, TimeOutAndCancellationKillTheWholeChildTree) {
    using Reader = void (*)(ChildProcess&, std::vector<std::uint8_t>&, std::stop_token);
    enum class Stop { None, ByToken, ByScope };
    const struct {
        const char* Name;
        const char* StubPrefix;  // shell lines before the sleep
        Stop Stopped;
        Reader Read;
        const char* Expected;
    } cases[] = {
        {"time-out", "", Stop::None,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutBounded(child, out, 500, "FFmpeg", "/media/a.mp4", token);
         },
         "FFmpeg timed out on file: /media/a.mp4"},
        {"no exit after closing output", "exec >&-\n", Stop::None,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutBounded(child, out, 500, "FFmpeg", "/media/a.mp4", token);
         },
         "FFmpeg did not exit after closing its output: /media/a.mp4"},
        {"cancellation", "", Stop::ByToken,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutBounded(child, out, 30'000, "FFmpeg", "/media/a.mp4", token);
         },
         "The operation was canceled."},
        {"bounded, the thread's work stopped", "", Stop::ByScope,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutBounded(child, out, 60'000, "FFmpeg", "/media/a.mp4", token);
         },
         "The operation was canceled."},
        {"at idle priority, the thread's work stopped", "", Stop::ByScope,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutAtIdlePriority(child, out, 60'000, "FFmpeg", "/media/a.mp4",
                                                    token);
         },
         "The operation was canceled."},
        {"by its progress, the thread's work stopped", "", Stop::ByScope,
         [](ChildProcess& child, std::vector<std::uint8_t>& out, std::stop_token token) {
             FFToolsUtils::ReadStdoutWhileProgressing(child, out, {60s, 60s, 120s}, "FFprobe",
                                                      "/media/a.mp4", token);
         },
         "The operation was canceled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SleepingStub stub(c.StubPrefix);
        // At normal priority: beside a busy loop per core an idle shell may
        // not get to write its process ids for a minute, and how long a
        // killed one takes to die is the machine's matter, not the kill's.
        auto child = FFToolsUtils::StartTool(stub.Tool, {}, true, false);
        // The limits below count from the read; a loaded machine may take a
        // while to start the shell.
        for (int i = 0; i < 1000 && !stub.PidsWritten(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(stub.PidsWritten());
        std::stop_source stop;
        std::jthread canceller;
        // The stop comes once the read waits for the silent stub.
        if (c.Stopped != Stop::None)
            canceller = std::jthread([&stop, reader = test::CurrentThreadId()] {
                EXPECT_TRUE(test::WaitUntilPolling(reader));
                stop.request_stop();
            });
        std::vector<std::uint8_t> out;
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        {
            std::optional<CancellationScope> scope;
            if (c.Stopped == Stop::ByScope)
                scope.emplace(stop.get_token());
            try {
                c.Read(child, out,
                       c.Stopped == Stop::ByToken ? stop.get_token() : std::stop_token());
            } catch (const std::exception& e) {
                message = e.what();
            }
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(message, c.Expected);
        EXPECT_LT(took, 5s);
        EXPECT_TRUE(child.HasExited());
        EXPECT_TRUE(AllGone(stub.Pids())) << "a child or grandchild was left behind";
    }
}

// The thread that starts a child at idle priority waits until the child's
// exec has begun; beside a busy loop per core that may take a second, which
// the stop's grace time of a command leaves out as a wait on the load.
TEST(ChildProcessTest, StartingAnIdleChildCountsAsAWaitOnTheLoadBesideBusyLoops) {
    std::atomic<bool> seen{false};
    {
        test::BusyLoops busy;
        // Watches the starts only: the loops' own end (Kill) counts too.
        std::atomic<bool> done{false};
        std::jthread watcher([&] {
            while (!done && !seen) {
                if (ChildProcess::LoadWaitsUnderWay() > 0)
                    seen = true;
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            ChildProcessStartInfo info;
            info.Executable = "/bin/true";
            info.RedirectStdout = false;
            info.IdlePriority = true;
            auto child = ChildProcess::Start(info);
            // Not Kill: its wait for the reaping counts too.
            EXPECT_TRUE(child.WaitForExit(120s));
        }
        done = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(ChildProcess::LoadWaitsUnderWay(), 0);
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
