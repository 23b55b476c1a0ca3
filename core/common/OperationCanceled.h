#pragma once
// The error that ends work stopped through its std::stop_token.

#include <exception>
#include <stdexcept>

namespace qen {

class OperationCanceled : public std::runtime_error {
public:
    OperationCanceled() : std::runtime_error("The operation was canceled.") {}
};

// True when the error is an OperationCanceled: a stopped run, not a failure.
// False for any other error and for none.
inline bool IsCancellation(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qen
