#pragma once
// Tells ThreadSanitizer about an order between threads that it cannot see
// for itself: a hand-over made inside an uninstrumented library (oneTBB's
// pipeline passing a block from one stage to the next). HandOver on one
// thread, then TakeOver of the same address on another, orders everything
// the first thread did before with everything the second does after.
// Nothing at all outside ThreadSanitizer builds.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qen {

class RaceCheckerUtils {
public:
    static void HandOver(const void* token) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<void*>(token));
#else
        (void)token;
#endif
    }
    static void TakeOver(const void* token) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(const_cast<void*>(token));
#else
        (void)token;
#endif
    }

    // Takes the token over for a scope and hands it over at its end.
    class Scope {
    public:
        explicit Scope(const void* token) : Token(token) { TakeOver(token); }
        ~Scope() { HandOver(Token); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* Token;
    };
};

}  // namespace qen
