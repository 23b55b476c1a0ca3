#pragma once
// The "now waiting" signal of tests that stop something while it waits:
// a thread of this process is sitting in poll(2) or ppoll(2), as a read of
// a child's output does. A stop requested after that lands on the wait
// itself, on a busy machine too, where a fixed sleep may end before the
// wait has even begun.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qen::test {

inline pid_t CurrentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while thread `tid` of this process is blocked in poll or ppoll.
inline bool IsPolling(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false;  // "running", or the thread is gone
    return number == SYS_poll || number == SYS_ppoll;
}

// Waits until thread `tid` polls; false when it has not within `limit`.
inline bool WaitUntilPolling(pid_t tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (IsPolling(tid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace qen::test
