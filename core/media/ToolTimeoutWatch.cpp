/*
 * Keeps a per-thread chain of watches: a thread_local pointer names the innermost one, and each
 * watch remembers the one it replaced. A noted time-out marks only the innermost watch; each watch
 * hands its flag to its outer one when destroyed. Watches must end in reverse order of creation on
 * their thread, as scoped objects do.
 */
#include "core/media/ToolTimeoutWatch.h"

#include "core/media/FFToolsUtils.h"

namespace qen {
namespace {

thread_local ToolTimeoutWatch* tInnermost = nullptr;

}  // namespace

ToolTimeoutWatch::ToolTimeoutWatch() : Outer(tInnermost) {
    tInnermost = this;
}

ToolTimeoutWatch::~ToolTimeoutWatch() {
    tInnermost = Outer;
    // The flag moves outward only here, so an outer watch's TimedOut() shows an inner time-out
    // only once the inner watch is gone.
    if (HasTimedOut && Outer)
        Outer->HasTimedOut = true;
}

void ToolTimeoutWatch::NoteTimeout() {
    if (tInnermost)
        tInnermost->HasTimedOut = true;
}

void ToolTimeoutWatch::NoteTimeout(const std::exception& error) {
    // Every other exception type counts as a time-out; only ToolCpuLimitException is left out.
    if (dynamic_cast<const ToolCpuLimitException*>(&error) == nullptr)
        NoteTimeout();
}

std::string ToolTimeoutWatch::UnflaggedWarning(const std::string& path) {
    return "Sampling '" + path +
           "' timed out, also at normal priority; the machine is too busy or the file too slow "
           "to read. The file is not marked as failed and is sampled again at the next scan.";
}

std::string ToolTimeoutWatch::UnflaggedProbeWarning(const std::string& path) {
    return "Probing '" + path +
           "' timed out, also when judged by its own progress; the machine is too busy or the "
           "file too slow to read. The file is not marked as failed and is probed again at the "
           "next scan.";
}

std::string ToolTimeoutWatch::UnflaggedFingerprintWarning(const std::string& path) {
    return "The audio fingerprint of '" + path +
           "' timed out, also at normal priority; the machine is too busy or the file too slow "
           "to read. The file is not marked as failed and its fingerprint is made at the next "
           "scan.";
}

}  // namespace qen
