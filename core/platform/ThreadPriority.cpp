/*
 * Reads and sets the nice value of the calling thread alone: its thread id goes to getpriority and
 * setpriority with PRIO_PROCESS. Elsewhere both report failure. BelowNormalScope lowers the thread
 * to kBelowNormalNice and remembers the earlier value for Restore.
 */
#include "core/platform/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qen {

std::optional<int> ThreadPriority::CurrentNice() {
#if defined(__linux__)
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // -1 is also a valid nice value, so only an errno set by the call marks a failure.
    if (nice == -1 && errno != 0)
        return std::nullopt;
    return nice;
#else
    return std::nullopt;
#endif
}

bool ThreadPriority::SetCurrentNice(int nice) {
#if defined(__linux__)
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
#else
    (void)nice;
    return false;
#endif
}

ThreadPriority::BelowNormalScope::BelowNormalScope() {
    const std::optional<int> current = CurrentNice();
    // When the thread already runs at or below that priority, nothing is remembered, and Restore
    // does nothing.
    if (!current || *current >= kBelowNormalNice)
        return;
    if (SetCurrentNice(kBelowNormalNice))
        Previous = current;
}

void ThreadPriority::BelowNormalScope::Restore() {
    if (!Previous)
        return;
    SetCurrentNice(*Previous);
    // Clearing the value makes a second Restore do nothing.
    Previous.reset();
}

}  // namespace qen
