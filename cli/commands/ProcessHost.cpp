#include "cli/commands/ProcessHost.h"
#include "core/platform/ChildProcess.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/ProcessorWait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/output/Console.h"
#include "core/common/Errors.h"
#include "core/common/OperationCanceled.h"
#include "core/common/PendingSaves.h"

namespace qen {
namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by HookLock().
std::vector<std::function<void()>>& Hooks() {
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

void RunExitHooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(HookLock());
        hooks = Hooks();
    }
    for (const auto& hook : hooks) {
        try {
            hook();
        } catch (...) {
            // The process is ending; nothing is left to report to.
        }
    }
}

// What the three threads of a run share; every member is guarded by Lock.
struct RunState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Finished = false;
    int ExitCode = 1;
    int Signal = 0;   // the first signal received, 0 while none
    int Signals = 0;  // how many were received
};

constexpr auto kSavePoll = std::chrono::milliseconds(50);
// How often the grace time's deadline is moved by the processor waits, and
// how far at most.
constexpr auto kGracePoll = std::chrono::milliseconds(100);
constexpr auto kMaxProcessorWait = std::chrono::minutes(10);

// Ends the process at once with the code, without static destructors that
// would pull state from under the action still running.
[[noreturn]] void ForceEnd(int code) {
    RunExitHooks();
    ::_exit(code);
}

// A file-system error without the library's "filesystem error: " prefix.
std::string FilesystemErrorText(const std::filesystem::filesystem_error& error) {
    constexpr std::string_view kPrefix = "filesystem error: ";
    std::string text = error.what();
    if (text.rfind(kPrefix, 0) == 0)
        text.erase(0, kPrefix.size());
    return text;
}

// Errors a user can cause or meet (a full disk, read-only media, a folder
// that is missing, a failed download) are told as one "Error: " line; only
// an error of the program itself is an unhandled exception.
int InvokeAction(const std::function<int(std::stop_token)>& action, std::stop_token token) {
    try {
        return action(token);
    } catch (const OperationCanceled&) {
        return 1;
    } catch (const std::filesystem::filesystem_error& e) {
        Console::Message("Error: " + FilesystemErrorText(e));
        return 1;
    } catch (const std::system_error& e) {
        Console::Message(std::string("Error: ") + e.what());
        return 1;
    } catch (const IOException& e) {
        Console::Message(std::string("Error: ") + e.what());
        return 1;
    } catch (const HttpRequestException& e) {
        Console::Message(std::string("Error: ") + e.what());
        return 1;
    } catch (const TimeoutException& e) {
        Console::Message(std::string("Error: ") + e.what());
        return 1;
    } catch (const NotSupportedException& e) {
        Console::Message(std::string("Error: ") + e.what());
        return 1;
    } catch (const std::exception& e) {
        Console::Message(std::string("Unhandled exception: ") + e.what());
        return 1;
    } catch (...) {
        Console::Message("Unhandled exception: unknown error");
        return 1;
    }
}

// Waits for the watched signals until the wake descriptor is written: each
// one is counted in the state, and the first stops the action's token.
void WatchSignals(int signalFd, int wakeFd, RunState& state, std::stop_source& stopSource) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        if (RetryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        bool first = false;
        {
            std::lock_guard guard(state.Lock);
            ++state.Signals;
            first = state.Signal == 0;
            if (first)
                state.Signal = static_cast<int>(info.ssi_signo);
        }
        state.Changed.notify_all();
        // Stop callbacks run here, on this thread, never in a handler.
        if (first)
            stopSource.request_stop();
    }
}

// The grace time is the action's own: on a busy machine, the time during
// which its threads waited for a processor (a worker's wait, then the
// saver's, add up; a thread that ended keeps its wait), and the time they
// waited for tools to go or to start (a dying or starting tool at idle
// priority waits for one too), are added to it (up to kMaxProcessorWait),
// so the load never cuts short a wind-down that would have ended in time,
// and with it the save that follows.
class GraceTime {
public:
    explicit GraceTime(std::chrono::milliseconds grace)
        : Grace(grace), Start(std::chrono::steady_clock::now()), LastPass(Start) {}

