#include "vqAWG/vqAWGUtils/Value.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "api/common/ClassicNumbers.hpp"
#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2.220446049250313e-16

// Double to unsigned: strict at -1 and at 2^32, truncating in between.
std::uint32_t doubleToUint(double x) {
  if (std::isnan(x)) VQ_THROW(NotANumberCast());
  if (x <= -1.0) VQ_THROW(boost::numeric::negative_overflow());
  if (x >= 4294967296.0) VQ_THROW(boost::numeric::positive_overflow());
  return static_cast<std::uint32_t>(std::trunc(x));  // trunc of (-1, 0) is -0.0, which converts to 0
}

// Double to int: values from 2^31 up to 2^32 take the unsigned path and wrap,
// so 32-bit masks written as positive numbers keep their bits.
std::int32_t doubleToInt(double x) {
  if (std::isnan(x)) VQ_THROW(NotANumberCast());
  if (x <= -2147483649.0) VQ_THROW(boost::numeric::negative_overflow());
  if (x >= 2147483648.0) return static_cast<std::int32_t>(doubleToUint(x));
  return static_cast<std::int32_t>(std::trunc(x));
}

std::string fixedText(double x) { return formatDoubleClassic("%f", x); }

// std::stod in the "C" locale: the same exceptions for no number and for a
// value out of range.
double doubleFromText(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = strtodClassic(text.c_str(), &end);
  if (end == text.c_str()) throw std::invalid_argument("stod");
  if (errno == ERANGE) throw std::out_of_range("stod");
  return value;
}

}  // namespace

std::int32_t Value::toInt() const {
  switch (type_) {
    case eVALUE_INT: return std::get<std::int32_t>(payload_);
    case eVALUE_UNSIGNED: return static_cast<std::int32_t>(std::get<std::uint32_t>(payload_));
    case eVALUE_BOOL: return std::get<bool>(payload_) ? 1 : 0;
    case eVALUE_DOUBLE: return doubleToInt(std::get<double>(payload_));
    case eVALUE_STRING:
      // Only the low 32 bits of the parsed number count.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(
          static_cast<std::uint64_t>(std::stoll(std::get<std::string>(payload_), nullptr, 10))));
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in toInt conversion"));
}

