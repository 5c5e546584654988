// Exception of the compiler's resources and of the instruction builders. The
// compiler turns it into an error of the source line being evaluated.
#pragma once

#include <string>
#include <utility>

#include "api/common/VQException.hpp"

namespace vantrel {

class ResourcesException : public VQException {
 public:
  explicit ResourcesException(std::string message)
      : VQException(message.empty() ? std::string("Resource Exception") : std::move(message)) {}
};

}  // namespace vantrel
