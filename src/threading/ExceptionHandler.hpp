// Receiver of the exceptions that escape a worker thread's hooks.
#pragma once

#include <exception>

namespace vantrel::threading {

class ExceptionHandler {
 public:
  virtual ~ExceptionHandler() = default;
  // Called on the failing thread; whatever escapes it is swallowed there.
  virtual void handle(std::exception_ptr exception) = 0;
};

}  // namespace vantrel::threading
