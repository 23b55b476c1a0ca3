#pragma once
// Whether the ffmpeg and ffprobe runs made on this thread failed only
// because they ran out of time.
//
// A grab that times out at idle priority is run again at normal priority
// under limits on its own progress; when that run times out too, the machine
// is too busy or the file too slow to read right now, which says nothing
// about the file (unless the run used up its processor time: then the file
// kept the tool busy). The grab then notes it here, and the caller that decides an
// entry's flags leaves the entry unflagged, so that the next scan tries again.
//
// A watch covers the grabs made on its thread while it lives; watches nest,
// and a time-out noted in an inner one also counts for the outer ones.

#include <exception>
#include <string>

namespace qen {

class ToolTimeoutWatch {
public:
    ToolTimeoutWatch();
    ~ToolTimeoutWatch();
    ToolTimeoutWatch(const ToolTimeoutWatch&) = delete;
    ToolTimeoutWatch& operator=(const ToolTimeoutWatch&) = delete;

    bool TimedOut() const { return HasTimedOut; }

    // Called by a tool run that gave up on time; does nothing when no watch
    // is alive on the calling thread.
    static void NoteTimeout();
    // The same for a run given up under limits on its own progress, judged
    // by the child's processor time: a run that used it up
    // (ToolCpuLimitException) spent it on the file, which is the file's
    // verdict, and is not noted.
    static void NoteTimeout(const std::exception& error);

    // The warnings logged for a file left unflagged this way: its sampling,
    // its probe, its audio fingerprint.
    static std::string UnflaggedWarning(const std::string& path);
    static std::string UnflaggedProbeWarning(const std::string& path);
    static std::string UnflaggedFingerprintWarning(const std::string& path);

private:
    ToolTimeoutWatch* Outer;
    bool HasTimedOut = false;
};

}  // namespace qen
