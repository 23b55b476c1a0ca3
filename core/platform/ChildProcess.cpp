/*
 * Starts external tools and manages them until they are reaped. Start builds the argument vector
 * and spawn request, keeps the read ends of the output pipes non-blocking and opens a pidfd where
 * the system offers one. Reading standard output and waiting for exit both poll standard output,
 * standard error and a cancellation eventfd together, so standard-error bytes reach the line
 * handler while the caller waits. TryReap records the exit status, and Kill and Release build on
 * it. Move assignment and the destructor go through Release, so a running child is killed before
 * its descriptors close.
 */
#include "core/platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/common/Errors.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/ProcStat.h"
#include "core/platform/ProcessSpawn.h"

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

// Both ends are opened close-on-exec, so neither leaks through exec into other programs started
// meanwhile; a failure throws, and any pipe already opened closes with its FileDescriptor.
struct Pipe {
    FileDescriptor Read;
    FileDescriptor Write;
    void Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
    }
};

// Examples: "ffmpeg" gives ".", "/ffmpeg" gives "/", and "/usr/bin/ffmpeg" gives "/usr/bin".
std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The time left is clamped to between 0 and 1 000 000 000 ms, so a far-off deadline still fits
// poll's int timeout and a passed deadline gives 0.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    if (left.count() > 1'000'000'000)
        return 1'000'000'000;
    return static_cast<int>(left.count());
}

// Example: exit(3) gives 3 and death by SIGKILL gives 128 + 9 = 137; any other status gives -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::atomic<int> gLoadWaitsUnderWay{0};

// Counts its thread in ChildProcess::LoadWaitsUnderWay while it lives.
struct LoadWait {
    // Scoped counting: the count drops again on every path out, including a throw.
    LoadWait() { ++gLoadWaitsUnderWay; }
    ~LoadWait() { --gLoadWaitsUnderWay; }
    LoadWait(const LoadWait&) = delete;
    LoadWait& operator=(const LoadWait&) = delete;
};

}  // namespace

ChildProcess ChildProcess::Start(const ChildProcessStartInfo& info) {
    Pipe out, err;
    // Only redirected streams get a pipe; the others pass -1 in the request.
    if (info.RedirectStdout)
        out.Open();
    if (info.RedirectStderr)
        err.Open();

    const std::string workDir =
        info.WorkingDirectory.empty() ? FolderOf(info.Executable) : info.WorkingDirectory;
    // The pointers borrow the strings in info, which outlive the spawn call; argv[0] is the
    // executable and a null pointer ends the list.
    std::vector<char*> argv;
    argv.reserve(info.Arguments.size() + 2);
    argv.push_back(const_cast<char*>(info.Executable.c_str()));
    for (const auto& a : info.Arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    detail::SpawnRequest request;
    request.Path = info.Executable.c_str();
    request.Argv = argv.data();
    request.Envp = environ;
    request.WorkingDirectory = workDir.c_str();
    request.StdoutFd = info.RedirectStdout ? out.Write.Get() : -1;
    request.StderrFd = info.RedirectStderr ? err.Write.Get() : -1;
    request.IdlePriority = info.IdlePriority;
    request.DataLimit = info.DataLimitBytes;
    // The count covers only the SpawnProcess call, and reset drops it before the throw below.
    std::optional<LoadWait> underWay;
    if (info.IdlePriority)
        underWay.emplace();
    const detail::SpawnResult spawned = detail::SpawnProcess(request);
    underWay.reset();
    // On failure the pipes close as out and err go out of scope.
    if (spawned.Pid < 0) {
        throw std::system_error(spawned.Error, std::generic_category(),
                                "Cannot start " + info.Executable);
    }
    const pid_t pid = spawned.Pid;

    ChildProcess child;
    child.Pid = pid;
    // From here on, Release kills and reaps this child unless it is reaped first.
    child.Reaped = false;
    if (info.RedirectStdout) {
        // Closing our copy of the write end lets a read see end of file once the child's side
        // closes; while our copy stays open, ReadStdout could never return 0.
        out.Write.Reset();
        // Non-blocking, so an empty pipe makes read fail with EAGAIN and the read loops fall
        // through to poll.
        child.StdoutFd = std::move(out.Read);
        ::fcntl(child.StdoutFd.Get(), F_SETFL, O_NONBLOCK);
    }
    if (info.RedirectStderr) {
        err.Write.Reset();
        child.StderrFd = std::move(err.Read);
        ::fcntl(child.StderrFd.Get(), F_SETFL, O_NONBLOCK);
    }
#ifdef SYS_pidfd_open
    // The pidfd becomes readable at exit, so Kill and WaitForExit can sleep in poll; when it is
    // invalid they fall back to short sleeps instead.
    child.PidFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (child.PidFd.IsValid())
        ::fcntl(child.PidFd.Get(), F_SETFD, FD_CLOEXEC);
#endif
    return child;
}

// Members start at their defaults (Reaped true, Pid -1), so the Release inside the assignment has
// nothing to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Any child this object still owns is killed and reaped first; the source is left with Pid
        // -1 and Reaped true, so its destructor touches nothing.
        Release();
        Pid = std::exchange(other.Pid, -1);
        Reaped = std::exchange(other.Reaped, true);
        ExitStatus = std::exchange(other.ExitStatus, -1);
        StdoutFd = std::move(other.StdoutFd);
        StderrFd = std::move(other.StderrFd);
        PidFd = std::move(other.PidFd);
        CancelEvent = std::move(other.CancelEvent);
        StderrHandler = std::move(other.StderrHandler);
        StderrPartial = std::move(other.StderrPartial);
        StderrSawCr = other.StderrSawCr;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Release();
}

