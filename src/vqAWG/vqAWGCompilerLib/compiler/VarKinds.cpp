#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kCanNotCombine = 141;

// Rows: left operand 1..6, columns: right operand 0..6. Deliberately not
// symmetric (see combineVarTypes in the header).
constexpr std::int32_t kCombine[6][7] = {
    /* void   */ {eVOID, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* var    */ {eVAR, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* string */ {eSTRING, eVOID, eVAR, eSTRING, eSTRING, eWAVE, eSTRING},
    /* const  */ {eCONST, eVOID, eVAR, eWAVE, eCONST, eWAVE, eCVAR},
    /* wave   */ {eWAVE, eVOID, eVAR, eWAVE, eWAVE, eWAVE, eWAVE},
    /* cvar   */ {eCVAR, eVOID, eVAR, eWAVE, eCVAR, eWAVE, eCVAR},
};

}  // namespace

std::string subkindName(std::int32_t subkind) {
  switch (subkind) {
    case eSUBKIND_BOOL: return "bool";
    case eSUBKIND_ARG: return "arg";
    case eSUBKIND_VECT: return "vect";
    default: return "none";
  }
}

std::int32_t combineVarTypes(std::int32_t a, std::int32_t b) {
  if (a >= 0 && a <= 6 && b >= 0 && b <= 6) {
    if (a == 0) return b;
    return kCombine[a - 1][b];
  }
  VQ_THROW(VarTypeException(formatErrorMessage(kCanNotCombine, varTypeName(a), varTypeName(b))));
}

std::int32_t combineSubkinds(std::int32_t a, std::int32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  if (a == eSUBKIND_ARG || b == eSUBKIND_ARG) return eSUBKIND_ARG;
  if (a == eSUBKIND_BOOL || b == eSUBKIND_BOOL) return eSUBKIND_BOOL;
  return eSUBKIND_NONE;
}

}  // namespace vantrel
