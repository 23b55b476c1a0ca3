#pragma once
// What one tool step (a grab, a probe, an audio fingerprint, a dense
// stream) came to, returned beside its value.
//
// A step can end four ways, and they mean different things for the file:
// done; failed because of the file (its verdict, with the reason); failed
// without a verdict (a run that ran out of time, also at normal priority
// and judged by its own progress: the machine was too busy, which says
// nothing about the file); or stopped. The media layer only tells which;
// the engine alone decides what an outcome does to a catalogue entry.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace qen {

enum class ToolVerdict { Done, FileFault, NoVerdict, Stopped };

struct ToolOutcome {
    ToolVerdict Verdict = ToolVerdict::Done;
    std::string Reason;

    static ToolOutcome Done() { return {}; }
    static ToolOutcome FileFault(std::string reason) {
        return {ToolVerdict::FileFault, std::move(reason)};
    }
    static ToolOutcome NoVerdict(std::string reason) {
        return {ToolVerdict::NoVerdict, std::move(reason)};
    }
    static ToolOutcome Stopped() { return {ToolVerdict::Stopped, "stopped"}; }

    // The outcome of an error a tool run threw: a stop is Stopped; a
    // time-out is no verdict, unless the run used up its processor time
    // (ToolCpuLimitException: the file kept the tool busy); anything else is
    // the file's fault.
    static ToolOutcome OfError(const std::exception& error);

    bool IsDone() const { return Verdict == ToolVerdict::Done; }
    bool IsNoVerdict() const { return Verdict == ToolVerdict::NoVerdict; }

    // Folds in the failure of another run the same step made (a retry, a
    // look-up): a step that failed after any of its runs ran out of time
    // might have succeeded with time, so it has no verdict; a stop outranks
    // both. A step that got its value in the end is done whatever its runs
    // met on the way; its caller says so.
    void Absorb(const ToolOutcome& other);
};

// A step's value (none unless the step is done) and its outcome. Reads like
// the optional it carries, for the callers that want only the value.
template <typename T>
struct ToolResult {
    std::optional<T> Value;
    ToolOutcome Outcome;

    explicit operator bool() const { return Value.has_value(); }
    T& operator*() { return *Value; }
    const T& operator*() const { return *Value; }
    T* operator->() { return &*Value; }
    const T* operator->() const { return &*Value; }
};

}  // namespace qen
