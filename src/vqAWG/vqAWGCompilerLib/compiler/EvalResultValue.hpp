// One evaluated value: its kind, refinement, compile-time value and the
// register that holds it at run time.
#pragma once

#include <cstdint>

#include "vqAWG/vqAWGUtils/Value.hpp"

namespace vantrel {

struct EvalResultValue {
  std::int32_t varType = 0;  // VarType; 0 when unset
  std::int32_t subkind = 0;  // Subkind
  Value value;               // empty for a var
  std::int32_t reg = -1;     // register of a run-time value; -1 when none
};

}  // namespace vantrel
