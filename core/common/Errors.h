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

// A call that the object's present state does not allow (AI components that
// are not installed).
class InvalidOperationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "InvalidOperationException"; }
};

// A failed read, write or check of files (archive extraction, download
// integrity, cache reading).
class IOException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "IOException"; }
};

// An HTTP request that failed: a status other than success (StatusCode set)
// or a network error (StatusCode 0).
class HttpRequestException : public std::runtime_error {
public:
    explicit HttpRequestException(const std::string& text, int statusCode = 0)
        : std::runtime_error(text), StatusCode(statusCode) {}
    static constexpr const char* Kind() { return "HttpRequestException"; }
    int StatusCode;
};

// A feature this system does not offer.
class NotSupportedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "NotSupportedException"; }
};

// The one cancellation error (core/common/OperationCanceled.h), under the
// name the child-process and media code also uses.
using OperationCanceledException = OperationCanceled;

}  // namespace qen
