// Kinds of Zarmo variables as far as the syntax tree needs them: the type
// keywords of declarations and the kind of string literals.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

enum VarType : std::int32_t {
  eNOTYPE = 0,
  eVOID = 1,
  eVAR = 2,
  eSTRING = 3,
  eCONST = 4,
  eWAVE = 5,
  eCVAR = 6,
};

// "notype", "void", "var", "string", "const", "wave", "cvar"; values outside
// 1..6 are "notype".
std::string varTypeName(std::int32_t type);

}  // namespace vantrel
