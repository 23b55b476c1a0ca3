#pragma once
// Error kinds shared by every subsystem. Each carries the exact text its
// raiser gives; Kind() names the kind in log lines ("Reason: <kind>: <text>").

#include <stdexcept>
#include <string>

namespace qen {

// A wait that ran out of time (a stalled child process, a stalled download).
class TimeoutException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "TimeoutException"; }
};

// The operation noticed that its std::stop_token was triggered.
class OperationCanceledException : public std::runtime_error {
public:
    OperationCanceledException() : std::runtime_error("The operation was canceled.") {}
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "OperationCanceledException"; }
};

}  // namespace qen
