// The compile-time constant of the Zarmo compiler: the number of a literal or
// of a const/cvar, the text of a string, the name of a wave, or nothing.
// Every consumer reads numbers, truth values and texts out of it through the
// five conversions below; they are lenient inside the 32-bit ranges and strict
// at their edges.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/numeric/conversion/converter_policies.hpp>

namespace vantrel {

enum ValueType : std::int32_t {
  eVALUE_NONE = 0,
  eVALUE_INT = 1,
  eVALUE_UNSIGNED = 2,
  eVALUE_BOOL = 3,
  eVALUE_DOUBLE = 4,
  eVALUE_STRING = 5,
};

// Raised when a Value cannot take part in an operation at all (an empty Value).
class ValueException : public std::exception {
 public:
  ValueException() = default;
  explicit ValueException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Value Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// A double that is not a number has no integer value. It belongs to the same
// family as the overflow errors, so callers that handle numeric conversion
// failures handle it too.
class NotANumberCast : public boost::numeric::bad_numeric_cast {
 public:
  const char* what() const noexcept override { return "bad numeric conversion: not a number"; }
};

class Value {
 public:
  // The empty Value: no alternative, the payload holds int 0.
  Value() = default;
  Value(std::int32_t v) : type_(eVALUE_INT), payload_(v) {}               // NOLINT(google-explicit-constructor)
  Value(std::uint32_t v) : type_(eVALUE_UNSIGNED), payload_(v) {}         // NOLINT(google-explicit-constructor)
  Value(bool v) : type_(eVALUE_BOOL), payload_(v) {}                      // NOLINT(google-explicit-constructor)
  Value(double v) : type_(eVALUE_DOUBLE), payload_(v) {}                  // NOLINT(google-explicit-constructor)
  Value(std::string v) : type_(eVALUE_STRING), payload_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // Without this a string literal would silently become a bool.
  Value(const char* v) : Value(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  // Other arithmetic types must pick an alternative explicitly: a silent
  // narrowing of a 64-bit count or a float would hide range errors.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, std::int32_t> &&
                                          !std::is_same_v<T, std::uint32_t> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, double>,
                                      int> = 0>
  Value(T) = delete;

  ValueType type() const noexcept { return type_; }
  bool empty() const noexcept { return type_ == eVALUE_NONE; }

  std::int32_t toInt() const;
  std::uint32_t toUint() const;
  double toDouble() const;
  bool toBool() const;
  std::string toString() const;

  // Same tag and same content; doubles within one double epsilon.
  bool operator==(const Value& other) const;

  // Keys for a hash index whose hits operator== confirms: two Values that
  // compare equal share a key. `primary` is the Value's own key; a double
  // so close to the edge of its cell that an equal one may lie in the next
  // cell also names that cell's key (`alternate`), which a lookup probes too.
  // An empty Value has a key of its own (operator== raises for it).
  struct HashKeys {
    std::uint64_t primary = 0;
    std::uint64_t alternate = 0;
    bool hasAlternate = false;
  };
  HashKeys hashKeys() const noexcept;

 private:
  ValueType type_ = eVALUE_NONE;
  std::variant<std::int32_t, std::uint32_t, bool, double, std::string> payload_{std::int32_t{0}};
};

// Folds `key` into `seed`: the combined key of a sequence of parts, in
// order (for hash indices over several Values).
std::uint64_t combineHashKeys(std::uint64_t seed, std::uint64_t key) noexcept;

// Equality of the sequencer language's `==` on constants: two texts byte for
// byte; two numbers of any numeric kinds by value, equal when they differ by
// less than one double epsilon (absolute; never for a NaN); a text never
// equals a number. Throws ValueException for an empty Value.
bool constantsEqual(const Value& a, const Value& b);

}  // namespace vantrel
