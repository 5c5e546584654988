#include "event/VQEvent.hpp"

#include <cstring>

#include "api/common/VQException.hpp"

namespace vantrel {

std::string_view eventPathView(const VQEvent& event) noexcept {
  return std::string_view(event.path, ::strnlen(event.path, kVQEventPathSize));
}

std::string stringFromEventPath(const VQEvent& event) { return std::string(eventPathView(event)); }

const std::uint8_t* checkedEventValues(const VQEvent& event, std::size_t elementSize) {
  if (event.count == 0) return nullptr;
  if (elementSize == 0 || event.count > kVQEventValueAreaSize / elementSize) {
    VQ_THROW(VQException("Event of '" + stringFromEventPath(event) + "' claims " + std::to_string(event.count) +
                         " values of " + std::to_string(elementSize) +
                         " bytes, more than the event's value area holds."));
  }
  if (event.value == nullptr) {
    VQ_THROW(VQException("Event of '" + stringFromEventPath(event) + "' has " + std::to_string(event.count) +
                         " values but no value array."));
  }
  return static_cast<const std::uint8_t*>(event.value);
}

}  // namespace vantrel
