/*
 * Creates the two substitute exceptions that ExceptionOr stores when there is no real one to hold,
 * and writes a stream's text to the debug log.
 */
#include "utils/ts/ExceptionOr.hpp"

#include <boost/exception_ptr.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::logging {

void logStreamText(const std::ostringstream& stream) { LogRecord(debug) << stream.str(); }

}  // namespace vantrel::logging

namespace vantrel::utils::ts::detail {

namespace {
std::exception_ptr raised(const VQException& exception) {
  try {
    // Thrown and caught at once, so the pointer holds an exception raised through VQ_THROW.
    VQ_THROW(exception);
  } catch (...) {
    return std::current_exception();
  }
}
}  // namespace

std::exception_ptr noActiveException() {
  return raised(VQException("Attempting to capture an exception, but no exception is active."));
}

std::exception_ptr emptyExceptionPointer() {
  return raised(VQException("An outcome was given an empty exception pointer."));
}

}  // namespace vantrel::utils::ts::detail