void ChildProcess::Release() noexcept {
    if (!Reaped)
        Kill();
    StdoutFd.Reset();
    StderrFd.Reset();
    PidFd.Reset();
    CancelEvent.Reset();
}

bool ChildProcess::TryReap(bool block) noexcept {
    if (Reaped)
        return true;
    int status = 0;
    // WNOHANG when not blocking: r == 0 means the child is still running and leaves Reaped false.
    const pid_t r = RetryOnInterrupt([&] { return ::waitpid(Pid, &status, block ? 0 : WNOHANG); });
    if (r == Pid) {
        ExitStatus = DecodeStatus(status);
        Reaped = true;
    } else if (r < 0) {
        // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
        ExitStatus = -1;
        Reaped = true;
    }
    return Reaped;
}

bool ChildProcess::HasExited() {
    return TryReap(false);
}

std::optional<std::chrono::milliseconds> ChildProcess::CpuTime() const {
    // After reaping, the pid may already name another process, so nothing is read.
    if (Reaped || Pid <= 0)
        return std::nullopt;
    // utime and stime, in clock ticks.
    const std::optional<ProcStat> stat = ProcStat::Read("/proc/" + std::to_string(Pid) + "/stat");
    const std::optional<unsigned long long> user = stat ? stat->Field(12) : std::nullopt;
    const std::optional<unsigned long long> system = stat ? stat->Field(13) : std::nullopt;
    if (!user || !system)
        return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0)
        return std::nullopt;
    // Example: 150 user and 50 system ticks at 100 ticks per second give 200 * 1000 / 100 = 2000
    // ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        (*user + *system) * 1000ull / static_cast<unsigned long long>(perSecond)));
}

int ChildProcess::LoadWaitsUnderWay() noexcept {
    return gLoadWaitsUnderWay.load();
}

