#include "vqAWG/vqAWGUtils/Value.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/throw_exception.hpp>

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

std::string fixedText(double x) {
  const int length = std::snprintf(nullptr, 0, "%f", x);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%f", x);
  out.resize(static_cast<std::size_t>(length));
  return out;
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
    case eVALUE_STRING: return std::stod(std::get<std::string>(payload_));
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
