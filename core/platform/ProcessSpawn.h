#pragma once
// Starts a program in a new process: the one stretch of code that runs
// between the fork and the exec.
//
// The child is made with vfork, so it shares our memory until its exec; it
// runs raw system calls only, on data prepared before the fork, and never
// allocates, locks or touches the C++ runtime (another thread may hold any
// lock at that moment, the sanitizers' own included). It is sent SIGKILL
// when the thread that started it ends: the kernel ties the parent-death
// signal to that thread, not to the process, so a child is to be kept on
// the thread that started it.

#include <sys/types.h>

namespace qen::detail {

struct SpawnRequest {
    const char* Path = nullptr;  // run as given: no PATH search
    char* const* Argv = nullptr;
    char* const* Envp = nullptr;
    const char* WorkingDirectory = nullptr;
    int StdoutFd = -1;  // becomes the child's standard output; -1: /dev/null
    int StderrFd = -1;  // becomes the child's standard error; -1: /dev/null
    // SCHED_IDLE and nice 19, set in the child just before its exec, so every
    // thread the program starts inherits them; a refusal is ignored.
    bool IdlePriority = false;
    // The child's limit on its data (RLIMIT_DATA: heap and private
    // mappings), set with the priority; 0 keeps ours. Where the system
    // refuses (a hard limit below it), ours stands.
    unsigned long long DataLimit = 0;
};

struct SpawnResult {
    pid_t Pid = -1;  // the running child; -1 when it could not be started
    int Error = 0;   // errno of the failed fork, chdir or exec
};

// The child leads a process group of its own, reads /dev/null as standard
// input, holds no other descriptor of ours (O_CLOEXEC or not), blocks no
// signal and has SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP and SIGCHLD at
// their defaults. A child that failed to start has been reaped already.
SpawnResult SpawnProcess(const SpawnRequest& request) noexcept;

}  // namespace qen::detail
