/*
 * Maps a run's exception to a verdict and merges a step's run outcomes by rank: Stopped, then
 * NoVerdict, then FileFault, then Done. A tie keeps the earlier reason.
 */
#include "core/media/tools/ToolOutcome.h"

#include "core/common/Errors.h"
#include "core/common/OperationCanceled.h"
#include "core/media/tools/FFToolsUtils.h"

namespace qen {

ToolOutcome ToolOutcome::OfError(const std::exception& error) {
    if (dynamic_cast<const OperationCanceled*>(&error) != nullptr)
        return Stopped();
    // A CPU-limit time-out derives from TimeoutException, but it blames the file, so it falls
    // through to FileFault.
    if (dynamic_cast<const TimeoutException*>(&error) != nullptr &&
        dynamic_cast<const ToolCpuLimitException*>(&error) == nullptr) {
        return NoVerdict(error.what());
    }
    return FileFault(error.what());
}

void ToolOutcome::Absorb(const ToolOutcome& other) {
    if (other.Verdict == ToolVerdict::Done || Verdict == ToolVerdict::Stopped)
        return;
    if (Verdict == ToolVerdict::Done || other.Verdict == ToolVerdict::Stopped ||
        (other.Verdict == ToolVerdict::NoVerdict && Verdict == ToolVerdict::FileFault)) {
        *this = other;
    }
}

}  // namespace qen
