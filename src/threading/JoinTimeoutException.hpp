// Raised when a worker thread did not end within its join time-out.
#pragma once

#include <string>
#include <utility>

#include "api/common/VQException.hpp"

namespace vantrel::threading {

class JoinTimeoutException : public VQException {
 public:
  explicit JoinTimeoutException(std::string message) : VQException(std::move(message)) {}
};

// Raises one JoinTimeoutException with the collected text when it is not empty.
void checkTimeoutError(const std::string& text);

}  // namespace vantrel::threading
