#include "core/media/ToolTimeoutWatch.h"

namespace qen {
namespace {

thread_local ToolTimeoutWatch* tInnermost = nullptr;

}  // namespace

ToolTimeoutWatch::ToolTimeoutWatch() : Outer(tInnermost) {
    tInnermost = this;
}

ToolTimeoutWatch::~ToolTimeoutWatch() {
    tInnermost = Outer;
    if (HasTimedOut && Outer)
        Outer->HasTimedOut = true;
}

void ToolTimeoutWatch::NoteTimeout() {
    if (tInnermost)
        tInnermost->HasTimedOut = true;
}

std::string ToolTimeoutWatch::UnflaggedWarning(const std::string& path) {
    return "Sampling '" + path +
           "' timed out, also at normal priority; the machine is too busy or the file too slow "
           "to read. The file is not marked as failed and is sampled again at the next scan.";
}

}  // namespace qen
