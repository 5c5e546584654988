// Vector element types by the code the wire carries, for tests that send
// codes the enumeration does not name (9 and above).
#pragma once

#include <cstdint>

#include "vqAPI.h"

namespace vantrel::testing {

constexpr VQVectorElementType_enum vectorType(std::uint32_t code) {
  return static_cast<VQVectorElementType_enum>(code);
}

}  // namespace vantrel::testing
