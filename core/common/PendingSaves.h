#pragma once
// The saves under way in this process (catalogue, embedding caches), so
// that a forced end of the process never cuts one short: the process host,
// when a stop is not honoured in time, ends the process only while no save
// runs, and no save can begin once it has decided to end.

#include <functional>

namespace qen {

class PendingSaves {
public:
    // Marks a save under way for its lifetime. Blocks while the process is
    // ending (it never returns then).
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    static int Count();

    // When no save is under way, calls `end`, which must end the process
    // (it runs with new saves held off); otherwise returns at once.
    static void EndIfIdle(const std::function<void()>& end);
};

}  // namespace qen