void ChildProcess::Kill() noexcept {
    if (Reaped)
        return;
    // A child that has already exited is only reaped, with its real status kept, and no signal is
    // sent.
    if (TryReap(false))
        return;
    // Counts this thread for the whole reap wait below.
    const LoadWait underWay;
    // The child leads its own group; the group id stays reserved while the
    // unreaped child exists, so this cannot hit an unrelated process.
    ::kill(-Pid, SIGKILL);
    ::kill(Pid, SIGKILL);
    // Waits up to two seconds, woken by the pidfd or rechecking every millisecond without one.
    const auto deadline = Clock::now() + kReapAfterKill;
    while (!TryReap(false)) {
        if (Clock::now() >= deadline) {
            // Stuck in the kernel: let a detached thread collect it whenever
            // it goes, so that it does not stay a zombie.
            pid_t pid = Pid;
            try {
                // The pid is captured by value because the thread outlives this object; if the
                // thread cannot be created, Kill stays noexcept and still marks the child reaped.
                std::thread([pid] {
                    int status;
                    RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
                }).detach();
            } catch (...) {
            }
            // The SIGKILL status (137) is recorded, since the detached thread now does the real
            // wait.
            Reaped = true;
            ExitStatus = 128 + SIGKILL;
            break;
        }
        if (PidFd.IsValid()) {
            pollfd p{PidFd.Get(), POLLIN, 0};
            ::poll(&p, 1, RemainingMs(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int ChildProcess::CancelFd(const std::stop_token& token) {
    // A token that can never stop needs no eventfd, and -1 keeps it out of poll; otherwise one
    // eventfd is created per child and reused.
    if (!token.stop_possible())
        return -1;
    if (!CancelEvent.IsValid())
        CancelEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return CancelEvent.Get();
}

void ChildProcess::FlushStderrLine(bool endOfOutput) {
    // At end of output an empty remainder is skipped, but a mid-stream flush delivers even an
    // empty string, so a blank line reaches the handler as "".
    if (endOfOutput && StderrPartial.empty())
        return;
    if (StderrHandler) {
        try {
            StderrHandler(StderrPartial);
        } catch (...) {
            // A handler failure must not tear down the read of the child.
        }
    }
    StderrPartial.clear();
}

// Drains what is available without blocking. EAGAIN returns with the partial line kept for the
// next call; end of file or an error flushes the last line and closes the descriptor, which drops
// it from later polls.
void ChildProcess::PumpStderr() noexcept {
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(StderrFd.Get(), buffer, sizeof buffer); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            FlushStderrLine(true);
            StderrFd.Reset();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            // A CR followed by LF is one line end: the LF is skipped, and StderrSawCr carries the
            // CR across reads, so a pair split between buffers is still one end. Example:
            // "a\r\nb\n" gives "a" then "b".
            if (c == '\n' && StderrSawCr) {
                StderrSawCr = false;
                continue;
            }
            StderrSawCr = false;
            if (c == '\n' || c == '\r') {
                StderrSawCr = c == '\r';
                FlushStderrLine(false);
            } else {
                StderrPartial.push_back(c);
                // Example: a 100 KiB line with no end reaches the handler as a 64 KiB part, then
                // the remaining 36 KiB when its end arrives.
                if (StderrPartial.size() >= kMaxStderrLine)
                    FlushStderrLine(false);
            }
        }
    }
}

// Reads first and polls only when the read would block, so data already in the pipe returns
// without waiting.
std::optional<std::size_t> ChildProcess::ReadStdout(std::span<std::byte> buffer,
                                                    std::chrono::milliseconds timeout,
                                                    std::stop_token token) {
    if (token.stop_requested())
        throw OperationCanceledException();
    if (!StdoutFd.IsValid() || buffer.empty())
        return 0;
    const int cancelFd = CancelFd(token);
    // The callback writes to the eventfd so that a stop wakes the poll below at once; it is
    // unregistered when the function returns or throws.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (cancelFd >= 0) {
        onStop.emplace(token, std::function<void()>([cancelFd] {
                           std::uint64_t one = 1;
                           [[maybe_unused]] auto w = ::write(cancelFd, &one, sizeof one);
                       }));
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(StdoutFd.Get(), buffer.data(), buffer.size()); });
        if (n > 0)
            return static_cast<std::size_t>(n);
        // End of file and hard errors both close standard output for good, after which later calls
        // return 0 at once.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            StdoutFd.Reset();
            return 0;
        }
        if (token.stop_requested())
            throw OperationCanceledException();
        const int wait = RemainingMs(deadline);
        if (wait == 0)
            return std::nullopt;
        // Standard error is polled too, so a child blocked on a full stderr pipe keeps running
        // while we wait for stdout.
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {StdoutFd.Get(), POLLIN, 0};
        if (StderrFd.IsValid())
            fds[count++] = {StderrFd.Get(), POLLIN, 0};
        if (cancelFd >= 0)
            fds[count++] = {cancelFd, POLLIN, 0};
        // EINTR simply loops; any other poll failure is reported like a time-out.
        int r = ::poll(fds, count, wait);
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // Slot 1 holds standard error only when it was added; with stderr closed, slot 1 may be
        // the cancel eventfd, hence the descriptor check.
        if (StderrFd.IsValid() && count > 1 && fds[1].fd == StderrFd.Get() && fds[1].revents != 0)
            PumpStderr();
        if (token.stop_requested())
            throw OperationCanceledException();
    }
}

