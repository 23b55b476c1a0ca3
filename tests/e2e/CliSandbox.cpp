#include "e2e/CliSandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "support/FileText.h"
#include "support/TestPaths.h"

extern char** environ;

namespace qen::test {
namespace {

// How long one run of the program may take before it is killed as hung. A
// scan runs below normal priority, and so do the tools it starts, so on a
// machine whose every core is busy with other work (a second test suite, a
// busy loop per core) it gets a tenth of what a program at normal priority
// gets: a scan of 40 grabs took over 15 minutes there. Only a hang may reach
// this, below ctest's own limit of a test.
constexpr std::chrono::seconds kRunDeadline{2400};

// Starts a program that is to end when the thread that started it goes.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct Pipe {
    FileDescriptor Read;
    FileDescriptor Write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
    }
};

// The child's environment: ours, with a fixed locale, outside any container
// (so the program folder is its state folder) and the per-user state folder
// inside the sandbox in case the program folder is refused.
std::vector<std::string> ChildEnvironment(const std::filesystem::path& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0 ||
            entry.rfind("QEN_RUNNING_IN_CONTAINER=", 0) == 0 ||
            entry.rfind("XDG_STATE_HOME=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("XDG_STATE_HOME=" + (root / "state").string());
    return env;
}

// The texts as a null-terminated array for exec; the texts must outlive it.
std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

CliSandbox::CliSandbox() : Root(Scratch.Path()), Program(Root / "qen-cli") {
    std::filesystem::copy_file(std::string(test::BuildDir()) + "/qen-cli", Program);
    std::filesystem::permissions(Program, std::filesystem::perms::owner_all);
}

CliResult CliSandbox::Run(const std::vector<std::string>& args, const std::string& input) const {
    return Execute(args, input, nullptr, 0);
}

CliResult CliSandbox::RunAndSignal(const std::vector<std::string>& args, const std::string& waitFor,
                                   int signal) const {
    return Execute(
        args, std::nullopt,
        [&](const std::string& err) { return err.find(waitFor) != std::string::npos; }, signal);
}

CliResult CliSandbox::RunAndSignalWhen(const std::vector<std::string>& args,
                                       const std::function<bool(const std::string& err)>& ready,
                                       int signal) const {
    return Execute(args, std::nullopt, ready, signal);
}

CliResult CliSandbox::RunAndActWhen(const std::vector<std::string>& args,
                                    const std::string& waitFor,
                                    const std::function<void()>& act) const {
    return Execute(
        args, std::nullopt,
        [&](const std::string& err) {
            if (err.find(waitFor) == std::string::npos)
                return false;
            act();
            return true;
        },
        0);
}

CliResult CliSandbox::RunInTerminal(const std::vector<std::string>& args,
                                    unsigned short columns) const {
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> argvText = {Program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv = NullTerminated(argvText);
    std::vector<std::string> envText = ChildEnvironment(Root);
    std::vector<char*> envp = NullTerminated(envText);

    // Both ends of the terminal are made close-on-exec, so that a program
    // another thread starts meanwhile does not hold them open.
    FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slaveName[64];
    if (!master.IsValid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), slaveName, sizeof slaveName) != 0)
        throw std::runtime_error("no pseudo-terminal");
    FileDescriptor slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.IsValid())
        throw std::runtime_error("the pseudo-terminal did not open");
    if (columns > 0) {
        struct winsize size {};
        size.ws_col = columns;
        size.ws_row = 24;
        if (::ioctl(master.Get(), TIOCSWINSZ, &size) != 0)
            throw std::runtime_error("the pseudo-terminal's size could not be set");
    }

    const pid_t parent = ::getpid();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The program ends with the test that runs it; the terminal becomes
        // the controlling one of a session of its own.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::setsid() < 0 ||
            ::ioctl(slave.Get(), TIOCSCTTY, 0) != 0)
            ::_exit(126);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            if (::dup2(slave.Get(), fd) < 0)
                ::_exit(126);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    slave.Reset();
    CliResult result;
    const auto deadline = start + kRunDeadline;
    for (;;) {
        pollfd fd{master.Get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master.Get(), buffer, sizeof buffer);
            if (n <= 0)
                break;  // EIO once the child and its terminal are gone
            result.Out.append(buffer, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    master.Reset();
    int status = 0;
    RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status)) {
        result.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.ExitCode = 128 + WTERMSIG(status);
    }
    return result;
}

CliResult CliSandbox::Execute(const std::vector<std::string>& args,
                              const std::optional<std::string>& input,
                              const std::function<bool(const std::string& err)>& ready,
                              int signal) const {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Read.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Write.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.Write.Get(), STDERR_FILENO);
    // The test process may have signals blocked or ignored; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The program ends with the test that runs it, also when the test
    // process is killed (ctest's limit, a stopped suite): setpriv sets that
    // up and then becomes the program, under the same process id.
    std::vector<std::string> argvText = {kSetpriv, "--pdeathsig", "KILL", "--", Program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv = NullTerminated(argvText);
    std::vector<std::string> envText = ChildEnvironment(Root);
    std::vector<char*> envp = NullTerminated(envText);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kSetpriv, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed");
    in.Read.Reset();
    out.Write.Reset();
    err.Write.Reset();

    if (input) {
        // Small inputs only: the pipe buffer holds them without blocking.
        [[maybe_unused]] const bool written = WriteFull(in.Write.Get(), *input);
        in.Write.Reset();
    }

    CliResult result;
    bool signalled = !ready;
    auto deadline = start + kRunDeadline;
    while (out.Read.IsValid() || err.Read.IsValid()) {
        pollfd fds[2] = {{out.Read.Get(), POLLIN, 0}, {err.Read.Get(), POLLIN, 0}};
        int polled = ::poll(fds, 2, 100);
        if (polled < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out : err).Read.Reset();
            } else {
                (i == 0 ? result.Out : result.Err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (!signalled && ready(result.Err)) {
            if (signal != 0) {
                start = std::chrono::steady_clock::now();
                ::kill(pid, signal);
            }
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status)) {
        result.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.ExitCode = 128 + WTERMSIG(status);
    }
    return result;
}

std::string CliSandbox::ExportCatalogue() const {
    const std::filesystem::path exported = Folder() / "export.json";
    const CliResult e = Run({"db", "export", "-o", exported.string()});
    EXPECT_EQ(e.ExitCode, 0) << e.Err;
    std::ifstream in(exported, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string CliSandbox::LogText() const {
    return ReadWholeFile(Folder() / "log.txt");
}

std::optional<bool> MarkedFailed(const std::string& catalogue, const std::string& path) {
    const auto entry = catalogue.find("\"" + path + "\"");
    if (entry == std::string::npos)
        return std::nullopt;
    const std::string key = "\"HasThubmanilError\":";
    auto at = catalogue.find(key, entry);
    if (at == std::string::npos)
        return std::nullopt;
    at = catalogue.find_first_not_of(' ', at + key.size());
    return catalogue.compare(at, 4, "true") == 0;
}

}  // namespace qen::test
