#include "api/labview/LvPoll.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "event/VqValueType.hpp"

namespace vantrel::lv {

namespace {

// The first entry of `size` bytes, or null when the event does not hold one
// inside its value area.
const std::uint8_t* lvFirstEntry(const VQEvent& event, std::size_t size) noexcept {
  if (event.count == 0 || event.value == nullptr) return nullptr;
  const auto* begin = static_cast<const std::uint8_t*>(event.value);
  const auto* areaBegin = event.data;
  const auto* areaEnd = event.data + kVQEventValueAreaSize;
  if (begin < areaBegin || begin > areaEnd || static_cast<std::size_t>(areaEnd - begin) < size) return nullptr;
  return begin;
}

template <class V>
V lvRead(const std::uint8_t* p, std::size_t offset) noexcept {
  V v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

std::int32_t truncateToInt32(double value) noexcept {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(value)) return kMin;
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
      if (const auto* p = lvFirstEntry(event, 8)) out.timestamp = lvRead<std::uint64_t>(p, 0);
      break;
    default: break;
  }
  return out;
}

}  // namespace vantrel::lv
