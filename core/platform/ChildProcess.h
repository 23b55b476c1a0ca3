#pragma once
// Child processes of external tools (ffmpeg, ffprobe, tar).
//
// A child is started with an argument vector, never through a shell, in its
// own process group, with standard input on /dev/null. Its standard output
// and standard error are pipes read with poll(2) on the caller's thread, so
// a child that fills one pipe while the caller waits on the other can never
// block. Killing sends SIGKILL to the whole process group and reaps the
// child, so no descendant outlives a time-out or a cancellation; the
// destructor does the same for a child still running.
//
// A child never outlives the process that started it: the kernel sends it
// SIGKILL when that process dies without running destructors (a crash,
// SIGKILL). The signal comes when the *thread* that called Start ends, so a
// ChildProcess stays on the thread that started it, from Start to its exit:
// it is never handed to another thread, nor kept past the end of its own.
// The standard-error line handler runs on that thread, inside the read and
// wait calls.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/FileDescriptor.h"

namespace qen {

struct ChildProcessStartInfo {
    std::string Executable;              // run as given: no PATH search
    std::vector<std::string> Arguments;  // argv[1..]; argv[0] is Executable
    std::string WorkingDirectory;        // empty: the executable's folder
    bool RedirectStdout = true;          // false: /dev/null
    bool RedirectStderr = false;         // false: /dev/null
    // SCHED_IDLE (and nice 19), set in the child just before the exec, so
    // every thread the tool creates inherits it. Where the system refuses,
    // the child runs at normal priority.
    bool IdlePriority = false;
    // A bound on the child's data (RLIMIT_DATA: its heap and private
    // mappings), so that a tool cannot take more memory than the caller
    // allows it: an allocation past it fails in the tool. 0: none of its own.
    std::uint64_t DataLimitBytes = 0;
};

class ChildProcess {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    // Throws std::system_error when the executable cannot be started.
    static ChildProcess Start(const ChildProcessStartInfo& info);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills and reaps a child that is still running

    pid_t Id() const { return Pid; }

    // Receives each standard-error line without its line end (lines end at
    // LF, CR or CR LF; a last line without an end is delivered at the end of
    // the output). Called inside the read and wait calls below.
    void SetStderrLineHandler(LineHandler handler) { StderrHandler = std::move(handler); }

    // One read of standard output, waiting at most `timeout` for data.
    // Returns the number of bytes read, 0 at the end of the output, or none
    // when the time ran out. Throws OperationCanceledException when the token
    // is triggered (the child keeps running; Kill it or let the destructor).
    std::optional<std::size_t> ReadStdout(std::span<std::byte> buffer,
                                          std::chrono::milliseconds timeout,
                                          std::stop_token token = {});

    // Fills the whole buffer unless the output ends first; every single read
    // waits at most `timeoutPerRead`. Returns the bytes filled (less than the
    // buffer only at the end of the output), or none on a time-out.
    std::optional<std::size_t> ReadStdoutFull(std::span<std::byte> buffer,
                                              std::chrono::milliseconds timeoutPerRead,
                                              std::stop_token token = {});

    // Appends all of standard output to `destination` within `timeout` in
    // total. False when the time ran out before the output ended.
    bool ReadStdoutToEnd(std::vector<std::uint8_t>& destination, std::chrono::milliseconds timeout,
                         std::stop_token token = {});

    // Waits at most `timeout` for the child to exit, delivering standard-error
    // lines meanwhile and discarding standard output nobody reads any more
    // (a child blocked on a full pipe could otherwise never exit). After the
    // exit, the rest of standard error is delivered within the same time.
    bool WaitForExit(std::chrono::milliseconds timeout, std::stop_token token = {});

    // True once the child has exited (reaps it without waiting).
    bool HasExited();

    // The exit code after the child exited: its status, or 128 + the signal
    // number for a child ended by a signal; -1 when the status was lost.
    int ExitCode() const { return ExitStatus; }

    // SIGKILL to the child's process group, then reap. Failures are ignored.
    void Kill() noexcept;

    // How many threads wait now for a child that the load holds up: inside
    // Kill for a killed child to be reaped, inside Start for a child at idle
    // priority to begin its exec (the starting thread waits for that). A
    // dying child still needs the processor to go, a starting one to run its
    // exec, and at idle priority on a busy machine either may wait a second
    // or more for it: time the load takes, not the caller.
    static int LoadWaitsUnderWay() noexcept;

    // The processor time the running child has used so far, all its threads
    // together (user and system); none once it is reaped or where the system
    // does not tell. Unlike the wall clock, it only advances while the child
    // gets to run, so a limit on it holds on a busy machine too.
    std::optional<std::chrono::milliseconds> CpuTime() const;

private:
    ChildProcess() = default;
    void Release() noexcept;
    bool TryReap(bool block) noexcept;
    int CancelFd(const std::stop_token& token);
    void PumpStderr() noexcept;
    void FlushStderrLine(bool endOfOutput);

    pid_t Pid = -1;
    bool Reaped = true;
    int ExitStatus = -1;  // as ExitCode tells it
    FileDescriptor StdoutFd;
    FileDescriptor StderrFd;
    FileDescriptor PidFd;        // readable once the child exits; none where unsupported
    FileDescriptor CancelEvent;  // eventfd signalled by stop callbacks
    LineHandler StderrHandler;
    std::string StderrPartial;
    bool StderrSawCr = false;
};

}  // namespace qen
