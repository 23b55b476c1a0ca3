#include "core/platform/ProcessSpawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

// The child's code must not be instrumented: it shares the memory, the
// thread-local state and the sanitizer runtime of the parent's thread, and
// a sanitizer report from there would take the runtime's locks. Not inlined,
// so that the attribute holds.
#define QEN_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

namespace qen::detail {

namespace {

// The kernel's signal set is _NSIG - 1 bits, not glibc's 1024.
constexpr std::size_t kKernelSigsetBytes = (_NSIG - 1) / 8;

// A kernel `struct sigaction` of zeros is SIG_DFL with no flags and an empty
// mask on every architecture; the array is larger than any of them.
constexpr unsigned long kDefaultAction[8] = {};

constexpr int kChildFailed = 127;

// Everything the child reads, laid out before the fork (plain arrays: no
// C++ call, not even an operator[], runs in the child).
struct ChildPlan {
    const SpawnRequest* Request = nullptr;
    pid_t Parent = -1;
    int StdoutFd = -1;
    int StderrFd = -1;
    int ErrorFd = -1;  // CLOEXEC pipe end: carries the errno of a failed start
    int DefaultSignals[_NSIG] = {};
    int DefaultSignalCount = 0;
    long OpenLimit = 0;  // descriptors to close one by one without close_range
};

// Raw calls only from here to the exec: libc wrappers may be intercepted by
// the sanitizers or keep state of their own. errno is the parent thread's
// (the same thread pointer), which is harmless: the parent reads it only
// after calls of its own.
[[noreturn]] QEN_CHILD_CODE void ExitChild() {
    for (;;)
        ::syscall(SYS_exit_group, kChildFailed);
}

[[noreturn]] QEN_CHILD_CODE void FailChild(int errorFd, int error) {
    ::syscall(SYS_write, errorFd, &error, sizeof error);
    ExitChild();
}

// Makes `target` (0, 1 or 2) a copy of `source`, or /dev/null opened with
// `flags` when there is no source. Sources are above 2, so no earlier
// redirection overwrites a later one's source. Returns 0 or an errno.
QEN_CHILD_CODE int Redirect(int target, int source, int flags) {
    bool opened = false;
    if (source < 0) {
        source =
            static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags | O_CLOEXEC, 0));
        if (source < 0)
            return errno;
        if (source == target)  // the lowest free descriptor was the one wanted
            return ::syscall(SYS_fcntl, source, F_SETFD, 0) == 0 ? 0 : errno;
        opened = true;
    }
    const int error = ::syscall(SYS_dup3, source, target, 0) < 0 ? errno : 0;
    if (opened)
        ::syscall(SYS_close, source);
    return error;
}

// Closes descriptors from `first` to `last` (both included).
QEN_CHILD_CODE void CloseRange(unsigned first, unsigned last, long openLimit) {
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
#endif
    for (long fd = first; fd <= static_cast<long>(last) && fd < openLimit; ++fd)
        ::syscall(SYS_close, fd);
}