// Example: a 1000-byte buffer filled by reads of 600 and 300 bytes and then end of output returns
// 900; a time-out on any read returns none, even after a partial fill.
std::optional<std::size_t> ChildProcess::ReadStdoutFull(std::span<std::byte> buffer,
                                                        std::chrono::milliseconds timeoutPerRead,
                                                        std::stop_token token) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = ReadStdout(buffer.subspan(filled), timeoutPerRead, token);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        filled += *n;
    }
    return filled;
}

bool ChildProcess::ReadStdoutToEnd(std::vector<std::uint8_t>& destination,
                                   std::chrono::milliseconds timeout, std::stop_token token) {
    // One total deadline: each read gets what is left, so a slow trickle cannot stretch it. With 0
    // left, ReadStdout still tries one non-blocking read before it reports the time-out.
    const auto deadline = Clock::now() + timeout;
    std::byte chunk[64 * 1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            left = std::chrono::milliseconds(0);
        auto n = ReadStdout(chunk, left, token);
        if (!n)
            return false;
        if (*n == 0)
            return true;
        auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk);
        destination.insert(destination.end(), bytes, bytes + *n);
    }
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, std::stop_token token) {
    if (token.stop_requested())
        throw OperationCanceledException();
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
        // True is returned only once the child is reaped and standard error has reached end of
        // file, so every line is delivered first; at the deadline the result is whether the child
        // had exited.
        const bool exited = TryReap(false);
        if (exited && !StderrFd.IsValid())
            return true;
        const int wait = RemainingMs(deadline);
        if (wait == 0)
            return exited;
        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1;
        if (StdoutFd.IsValid()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {StdoutFd.Get(), POLLIN, 0};
        }
        if (StderrFd.IsValid()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {StderrFd.Get(), POLLIN, 0};
        }
        // The pidfd is polled only while the child runs; after the exit it stays readable and
        // would make poll return at once on every pass.
        if (!exited && PidFd.IsValid())
            fds[count++] = {PidFd.Get(), POLLIN, 0};
        if (cancelFd >= 0)
            fds[count++] = {cancelFd, POLLIN, 0};
        // Without a pidfd the exit is noticed by polling waitpid.
        const int slice = (!exited && !PidFd.IsValid()) ? std::min(wait, 5) : wait;
        // Example: with 2000 ms left and no pidfd, poll waits at most 5 ms before waitpid is tried
        // again.
        int r = ::poll(fds, count, slice);
        // A failing poll sleeps 1 ms so the loop cannot spin at full speed.
        if (r < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (outIndex >= 0 && fds[outIndex].revents != 0) {
            char sink[16384];
            // Output nobody reads is thrown away; end of file or a hard error closes the
            // descriptor and drops it from the poll set.
            ssize_t n = ::read(StdoutFd.Get(), sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                StdoutFd.Reset();
        }
        if (errIndex >= 0 && fds[errIndex].revents != 0)
            PumpStderr();
        // Checked after the pump so that lines already read reach the handler before the throw.
        if (token.stop_requested())
            throw OperationCanceledException();
    }
}

}  // namespace qen
