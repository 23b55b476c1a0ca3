#include "cli/commands/ProcessHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/common/OperationCanceled.h"
#include "core/common/PendingSaves.h"
#include "core/platform/FileDescriptor.h"
#include "support/BusyLoops.h"
#include "support/ChildRun.h"

namespace qen {
namespace {

TEST(ProcessHostTest, ExitCodeOfHowTheActionEnds) {
    const struct {
        const char* Label;
        std::function<int(std::stop_token)> Action;
        int ExitCode;
        const char* Err;
    } cases[] = {
        {"returns", [](std::stop_token) { return 7; }, 7, ""},
        {"error escapes", [](std::stop_token) -> int { throw std::runtime_error("disk on fire"); },
         1, "Unhandled exception: disk on fire\n"},
        {"cancelled", [](std::stop_token) -> int { throw OperationCanceled(); }, 1, ""},
    };
    static std::atomic<int> hookRuns{0};
    ProcessHost::AddExitHook([] { ++hookRuns; });
    for (const auto& c : cases) {
        int before = hookRuns;
        testing::internal::CaptureStderr();
        int code = ProcessHost::Run(c.Action);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.ExitCode) << c.Label;
        EXPECT_EQ(err, c.Err) << c.Label;
        EXPECT_EQ(hookRuns, before + 1) << c.Label;
    }
}

// The host in a process of its own, so that real signals reach it and its
// forced end ends only that process. Its standard error comes back here.
class HostProcess {
public:
    // The action gets the stop token and a descriptor it may read the
    // test's go-ahead from.
    HostProcess(const std::function<int(std::stop_token, int control)>& action,
                std::chrono::milliseconds grace) {
        int err[2], control[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        FileDescriptor errRead(err[0]), errWrite(err[1]);
        if (::pipe2(control, O_CLOEXEC) != 0)
            return;
        FileDescriptor controlRead(control[0]), controlWrite(control[1]);
        const pid_t parent = ::getpid();
        Pid = ::fork();
        if (Pid == 0) {
            test::EndChildWithParent(parent, 300);
            ::dup2(errWrite.Get(), STDERR_FILENO);
            errRead.Reset();
            controlWrite.Reset();
            ProcessHost::Prepare();
            const int controlFd = controlRead.Get();
            ::_exit(ProcessHost::Run(
                [&](std::stop_token token) { return action(token, controlFd); }, grace));
        }
        ErrFd = std::move(errRead);
        ControlFd = std::move(controlWrite);
    }
    ~HostProcess() {
        if (Pid > 0 && ExitCode < 0) {
            ::kill(Pid, SIGKILL);
            Wait();
        }
    }

    void Signal(int signal) const { ::kill(Pid, signal); }
    void Tell() const { [[maybe_unused]] const ssize_t n = ::write(ControlFd.Get(), "x", 1); }

    // True once standard error holds the text (waits up to a minute).
    bool WaitForErr(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Err.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (!ReadErr(100))
                break;
        return Err.find(text) != std::string::npos;
    }

    int Wait() {
        while (ReadErr(100)) {
        }
        int status = 0;
        ::waitpid(Pid, &status, 0);
        ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ExitCode;
    }

    std::string Err;

private:
    // False at the end of the output.
    bool ReadErr(int timeoutMs) {
        pollfd fd{ErrFd.Get(), POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
            return true;
        char buffer[512];
        const ssize_t n = ::read(ErrFd.Get(), buffer, sizeof buffer);
        if (n <= 0)
            return false;
        Err.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t Pid = -1;
    FileDescriptor ErrFd;
    FileDescriptor ControlFd;
    int ExitCode = -1;
};

// A stop that comes during a save: the forced end waits for the save (and
// says so) and the action then ends as it would; only a further stop
// request during the save ends the process at once.
TEST(ProcessHostTest, ForcedEndNeverCutsASaveShort) {
    const std::string waiting =
        "Saving the catalogue before exiting; stop again (Ctrl+C) to exit without waiting.";
    const std::string again =
        "Stop requested again: exiting without waiting for the save; the catalogue keeps its last "
        "complete save.";
    const struct {
        const char* Name;
        int Signal;
        bool LongSave;   // the save lasts past the grace time
        bool StopAgain;  // a second request comes during it
        int ExitCode;
    } cases[] = {
        {"save within the grace time", SIGINT, false, false, 1},
        {"save past the grace time", SIGINT, true, false, 1},
        {"second Ctrl+C during the save", SIGINT, true, true, 130},
        {"second termination request during the save", SIGTERM, true, true, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool longSave = c.LongSave;
        HostProcess host(
            [longSave](std::stop_token token, int control) {
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, "[test] running\n", 15);
                while (!token.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const PendingSaves::Scope saving;
                n = ::write(STDERR_FILENO, "[test] saving\n", 14);
                if (longSave) {
                    char go = 0;
                    n = ::read(control, &go, 1);
                }
                return 1;
            },
            std::chrono::milliseconds(300));
        // The signal handlers are in place once the action runs.
        ASSERT_TRUE(host.WaitForErr("[test] running")) << host.Err;
        host.Signal(c.Signal);
        ASSERT_TRUE(host.WaitForErr("[test] saving")) << host.Err;
        if (c.LongSave) {
            ASSERT_TRUE(host.WaitForErr(waiting)) << host.Err;
            if (c.StopAgain)
                host.Signal(c.Signal);
            else
                host.Tell();
        }
        EXPECT_EQ(host.Wait(), c.ExitCode) << host.Err;
        EXPECT_EQ(host.Err.find(waiting) != std::string::npos, c.LongSave) << host.Err;
        EXPECT_EQ(host.Err.find(again) != std::string::npos, c.StopAgain) << host.Err;
    }
}

// A stop the action does not honour, with no save under way, still ends
// the process after the grace time; repeating the request changes nothing.
TEST(ProcessHostTest, StopNotHonouredOutsideASaveEndsTheProcess) {
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        HostProcess host(
            [](std::stop_token, int control) {
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, "[test] running\n", 15);
                char go = 0;
                n = ::read(control, &go, 1);
                return 0;
            },
            std::chrono::milliseconds(300));
        ASSERT_TRUE(host.WaitForErr("[test] running"));
        host.Signal(signal);
        host.Signal(signal);
        EXPECT_EQ(host.Wait(), code) << host.Err;
        EXPECT_EQ(host.Err.find("Saving the catalogue"), std::string::npos) << host.Err;
    }
}

// A wind-down that a busy machine keeps waiting for the processor is not
// cut short: only the action's own time counts toward the grace time. Here
// it needs 100 ms of processor time at the lowest priority beside a busy
// loop per core, many times the grace time of the wall clock.
TEST(ProcessHostTest, AWindDownIsNotCutShortBesideBusyLoops) {
    HostProcess host(
        [](std::stop_token token, int) {
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, "[test] running\n", 15);
            while (!token.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            n = ::write(STDERR_FILENO, "[test] winding down\n", 20);
            const auto start = test::ThreadCpuTime();
            while (test::ThreadCpuTime() - start < std::chrono::milliseconds(100)) {
            }
            return 1;
        },
        std::chrono::milliseconds(300));
    ASSERT_TRUE(host.WaitForErr("[test] running")) << host.Err;
    const test::BusyLoops busy;
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 1) << host.Err;
    EXPECT_NE(host.Err.find("[test] winding down"), std::string::npos) << host.Err;
}

}  // namespace
}  // namespace qen
