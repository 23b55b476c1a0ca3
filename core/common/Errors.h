#pragma once
// Error kinds shared by every subsystem. Each carries the exact text its
// raiser gives; Kind() names the kind in log lines ("Reason: <kind>: <text>").

#include <stdexcept>
#include <string>

#include "core/common/OperationCanceled.h"

namespace qen {

// A wait that ran out of time (a stalled child process, a stalled download).
class TimeoutException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "TimeoutException"; }
};

// The one cancellation error (core/common/OperationCanceled.h), under the
// name the child-process and media code also uses.
using OperationCanceledException = OperationCanceled;

}  // namespace qen
