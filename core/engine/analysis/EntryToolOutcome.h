#pragma once
// The one rule of what a tool step's outcome does to its catalogue entry.
//
// A step the file failed is the file's verdict: the entry carries the
// step's flag, and a later scan skips the file unless failed files are
// retried. A step without a verdict (its run ran out of time, also at
// normal priority and judged by its own progress: the machine was too
// busy) leaves the entry unflagged with a warning that says so, so that
// the next scan tries again. A stopped step is no verdict either, and says
// nothing.

#include <string>

#include "core/catalogue/EntryFlags.h"
#include "core/media/tools/ToolOutcome.h"

namespace qen {

class Logger;

namespace detail {

enum class ToolStep { Sampling, Probe, AudioFingerprint };

// Whether a step that did not finish failed because of the file: true for
// a FileFault. Logs the step's warning for an outcome without a verdict.
bool IsFileVerdict(const ToolOutcome& outcome, ToolStep step, const std::string& path, Logger& log);

// The flags the outcome sets on the entry: the step's flag when the file
// is at fault (IsFileVerdict), else none.
EntryFlags FailureFlags(const ToolOutcome& outcome, ToolStep step, const std::string& path,
                        Logger& log);

// The warning logged for a file left unflagged by the step.
std::string UnflaggedWarning(ToolStep step, const std::string& path);

}  // namespace detail
}  // namespace qen
