#pragma once
// Runs a piece of a test in a forked child process: as another user (tests
// of files that two users share), or only to be able to give up on code
// that blocks. The child reports through a pipe; gtest assertions do not
// cross the fork, so the body returns its failure as text ("" = passed).

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen::test {

// A user id no file of the machine belongs to, for "another user".
inline constexpr uid_t kOtherUser = 65534;

// True when this process may switch to another user (it runs as root).
inline bool CanBecomeOtherUser() {
    return ::geteuid() == 0;
}

// The body's failure text, "did not finish within ..." when it ran past the
// deadline (the child is then killed), or "" when it passed.
inline std::string RunInChild(const std::function<std::string()>& body,
                              std::optional<uid_t> asUser = std::nullopt,
                              std::chrono::seconds deadline = std::chrono::seconds(20)) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        readEnd.Reset();
        std::string failure;
        if (asUser &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(*asUser, *asUser, *asUser) != 0 ||
             ::setresuid(*asUser, *asUser, *asUser) != 0)) {
            failure = "could not become user " + std::to_string(*asUser);
        } else {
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
    writeEnd.Reset();
    std::string report;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char piece[512];
        const ssize_t n = ::read(readEnd.Get(), piece, sizeof piece);
        if (n <= 0) {
            ended = true;  // the child closed its end: it has finished
            break;
        }
        report.append(piece, static_cast<std::size_t>(n));
    }
    readEnd.Reset();
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended)
        return "did not finish within " + std::to_string(deadline.count()) + " s";
    if (!WIFEXITED(status))
        return "the child ended by signal " + std::to_string(WTERMSIG(status)) + " " + report;
    if (WEXITSTATUS(status) != 0 && report.empty())
        return "the child failed with code " + std::to_string(WEXITSTATUS(status));
    return report;
}

}  // namespace qen::test
