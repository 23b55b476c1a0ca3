#pragma once
// The cancellation the current thread works under.
//
// A scan's workers run their items inside a scope of the run's token (the
// parallel loop sets it), so every step deep inside an item that may take
// long (a tool run, a library decode) stops with the run without each layer
// in between having to hand the token on. Code that gets a token of its own
// uses that one; code that gets none asks Current().
//
// Scopes nest: the innermost one counts, and leaving it brings back the one
// around it. A thread outside any scope sees a token that never stops.

#include <stop_token>

#include "core/common/OperationCanceled.h"

namespace qen {

class CancellationScope {
public:
    explicit CancellationScope(std::stop_token token) : Previous(std::move(CurrentRef())) {
        CurrentRef() = std::move(token);
    }
    ~CancellationScope() { CurrentRef() = std::move(Previous); }
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

    static std::stop_token Current() { return CurrentRef(); }
    static bool StopRequested() { return CurrentRef().stop_requested(); }
    static void ThrowIfStopped() {
        if (CurrentRef().stop_requested())
            throw OperationCanceled();
    }

private:
    static std::stop_token& CurrentRef() {
        thread_local std::stop_token current;
        return current;
    }

    std::stop_token Previous;
};

}  // namespace qen
