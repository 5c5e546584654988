#include "api/c/EventRecords.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantrel::api {

std::string lowerCaseEventPath(const VQEvent& event) {
  std::string path = stringFromEventPath(event);
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

void setEventPath(VQEvent& event, std::string_view path) {
  const std::size_t stored = std::min(path.size() + 1, kVQEventPathSize);
  for (std::size_t i = 0; i < stored; ++i) {
    const char c = i < path.size() ? path[i] : '\0';
    event.path[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
}

bool isEventFilled(const VQEvent& event) noexcept { return event.count != 0 && event.valueType != 0; }

void clearEvent(VQEvent& event) noexcept {
  event.valueType = 0;
  event.count = 0;
  event.path[0] = '\0';
}

VQResult_enum deviceStatusToResult(std::uint16_t status) noexcept {
  if (status <= 21) return 0x9000u + status;
  if (status == 0xFFFE) return 0x9102;
  if (status == 0xFFFF) return 0x9101;
  return 0x800F;
}

}  // namespace vantrel::api
