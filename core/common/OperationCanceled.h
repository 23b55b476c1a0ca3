#pragma once
// The error that ends work stopped through its std::stop_token.

#include <stdexcept>

namespace qen {

class OperationCanceled : public std::runtime_error {
public:
    OperationCanceled() : std::runtime_error("The operation was canceled.") {}
};

}  // namespace qen
