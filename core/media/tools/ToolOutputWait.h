#pragma once
// Whether a tool that streams its output for as long as the file lasts (the
// audio samples of a fingerprint, the key frames of the dense AI pass) is
// still going while no output arrives.
//
// At idle priority the wall clock decides: at most `limit` since the last
// output, unless the child is seen to get no processor time at all
// (ChildStarvationWatch), which ends the run at once, so that its retry at
// normal priority need not wait for the whole limit. At normal priority the
// child's own progress decides, so that a busy machine only slows it: it is
// given up once it has used `limit` of processor time since its last output,
// or has neither written nor used processor time for that long (stuck on a
// read); there is no ceiling on the whole run.

#include <chrono>
#include <string>
#include <string_view>

#include "core/media/tools/FFToolsUtils.h"
#include "core/platform/ChildProcess.h"
#include "core/platform/ChildStarvationWatch.h"

namespace qen {

class ToolOutputWait {
public:
    ToolOutputWait(const ChildProcess& process, std::chrono::milliseconds limit, bool byProgress);

    // How long one read may wait before StillGoing is asked.
    std::chrono::milliseconds ReadSlice() const;

    void OutputArrived();

    // Called after a read that timed out; false once the limit is passed.
    bool StillGoing();

    // After StillGoing said false: the tool used up its processor time on
    // the file (normal priority only), which is the file's verdict.
    bool SpentProcessorTime() const { return ByProgress && Progress.SpentProcessorTime(); }
    std::string SpentText(std::string_view toolLabel, std::string_view file) const {
        return Progress.SpentText(toolLabel, file);
    }

    // After StillGoing said false: the idle run got no processor time.
    bool Starved() const { return WasStarved; }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds Limit;
    bool ByProgress;
    ToolProgressWatch Progress;
    ChildStarvationWatch Starvation;
    Clock::time_point LastOutput;
    bool WasStarved = false;
};

}  // namespace qen
