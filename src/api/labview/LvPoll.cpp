/*
 * Reads polled events without leaving their value area. eventValueBytes measures what lies behind
 * the value pointer, and both access paths rest on it: eventRecords throws when the claimed
 * records do not fit, while decodeFirstValue quietly leaves its defaults in place.
 */
#include "api/labview/LvPoll.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"

namespace vantrel::lv {

namespace {

// The first entry of `size` bytes, or null when the event does not hold one
// inside its value area.
const std::uint8_t* lvFirstEntry(const VQEvent& event, std::size_t size) noexcept {
  if (event.count == 0 || eventValueBytes(event) < size) return nullptr;
  return static_cast<const std::uint8_t*>(event.value);
}

template <class V>
V lvRead(const std::uint8_t* p, std::size_t offset) noexcept {
  // Copied bytewise, so the entry needs no particular alignment.
  V v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

std::size_t eventValueBytes(const VQEvent& event) noexcept {
  const auto* begin = static_cast<const std::uint8_t*>(event.value);
  if (begin == nullptr || begin < event.data || begin > event.data + kVQEventValueAreaSize) return 0;
  return static_cast<std::size_t>(event.data + kVQEventValueAreaSize - begin);
}

const std::uint8_t* eventRecords(const VQEvent& event, std::size_t stride) {
  if (event.count == 0) return nullptr;
  // The zero test must come before the division, and dividing avoids a product that could
  // overflow. With 100 bytes left and a stride of 16, 6 records pass and 7 throw.
  if (stride == 0 || event.count > eventValueBytes(event) / stride) {
    VQ_THROW(VQException("Event of '" + stringFromEventPath(event) + "' claims " + std::to_string(event.count) +
                         " values of " + std::to_string(stride) + " bytes, more than its value area holds."));
  }
  return static_cast<const std::uint8_t*>(event.value);
}

std::int32_t truncateToInt32(double value) noexcept {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(value)) return kMin;
  // Truncating before the range test lets 2147483647.9 through as 2147483647, while 2147483648.0
  // gives INT32_MIN. Casting an out-of-range double would be undefined.
  const double t = std::trunc(value);
  if (t < -2147483648.0 || t > 2147483647.0) return kMin;
  return static_cast<std::int32_t>(t);
}

FirstValue decodeFirstValue(const VQEvent& event) noexcept {
  FirstValue out;
  const auto fromDouble = [&](double v) {
    out.doubleValue = v;
    out.intValue = truncateToInt32(v);
    out.hasInt = true;
  };
  const auto fromInteger = [&](std::int64_t v) {
    out.doubleValue = static_cast<double>(v);
    // Keeps the low 32 bits instead of saturating: 4294967301 becomes 5 here, whereas the same
    // number held as a double gives INT32_MIN.
    out.intValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    out.hasInt = true;
  };
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::Double:
      if (const auto* p = lvFirstEntry(event, 8)) fromDouble(lvRead<double>(p, 0));
      break;
    case VqValueType::Integer:
      if (const auto* p = lvFirstEntry(event, 8)) fromInteger(lvRead<std::int64_t>(p, 0));
      break;
    case VqValueType::DoubleTs:
      // Both halves of the 16-byte entry must be readable, otherwise not even the timestamp is
      // taken.
      if (const auto* p = lvFirstEntry(event, 16)) {
        out.timestamp = lvRead<std::uint64_t>(p, 0);
        fromDouble(lvRead<double>(p, 8));
      }
      break;
    case VqValueType::IntegerTs:
      if (const auto* p = lvFirstEntry(event, 16)) {
        out.timestamp = lvRead<std::uint64_t>(p, 0);
        fromInteger(lvRead<std::int64_t>(p, 8));
      }
      break;
    case VqValueType::ByteArrayTs:
      // The timestamp is all that is decoded; hasInt stays false, which tells the caller that the
      // zeros in the two value fields are not data.
      if (const auto* p = lvFirstEntry(event, 8)) out.timestamp = lvRead<std::uint64_t>(p, 0);
      break;
    default: break;
  }
  return out;
}

}  // namespace vantrel::lv
