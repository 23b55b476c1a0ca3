#pragma once
// The scheduling priority of the calling thread while a run works.
//
// Linux keeps a nice value per thread, not per process, and a new thread
// starts with the value of the thread that made it. So a run lowers its own
// thread before it starts any worker, and every worker it starts inherits
// that; the value it had before is put back when the scope ends. Either
// change may be refused (raising a thread's priority again needs a
// privilege on many systems): a refusal is ignored.

#include <optional>

namespace qen {

class ThreadPriority {
public:
    // The nice value of "below normal".
    static constexpr int kBelowNormalNice = 10;

    // The calling thread's nice value; nothing when it cannot be read.
    static std::optional<int> CurrentNice();
    // Sets the calling thread's nice value; false when refused.
    static bool SetCurrentNice(int nice);

    // Lowers the calling thread to below normal (a thread already lower
    // stays as it is) until Restore or the end of the scope.
    class BelowNormalScope {
    public:
        BelowNormalScope();
        ~BelowNormalScope() { Restore(); }
        BelowNormalScope(const BelowNormalScope&) = delete;
        BelowNormalScope& operator=(const BelowNormalScope&) = delete;
        // Puts the previous value back; later calls do nothing.
        void Restore();

    private:
        std::optional<int> Previous;  // set while lowered
    };
};

}  // namespace qen
