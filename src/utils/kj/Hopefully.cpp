#include "utils/kj/Hopefully.hpp"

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
