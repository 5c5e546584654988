#include "utils/kj/Hopefully.hpp"

namespace vantrel::kj_asio {

std::exception_ptr currentExceptionForTransfer() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return utils::ts::ExceptionOr<void>::fromCurrentException().exception();
  try {
    try {
      std::rethrow_exception(current);
    } catch (const kj::Exception& exception) {
      return std::make_exception_ptr(VQException(exception.getDescription().cStr()));
    } catch (...) {
      return current;
    }
  } catch (...) {
    // Building the replacement failed (out of memory): that failure instead.
    return std::current_exception();
  }
}

}  // namespace vantrel::kj_asio

namespace vantrel::kj_asio::detail {

VQException convertToVQException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VQException& exception) {
    return exception;
  } catch (const kj::Exception& exception) {
    return VQException(std::string("Unexpected exception occurred: ") + exception.getDescription().cStr());
  } catch (const std::exception& exception) {
    return VQException(std::string("std::exception occurred: ") + exception.what());
  } catch (...) {
    return VQException("Unexpected exception occurred.");
  }
}

}  // namespace vantrel::kj_asio::detail
