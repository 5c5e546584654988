// How the kinds of two operands combine into the kind of a binary operation's
// result, and the refinement ("subkind") carried by evaluated values. The
// kinds themselves (VarType, varTypeName) are those of the syntax tree.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "vqAWG/vqAWGCompilerLib/zarmo/VarType.hpp"

namespace vantrel {

enum Subkind : std::int32_t {
  eSUBKIND_NONE = 0,
  eSUBKIND_BOOL = 1,  // known to be 0 or 1
  eSUBKIND_ARG = 2,   // comes from a parameter of a user function
  eSUBKIND_VECT = 3,  // an element of a wave array
};

class VarTypeException : public std::exception {
 public:
  VarTypeException() = default;
  explicit VarTypeException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "VarType Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// "none", "bool", "arg", "vect"; values outside 1..3 are "none".
std::string subkindName(std::int32_t subkind);

// The kind of the result of a binary operation (left operand a, right b).
// Raises VarTypeException (message 141) for kinds outside 0..6.
std::int32_t combineVarTypes(std::int32_t a, std::int32_t b);

std::int32_t combineSubkinds(std::int32_t a, std::int32_t b);

}  // namespace vantrel