    // Once per pass of the wait: a pass during which a thread waited for a
    // tool the load held up (ChildProcess::LoadWaitsUnderWay) counts whole.
    void NotePass(std::chrono::steady_clock::time_point now) {
        if (ChildProcess::LoadWaitsUnderWay() > 0)
            LoadWaited += now - LastPass;
        LastPass = now;
    }

    // A fresh grace time from now on.
    void Restart(std::chrono::steady_clock::time_point now) {
        Start = now;
        Waited = ProcessorWait();
        LoadWaited = {};
    }

    // Reads every thread's scheduler statistics: once per pass of the wait.
    std::chrono::steady_clock::time_point Deadline() {
        return Start + Grace +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::min<std::chrono::nanoseconds>(Waited.WaitedSince() + LoadWaited,
                                                      kMaxProcessorWait));
    }

private:
    std::chrono::milliseconds Grace;
    std::chrono::steady_clock::time_point Start;
    ProcessorWait Waited;
    std::chrono::steady_clock::duration LoadWaited{0};
    std::chrono::steady_clock::time_point LastPass;
};

// Waits for the action to finish and gives its exit code. A stop the action
// has not honoured by the deadline ends the process, but never in the
// middle of a save: the save finishes first, and the action gets a fresh
// grace time after it to wind down. Only another stop request during a save
// ends the process without waiting for it.
int AwaitAction(RunState& state, std::chrono::milliseconds grace) {
    std::unique_lock lock(state.Lock);
    state.Changed.wait(lock, [&] { return state.Finished || state.Signal != 0; });
    GraceTime graceTime(grace);
    int signalsSeen = state.Signals;
    bool waitingForSave = false;
    while (!state.Finished) {
        const bool saving = PendingSaves::Count() > 0;
        if (state.Signals > signalsSeen) {
            signalsSeen = state.Signals;
            if (saving) {
                Console::Message(
                    "Stop requested again: exiting without waiting for the save; the catalogue "
                    "keeps its last complete save.");
                ForceEnd(128 + state.Signal);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        graceTime.NotePass(now);
        if (waitingForSave && !saving) {
            waitingForSave = false;
            graceTime.Restart(now);
        }
        const auto graceEnd = waitingForSave ? now : graceTime.Deadline();
        if (!waitingForSave && now >= graceEnd) {
            const int code = 128 + state.Signal;
            PendingSaves::EndIfIdle([code] { ForceEnd(code); });
            // A save is under way: it finishes first.
            waitingForSave = true;
            Console::Message(
                "Saving the catalogue before exiting; stop again (Ctrl+C) to exit without "
                "waiting.");
        }
        if (waitingForSave)
            state.Changed.wait_for(lock, kSavePoll);
        else
            state.Changed.wait_until(lock, std::min(graceEnd, now + kGracePoll));
    }
    return state.ExitCode;
}

}  // namespace

void ProcessHost::Prepare() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ProcessHost::AddExitHook(std::function<void()> hook) {
    std::lock_guard guard(HookLock());
    Hooks().push_back(std::move(hook));
}

int ProcessHost::Run(const std::function<int(std::stop_token)>& action,
                     std::chrono::milliseconds grace) {
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    FileDescriptor signals(::signalfd(-1, &set, SFD_CLOEXEC));
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC));

    RunState state;
    std::stop_source stopSource;

    // Without a signal descriptor the action still runs; it just cannot be
    // interrupted other than by the default end of the process.
    std::optional<std::thread> watcher;
    if (signals.Get() >= 0 && wake.Get() >= 0)
        watcher.emplace([&] { WatchSignals(signals.Get(), wake.Get(), state, stopSource); });

    // Detached only in the sense that a forced end of the process does not
    // wait for it; on every other path it is joined below.
    std::thread worker([&] {
        int code = InvokeAction(action, stopSource.get_token());
        {
            std::lock_guard guard(state.Lock);
            state.Finished = true;
            state.ExitCode = code;
        }
        state.Changed.notify_all();
    });

    int code = AwaitAction(state, grace);

    worker.join();
    if (watcher) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
        watcher->join();
    }
    RunExitHooks();
    return code;
}

}  // namespace qen
