// Builds an empty node (one fresh chunk) for a value-type code.
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

struct VQEvent;

// Raises VQException "Unknown node type (<code>). Consider to upgrade the
// Talvex API." for a code without a node class (0, the module result waves
// 64 to 66, and codes no payload uses).
std::unique_ptr<VqNode> makeEmptyNode(std::uint32_t code, int apiLevel);
std::unique_ptr<VqNode> makeEmptyNode(const VQEvent& event, int apiLevel);

}  // namespace vantrel
