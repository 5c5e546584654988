/*
 * Gives access to the path of an event record and judges its claimed count against the value area.
 * The path readers share one bounded view; of the two size checks, one throws on an oversized
 * count and the other caps it at the whole area.
 */
#include "event/VQEvent.hpp"

#include "event/ValueRecordSizes.hpp"

#include <algorithm>
#include <cstring>

#include "api/common/VQException.hpp"

namespace vantrel {

// The view borrows the event's own bytes, so it is valid only while the event lives and its path
// is unchanged.
std::string_view eventPathView(const VQEvent& event) noexcept {
  return std::string_view(event.path, ::strnlen(event.path, kVQEventPathSize));
}

std::string stringFromEventPath(const VQEvent& event) { return std::string(eventPathView(event)); }

std::string lowerCaseEventPath(const VQEvent& event) {
  std::string path(eventPathView(event));
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

void setEventPath(VQEvent& event, std::string_view path) noexcept {
  const std::size_t n = std::min(path.size(), kVQEventPathSize - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = path[i];
    event.path[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  event.path[n] = '\0';
}

bool isEventFilled(const VQEvent& event) noexcept { return event.count != 0 && event.valueType != 0; }

void clearEvent(VQEvent& event) noexcept {
  // Either zero alone makes isEventFilled false; the value pointer is kept.
  event.valueType = 0;
  event.count = 0;
  event.path[0] = '\0';
}

const std::uint8_t* checkedEventValues(const VQEvent& event, std::size_t elementSize) {
  if (event.count == 0) return nullptr;
  // Dividing avoids an overflowing product, and the zero test must precede it. With 64-byte
  // elements, 4194304 / 64 allows 65536.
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

std::size_t eventDeliveredBytes(const VQEvent& event) noexcept {
  if (!isEventFilled(event)) return 0;
  const std::size_t recordSize = fixedValueRecordSize(event.valueType);
  // Size 0 marks a variable layout and short-circuits the division. For 80-byte records, a count
  // of 52429 exceeds 52428 and yields the whole area.
  if (recordSize == 0 || event.count > kVQEventValueAreaSize / recordSize) return kVQEventValueAreaSize;
  return static_cast<std::size_t>(event.count) * recordSize;
}

}  // namespace vantrel
