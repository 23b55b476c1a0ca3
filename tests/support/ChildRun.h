#pragma once
// Runs a piece of a test in a forked child process: as another user (tests
// of files that two users share), or only to be able to give up on code
// that blocks. The child reports through a pipe; gtest assertions do not
// cross the fork, so the body returns its failure as text ("" = passed).
//
// A child is forked only while the test process runs a single thread: a
// lock that another thread holds at the fork (the sanitizers' allocator,
// the loader's) stays locked for ever in the child. The idle workers of the
// task scheduler are ended first. A test that needs a
// child running beside work of its own starts a `ForkedChild` first and
// starts its threads after; `RunInChild` refuses, with its reason as the
// failure, to fork beside other threads.
//
// No child outlives its test: it ends itself at its deadline (plus a
// margin) and when the test process goes, and the parent kills and reaps
// it when the test gives up early.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <oneapi/tbb/global_control.h>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen::test {

// A user id no file of the machine belongs to, for "another user".
inline constexpr uid_t kOtherUser = 65534;

// True when this process may switch to another user (it runs as root).
inline bool CanBecomeOtherUser() {
    return ::geteuid() == 0;
}

// The threads this process runs now (0 when that cannot be told).
inline int RunningThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
    return count;
}

// The thread sanitizer keeps a thread of its own and guards its locks at a
// fork itself; in every other build a second thread is one of the test's.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEN_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(QEN_TEST_UNDER_TSAN) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerKeepsAThread = true;
#else
inline constexpr bool kSanitizerKeepsAThread = false;
#endif

// Ends the task scheduler's worker threads, which stay after the
// catalogue's parallel reads and writes, idle but alive; the scheduler
// starts them again when it is next used. Nothing when it is in use.
inline void EndIdleLibraryThreads() {
    oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
    (void)oneapi::tbb::finalize(handle, std::nothrow);
}

// Called first in a forked child: the child ends itself `seconds` from now,
// and as soon as the process that forked it goes (a test binary that was
// killed or ended early leaves nothing running).
inline void EndChildWithParent(pid_t parent, unsigned seconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(125);  // the parent went before the line above
    ::alarm(seconds);
}

// Extra time a child gives itself past the parent's deadline, so that the
// parent's report ("did not finish within ...") comes first.
inline constexpr unsigned kChildSelfEndMargin = 30;

// A body running in a child process from construction; Wait() gives its
// failure text. The destructor of one not waited for kills and reaps it.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<std::string()>& body,
                         std::optional<uid_t> asUser = std::nullopt,
                         std::chrono::seconds deadline = std::chrono::seconds(20))
        : Deadline(deadline), Until(std::chrono::steady_clock::now() + deadline) {
        EndIdleLibraryThreads();
        const int threads = kSanitizerKeepsAThread ? 0 : RunningThreadCount();
        if (threads > 1) {
            Failure = "a child was to be forked while " + std::to_string(threads) +
                      " threads run: start it (test::ForkedChild) before the test's threads";
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            Failure = "pipe failed";
            return;
        }
        FileDescriptor readEnd(fds[0]);
        FileDescriptor writeEnd(fds[1]);
        const pid_t parent = ::getpid();
        std::fflush(nullptr);  // nothing buffered is written twice
        Pid = ::fork();
        if (Pid < 0) {
            Failure = "fork failed";
            return;
        }
        if (Pid == 0)
            RunChild(body, asUser, parent, std::move(readEnd), std::move(writeEnd));
        ReadEnd = std::move(readEnd);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            int status = 0;
            ::waitpid(Pid, &status, 0);
        }
    }

    // The body's failure text, "did not finish within ..." when it ran past
    // the deadline (the child is then killed), or "" when it passed.
    std::string Wait() {
        if (Pid <= 0)
            return Failure;
        std::string report;
        bool ended = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd wait{ReadEnd.Get(), POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char piece[512];
            const ssize_t n = ::read(ReadEnd.Get(), piece, sizeof piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = true;  // the child closed its end: it has finished
                break;
            }
            report.append(piece, static_cast<std::size_t>(n));
        }
        ReadEnd.Reset();
        if (!ended)
            ::kill(Pid, SIGKILL);
        int status = 0;
        while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
        }
        Pid = -1;
        if (!ended)
            return "did not finish within " + std::to_string(Deadline.count()) + " s";
        if (!WIFEXITED(status))
            return "the child ended by signal " + std::to_string(WTERMSIG(status)) + " " + report;
        if (WEXITSTATUS(status) != 0 && report.empty())
            return "the child failed with code " + std::to_string(WEXITSTATUS(status));
        return report;
    }

private:
    [[noreturn]] void RunChild(const std::function<std::string()>& body,
                               std::optional<uid_t> asUser, pid_t parent, FileDescriptor readEnd,
                               FileDescriptor writeEnd) {
        readEnd.Reset();
        std::string failure;
        if (asUser &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(*asUser, *asUser, *asUser) != 0 ||
             ::setresuid(*asUser, *asUser, *asUser) != 0)) {
            failure = "could not become user " + std::to_string(*asUser);
        } else {
            // After the switch of user, which clears the parent-death signal.
            EndChildWithParent(parent,
                               static_cast<unsigned>(Deadline.count()) + kChildSelfEndMargin);
            try {
                failure = body();
            } catch (const std::exception& error) {
                failure = std::string("threw: ") + error.what();
            } catch (...) {
                failure = "threw";
            }
        }
        [[maybe_unused]] const bool reported = WriteFull(writeEnd.Get(), failure);
        ::_exit(failure.empty() ? 0 : 1);
    }

    std::chrono::seconds Deadline;
    std::chrono::steady_clock::time_point Until;
    pid_t Pid = -1;
    FileDescriptor ReadEnd;
    std::string Failure;  // why no child was started
};

// Runs the body in a child and waits for it (see ForkedChild::Wait). Call
// it while the test runs no other thread.
inline std::string RunInChild(const std::function<std::string()>& body,
                              std::optional<uid_t> asUser = std::nullopt,
                              std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return ForkedChild(body, asUser, deadline).Wait();
}

}  // namespace qen::test