[[noreturn]] QEN_CHILD_CODE void RunChild(const ChildPlan& plan) {
    const SpawnRequest& request = *plan.Request;
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have gone before the line above: then the signal will
    // never come, and nobody waits for this child.
    if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan.Parent)
        ExitChild();
    // All signals are blocked (the parent blocked them for the fork); a
    // handler of the parent must not run here, in its memory, once they are
    // unblocked below.
    for (int i = 0; i < plan.DefaultSignalCount; ++i)
        ::syscall(SYS_rt_sigaction, plan.DefaultSignals[i], kDefaultAction, nullptr,
                  kKernelSigsetBytes);
    // Our own group: a Ctrl+C at the terminal is ours to handle, and Kill
    // reaches everything the tool starts.
    ::syscall(SYS_setpgid, 0, 0);
    int error = Redirect(0, -1, O_RDONLY);
    if (error == 0)
        error = Redirect(1, plan.StdoutFd, O_WRONLY);
    if (error == 0)
        error = Redirect(2, plan.StderrFd, O_WRONLY);
    if (error != 0)
        FailChild(plan.ErrorFd, error);
    // Descriptors other threads opened without O_CLOEXEC must not leak into
    // the tool (a leaked pipe end would keep another child's output open).
    // The error pipe closes itself at the exec.
    CloseRange(3, static_cast<unsigned>(plan.ErrorFd) - 1, plan.OpenLimit);
    CloseRange(static_cast<unsigned>(plan.ErrorFd) + 1, ~0u, plan.OpenLimit);
    if (request.WorkingDirectory && ::syscall(SYS_chdir, request.WorkingDirectory) != 0)
        FailChild(plan.ErrorFd, errno);
    if (request.DataLimit != 0) {
        const struct rlimit limit {
            static_cast<rlim_t>(request.DataLimit), static_cast<rlim_t>(request.DataLimit)
        };
        ::syscall(SYS_prlimit64, 0, RLIMIT_DATA, &limit, nullptr);
    }
    if (request.IdlePriority) {
        // Last before the exec, so that the little left of the start does not
        // wait at idle priority on a busy machine.
        const sched_param param{};
        ::syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &param);
        ::syscall(SYS_setpriority, PRIO_PROCESS, 0, 19);
    }
    const std::uint64_t noSignals[2] = {0, 0};
    static_assert(kKernelSigsetBytes <= sizeof noSignals);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, noSignals, nullptr, kKernelSigsetBytes);
    ::syscall(SYS_execve, request.Path, request.Argv, request.Envp);
    FailChild(plan.ErrorFd, errno);
}

// The signals the child resets: those whose default the tool relies on, and
// every one the parent handles (the C library's own ones, which it refuses
// to report, included).
void CollectDefaultSignals(ChildPlan& plan) {
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        bool reset = false;
        for (int always : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
            reset = reset || signal == always;
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0)
            reset = true;
        else if ((action.sa_flags & SA_SIGINFO) != 0 ||
                 (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN))
            reset = true;
        if (reset)
            plan.DefaultSignals[plan.DefaultSignalCount++] = signal;
    }
}

// A descriptor the child takes as a source of its redirections must be
// above 2 (see Redirect); a copy is made where it is not.
bool LiftAboveStandard(int& fd, FileDescriptor& copy) {
    if (fd < 0 || fd > 2)
        return true;
    copy.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    fd = copy.Get();
    return copy.IsValid();
}

}  // namespace

SpawnResult SpawnProcess(const SpawnRequest& request) noexcept {
    ChildPlan plan;
    plan.Request = &request;
    plan.Parent = ::getpid();
    plan.StdoutFd = request.StdoutFd;
    plan.StderrFd = request.StderrFd;
    FileDescriptor stdoutCopy, stderrCopy;
    if (!LiftAboveStandard(plan.StdoutFd, stdoutCopy) ||
        !LiftAboveStandard(plan.StderrFd, stderrCopy))
        return {-1, errno};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, errno};
    FileDescriptor errorRead(fds[0]);
    FileDescriptor errorWrite(fds[1]);
    plan.ErrorFd = errorWrite.Get();
    FileDescriptor errorWriteCopy;
    if (!LiftAboveStandard(plan.ErrorFd, errorWriteCopy))
        return {-1, errno};
    CollectDefaultSignals(plan);
    rlimit limit{};
    plan.OpenLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                         ? static_cast<long>(limit.rlim_cur)
                         : (1L << 20);

    // Blocked for the parent's thread and so inherited by the child, which
    // unblocks them once its handlers are the defaults.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0)
        RunChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return {-1, forkError};

    // Nothing to read once the exec closed the pipe's write end; the errno
    // of the failure otherwise.
    errorWrite.Reset();
    errorWriteCopy.Reset();
    int childError = 0;
    const ssize_t got = ReadFull(errorRead.Get(), &childError, sizeof childError);
    if (got == 0)
        return {pid, 0};
    if (got != static_cast<ssize_t>(sizeof childError)) {
        // Not told whether the exec happened: a child we cannot account for
        // is not left running.
        childError = got < 0 ? errno : EIO;
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    return {-1, childError};
}

}  // namespace qen::detail