std::uint32_t Value::toUint() const {
  switch (type_) {
    case eVALUE_INT: {
      const std::int32_t v = std::get<std::int32_t>(payload_);
      if (v < 0) VQ_THROW(boost::numeric::negative_overflow());
      return static_cast<std::uint32_t>(v);
    }
    case eVALUE_UNSIGNED: return std::get<std::uint32_t>(payload_);
    case eVALUE_BOOL: return std::get<bool>(payload_) ? 1U : 0U;
    case eVALUE_DOUBLE: return doubleToUint(std::get<double>(payload_));
    case eVALUE_STRING: return static_cast<std::uint32_t>(std::stoull(std::get<std::string>(payload_), nullptr, 10));
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in toUint conversion"));
}

double Value::toDouble() const {
  switch (type_) {
    case eVALUE_INT: return std::get<std::int32_t>(payload_);
    case eVALUE_UNSIGNED: return std::get<std::uint32_t>(payload_);
    case eVALUE_BOOL: return std::get<bool>(payload_) ? 1.0 : 0.0;
    case eVALUE_DOUBLE: return std::get<double>(payload_);
    case eVALUE_STRING: return doubleFromText(std::get<std::string>(payload_));
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in toDouble conversion"));
}

bool Value::toBool() const {
  switch (type_) {
    case eVALUE_INT: return std::get<std::int32_t>(payload_) != 0;
    case eVALUE_UNSIGNED: return std::get<std::uint32_t>(payload_) != 0;
    case eVALUE_BOOL: return std::get<bool>(payload_);
    case eVALUE_DOUBLE:
      // Written so that a NaN counts as true.
      return !(std::fabs(std::get<double>(payload_)) < kEpsilon);
    case eVALUE_STRING: return std::get<std::string>(payload_) == "true";
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in toBool conversion"));
}

std::string Value::toString() const {
  switch (type_) {
    case eVALUE_INT: return std::to_string(std::get<std::int32_t>(payload_));
    case eVALUE_UNSIGNED: return std::to_string(std::get<std::uint32_t>(payload_));
    case eVALUE_BOOL: return std::get<bool>(payload_) ? "1" : "0";
    case eVALUE_DOUBLE: return fixedText(std::get<double>(payload_));
    case eVALUE_STRING: return std::get<std::string>(payload_);
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in toString conversion"));
}

namespace {

bool withinEpsilon(double a, double b) { return std::fabs(a - b) < kEpsilon; }

}  // namespace

bool constantsEqual(const Value& a, const Value& b) {
  if (a.empty() || b.empty()) VQ_THROW(ValueException("unknown value type detected in comparison"));
  const bool aText = a.type() == eVALUE_STRING;
  const bool bText = b.type() == eVALUE_STRING;
  if (aText || bText) return aText && bText && a == b;
  return withinEpsilon(a.toDouble(), b.toDouble());
}

std::uint64_t combineHashKeys(std::uint64_t seed, std::uint64_t key) noexcept {
  // The finaliser of SplitMix64 over the sum: every input bit reaches every
  // output bit, and the order of the parts matters.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull + key;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// Doubles below this magnitude have neighbours closer than one epsilon and
// are keyed by cells; from it on (ulp 4 epsilon) equal doubles are
// identical and are keyed by their bits. NaNs and infinities are never
// equal to anything, so any key does for them.
constexpr double kCellKeyedBelow = 4.0;
// Cells of 2^-44 (about 5.7e-14): of doubles spread over a cell, one in
// 2^-44 / (4 epsilon) = 64 lies near enough to its edge to need a second key.
constexpr int kCellBits = 44;

}  // namespace

Value::HashKeys Value::hashKeys() const noexcept {
  HashKeys keys;
  const auto tagged = [this](std::uint64_t payload) {
    return combineHashKeys(static_cast<std::uint64_t>(type_), payload);
  };
  switch (type_) {
    case eVALUE_INT: keys.primary = tagged(static_cast<std::uint32_t>(std::get<std::int32_t>(payload_))); break;
    case eVALUE_UNSIGNED: keys.primary = tagged(std::get<std::uint32_t>(payload_)); break;
    case eVALUE_BOOL: keys.primary = tagged(std::get<bool>(payload_) ? 1 : 0); break;
    case eVALUE_STRING: keys.primary = tagged(std::hash<std::string>{}(std::get<std::string>(payload_))); break;
    case eVALUE_DOUBLE: {
      const double x = std::get<double>(payload_);
      if (!(std::fabs(x) < kCellKeyedBelow)) {
        keys.primary = tagged(std::bit_cast<std::uint64_t>(x));
        break;
      }
      // The nearest cell centre k * 2^-44; both steps are exact (a power of
      // two and |k| < 2^46), and so is the offset (Sterbenz, or k = 0).
      const long long k = std::llround(std::ldexp(x, kCellBits));
      const double offset = x - std::ldexp(static_cast<double>(k), -kCellBits);
      const auto cellKey = [&tagged](long long cell) {
        return tagged(combineHashKeys(kCellBits, static_cast<std::uint64_t>(cell)));
      };
      keys.primary = cellKey(k);
      // Two epsilon of margin: the edge itself is half a cell from the centre.
      if (std::fabs(offset) > std::ldexp(1.0, -kCellBits - 1) - 2 * kEpsilon) {
        keys.alternate = cellKey(offset > 0 ? k + 1 : k - 1);
        keys.hasAlternate = true;
      }
      break;
    }
    default: keys.primary = tagged(0); break;
  }
  return keys;
}

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case eVALUE_INT: return std::get<std::int32_t>(payload_) == std::get<std::int32_t>(other.payload_);
    case eVALUE_UNSIGNED: return std::get<std::uint32_t>(payload_) == std::get<std::uint32_t>(other.payload_);
    case eVALUE_BOOL: return std::get<bool>(payload_) == std::get<bool>(other.payload_);
    case eVALUE_DOUBLE: return withinEpsilon(std::get<double>(payload_), std::get<double>(other.payload_));
    case eVALUE_STRING: return std::get<std::string>(payload_) == std::get<std::string>(other.payload_);
    default: break;
  }
  VQ_THROW(ValueException("unknown value type detected in comparison"));
}

}  // namespace vantrel
