#include "core/platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/common/Errors.h"

extern char** environ;

namespace qen {

namespace {

using Clock = std::chrono::steady_clock;

// Longest standard-error line kept whole; a longer one is delivered in parts
// so that a child writing without line ends cannot grow our memory.
constexpr std::size_t kMaxStderrLine = 64 * 1024;

// How long Kill waits for the killed child to be reaped before handing it to
// a detached reaper (a child stuck in uninterruptible sleep).
constexpr auto kReapAfterKill = std::chrono::seconds(2);

struct SpawnFileActions {
    posix_spawn_file_actions_t Value;
    SpawnFileActions() { posix_spawn_file_actions_init(&Value); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&Value); }
};

struct SpawnAttributes {
    posix_spawnattr_t Value;
    SpawnAttributes() { posix_spawnattr_init(&Value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&Value); }
};

struct Pipe {
    int Read = -1;
    int Write = -1;
    ~Pipe() {
        if (Read >= 0) ::close(Read);
        if (Write >= 0) ::close(Write);
    }
    void Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        Read = fds[0];
        Write = fds[1];
    }
};

std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(left.count());
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess ChildProcess::Start(const ChildProcessStartInfo& info) {
    Pipe out, err;
    if (info.RedirectStdout) out.Open();
    if (info.RedirectStderr) err.Open();

    SpawnFileActions actions;
    auto* fa = &actions.Value;
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (info.RedirectStdout)
        posix_spawn_file_actions_adddup2(fa, out.Write, 1);
    else
        posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    if (info.RedirectStderr)
        posix_spawn_file_actions_adddup2(fa, err.Write, 2);
    else
        posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string workDir =
        info.WorkingDirectory.empty() ? FolderOf(info.Executable) : info.WorkingDirectory;
    posix_spawn_file_actions_addchdir_np(fa, workDir.c_str());
    // Descriptors other threads opened without O_CLOEXEC must not leak into
    // the child (a leaked pipe end would keep another child's output open).
    posix_spawn_file_actions_addclosefrom_np(fa, 3);

    std::vector<char*> argv;
    argv.reserve(info.Arguments.size() + 2);
    argv.push_back(const_cast<char*>(info.Executable.c_str()));
    for (const auto& a : info.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    auto* at = &attributes.Value;
    posix_spawnattr_setpgroup(at, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(at, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(at, &defaults);
    posix_spawnattr_setflags(at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, info.Executable.c_str(), fa, at, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "Cannot start " + info.Executable);
    if (info.IdlePriority) {
        // posix_spawn returns once the child has exec'd, long before a tool
        // like ffmpeg has loaded its libraries and started threads; threads
        // inherit the policy of the thread that creates them. (glibc's
        // POSIX_SPAWN_SETSCHEDULER does not apply SCHED_IDLE.) Failures are
        // ignored: the child then runs at normal priority.
        sched_param param{};
        ::sched_setscheduler(pid, SCHED_IDLE, &param);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
    }

    ChildProcess child;
    child.pid_ = pid;
    child.reaped_ = false;
    if (info.RedirectStdout) {
        ::close(out.Write);
        out.Write = -1;
        child.stdoutFd_ = out.Read;
        out.Read = -1;
        ::fcntl(child.stdoutFd_, F_SETFL, O_NONBLOCK);
    }
    if (info.RedirectStderr) {
        ::close(err.Write);
        err.Write = -1;
        child.stderrFd_ = err.Read;
        err.Read = -1;
        ::fcntl(child.stderrFd_, F_SETFL, O_NONBLOCK);
    }
#ifdef SYS_pidfd_open
    child.pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidFd_ >= 0) ::fcntl(child.pidFd_, F_SETFD, FD_CLOEXEC);
#endif
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        exitCode_ = std::exchange(other.exitCode_, -1);
        stdoutFd_ = std::exchange(other.stdoutFd_, -1);
        stderrFd_ = std::exchange(other.stderrFd_, -1);
        pidFd_ = std::exchange(other.pidFd_, -1);
        cancelFd_ = std::exchange(other.cancelFd_, -1);
        stderrHandler_ = std::move(other.stderrHandler_);
        stderrPartial_ = std::move(other.stderrPartial_);
        stderrSawCr_ = other.stderrSawCr_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() noexcept {
    if (!reaped_) Kill();
    CloseFd(stdoutFd_);
    CloseFd(stderrFd_);
    CloseFd(pidFd_);
    CloseFd(cancelFd_);
}

void ChildProcess::CloseFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool ChildProcess::TryReap(bool block) noexcept {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exitCode_ = DecodeStatus(status);
        reaped_ = true;
    } else if (r < 0) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
        exitCode_ = -1;
        reaped_ = true;
    }
    return reaped_;
}

bool ChildProcess::HasExited() { return TryReap(false); }

std::optional<std::chrono::milliseconds> ChildProcess::CpuTime() const {
    if (reaped_ || pid_ <= 0) return std::nullopt;
    // /proc/<pid>/stat: "pid (name) state ..." with utime and stime as the
    // 12th and 13th fields after the name, in clock ticks. The name may hold
    // blanks and parentheses, so the fields are counted from its last ')'.
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p) return std::nullopt;
    ++p;
    unsigned long long ticks[2] = {0, 0};
    for (int field = 1; field <= 13; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return std::nullopt;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(p, &end, 10);
        if (field >= 12) {
            if (end == p) return std::nullopt;
            ticks[field - 12] = value;
        }
        while (*p != ' ' && *p != '\0') ++p;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    return std::chrono::milliseconds(
        static_cast<std::int64_t>((ticks[0] + ticks[1]) * 1000ull / static_cast<unsigned long long>(perSecond)));
}

void ChildProcess::Kill() noexcept {
    if (reaped_) return;
    if (TryReap(false)) return;
    // The child leads its own group; the group id stays reserved while the
    // unreaped child exists, so this cannot hit an unrelated process.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    const auto deadline = Clock::now() + kReapAfterKill;
    while (!TryReap(false)) {
        if (Clock::now() >= deadline) {
            // Stuck in the kernel: let a detached thread collect it whenever
            // it goes, so that it does not stay a zombie.
            pid_t pid = pid_;
            try {
                std::thread([pid] {
                    int status;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (...) {
            }
            reaped_ = true;
            exitCode_ = 128 + SIGKILL;
            break;
        }
        if (pidFd_ >= 0) {
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, RemainingMs(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int ChildProcess::CancelFd(const std::stop_token& token) {
    if (!token.stop_possible()) return -1;
    if (cancelFd_ < 0) cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return cancelFd_;
}

void ChildProcess::FlushStderrLine(bool endOfOutput) {
    if (endOfOutput && stderrPartial_.empty()) return;
    if (stderrHandler_) {
        try {
            stderrHandler_(stderrPartial_);
        } catch (...) {
            // A handler failure must not tear down the read of the child.
        }
    }
    stderrPartial_.clear();
}

void ChildProcess::PumpStderr() noexcept {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(stderrFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            FlushStderrLine(true);
            CloseFd(stderrFd_);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c == '\n' && stderrSawCr_) {
                stderrSawCr_ = false;
                continue;
            }
            stderrSawCr_ = false;
            if (c == '\n' || c == '\r') {
                stderrSawCr_ = c == '\r';
                FlushStderrLine(false);
            } else {
                stderrPartial_.push_back(c);
                if (stderrPartial_.size() >= kMaxStderrLine) FlushStderrLine(false);
            }
        }
    }
}

std::optional<std::size_t> ChildProcess::ReadStdout(std::span<std::byte> buffer,
                                                    std::chrono::milliseconds timeout,
                                                    std::stop_token token) {
    if (token.stop_requested()) throw OperationCanceledException();
    if (stdoutFd_ < 0 || buffer.empty()) return 0;
    const int cancelFd = CancelFd(token);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (cancelFd >= 0) {
        onStop.emplace(token, std::function<void()>([cancelFd] {
                           std::uint64_t one = 1;
                           [[maybe_unused]] auto w = ::write(cancelFd, &one, sizeof one);
                       }));
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        ssize_t n = ::read(stdoutFd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            CloseFd(stdoutFd_);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            CloseFd(stdoutFd_);
            return 0;
        }
        if (token.stop_requested()) throw OperationCanceledException();
        const int wait = RemainingMs(deadline);
        if (wait == 0) return std::nullopt;
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {stdoutFd_, POLLIN, 0};
        if (stderrFd_ >= 0) fds[count++] = {stderrFd_, POLLIN, 0};
        if (cancelFd >= 0) fds[count++] = {cancelFd, POLLIN, 0};
        int r = ::poll(fds, count, wait);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (stderrFd_ >= 0 && count > 1 && fds[1].fd == stderrFd_ && fds[1].revents != 0)
            PumpStderr();
        if (token.stop_requested()) throw OperationCanceledException();
    }
}

std::optional<std::size_t> ChildProcess::ReadStdoutFull(std::span<std::byte> buffer,
                                                        std::chrono::milliseconds timeoutPerRead,
                                                        std::stop_token token) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = ReadStdout(buffer.subspan(filled), timeoutPerRead, token);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        filled += *n;
    }
    return filled;
}

bool ChildProcess::ReadStdoutToEnd(std::vector<std::uint8_t>& destination,
                                   std::chrono::milliseconds timeout, std::stop_token token) {
    const auto deadline = Clock::now() + timeout;
    std::byte chunk[64 * 1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        auto n = ReadStdout(chunk, left, token);
        if (!n) return false;
        if (*n == 0) return true;
        auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk);
        destination.insert(destination.end(), bytes, bytes + *n);
    }
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, std::stop_token token) {
    if (token.stop_requested()) throw OperationCanceledException();
    const auto deadline = Clock::now() + timeout;
    const int cancelFd = CancelFd(token);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (cancelFd >= 0) {
        onStop.emplace(token, std::function<void()>([cancelFd] {
                           std::uint64_t one = 1;
                           [[maybe_unused]] auto w = ::write(cancelFd, &one, sizeof one);
                       }));
    }
    for (;;) {
        const bool exited = TryReap(false);
        if (exited && stderrFd_ < 0) return true;
        const int wait = RemainingMs(deadline);
        if (wait == 0) return exited;
        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1;
        if (stdoutFd_ >= 0) {
            outIndex = static_cast<int>(count);
            fds[count++] = {stdoutFd_, POLLIN, 0};
        }
        if (stderrFd_ >= 0) {
            errIndex = static_cast<int>(count);
            fds[count++] = {stderrFd_, POLLIN, 0};
        }
        if (!exited && pidFd_ >= 0) fds[count++] = {pidFd_, POLLIN, 0};
        if (cancelFd >= 0) fds[count++] = {cancelFd, POLLIN, 0};
        // Without a pidfd the exit is noticed by polling waitpid.
        const int slice = (!exited && pidFd_ < 0) ? std::min(wait, 5) : wait;
        int r = ::poll(fds, count, slice);
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (outIndex >= 0 && fds[outIndex].revents != 0) {
            char sink[16384];
            ssize_t n = ::read(stdoutFd_, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) CloseFd(stdoutFd_);
        }
        if (errIndex >= 0 && fds[errIndex].revents != 0) PumpStderr();
        if (token.stop_requested()) throw OperationCanceledException();
    }
}

}  // namespace qen
