#pragma once
// The crash handler of the crash journal: it tells a crash of the process
// from a kill.
//
// While a thread is in a risky phase its marker file is armed here. When
// the process crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT raised
// by the process itself), the handler appends a stamp to the armed marker
// of the thread that crashed: a NUL byte and "crash:here". A crash on a
// thread that never had a phase (a decoder's slice thread, for example)
// stamps the one armed marker as "crash:here" when there is only one;
// with several, and for a crash of a worker between its phases, every
// armed marker is stamped "crash:other".
// Then the previous action of the signal is put back and the signal
// raised again, so that the process still dies as it would have (a core
// dump, a sanitizer's report).
//
// A kill, a power cut or the OOM killer leaves its markers without a
// stamp. The handler only reads thread-local and atomic state and calls
// fstat, pwrite, sigaction and raise; markers are opened before their
// phases begin, never in the handler. Each thread that arms a marker gets
// an alternate signal stack, so a stack overflow still reaches it.

#include <string_view>

namespace qen {

class CrashStamp {
public:
    enum class Kind {
        None,      // no stamp: the process was killed or the machine stopped
        Here,      // the process crashed in this marker's phase
        Elsewhere  // it crashed while this phase and others were in progress
    };

    // Installs the handler once per process; later calls do nothing.
    static void Install();

    // The calling thread is in a phase whose marker is the open descriptor
    // `fd`; Disarm ends that before the descriptor is closed or emptied.
    static void Arm(int fd);
    static void Disarm();

    // The kind of the stamp in what follows a marker's line (the bytes
    // after its first NUL).
    static Kind Parse(std::string_view tail);

    // The stamps as the handler writes them, NUL included.
    static constexpr std::string_view kHere{"\0crash:here", 11};
    static constexpr std::string_view kElsewhere{"\0crash:other", 12};
};

}  // namespace qen
