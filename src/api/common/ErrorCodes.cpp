// Provisional: the full result-code table and the barrier's handlers follow.
#include "api/common/ErrorCodes.hpp"

#include "api/common/VQException.hpp"

namespace vantrel {

const std::string& errorCodeMessage(std::uint32_t) {
  static const std::string kDefault = "Unknown error code";
  return kDefault;
}

std::uint32_t errorCodeBase(std::uint32_t code) {
  if (code == 0) return 0;
  if (code >= 0x4000 && code <= 0x4005) return 0x4000;
  return 0x8000;
}

std::int32_t exceptionBarrier(const std::function<void()>& work, std::string* message) {
  try {
    work();
    return 0;
  } catch (const VQException& e) {
    if (message) *message = e.what();
    return e.getCode();
  } catch (...) {
    return 0x8000;
  }
}

std::string formatExceptionMessage(const VQException& exception) {
  return std::string("Exception: ") + exception.what();
}

}  // namespace vantrel
