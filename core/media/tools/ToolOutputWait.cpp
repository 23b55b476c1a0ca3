/*
 * Decides, after each read of a streaming tool's output that timed out, whether to keep waiting.
 * In progress mode it defers to the progress watch; otherwise it checks the starvation watch first
 * and then the wall-clock time since the last output. OutputArrived resets both clocks, so the
 * caller reports every read that returns data.
 */
#include "core/media/tools/ToolOutputWait.h"

#include <algorithm>

namespace qen {

namespace {

// A stream may last as long as the file does.
constexpr std::chrono::milliseconds kNoCeiling = std::chrono::hours(24 * 365);
constexpr std::chrono::milliseconds kSlice{200};

}  // namespace

ToolOutputWait::ToolOutputWait(const ChildProcess& process, std::chrono::milliseconds limit,
                               bool byProgress)
    : Limit(limit),
      ByProgress(byProgress),
      Progress(process, {limit, limit, kNoCeiling}, true),
      Starvation(process),
      LastOutput(Clock::now()) {}

std::chrono::milliseconds ToolOutputWait::ReadSlice() const {
    // Reads wait at most 200 ms, or less when the limit is shorter, so StillGoing is asked several
    // times within each starvation window.
    return std::min(Limit, kSlice);
}

void ToolOutputWait::OutputArrived() {
    Progress.OutputArrived();
    LastOutput = Clock::now();
}

bool ToolOutputWait::StillGoing() {
    if (ByProgress)
        return Progress.StillGoing();
    // A starved idle run ends here before the wall-clock limit is reached, and WasStarved is left
    // set so that Starved() reports it.
    if (Starvation.Starved()) {
        FFToolsUtils::NoteIdleRunStarved();
        WasStarved = true;
        return false;
    }
    return Clock::now() - LastOutput < Limit;
}

}  // namespace qen
