/*
 * Turns a tool step's outcome into what happens to its entry. IsFileVerdict logs the step's
 * warning when a run ended without a verdict, and answers true only for a FileFault. FailureFlags
 * turns that answer into the step's own flag through FailureFlagOf. UnflaggedWarning builds each
 * step's warning text.
 */
#include "core/engine/analysis/EntryToolOutcome.h"

#include "core/runtime/Logger.h"

namespace qen::detail {
namespace {

// The flag a failure of the step's own making sets.
EntryFlags FailureFlagOf(ToolStep step) {
    switch (step) {
        case ToolStep::Sampling:
            return EntryFlags::ThumbnailError;
        case ToolStep::Probe:
            return EntryFlags::MetadataError;
        case ToolStep::AudioFingerprint:
            return EntryFlags::AudioFingerprintError;
    }
    // Reached only for a value outside the three enumerators, which sets no flag.
    return EntryFlags::None;
}

}  // namespace

bool IsFileVerdict(const ToolOutcome& outcome, ToolStep step, const std::string& path,
                   Logger& log) {
    if (outcome.Verdict == ToolVerdict::NoVerdict)
        log.Warn(UnflaggedWarning(step, path));
    // Any verdict other than FileFault or NoVerdict returns false without a warning.
    return outcome.Verdict == ToolVerdict::FileFault;
}

EntryFlags FailureFlags(const ToolOutcome& outcome, ToolStep step, const std::string& path,
                        Logger& log) {
    // A Probe with FileFault gives MetadataError; a Probe with NoVerdict logs its warning and
    // gives None.
    return IsFileVerdict(outcome, step, path, log) ? FailureFlagOf(step) : EntryFlags::None;
}

std::string UnflaggedWarning(ToolStep step, const std::string& path) {
    switch (step) {
        case ToolStep::Probe:
            return "Probing '" + path +
                   "' timed out, also when judged by its own progress; the machine is too busy "
                   "or the file too slow to read. The file is not marked as failed and is "
                   "probed again at the next scan.";
        case ToolStep::AudioFingerprint:
            return "The audio fingerprint of '" + path +
                   "' timed out, also at normal priority; the machine is too busy or the file "
                   "too slow to read. The file is not marked as failed and its fingerprint is "
                   "made at the next scan.";
        case ToolStep::Sampling:
            break;
    }
    // Sampling's text, also used for any value outside the enumerators.
    return "Sampling '" + path +
           "' timed out, also at normal priority; the machine is too busy or the file too slow "
           "to read. The file is not marked as failed and is sampled again at the next scan.";
}

}  // namespace qen::detail
