#pragma once
// The process host: runs a command's action and turns Ctrl+C and termination
// requests into cancellation.
//
// SIGINT and SIGTERM are blocked in every thread and waited for on one
// dedicated thread (no work ever happens in a signal handler). The first such
// signal stops the action's token; an action that has not finished two
// seconds later ends the process with 128 + the signal's number (130 for
// Ctrl+C, 143 for a termination request). Those two seconds are the
// action's own: time its threads spent waiting for a processor on a busy
// machine does not count (ProcessorWait), nor time they waited for tools
// the load holds up, to go or to start (ChildProcess::LoadWaitsUnderWay).
// A save under way at that moment (PendingSaves) is never cut short: the
// process says so and waits for it, then gives the action another grace
// time; a further signal during the save ends the process at once, leaving
// the last complete save in place.
// SIGPIPE is ignored, so a closed output pipe is a failed write, never a
// dead process.

#include <chrono>
#include <functional>
#include <stop_token>

namespace qen {

class ProcessHost {
public:
    // Call first in main, before any thread exists, so that every thread
    // started later inherits the blocked signals.
    static void Prepare();

    // Runs the action on a thread of its own and returns its exit code. An
    // error escaping the action is written to standard error as
    // "Unhandled exception: " + its text and gives 1; a cancellation escaping
    // it gives 1 silently.
    static int Run(const std::function<int(std::stop_token)>& action,
                   std::chrono::milliseconds grace = std::chrono::seconds(2));

    // Work that must happen however the process ends (on a forced end after
    // a signal, and after the action has returned), such as emptying the
    // crash journal's markers. Hooks must be quick and must not throw.
    static void AddExitHook(std::function<void()> hook);
};

}  // namespace qen
