#pragma once
// Cancellation: every long operation takes a std::stop_token and, once a stop
// is requested, ends by throwing OperationCanceled. That one exception type
// tells "the user asked to stop" apart from every real failure, so callers
// can wind down quietly instead of reporting an error.

#include <stdexcept>
#include <stop_token>

namespace qen {

class OperationCanceled : public std::runtime_error {
public:
    OperationCanceled() : std::runtime_error("The operation was canceled.") {}
};

inline void ThrowIfCancellationRequested(const std::stop_token& token) {
    if (token.stop_requested())
        throw OperationCanceled();
}

}  // namespace qen
